# Builds a small project with quenda_add_test, once with unity batches (two components sharing a
# program) and once with one unit per file (a program each), and checks the cost ctest gives
# each suite: a suite named in its component's SUITE_COSTS has that cost, the component's other
# suites its COST (or none), whichever program holds them. A cost named for a suite its
# component does not hold fails the build, naming it.
# Run as: cmake -DHELPERS=<QuendaHelpers.cmake> -DWORK=<scratch folder> -P this file; the
# scratch folder is removed at the end.

if(NOT HELPERS OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DHELPERS=... -DWORK=... -P suite_costs_test.cmake")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/cases.cmake")
set(failures 0)

set(src "${WORK}/src")
file(REMOVE_RECURSE "${WORK}")
# Each component's source adds its suites to the listing the program prints as GoogleTest's
# does; the owners' scan reads their TEST lines.
file(WRITE "${src}/listing.hpp" "
#pragma once
#include <string>
inline std::string& listing() { static std::string text; return text; }
inline bool listed(const char* suites) { listing() += suites; return true; }
")
file(WRITE "${src}/main.cpp" "
#include <cstdio>
#include \"listing.hpp\"
int main() { std::fputs(listing().c_str(), stdout); return 0; }
")
foreach(component IN ITEMS alpha beta gamma)
  string(SUBSTRING "${component}" 0 1 first)
  string(TOUPPER "${first}" first)
  string(SUBSTRING "${component}" 1 -1 rest)
  set(prefix "${first}${rest}")
  file(WRITE "${src}/${component}_test.cpp" "
// TEST(${prefix}Slow, Case) TEST(${prefix}Quick, Case)
#include \"listing.hpp\"
static const bool ${component}_listed = listed(\"${prefix}Slow.\\n  Case\\n${prefix}Quick.\\n  Case\\n\");
")
endforeach()

# write_project(<extra>): the project, with <extra> appended to its list file.
function(write_project extra)
  file(WRITE "${src}/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(costs LANGUAGES CXX)
set(QUENDA_BUILD_TESTS ON)
set(QUENDA_UNITY_BATCH 8)
set(QUENDA_TEST_UNITY_BATCH 16)
enable_testing()
# What quenda_add_test links: names only, and a main that prints the components' listing.
add_library(quenda_testing INTERFACE)
add_library(quenda::testing ALIAS quenda_testing)
add_library(quenda_testing_home INTERFACE)
add_library(GTest::gmock INTERFACE IMPORTED)
add_library(listing_main STATIC main.cpp)
add_library(GTest::gtest_main ALIAS listing_main)
include([==[${HELPERS}]==])
quenda_add_test(alpha PROGRAM shared SOURCES alpha_test.cpp COST 120 SUITE_COSTS AlphaSlow=300)
quenda_add_test(beta PROGRAM shared SOURCES beta_test.cpp SUITE_COSTS BetaSlow=40)
quenda_add_test(gamma SOURCES gamma_test.cpp COST 50 SUITE_COSTS GammaSlow=90)
${extra}
")
endfunction()

# build(<build> <unity> <result> <output>): configures and builds; the build's exit status and
# what it said.
function(build folder unity result output)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${src}" -B "${folder}" -G Ninja "-DQUENDA_UNITY_BUILD=${unity}"
                  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(configured EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${folder}"
                    RESULT_VARIABLE configured OUTPUT_VARIABLE built ERROR_VARIABLE built_err)
    string(APPEND out "${built}${built_err}")
  endif()
  set(${result} "${configured}" PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

function(costs_case unity)
  set(folder "${WORK}/build-unity-${unity}")
  write_project("")
  build("${folder}" ${unity} result said)
  if(NOT result EQUAL 0)
    expect("unity ${unity}: builds (${said})" FALSE)
    set(failures ${failures} PARENT_SCOPE)
    return()
  endif()
  ctest_tests("${folder}" tests "unity ${unity}")
  if(tests STREQUAL "")
    set(failures ${failures} PARENT_SCOPE)
    return()
  endif()
  string(JSON count LENGTH "${tests}")
  math(EXPR last "${count} - 1")
  # <test>=<cost>, "none" where it has none.
  set(expected "alpha:AlphaSlow=300" "alpha:AlphaQuick=120" "beta:BetaSlow=40" "beta:BetaQuick=none"
               "gamma:GammaSlow=90" "gamma:GammaQuick=50")
  set(seen "")
  foreach(i RANGE ${last})
    string(JSON name GET "${tests}" ${i} name)
    set(cost none)
    string(JSON properties ERROR_VARIABLE missing GET "${tests}" ${i} properties)
    if(NOT missing)
      json_members("${properties}" keys name)
      list(FIND keys COST costed)
      if(NOT costed EQUAL -1)
        string(JSON cost GET "${properties}" ${costed} value)
        string(REGEX REPLACE "[.]0*$" "" cost "${cost}")  # a number, written 300.0
      endif()
    endif()
    list(APPEND seen "${name}=${cost}")
  endforeach()
  foreach(entry IN LISTS expected)
    list(FIND seen "${entry}" at)
    expect("unity ${unity}: ${entry} (ctest has: ${seen})" NOT at EQUAL -1)
  endforeach()
  list(LENGTH seen listed)
  list(LENGTH expected wanted)
  expect("unity ${unity}: ctest lists ${wanted} tests, not ${listed} (${seen})" listed EQUAL wanted)

  # A cost for a suite the component does not hold (here another component's) stops the build.
  write_project("quenda_add_test(delta PROGRAM shared SOURCES delta_test.cpp SUITE_COSTS AlphaQuick=5)")
  file(WRITE "${src}/delta_test.cpp" "// TEST(DeltaOnly, Case)\n")
  build("${folder}" ${unity} result said)
  expect("unity ${unity}: a cost for another component's suite fails the build" NOT result EQUAL 0)
  expect("unity ${unity}: the build names the suite (${said})" said MATCHES "delta: AlphaQuick")
  file(REMOVE "${src}/delta_test.cpp")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

costs_case(ON)
costs_case(OFF)

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} check(s) failed")
endif()
message(STATUS "suite costs: ok")
