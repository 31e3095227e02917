# quenda_add_library(<role> [INTERFACE] SOURCES ... [PUBLIC libs...] [PRIVATE libs...])
#   Declares target quenda_<role> (hyphens become underscores) with alias quenda::<role>,
#   public headers in include/ and the project's warning set.
function(quenda_add_library role)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  string(REPLACE "-" "_" name "${role}")
  set(target "quenda_${name}")
  if(ARG_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
  else()
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    quenda_warnings(${target})
  endif()
  add_library(quenda::${name} ALIAS ${target})
endfunction()

function(quenda_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  quenda_unity(${target})
  # g++ 12 at -O2 reports three warnings through inlined standard containers that are plainly
  # sound, known false positives of that release: maybe-uninitialized (a std::vector from an
  # initializer_list member initialiser, a vector moved into an optional), uninitialized (a
  # std::variant holding std::shared_ptr members move-constructed out of a std::deque, as a
  # channel's try_recv does: the new shared_ptr's own fields are "used" while it is built) and
  # restrict (std::string assigned a short literal). As errors they stop every optimised build
  # with tests; for that compiler only they stay plain warnings. All need the optimiser, so
  # Debug command lines (and their cached objects) stay as they are.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized;-Wno-error=uninitialized;-Wno-error=restrict>")
  endif()
endfunction()

# Every target of the project's own code compiles its sources in batches (one translation unit
# per QUENDA_UNITY_BATCH files). Most of a cold build is the compiler emitting the same inline
# and template functions (the model engine, coroutines, GoogleTest) again in every file; a
# batch emits them once. Names a file keeps to itself (anonymous namespaces, statics) must
# therefore be distinct among the files of one target. A file that cannot share its unit sets
# SKIP_UNITY_BUILD_INCLUSION.
function(quenda_unity target)
  if(QUENDA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QUENDA_UNITY_BATCH})
    # g++ exempts only the main file from -Wsubobject-linkage (a type using an anonymous
    # namespace type); in a batch every file is an included one, yet still private to its unit.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quenda_add_test(<component> SOURCES ... [LIBS ...] [LABELS ...] [NEEDS_QUENDA])
#   One GoogleTest executable per component, labelled with the component name and any LABELS.
#   NEEDS_QUENDA passes the path of the built quenda executable as QUENDA_EXECUTABLE.
function(quenda_add_test component)
  if(NOT QUENDA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NEEDS_QUENDA" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  string(REPLACE "-" "_" name "${component}")
  set(target "test_${name}")
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} quenda::testing GTest::gmock GTest::gtest_main)
  quenda_warnings(${target})
  target_compile_definitions(${target} PRIVATE
    QUENDA_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    QUENDA_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_NEEDS_QUENDA)
    add_dependencies(${target} quenda)
    target_compile_definitions(${target} PRIVATE QUENDA_EXECUTABLE="$<TARGET_FILE:quenda>")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(environment "")
  if(QUENDA_TSAN)
    # Appended, so TSAN_OPTIONS given to ctest (log_path=..., say) still hold; the child
    # processes a test starts inherit it.
    set(environment ENVIRONMENT_MODIFICATION
        "TSAN_OPTIONS=string_append: suppressions=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tsan-suppressions.txt")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${name}" TIMEOUT ${ARG_TIMEOUT} ${environment})
  # gtest_discover_tests flattens a list-valued property, so only one label goes through it.
  # The whole list is set again from an include file that ctest reads after the discovered
  # tests (${target}_TESTS), so several test executables can share one folder.
  if(ARG_LABELS)
    set(labels "${name}" ${ARG_LABELS})
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${script}"
      "foreach(_quenda_test IN LISTS ${target}_TESTS)\n"
      "  set_tests_properties(\"\${_quenda_test}\" PROPERTIES LABELS \"${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# quenda_add_bench(<name> SOURCES ... [LIBS ...])
function(quenda_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  quenda_warnings(bench_${name})
  add_dependencies(benchmarks bench_${name})
endfunction()
