# Run after a test program is linked (cmake -P): lists its GoogleTest suites and writes a CTest
# file with one test per suite, "<component>:<Suite>", that runs the program on that suite alone.
#
# A suite runs in one process: the program starts once, and what its tests share per process
# (the virtual X server, the sound server, the runtime) starts once, instead of once per test.
#
# Inputs: TEST_EXECUTABLE, WORKING_DIR, COMPONENT, TIMEOUT (per test; a suite gets it once per
# test it holds, at most MAX_TIMEOUT), MAX_TIMEOUT, CTEST_FILE.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    endif()
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)" AND NOT suite STREQUAL "")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

set(content "")
set(names "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  set(name "${COMPONENT}:${suite}")
  math(EXPR timeout "${TIMEOUT} * ${count_${suite}}")
  if(timeout GREATER MAX_TIMEOUT)
    set(timeout "${MAX_TIMEOUT}")
  endif()
  string(APPEND content
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] TIMEOUT ${timeout})\n")
  list(APPEND names "${name}")
endforeach()
string(APPEND content "set(${COMPONENT}_SUITES [==[${names}]==])\n")
file(WRITE "${CTEST_FILE}" "${content}")
