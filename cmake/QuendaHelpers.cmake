# The layers, lowest first. A library belongs to the layer of the folder it lies in
# (desktop/<layer>/...), or to the one given here for a folder outside those. A library links
# only libraries of its own layer or a lower one (quenda_check_layers).
set(QUENDA_LAYERS foundation store media app)
# Rich text works on the state model's documents: it is part of the store. The program and its
# utilities are the app.
set(QUENDA_FOLDER_LAYERS "avbridge=media" "pipelink=foundation" "desktop/rich-text=store"
    "desktop/quenda=app" "desktop/utilities=app")
# The application's own sub-layers, lowest first, each component naming its own
# (quenda_add_app_library): what every process needs; the channels between processes; the
# service host; the services and the task bodies; the framebuffer; the actors, one component
# per folder declaring its links (their code compiles as one library); the command actor, the one actor that holds the others' handles; the main process's
# runtime; the roles. Libraries of one sub-layer (or layer) may link one another, as long as
# their links form no cycle.
set(QUENDA_APP_LAYERS base ipc service_host services framebuffer actors command runtime roles)

# The layer of the library in <dir>; stops the configuration when it lies outside every layer.
function(quenda_layer_of dir out)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${dir}")
  set(layer "")
  foreach(entry IN LISTS QUENDA_FOLDER_LAYERS)
    string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
    set(folder "${CMAKE_MATCH_1}")
    set(folder_layer "${CMAKE_MATCH_2}")
    string(FIND "${relative}/" "${folder}/" at)
    if(at EQUAL 0)
      set(layer "${folder_layer}")
    endif()
  endforeach()
  string(REPLACE "/" ";" parts "${relative}")
  list(LENGTH parts count)
  if(layer STREQUAL "" AND count GREATER 1)
    list(GET parts 0 first)
    list(GET parts 1 second)
    if(first STREQUAL "desktop" AND second IN_LIST QUENDA_LAYERS)
      set(layer "${second}")
    endif()
  endif()
  if(layer STREQUAL "")
    list(JOIN QUENDA_LAYERS ", " names)
    message(FATAL_ERROR "${relative} lies in no layer: a library belongs under desktop/<layer>/, "
                        "<layer> one of: ${names}")
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# Every target the project's folders declare, in the order the folders are read.
function(quenda_project_targets variable)
  set(all "")
  set(folders "${PROJECT_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${variable} "${all}" PARENT_SCOPE)
endfunction()

# The items `target` links (public, private or interface), each once read: a static library's
# private links ($<LINK_ONLY:item> in its interface) unwrapped, aliases taken for their targets.
function(quenda_links_of target variable)
  set(links "")
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND links ${direct})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND links ${interface})
  endif()
  set(items "")
  foreach(item IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(TARGET "${item}")
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        set(item "${aliased}")
      endif()
    endif()
    list(APPEND items "${item}")
  endforeach()
  set(${variable} "${items}" PARENT_SCOPE)
endfunction()

# Every library declared with quenda_add_library or quenda_add_app_library, checked once all
# of them exist: each item it links (public, private or interface) that is itself such a
# library must belong to the same layer or a lower one (for the application's, the same
# sub-layer or a lower one), and their links form no cycle. No target links a component that
# does not exist. Writes <build>/app-components.txt for scripts/check-app-includes. Call it
# after the last add_subdirectory.
function(quenda_check_layers)
  # A name of the project's own (quenda_..., quenda::...) that no target has would reach the
  # linker as -l<name>, on every program linking it: refused here, with the folder whose list
  # file declares the link (a library's own, else its target's).
  set(unknown "")
  quenda_project_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS links interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item MATCHES "^quenda(_|::)" AND NOT TARGET "${item}")
        get_target_property(where ${target} QUENDA_LIST_DIR)
        if(NOT where)
          get_target_property(where ${target} SOURCE_DIR)
        endif()
        file(RELATIVE_PATH where "${PROJECT_SOURCE_DIR}" "${where}")
        list(APPEND unknown "  ${where}: ${target} links ${item}")
      endif()
    endforeach()
  endforeach()
  if(unknown)
    list(REMOVE_DUPLICATES unknown)
    list(JOIN unknown "\n" text)
    message(FATAL_ERROR "A target links a component that does not exist (a name misspelt, or a "
                        "folder whose component is not declared):\n${text}")
  endif()
  get_property(libraries GLOBAL PROPERTY QUENDA_LAYERED_LIBRARIES)
  set(faults "")
  set(app_faults "")
  foreach(library IN LISTS libraries)
    set(edges_${library} "")
    get_target_property(layer ${library} QUENDA_LAYER)
    list(FIND QUENDA_LAYERS "${layer}" rank)
    quenda_links_of(${library} links)
    foreach(item IN LISTS links)
      if(NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(item_layer "${item}" QUENDA_LAYER)
      if(NOT item_layer)
        continue()
      endif()
      if(NOT item STREQUAL library)
        list(APPEND edges_${library} "${item}")
      endif()
      list(FIND QUENDA_LAYERS "${item_layer}" item_rank)
      if(item_rank GREATER rank)
        list(APPEND faults "  ${library} (${layer}) links ${item} (${item_layer})")
        continue()
      endif()
      # Inside the application, its sub-layers.
      get_target_property(sublayer ${library} QUENDA_APP_LAYER)
      get_target_property(item_sublayer "${item}" QUENDA_APP_LAYER)
      if(sublayer AND item_sublayer)
        list(FIND QUENDA_APP_LAYERS "${sublayer}" sub_rank)
        list(FIND QUENDA_APP_LAYERS "${item_sublayer}" item_sub_rank)
        if(item_sub_rank GREATER sub_rank)
          list(APPEND app_faults "  ${library} (${sublayer}) links ${item} (${item_sublayer})")
        endif()
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n" text)
    list(JOIN QUENDA_LAYERS ", " names)
    message(FATAL_ERROR "A library links a library of a higher layer (the layers, lowest first: "
                        "${names}):\n${text}")
  endif()
  if(app_faults)
    list(REMOVE_DUPLICATES app_faults)
    list(JOIN app_faults "\n" text)
    list(JOIN QUENDA_APP_LAYERS ", " names)
    message(FATAL_ERROR "An application library links one of a higher sub-layer (the "
                        "sub-layers, lowest first: ${names}):\n${text}")
  endif()
  # No cycle: the libraries that link nothing left are taken away until none is; what stays
  # holds a cycle, which is followed from its first library to be named.
  # (left_<library> marks the libraries still there.)
  set(left ${libraries})
  foreach(library IN LISTS left)
    set(left_${library} TRUE)
  endforeach()
  set(taken TRUE)
  while(taken)
    set(taken FALSE)
    set(still "")
    foreach(library IN LISTS left)
      set(waits FALSE)
      foreach(item IN LISTS edges_${library})
        if(left_${item})
          set(waits TRUE)
          break()
        endif()
      endforeach()
      if(waits)
        list(APPEND still ${library})
      else()
        set(left_${library} FALSE)
        set(taken TRUE)
      endif()
    endforeach()
    set(left ${still})
  endwhile()
  if(left)
    list(GET left 0 at)
    set(path "")
    while(NOT at IN_LIST path)
      list(APPEND path ${at})
      foreach(item IN LISTS edges_${at})
        if(left_${item})
          set(at ${item})
          break()
        endif()
      endforeach()
    endwhile()
    list(FIND path ${at} start)
    list(SUBLIST path ${start} -1 cycle)
    list(APPEND cycle ${at})
    list(JOIN cycle " -> " text)
    message(FATAL_ERROR "Libraries link one another in a cycle: ${text}")
  endif()
  # The application's components for scripts/check-app-includes: each library's (and each
  # program's of QUENDA_APP_PROGRAMS) sources and header folders, and the application's
  # libraries it links. A component whose sources compile in another library names them in
  # QUENDA_APP_SOURCES; that library (QUENDA_APP_HOLDS) is listed with none and no links, so
  # that each of its components is held to its own.
  set(map "")
  get_property(programs GLOBAL PROPERTY QUENDA_APP_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(direct ${program} LINK_LIBRARIES)
    set(edges_${program} ${direct})
  endforeach()
  foreach(library IN LISTS libraries programs)
    get_target_property(sublayer ${library} QUENDA_APP_LAYER)
    get_target_property(type ${library} TYPE)
    if(NOT sublayer AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(holds ${library} QUENDA_APP_HOLDS)
    if(holds)
      string(APPEND map "${library}\t\t\t\n")
      continue()
    endif()
    list(REMOVE_DUPLICATES edges_${library})
    set(app_links "")
    foreach(item IN LISTS edges_${library})
      if(NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(item_sublayer "${item}" QUENDA_APP_LAYER)
      if(item_sublayer)
        list(APPEND app_links "${item}")
      endif()
    endforeach()
    get_target_property(type ${library} TYPE)
    get_target_property(sources ${library} QUENDA_APP_SOURCES)
    if(NOT sources)
      set(sources "")
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(listed ${library} SOURCES)
      get_target_property(folder ${library} SOURCE_DIR)
      foreach(source IN LISTS listed)
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${folder}")
        list(APPEND sources "${source}")
      endforeach()
    endif()
    get_target_property(folders ${library} QUENDA_APP_HEADERS)
    if(NOT folders)
      set(folders "")
    endif()
    list(JOIN app_links " " app_links)
    list(JOIN sources " " sources)
    list(JOIN folders " " folders)
    string(APPEND map "${library}\t${app_links}\t${sources}\t${folders}\n")
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/app-components.txt.new" "${map}")
  file(COPY_FILE "${CMAKE_BINARY_DIR}/app-components.txt.new" "${CMAKE_BINARY_DIR}/app-components.txt"
       ONLY_IF_DIFFERENT)
  file(REMOVE "${CMAKE_BINARY_DIR}/app-components.txt.new")
endfunction()

# quenda_add_library(<role> [INTERFACE] SOURCES ... [PUBLIC libs...] [PRIVATE libs...])
#   Declares target quenda_<role> (hyphens become underscores) with alias quenda::<role>,
#   public headers in include/ and the project's warning set. Its layer comes from its folder.
function(quenda_add_library role)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  string(REPLACE "-" "_" name "${role}")
  set(target "quenda_${name}")
  quenda_layer_of("${CMAKE_CURRENT_SOURCE_DIR}" layer)
  if(ARG_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
  else()
    add_library(${target} ${QUENDA_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    quenda_warnings(${target})
  endif()
  add_library(quenda::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES QUENDA_LAYER "${layer}" QUENDA_LIST_DIR "${CMAKE_CURRENT_LIST_DIR}")
  set_property(GLOBAL APPEND PROPERTY QUENDA_LAYERED_LIBRARIES ${target})
endfunction()

# quenda_add_app_library(<target> LAYER <sub-layer> [INTERFACE] SOURCES ... [PUBLIC libs...]
#                        [PRIVATE libs...])
#   A component of the application (desktop/quenda): its sources, relative to the list file that
#   declares it, include root desktop/quenda/src, the project's warning set, and its sub-layer,
#   one of QUENDA_APP_LAYERS. Its layer is the app's. Its headers are those beside its sources;
#   an INTERFACE one (headers only) owns the headers of the list file's folder.
function(quenda_add_app_library target)
  cmake_parse_arguments(ARG "INTERFACE" "LAYER" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_LAYER IN_LIST QUENDA_APP_LAYERS)
    list(JOIN QUENDA_APP_LAYERS ", " names)
    message(FATAL_ERROR "${target}: LAYER \"${ARG_LAYER}\" is none of the application's sub-layers: ${names}")
  endif()
  quenda_layer_of("${CMAKE_CURRENT_LIST_DIR}" layer)
  if(ARG_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/desktop/quenda/src")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
    set_target_properties(${target} PROPERTIES QUENDA_APP_HEADERS "${CMAKE_CURRENT_LIST_DIR}")
  else()
    set(sources "")
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_LIST_DIR}")
      list(APPEND sources "${source}")
    endforeach()
    add_library(${target} ${QUENDA_LIBRARY_TYPE} ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/desktop/quenda/src")
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    quenda_warnings(${target})
  endif()
  set_target_properties(${target} PROPERTIES QUENDA_LAYER "${layer}" QUENDA_APP_LAYER "${ARG_LAYER}"
                        QUENDA_LIST_DIR "${CMAKE_CURRENT_LIST_DIR}")
  set_property(GLOBAL APPEND PROPERTY QUENDA_LAYERED_LIBRARIES ${target})
endfunction()

# The main process's actors, one folder each under QUENDA_ACTORS_DIR (the actors' list file sets
# it and includes each folder's own list file).
#
# quenda_add_actor(<folder> SOURCES ... [ACTORS <folder>...] [PUBLIC libs...])
#   The actor component quenda_app_actor_<folder> of the sub-layer actors: its sources, relative
#   to the folder's list file, the actors (by folder) whose headers it includes, and the other
#   components it links beside quenda_app_actors. The component is an interface library
#   declaring those links; its sources and other links join quenda_app_actors_code, which it
#   links.
function(quenda_add_actor folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;ACTORS;PUBLIC" ${ARGN})
  quenda_actor_libraries(actors ${ARG_ACTORS})
  quenda_add_app_library(quenda_app_actor_${folder}
    LAYER actors
    INTERFACE
    PUBLIC quenda_app_actors ${actors} ${ARG_PUBLIC} quenda_app_actors_code)
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_LIST_DIR}")
    list(APPEND sources "${source}")
  endforeach()
  target_sources(quenda_app_actors_code PRIVATE ${sources})
  target_link_libraries(quenda_app_actors_code PUBLIC ${ARG_PUBLIC})
  set_target_properties(quenda_app_actor_${folder} PROPERTIES QUENDA_APP_SOURCES "${sources}")
endfunction()

# quenda_actor_libraries(<variable> <folder>...): the actor components of the folders named. A
# name with no folder stops the configuration where it is written: an actor declared later may
# be named before it, so the folder, not the component, is looked for.
function(quenda_actor_libraries variable)
  set(libraries "")
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY "${QUENDA_ACTORS_DIR}/${folder}")
      file(RELATIVE_PATH where "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_LIST_DIR}")
      file(RELATIVE_PATH actors "${PROJECT_SOURCE_DIR}" "${QUENDA_ACTORS_DIR}")
      message(FATAL_ERROR "${where} names the actor \"${folder}\", which has no actor folder "
                          "(${actors}/${folder})")
    endif()
    list(APPEND libraries quenda_app_actor_${folder})
  endforeach()
  set(${variable} ${libraries} PARENT_SCOPE)
endfunction()

# quenda_check_actor_folders(): every folder under QUENDA_ACTORS_DIR declared its component (its
# list file declared a library); call it after the actors' last include. A folder whose include()
# line is missing would otherwise show only at the link, as an unknown library on every program
# that links it.
function(quenda_check_actor_folders)
  get_property(libraries GLOBAL PROPERTY QUENDA_LAYERED_LIBRARIES)
  set(declared "")
  foreach(library IN LISTS libraries)
    get_target_property(folder ${library} QUENDA_LIST_DIR)
    list(APPEND declared "${folder}")
  endforeach()
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true "${QUENDA_ACTORS_DIR}/*")
  set(faults "")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT entry IN_LIST declared)
      get_filename_component(name "${entry}" NAME)
      file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${entry}")
      list(APPEND faults "  ${folder} (the actor ${name})")
    endif()
  endforeach()
  if(faults)
    list(JOIN faults "\n" text)
    file(RELATIVE_PATH list_file "${PROJECT_SOURCE_DIR}" "${QUENDA_ACTORS_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "Actor folders that declare no component: each needs its include() line "
                        "in ${list_file}:\n${text}")
  endif()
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
# batch emits them once. The naming rule this brings is in CONTRIBUTING.md ("Names in a unity
# build"); a file that cannot share its unit sets SKIP_UNITY_BUILD_INCLUSION.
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

# A test program's batches: its files include the same heavy headers (the rigs, GoogleTest, the
# code under test), so larger batches pay for them fewer times (two batches of eight of the
# application's tests cost about two thirds more than one of sixteen). The files are spread
# evenly over as few batches of at most QUENDA_TEST_UNITY_BATCH as hold them, so that no batch
# of one or two files is left over. Called once every component has added its sources.
function(_quenda_balance_test_batches target)
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(source IN LISTS sources)
    get_source_file_property(skip "${source}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.(cpp|cc|cxx)$" AND NOT skip)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${count} + ${QUENDA_TEST_UNITY_BATCH} - 1) / ${QUENDA_TEST_UNITY_BATCH}")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# The owners list of a shared program, written anew at each configuration, replaces the one the
# program was listed by only when it differs, and the program relinks when it does.
function(_quenda_settle_owners target owners_file)
  file(COPY_FILE "${owners_file}.new" "${owners_file}" ONLY_IF_DIFFERENT)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${owners_file}")
endfunction()

# quenda_add_test(<component> SOURCES ... [LIBS ...] [LABELS ...] [INCLUDES dirs...] [NEEDS_QUENDA]
#                 [RESOURCE_LOCK name] [TIMEOUT s] [COST s] [SUITE_COSTS Suite=s...] [ISOLATED]
#                 [PROGRAM name])
#   A GoogleTest component, labelled with the component name and any LABELS. Each GoogleTest
#   suite is one CTest test, "<component>:<Suite>", run in a process of its own
#   (QuendaTestSuites.cmake); ISOLATED gives each test a process instead, for programs whose
#   tests rely on starting afresh. TIMEOUT is per test (300 s unless given). INCLUDES are the
#   sources' private include folders. NEEDS_QUENDA passes the path of the built quenda
#   executable as QUENDA_EXECUTABLE. RESOURCE_LOCK keeps its tests from running beside other
#   tests naming the same resource (a fixed port, say). COST, for the few longest components,
#   is about the seconds their longest test takes in CI: ctest starts the costliest tests
#   first, so that a long one does not start late and run alone at the end (ctest learns the
#   times of a build folder's earlier runs too, but CI builds a fresh one). SUITE_COSTS gives
#   the costliest suites of a component their own, "<Suite>=<seconds>" each, the suite named
#   as its test is (the part after "<component>:"): about the seconds it takes on a loaded
#   two-core machine. COST stays on the component's other suites (and on its tests before the
#   program is built); a suite named that the program does not hold fails its build. An
#   ISOLATED component has no suites to name. Every test runs in a private home
#   (QuendaTestEnvironment.cmake), made and removed by the program itself.
#
#   The component's sources make the program test_<component>, or with PROGRAM the program
#   test_<name> that several components share: the first component naming it makes it, later
#   ones add their sources, libraries, include folders and definitions to it. Each translation
#   unit of a test program costs the application's headers again, so components whose tests
#   can run in one process image (the same main, no clashing include folders or libraries) share
#   one program and its unity batches. A shared program lists which component owns each suite
#   (test_<name>_owners.cmake: the components' sources, scanned for TEST, TEST_F, TEST_P,
#   TYPED_TEST and TYPED_TEST_P names after each link), so every suite keeps its component's
#   name, labels, environment, lock and timeout; a suite no component owns, or one two own,
#   fails the build. A helper program a component's tests start is given with
#   quenda_test_helper, which puts it on whichever program holds the component. ISOLATED
#   programs stay their own.
#
#   Only the unity builds share programs. A build that compiles one unit per file
#   (QUENDA_UNITY_BUILD=OFF: scripts/build dev and bench) gains nothing from sharing and would
#   build every component's libraries to run one component's tests, so there PROGRAM is set
#   aside: each component is test_<component>, with its own sources, main and libraries.
function(quenda_add_test component)
  if(NOT QUENDA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NEEDS_QUENDA;ISOLATED" "TIMEOUT;COST;RESOURCE_LOCK;PROGRAM"
                        "SOURCES;LIBS;LABELS;INCLUDES;SUITE_COSTS" ${ARGN})
  string(REPLACE "-" "_" name "${component}")
  if(ARG_PROGRAM AND ARG_ISOLATED)
    message(FATAL_ERROR "${component}: an ISOLATED component keeps a program of its own")
  endif()
  if(ARG_SUITE_COSTS AND ARG_ISOLATED)
    message(FATAL_ERROR "${component}: an ISOLATED component runs a test per process, not suites: "
                        "it has no SUITE_COSTS")
  endif()
  foreach(entry IN LISTS ARG_SUITE_COSTS)
    if(NOT entry MATCHES "^[A-Za-z0-9_/]+=[0-9]+$")
      message(FATAL_ERROR "${component}: SUITE_COSTS \"${entry}\" is not <Suite>=<seconds>")
    endif()
  endforeach()
  if(NOT QUENDA_UNITY_BUILD)
    set(ARG_PROGRAM "")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_PROGRAM)
    string(REPLACE "-" "_" program "${ARG_PROGRAM}")
    set(target "test_${program}")
  else()
    set(target "test_${name}")
  endif()
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(owners_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_owners.cmake")
  if(NOT TARGET ${target})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} quenda::testing quenda_testing_home
                          GTest::gmock GTest::gtest_main)
    # What scripts/test builds for the tests it selects: the program of a test's command.
    set_property(GLOBAL APPEND PROPERTY QUENDA_TEST_INDEX "$<TARGET_FILE:${target}>\t${target}")
    # A test program loads only the shared libraries its code calls, not every one its libraries'
    # packages name: fewer to map and bind at each start.
    target_link_options(${target} PRIVATE -Wl,--as-needed)
    quenda_warnings(${target})
    if(QUENDA_UNITY_BUILD)
      # (a deferred call reads its arguments when it runs: the target's name is put in now)
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _quenda_balance_test_batches [[${target}]])")
    endif()
    target_compile_definitions(${target} PRIVATE
      QUENDA_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
      QUENDA_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    if(NOT ARG_ISOLATED)
      # (the costs joined by spaces: a list would split the argument)
      list(JOIN ARG_SUITE_COSTS " " suite_costs)
      set(listing -D "COMPONENT=${name}" -D "TIMEOUT=${ARG_TIMEOUT}" -D "SUITE_COSTS=${suite_costs}")
      if(ARG_PROGRAM)
        file(WRITE "${owners_file}.new" "")
        set(listing -D "OWNERS_FILE=${owners_file}")
        # A component renamed or moved changes no object of the program: the changed list
        # relinks it, so that its suites are listed again.
        cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _quenda_settle_owners [[${target}]] [[${owners_file}]])")
      endif()
      add_custom_command(TARGET ${target} POST_BUILD
        BYPRODUCTS "${suites_file}"
        COMMAND "${CMAKE_COMMAND}"
          -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
          -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
          ${listing}
          -D "MAX_TIMEOUT=1800"
          -D "CTEST_FILE=${suites_file}"
          -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QuendaTestSuites.cmake"
        VERBATIM)
    endif()
  elseif(NOT ARG_PROGRAM)
    message(FATAL_ERROR "${component}: test program ${target} exists already")
  else()
    target_sources(${target} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  endif()
  set_property(GLOBAL PROPERTY QUENDA_TEST_PROGRAM_${name} ${target})
  if(ARG_PROGRAM)
    set(sources "")
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND sources "${source}")
    endforeach()
    file(APPEND "${owners_file}.new"
      "list(APPEND QUENDA_COMPONENTS ${name})\n"
      "set(QUENDA_SOURCES_${name} [==[${sources}]==])\n"
      "set(QUENDA_TIMEOUT_${name} ${ARG_TIMEOUT})\n"
      "set(QUENDA_SUITE_COSTS_${name} [==[${ARG_SUITE_COSTS}]==])\n")
  endif()
  if(ARG_INCLUDES)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_NEEDS_QUENDA)
    add_dependencies(${target} quenda)
    target_compile_definitions(${target} PRIVATE QUENDA_EXECUTABLE="$<TARGET_FILE:quenda>")
  endif()
  # The sanitizers' suppressions, appended, so options given to ctest (TSAN_OPTIONS=log_path=...,
  # say) still hold; the child processes a test starts inherit them.
  set(sanitizer_options "")
  if(QUENDA_TSAN)
    list(APPEND sanitizer_options
         "TSAN_OPTIONS=string_append: suppressions=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tsan-suppressions.txt")
  endif()
  if(QUENDA_SANITIZE)
    list(APPEND sanitizer_options
         "UBSAN_OPTIONS=string_append: suppressions=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ubsan-suppressions.txt")
  endif()
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  set(labels "${name}" ${ARG_LABELS})
  list(REMOVE_DUPLICATES labels)
  if(ARG_ISOLATED)
    # A parameter's printed value is left out of the test's name: a record's bytes (pointers,
    # padding) would name the test differently at each build.
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 120
      NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${lock})
    set(tests_list "${target}_TESTS")
  else()
    set(tests_list "${name}_SUITES")
  endif()
  # Before its program is built a component shows as one failing test, named so here and by
  # gtest_discover_tests alike; scripts/test finds the program to build by that name.
  set_property(GLOBAL APPEND PROPERTY QUENDA_TEST_INDEX "test_${name}_NOT_BUILT\t${target}")
  # The labels and the environment (lists, which gtest_discover_tests would flatten) and the
  # lock are set from a file ctest reads after the tests it names, so several test programs can
  # share one folder. A shared program's listing is read once, for all its components. The
  # environment is each test's own: its private home.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_properties.cmake")
  set(properties "LABELS [==[${labels}]==] ENVIRONMENT_MODIFICATION \"\${_quenda_environment}\"")
  if(lock)
    string(APPEND properties " RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==]")
  endif()
  if(ARG_COST)
    string(APPEND properties " COST ${ARG_COST}")
  endif()
  set(read_suites "")
  if(ARG_ISOLATED)
    set(read_suites
      "if(NOT DEFINED ${tests_list})\n"
      "  set(${tests_list} test_${name}_NOT_BUILT)\n"
      "endif()\n")
  else()
    # A program not built yet shows as one failing test per component, as gtest_discover_tests
    # does.
    set(read_suites
      "if(EXISTS [==[${suites_file}]==])\n"
      "  if(NOT _quenda_read_${target})\n"
      "    set(_quenda_read_${target} ON)\n"
      "    include([==[${suites_file}]==])\n"
      "  endif()\n"
      "else()\n"
      "  add_test(test_${name}_NOT_BUILT test_${name}_NOT_BUILT)\n"
      "  set(${tests_list} test_${name}_NOT_BUILT)\n"
      "endif()\n")
  endif()
  set(append_sanitizer_options "")
  if(sanitizer_options)
    set(append_sanitizer_options "  list(APPEND _quenda_environment [==[${sanitizer_options}]==])\n")
  endif()
  file(WRITE "${script}"
    ${read_suites}
    "include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QuendaTestEnvironment.cmake]==])\n"
    "foreach(_quenda_test IN LISTS ${tests_list})\n"
    "  quenda_test_environment(\"\${_quenda_test}\" [==[${CMAKE_BINARY_DIR}/test-home]==] _quenda_environment)\n"
    "${append_sanitizer_options}"
    "  set_tests_properties(\"\${_quenda_test}\" PROPERTIES ${properties})\n"
    "endforeach()\n"
    # The suites' own costs after the component's (the listing's "<test>=<seconds>").
    "foreach(_quenda_cost IN LISTS ${name}_SUITE_COSTS)\n"
    "  string(REGEX MATCH [==[^(.+)=([0-9]+)$]==] _quenda_matched \"\${_quenda_cost}\")\n"
    "  set_tests_properties(\"\${CMAKE_MATCH_1}\" PROPERTIES COST \${CMAKE_MATCH_2})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# quenda_test_helper(<helper> <definition> <component>...): the test programs of the components
# named (one shared program in the unity builds, one each otherwise) build the program <helper>
# first and know its path as the definition <definition>. Nothing when tests are not built.
function(quenda_test_helper helper definition)
  if(NOT QUENDA_BUILD_TESTS)
    return()
  endif()
  set(programs "")
  foreach(component IN LISTS ARGN)
    string(REPLACE "-" "_" name "${component}")
    get_property(program GLOBAL PROPERTY QUENDA_TEST_PROGRAM_${name})
    if(NOT program)
      message(FATAL_ERROR "quenda_test_helper: no test component ${component} is declared before")
    endif()
    list(APPEND programs ${program})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    add_dependencies(${program} ${helper})
    target_compile_definitions(${program} PRIVATE ${definition}="$<TARGET_FILE:${helper}>")
  endforeach()
endfunction()

# quenda_test_runs(<test> <targets>...): a test that runs the programs of other tests names
# them, so that scripts/test builds them when it selects the test.
function(quenda_test_runs test)
  foreach(target IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY QUENDA_TEST_INDEX "${test}\t${target}")
  endforeach()
endfunction()

# quenda_write_test_index(): writes <build>/test-programs.tsv, from which scripts/test builds
# only the programs of the tests it selects. Each line is a key and the target to build for
# it: a test program's file (the command of its tests), the name a component's tests carry
# while their program is not built, or the name of a test that runs other tests' programs.
# Call it after the last add_subdirectory.
function(quenda_write_test_index)
  get_property(entries GLOBAL PROPERTY QUENDA_TEST_INDEX)
  list(JOIN entries "\n" content)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/test-programs.tsv" CONTENT "${content}\n")
endfunction()

# quenda_add_bench(<name> SOURCES ... [LIBS ...])
function(quenda_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  quenda_warnings(bench_${name})
  add_dependencies(benchmarks bench_${name})
endfunction()

# The programs of the sanitizer build load some 360 shared libraries each, and most of their
# start is the dynamic loader looking up each symbol a library binds, library by library in
# load order: a program, or a child it starts, spent about 0.4 s of processor time before main.
# A few of the system's libraries bind thousands of their own symbols (the speech voice WebKit
# loads alone some 31,000, the BLAS library the speech recogniser is built on 13,000), and as
# transitive dependencies they come late in the order, so each of those lookups first passes the
# hundred-odd libraries before them. Named first among the program's own dependencies, each
# finds its own symbols at once: about a quarter off every start of a program that loads them
# anyway. Only a program whose links reach the web view (WebKit's four) or the speech
# recogniser (the BLAS library) gets them, so that the small programs load nothing more. Call
# it after the last add_subdirectory.
function(quenda_order_first_libraries)
  set(first_webkit "")
  set(first_media "")
  foreach(entry IN ITEMS "webkit:flite_cmu_time_awb:libflite_cmu_time_awb.so.1"
                         "webkit:javascriptcoregtk-4.1:libjavascriptcoregtk-4.1.so.0"
                         "webkit:webkit2gtk-4.1:libwebkit2gtk-4.1.so.0"
                         "webkit:epoxy:libepoxy.so.0"
                         "media:openblas:libopenblas.so.0")
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 kind)
    list(GET entry 1 name)
    list(GET entry 2 file)
    string(MAKE_C_IDENTIFIER "QUENDA_FIRST_${name}" variable)
    find_library(${variable} NAMES ${name} ${file} NO_CACHE)
    if(${variable})
      list(APPEND first_${kind} "${${variable}}")
    endif()
  endforeach()
  quenda_project_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    # Everything the program's links reach, through private links of shared libraries too. Each
    # target's links are read once for all the programs (most programs reach the same hundred
    # libraries; reading them again for each took most of the configuration).
    set(seen "")
    set(reaches_webkit FALSE)
    set(reaches_media FALSE)
    set(pending ${target})
    while(pending)
      list(POP_FRONT pending item)
      if(NOT TARGET "${item}" OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${item}")
      if(item STREQUAL "PkgConfig::WEBKIT")
        set(reaches_webkit TRUE)
      elseif(item STREQUAL "whisper")
        set(reaches_media TRUE)
      endif()
      string(MAKE_C_IDENTIFIER "links_of_${item}" known)
      if(NOT DEFINED ${known})
        quenda_links_of("${item}" ${known})
      endif()
      list(APPEND pending ${${known}})
    endwhile()
    set(first "")
    if(reaches_webkit)
      list(APPEND first ${first_webkit})
    endif()
    if(reaches_media)
      list(APPEND first ${first_media})
    endif()
    if(first)
      target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" ${first} "LINKER:--pop-state")
    endif()
  endforeach()
endfunction()
