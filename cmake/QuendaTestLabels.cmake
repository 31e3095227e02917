# quenda_test_labels(<component> <label>...)
#   Gives every discovered test of the component's test executable the component label
#   and the extra labels. quenda_add_test passes its labels through gtest_discover_tests,
#   which loses the list's separators and keeps only the first label; this sets the whole
#   list again once the tests are discovered.
function(quenda_test_labels component)
  if(NOT QUENDA_BUILD_TESTS)
    return()
  endif()
  string(REPLACE "-" "_" name "${component}")
  string(JOIN ";" labels "${name}" ${ARGN})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_labels.cmake")
  file(WRITE "${script}"
    "if(test_${name}_TESTS)\n"
    "  set_tests_properties(\${test_${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
