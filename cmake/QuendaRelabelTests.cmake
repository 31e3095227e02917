# quenda_relabel_tests(<component> <labels...>)
#   quenda_add_test hands its label list to gtest_discover_tests unescaped, so a second label
#   reaches ctest as a property name of its own and is lost. This sets the whole list again
#   on the discovered tests, from a ctest include file read after the discovered list.
function(quenda_relabel_tests component)
  if(NOT QUENDA_BUILD_TESTS)
    return()
  endif()
  string(REPLACE "-" "_" name "${component}")
  set(_labels "${name}" ${ARGN})
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_labels.cmake")
  file(WRITE "${_file}"
    "if(DEFINED test_${name}_TESTS)\n  set_tests_properties(\${test_${name}_TESTS} PROPERTIES LABELS \"${_labels}\" TIMEOUT 300)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()
