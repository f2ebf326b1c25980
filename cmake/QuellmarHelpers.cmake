# Collects the .cpp files of the given folders (relative to the source root).
# New files are picked up at the next build without editing any list.
function(quellmar_collect_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Precompiled headers for the heavy, stable third-party headers (extra ones after the target).
function(quellmar_precompile target)
  target_precompile_headers(${target} PRIVATE
    <Eigen/Core> <Eigen/Geometry> <QtCore/QObject> <functional> <memory> <mutex> <string> <vector> ${ARGN})
endfunction()

# Per-test time limit in seconds; the ThreadSanitizer build runs 5 to 15 times slower and raises it.
set(QUELLMAR_TEST_TIMEOUT 300 CACHE STRING "Time limit of one test in seconds")

# One GoogleTest executable per test folder: tests/host/core/*.cpp -> test_host_core.
# Labels follow the test suite's name suffix: ...Gl -> gl, ...Gui -> gui,
# ...Net -> net, ...Peer -> peer (loopback too, and an external program). Suites without a suffix get no label.
function(quellmar_add_test_folder folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE QuellmarTestSupport ${ARG_LIBS})
  # GoogleTest, Qt and Eigen are parsed once for all test folders, in the support library.
  target_precompile_headers(test_${name} REUSE_FROM QuellmarTestSupport)
  # Test files share GoogleTest and the host headers: compiling them in batches keeps the
  # clean build inside the CI budget. Helpers of a test file live in its own named namespace
  # or are unique within the folder.
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  set(env "QT_QPA_PLATFORM=offscreen")
  set(suffixes Gl Gui Net Peer)
  set(labels gl gui net peer)
  set(negative "")
  foreach(i RANGE 3)
    list(GET suffixes ${i} suffix)
    list(GET labels ${i} label)
    gtest_discover_tests(test_${name}
      TEST_FILTER "*${suffix}.*"
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${env}" LABELS "${label}" TIMEOUT ${QUELLMAR_TEST_TIMEOUT})
    string(APPEND negative ":*${suffix}.*")
  endforeach()
  string(SUBSTRING "${negative}" 1 -1 negative)
  gtest_discover_tests(test_${name}
    TEST_FILTER "-${negative}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${QUELLMAR_TEST_TIMEOUT})
endfunction()
