# quenda_test_labels(<component> <label>...)
#   Gives every discovered test of the component's test executable its component label and
#   the given labels. quenda_add_test hands its label list to gtest_discover_tests
#   unescaped, so only the first label survives there; this sets the whole list once
#   the discovered tests are known (the include file runs after the discovery file).
function(quenda_test_labels component)
  if(NOT QUENDA_BUILD_TESTS)
    return()
  endif()
  string(REPLACE "-" "_" name "${component}")
  set(labels "${name}")
  list(APPEND labels ${ARGN})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_labels.cmake")
  file(WRITE "${script}"
    "foreach(_quenda_test IN LISTS test_${name}_TESTS)\n"
    "  set_tests_properties(\"\${_quenda_test}\" PROPERTIES LABELS \"${labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
