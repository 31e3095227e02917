# Run after a test program is linked (cmake -P): lists its GoogleTest suites and writes a CTest
# file with one test per suite, "<component>:<Suite>", that runs the program on that suite alone.
#
# A suite runs in one process: the program starts once, and what its tests share per process
# (the virtual X server, the sound server, the runtime) starts once, instead of once per test.
#
# Inputs: TEST_EXECUTABLE, WORKING_DIR, COMPONENT, TIMEOUT (per test; a suite gets it once per
# test it holds, at most MAX_TIMEOUT), SUITE_COSTS ("<Suite>=<seconds>" for the suites with a
# cost of their own, separated by spaces), MAX_TIMEOUT, CTEST_FILE.
#
# A program several components share gives OWNERS_FILE instead of COMPONENT, TIMEOUT and
# SUITE_COSTS: the components (QUENDA_COMPONENTS), each one's sources, timeout and suite costs
# (QUENDA_SOURCES_<component>, QUENDA_TIMEOUT_<component>, QUENDA_SUITE_COSTS_<component>, a
# list). A suite belongs to the component whose sources define it and is named after it; the
# file sets <component>_SUITES for each, and <component>_SUITE_COSTS, "<test>=<seconds>" for
# each suite with a cost of its own, which the component's properties file sets after its
# component-wide one. A suite no component defines, or one two define, stops the build: no
# suite runs unlabelled; so does a cost named for a suite its component does not hold.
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

# The suites the components' sources define: TEST, TEST_F, TEST_P, TYPED_TEST and TYPED_TEST_P
# name the suite first. A listed suite is the name itself, "<Prefix>/<Suite>" (instantiated
# value-parameterised) or "<Suite>/<n>" (typed), so any part of the listed name may be it.
set(components "${COMPONENT}")
if(DEFINED OWNERS_FILE)
  include("${OWNERS_FILE}")
  set(components ${QUENDA_COMPONENTS})
  set(faults "")
  foreach(component IN LISTS components)
    foreach(source IN LISTS QUENDA_SOURCES_${component})
      file(READ "${source}" text)
      string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*[A-Za-z0-9_]+"
             macros "${text}")
      foreach(macro IN LISTS macros)
        string(REGEX REPLACE ".*\\([ \t\r\n]*" "" defined "${macro}")
        if(DEFINED owner_${defined} AND NOT owner_${defined} STREQUAL component)
          list(APPEND faults "  ${defined}: ${owner_${defined}} and ${component}")
        endif()
        set(owner_${defined} "${component}")
      endforeach()
    endforeach()
  endforeach()
  foreach(suite IN LISTS suites)
    if(count_${suite} EQUAL 0)
      continue()
    endif()
    string(REPLACE "/" ";" parts "${suite}")
    set(owners "")
    foreach(part IN LISTS parts)
      if(DEFINED owner_${part})
        list(APPEND owners "${owner_${part}}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES owners)
    list(LENGTH owners owned)
    if(owned EQUAL 1)
      set(suite_owner_${suite} "${owners}")
    else()
      list(APPEND faults "  ${suite}: owned by '${owners}'")
    endif()
  endforeach()
  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "${TEST_EXECUTABLE}: suites that are not exactly one component's "
                        "(rename one, or define it in the component's own sources):\n${text}")
  endif()
else()
  foreach(suite IN LISTS suites)
    set(suite_owner_${suite} "${COMPONENT}")
  endforeach()
  set(QUENDA_TIMEOUT_${COMPONENT} "${TIMEOUT}")
  string(REPLACE " " ";" QUENDA_SUITE_COSTS_${COMPONENT} "${SUITE_COSTS}")
endif()

set(content "")
foreach(component IN LISTS components)
  set(names_${component} "")
endforeach()
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  set(component "${suite_owner_${suite}}")
  set(name "${component}:${suite}")
  math(EXPR timeout "${QUENDA_TIMEOUT_${component}} * ${count_${suite}}")
  if(timeout GREATER MAX_TIMEOUT)
    set(timeout "${MAX_TIMEOUT}")
  endif()
  string(APPEND content
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] TIMEOUT ${timeout})\n")
  list(APPEND names_${component} "${name}")
endforeach()
# The suites' own costs, each for a suite of the component that has tests.
set(faults "")
foreach(component IN LISTS components)
  set(costs "")
  foreach(entry IN LISTS QUENDA_SUITE_COSTS_${component})
    string(REGEX MATCH "^(.+)=([0-9]+)$" _ "${entry}")
    set(name "${component}:${CMAKE_MATCH_1}")
    list(FIND names_${component} "${name}" at)
    if(NOT at EQUAL -1)
      list(APPEND costs "${name}=${CMAKE_MATCH_2}")
    else()
      list(APPEND faults "  ${component}: ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  string(APPEND content "set(${component}_SUITES [==[${names_${component}}]==])\n"
                        "set(${component}_SUITE_COSTS [==[${costs}]==])\n")
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${TEST_EXECUTABLE}: SUITE_COSTS names suites that are none of their "
                      "component's (its tests' names less \"<component>:\"):\n${text}")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
