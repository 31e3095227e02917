# Runs scripts/select-tests (what scripts/test builds for -L and -R) on a build folder written
# here: a test program built before one of its suites was added, a shared program not built yet
# (its components standing as test_<component>_NOT_BUILT), and a test that runs no program.
# Run as: cmake -DSCRIPT=<scripts/select-tests> -DWORK=<scratch folder> -P this file; the
# scratch folder is removed at the end.

if(NOT SCRIPT OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DSCRIPT=... -DWORK=... -P select_tests_test.cmake")
endif()

file(REMOVE_RECURSE "${WORK}")
set(build "${WORK}/build")
set(src "${WORK}/src")
# test_json lists Describe; Parse was added after it was built.
file(WRITE "${src}/json_test.cpp" "TEST(Describe, Names) {}\nTEST(Parse, Numbers) {}\n")
file(WRITE "${src}/wizard_test.cpp" "TEST_F(WizardFlow, Steps) {}\n")
file(WRITE "${src}/recording_test.cpp"
  "TEST(Countdown, Ends) {}\nTEST_P(Levels, Hold) {}\nINSTANTIATE_TEST_SUITE_P(Loud, Levels, testing::Values(1));\n")
# (ctest gives a test's command only when the program is there)
file(WRITE "${build}/test_json" "")
file(CHMOD "${build}/test_json" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${build}/CTestTestfile.cmake"
  "add_test([==[json:Describe]==] [==[${build}/test_json]==] --gtest_filter=Describe.*)\n"
  "set_tests_properties([==[json:Describe]==] PROPERTIES LABELS json)\n"
  "add_test(test_wizard_NOT_BUILT test_wizard_NOT_BUILT)\n"
  "set_tests_properties(test_wizard_NOT_BUILT PROPERTIES LABELS [==[wizard;app]==])\n"
  "add_test(test_recording_NOT_BUILT test_recording_NOT_BUILT)\n"
  "set_tests_properties(test_recording_NOT_BUILT PROPERTIES LABELS recording)\n"
  "add_test(layers [==[${CMAKE_COMMAND}]==] -E true)\n"
  "set_tests_properties(layers PROPERTIES LABELS [==[layers;quality]==])\n")
file(WRITE "${build}/test-programs.tsv"
  "${build}/test_json\ttest_json\ntest_json_NOT_BUILT\ttest_json\n"
  "${build}/test_actors\ttest_actors\ntest_wizard_NOT_BUILT\ttest_actors\ntest_recording_NOT_BUILT\ttest_actors\n")
file(WRITE "${build}/test_actors_owners.cmake"
  "list(APPEND QUENDA_COMPONENTS wizard)\n"
  "set(QUENDA_SOURCES_wizard [==[${src}/wizard_test.cpp]==])\n"
  "list(APPEND QUENDA_COMPONENTS recording)\n"
  "set(QUENDA_SOURCES_recording [==[${src}/recording_test.cpp]==])\n")
file(WRITE "${build}/compile_commands.json"
  "[{\"directory\": \"${build}\", \"file\": \"${src}/json_test.cpp\", "
  "\"output\": \"CMakeFiles/test_json.dir/json_test.cpp.o\", "
  "\"command\": \"c++ -o CMakeFiles/test_json.dir/json_test.cpp.o -c ${src}/json_test.cpp\"}]\n")

include("${CMAKE_CURRENT_LIST_DIR}/cases.cmake")
set(failures 0)
# select_case(<name> STATUS <n> SAYS <text> ARGS <ctest arguments>...): the script's status and
# what it prints (its targets, or why none) holds the text; an empty SAYS wants no output.
function(select_case name)
  cmake_parse_arguments(ARG "" "STATUS;SAYS" "ARGS" ${ARGN})
  execute_process(COMMAND "${SCRIPT}" "${build}" ${ARG_ARGS}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(STRIP "${out}${err}" said)
  set(ok TRUE)
  if(NOT result EQUAL ARG_STATUS)
    set(ok FALSE)
  elseif(ARG_SAYS STREQUAL "")
    if(NOT said STREQUAL "")
      set(ok FALSE)
    endif()
  else()
    string(FIND "${said}" "${ARG_SAYS}" at)
    if(at EQUAL -1)
      set(ok FALSE)
    endif()
  endif()
  case_outcome("${name}" "${ARG_STATUS} with \"${ARG_SAYS}\"")
endfunction()

select_case(label STATUS 0 SAYS "test_json" ARGS -L ^json$)
select_case(label_of_placeholders STATUS 0 SAYS "test_actors" ARGS -L ^app$)
select_case(label_without_programs STATUS 0 SAYS "" ARGS -L ^quality$)
select_case(placeholder_by_name STATUS 0 SAYS "test_actors" ARGS -R test_wizard_NOT_BUILT)
# A suite not listed yet is found in its component's sources, whichever program holds them.
select_case(suite_added_since_built STATUS 0 SAYS "test_json" ARGS -R json:Parse)
select_case(suite_not_built STATUS 0 SAYS "test_actors" ARGS -R ^wizard:WizardFlow$)
select_case(suite_instantiated STATUS 0 SAYS "test_actors" ARGS -R recording:Loud/Levels)
# Nothing matches: said so, with the labels nearest to the one asked for, and nothing to build.
select_case(no_label STATUS 1 SAYS "no test matches -L '^nothing$'" ARGS -L ^nothing$)
select_case(label_misspelt STATUS 1 SAYS "the nearest labels: wizard," ARGS -L ^wizzard$)
select_case(no_suite STATUS 1 SAYS "no test matches" ARGS -R json:Nothing)
select_case(suite_of_another_label STATUS 1 SAYS "no test matches" ARGS -L ^recording$ -R wizard:WizardFlow)
select_case(suite_excluded STATUS 1 SAYS "no test matches" ARGS -R wizard:WizardFlow -E Flow)

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} selection case(s) failed")
endif()
