# What the configure-time tests' tables of cases share.

# case_outcome(<name> <wanted>): at the end of a case's function, with ok, result (the status)
# and said (the output) set: says how the case went and counts a failure in `failures` of the
# function's caller.
macro(case_outcome name wanted)
  if(ok)
    message(STATUS "${name}: ok")
  else()
    message(STATUS "${name}: expected ${wanted}, got ${result}:\n${said}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  endif()
endmacro()

# expect(<what> <condition>...): counts a failure in `failures` when the condition (if()'s
# arguments) is false.
function(expect what)
  if(NOT (${ARGN}))
    message(STATUS "FAILED: ${what}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  endif()
endfunction()

# The JSON list <json> as a CMake list of its members' <key> (a path of keys, for string(JSON)).
function(json_members json out)
  set(members "")
  string(JSON count LENGTH "${json}")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON member GET "${json}" ${i} ${ARGN})
      list(APPEND members "${member}")
    endforeach()
  endif()
  set(${out} "${members}" PARENT_SCOPE)
endfunction()

# ctest_tests(<build> <out> <what>): the tests ctest lists in <build>, its JSON list; empty, with a
# failure counted under <what>, when ctest gives none readable.
function(ctest_tests build out what)
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" -N --show-only=json-v1
                  WORKING_DIRECTORY "${build}" OUTPUT_VARIABLE listing ERROR_VARIABLE said)
  string(JSON tests ERROR_VARIABLE unreadable GET "${listing}" tests)
  if(unreadable)
    set(tests "")
    expect("${what}: ctest lists the tests (${said})" FALSE)
    set(failures ${failures} PARENT_SCOPE)
  endif()
  set(${out} "${tests}" PARENT_SCOPE)
endfunction()
