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
