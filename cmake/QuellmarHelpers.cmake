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

# Time limit of one test suite in seconds; the ThreadSanitizer build runs 5 to 15 times slower and raises it.
set(QUELLMAR_TEST_TIMEOUT 600 CACHE STRING "Time limit of one test suite (one process) in seconds")

# Writes batch files that include up to `size` of the given sources each, by paths relative to
# the batch file, so that a second checkout of the tree compiles byte-identical batches and
# ccache (with its base directory at the source root) finds them. CMake's own unity build
# writes absolute paths. A batch file is rewritten only when its text changes.
function(quellmar_batch_sources out prefix size)
  set(sources ${ARGN})
  list(SORT sources)
  # Every file of a group may share a batch with every other once files come or go: the lint
  # test BatchLocalNames reads the groups (see quellmar_write_batch_groups).
  set_property(GLOBAL APPEND PROPERTY QUELLMAR_BATCH_GROUPS ${prefix})
  set_property(GLOBAL PROPERTY QUELLMAR_BATCH_GROUP_${prefix} ${sources})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/batches)
  set(result)
  set(text "")
  set(count 0)
  set(index 0)
  list(LENGTH sources total)
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if(count EQUAL size OR total EQUAL 0)
      set(file ${dir}/${prefix}_${index}.cpp)
      set(old "")
      if(EXISTS ${file})
        file(READ ${file} old)
      endif()
      set(text "// Generated: a batch of source files compiled as one unit.\n${text}")
      if(NOT old STREQUAL text)
        file(WRITE ${file} "${text}")
      endif()
      list(APPEND result ${file})
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Writes batch-groups.txt into the build folder: one line per batched source, its group (library
# or test folder), a tab and its path relative to the source root. scripts/check-local-names.py
# reads it (CTest: BatchLocalNames). Runs once the whole tree is configured.
function(quellmar_write_batch_groups)
  get_property(groups GLOBAL PROPERTY QUELLMAR_BATCH_GROUPS)
  set(text "")
  foreach(group IN LISTS groups)
    get_property(sources GLOBAL PROPERTY QUELLMAR_BATCH_GROUP_${group})
    foreach(src IN LISTS sources)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      string(APPEND text "${group}\t${rel}\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/batch-groups.txt CONTENT "${text}" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quellmar_write_batch_groups)

# Compiles the .cpp files among a library's sources in batches of `size` (see
# quellmar_batch_sources); the original files stay in the target as headers, so editors and
# AUTOMOC still see them. Sources marked SKIP_UNITY_BUILD_INCLUSION (heavy ones, or ones with
# options of their own) are compiled on their own. File-local names (anonymous namespaces,
# static functions, macros left defined) must therefore be unique within the library: a batch
# takes neighbouring files, also across folders, and a file added or removed shifts every batch
# after it. The lint test BatchLocalNames (scripts/check-local-names.py) checks this for every
# library and test folder compiled in batches.
function(quellmar_batch_library target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batched)
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(src MATCHES "\\.cpp$" AND NOT skip)
      list(APPEND batched ${src})
    endif()
  endforeach()
  if(batched)
    quellmar_batch_sources(batches ${target} ${size} ${batched})
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batches})
  endif()
endfunction()

# Debug builds (the sanitizer presets) compile the test code itself without optimisation: it is
# set-up, waiting and checks, while the libraries under test keep their flags. This halves the
# tests' share of a clean build. The precompiled header of the test support library is built with
# the same options, so the test folders can reuse it. Folders whose tests run library templates
# over many megabytes (the network servers and clients are templates) pass OPTIMIZED: they keep
# the build's optimisation and parse their own precompiled header.
set(QUELLMAR_TEST_COMPILE_OPTIONS "$<$<CONFIG:Debug>:-O0>")
set(QUELLMAR_TEST_PRECOMPILED <gtest/gtest.h> <atomic> <chrono> <thread>)

set(QUELLMAR_DISCOVER_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuellmarDiscoverSuites.cmake)

# One GoogleTest executable per test folder: tests/host/core/*.cpp -> test_host_core, and one
# CTest test per GoogleTest suite in it (see QuellmarDiscoverSuites.cmake).
# Labels follow the test suite's name suffix: ...Gl -> gl, ...Gui -> gui,
# ...Net -> net, ...Peer -> peer (loopback too, and an external program). Suites without a suffix get no label.
function(quellmar_add_test_folder folder)
  cmake_parse_arguments(ARG "OPTIMIZED" "" "LIBS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  # Test files share GoogleTest and the host headers: compiling them in batches keeps the
  # clean build inside the CI budget. Helpers of a test file live in its own named namespace
  # or are unique within the folder.
  # Files marked SKIP_UNITY_BUILD_INCLUSION are compiled on their own.
  set(batched)
  set(alone)
  foreach(src IN LISTS sources)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      list(APPEND alone ${src})
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  set(batches)
  if(batched)
    quellmar_batch_sources(batches test_${name} 6 ${batched})
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
  add_executable(test_${name} ${batches} ${alone} ${batched})
  target_link_libraries(test_${name} PRIVATE QuellmarTestSupport ${ARG_LIBS})
  if(ARG_OPTIMIZED)
    quellmar_precompile(test_${name} ${QUELLMAR_TEST_PRECOMPILED})
  else()
    target_compile_options(test_${name} PRIVATE ${QUELLMAR_TEST_COMPILE_OPTIONS})
    # GoogleTest, Qt and Eigen are parsed once for the other test folders, in the support library.
    target_precompile_headers(test_${name} REUSE_FROM QuellmarTestSupport)
  endif()
  # One CTest test per GoogleTest suite, found after each build of the executable.
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_suites.cmake")
  add_custom_command(TARGET test_${name} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "EXECUTABLE=$<TARGET_FILE:test_${name}>"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "CTEST_FILE=${tests_file}"
            -D "ENVIRONMENT=QT_QPA_PLATFORM=offscreen|XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config"
            -D "TIMEOUT=${QUELLMAR_TEST_TIMEOUT}"
            -P "${QUELLMAR_DISCOVER_SUITES_SCRIPT}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(test_${name}_NOT_BUILT test_${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
