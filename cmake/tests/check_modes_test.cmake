# Runs scripts/check-modes (every mode of scripts/build configures) in a work folder that
# already holds things, among them a folder at a mode's name: they are all left as they were,
# and nothing the script made stays.
# Run as: cmake -DSCRIPT=<scripts/check-modes> -DWORK=<scratch folder> -P this file; the
# scratch folder is removed at the end.

if(NOT SCRIPT OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DSCRIPT=... -DWORK=... -P check_modes_test.cmake")
endif()

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/kept.txt" "kept\n")
file(WRITE "${WORK}/test/CMakeCache.txt" "a build tree's\n")
execute_process(COMMAND "${SCRIPT}" "${WORK}" RESULT_VARIABLE result)
file(GLOB_RECURSE left RELATIVE "${WORK}" LIST_DIRECTORIES true "${WORK}/*")
list(SORT left)
set(kept "")
foreach(name IN ITEMS kept.txt test/CMakeCache.txt)
  if(EXISTS "${WORK}/${name}")
    file(READ "${WORK}/${name}" content)
    string(APPEND kept "${name}: ${content}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "check-modes failed with ${result}")
endif()
if(NOT left STREQUAL "kept.txt;test;test/CMakeCache.txt"
   OR NOT kept STREQUAL "kept.txt: kept\ntest/CMakeCache.txt: a build tree's\n")
  message(FATAL_ERROR "check-modes changed its work folder: left [${left}], holding\n${kept}")
endif()
message(STATUS "every mode configures; the work folder's content is left as it was")
