# Run after a test executable is built: lists its GoogleTest suites and writes one CTest test per
# suite (all of the suite's tests in one process, `--gtest_filter=Suite.*`). A test process of
# the sanitizer build spends seconds loading and relocating its libraries, so one per suite
# instead of one per test keeps the suite's run time in the CI budget.
#
# Input (-D): EXECUTABLE, WORKING_DIR, CTEST_FILE, ENVIRONMENT (a ";"-list, passed with "|"
# for ";"), TIMEOUT. Labels follow the suite name's suffix: ...Gl -> gl, ...Gui -> gui,
# ...Net -> net, ...Peer -> peer (parameterised suites by their name without the "/N").
string(REPLACE "|" ";" environment "${ENVIRONMENT}")
execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${output}")
endif()

string(REPLACE "\n" ";" lines "${output}")
set(text "")
foreach(line IN LISTS lines)
  # Suite lines start without indentation and end with "." (a comment may follow).
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(base "${suite}")
    string(REGEX REPLACE "/[0-9]+$" "" base "${base}")
    set(label "")
    foreach(pair IN ITEMS "Gl:gl" "Gui:gui" "Net:net" "Peer:peer")
      string(REPLACE ":" ";" pair "${pair}")
      list(GET pair 0 suffix)
      list(GET pair 1 name)
      if(base MATCHES "${suffix}$")
        set(label "${name}")
      endif()
    endforeach()
    string(APPEND text "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND text "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
      " TIMEOUT ${TIMEOUT} ENVIRONMENT [==[${environment}]==]")
    if(label)
      string(APPEND text " LABELS ${label}")
    endif()
    string(APPEND text ")\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
