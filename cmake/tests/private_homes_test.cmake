# No test writes outside its private home (cmake/QuendaTestEnvironment.cmake), and none
# keeps its home behind: runs the tests whose names TESTS matches again, with HOME at an empty
# read-only folder, none of the user's XDG folders, and their homes under a folder of their
# own, and checks that both folders are empty afterwards.
#
# cmake -DCTEST=<ctest> -DBUILD=<build folder> -DTESTS=<ctest -R expression> -DJOBS=<n>
#       -DWORK=<scratch folder> -P private_homes_test.cmake
#
# The tests run from a folder that only points at the build's (subdirs), so that this run's
# records (Testing/) stay apart from those of the run that started it.
foreach(input IN ITEMS CTEST BUILD TESTS JOBS WORK)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "private_homes_test.cmake needs -D${input}=...")
  endif()
endforeach()

set(user_home "${WORK}/user-home")
set(homes "${WORK}/test-homes")
set(runner "${WORK}/runner")
if(EXISTS "${user_home}")
  file(CHMOD "${user_home}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${user_home}" "${homes}" "${runner}")
file(WRITE "${runner}/CTestTestfile.cmake" "subdirs([==[${BUILD}]==])\n")
file(CHMOD "${user_home}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env
    "HOME=${user_home}" "QUENDA_TEST_HOMES=${homes}"
    --unset=XDG_CONFIG_HOME --unset=XDG_DATA_HOME --unset=XDG_CACHE_HOME
    --unset=XDG_STATE_HOME --unset=XDG_RUNTIME_DIR
    "${CTEST}" --output-on-failure --no-tests=error -j "${JOBS}" -R "${TESTS}"
  WORKING_DIRECTORY "${runner}"
  RESULT_VARIABLE result)

# Everything either folder holds, hidden files and folders included.
function(left_in folder out)
  file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/*")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
left_in("${user_home}" written)
left_in("${homes}" kept)

file(CHMOD "${user_home}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(faults "")
if(NOT result EQUAL 0)
  list(APPEND faults "the tests matching '${TESTS}' failed (${result})")
endif()
if(written)
  list(JOIN written "\n  " text)
  list(APPEND faults "tests wrote into the user's home:\n  ${text}")
endif()
if(kept)
  list(JOIN kept "\n  " text)
  list(APPEND faults "tests kept their private homes (or wrote beside them):\n  ${text}")
endif()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
file(REMOVE_RECURSE "${WORK}")
