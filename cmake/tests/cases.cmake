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
