# Configures small projects built with quenda_add_library and checks what the layer check
# says of them. Run as: cmake -DHELPERS=<QuendaHelpers.cmake> -DWORK=<scratch folder> -P this
# file; the scratch folder is removed at the end.

if(NOT HELPERS OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DHELPERS=... -DWORK=... -P layers_test.cmake")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/cases.cmake")
set(failures 0)

# layers_case(<name> EXPECT pass|fail [MESSAGE <text>] COMPONENTS <folder>=<quenda_add_library arguments> ...)
#   A component's arguments starting with "APP " are quenda_add_app_library's.
function(layers_case name)
  cmake_parse_arguments(ARG "" "EXPECT;MESSAGE" "COMPONENTS" ${ARGN})
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  set(lists "cmake_minimum_required(VERSION 3.25)\nproject(layers LANGUAGES CXX)\ninclude(\"${HELPERS}\")\n")
  foreach(component IN LISTS ARG_COMPONENTS)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${component}")
    set(folder "${CMAKE_MATCH_1}")
    set(arguments "${CMAKE_MATCH_2}")
    file(WRITE "${root}/src/${folder}/part.cpp" "int part() { return 0; }\n")
    # "APP <target> LAYER ..." declares an application component instead.
    if(arguments MATCHES "^APP (.*)$")
      file(WRITE "${root}/src/${folder}/CMakeLists.txt" "quenda_add_app_library(${CMAKE_MATCH_1})\n")
    else()
      file(WRITE "${root}/src/${folder}/CMakeLists.txt" "quenda_add_library(${arguments})\n")
    endif()
    string(APPEND lists "add_subdirectory(${folder})\n")
  endforeach()
  string(APPEND lists "quenda_check_layers()\n")
  file(WRITE "${root}/src/CMakeLists.txt" "${lists}")
  check_configure()
endfunction()

# actors_case(<name> EXPECT pass|fail [MESSAGE <text>] [LEFT_OUT <folder>...]
#             ACTORS <folder>=<quenda_add_actor arguments> ...)
#   An application with the actors' own two libraries and one folder per actor under
#   desktop/quenda/actors, each included by the actors' list file except those LEFT_OUT.
function(actors_case name)
  cmake_parse_arguments(ARG "" "EXPECT;MESSAGE" "LEFT_OUT;ACTORS" ${ARGN})
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  set(actors "${root}/src/desktop/quenda/actors")
  file(WRITE "${actors}/part.cpp" "int part() { return 0; }\n")
  string(CONCAT lists "set(QUENDA_ACTORS_DIR \"\${CMAKE_CURRENT_LIST_DIR}\")\n"
               "quenda_add_app_library(quenda_app_actors LAYER actors INTERFACE)\n"
               "quenda_add_app_library(quenda_app_actors_code LAYER actors SOURCES part.cpp PUBLIC quenda_app_actors)\n")
  foreach(actor IN LISTS ARG_ACTORS)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${actor}")
    set(folder "${CMAKE_MATCH_1}")
    file(WRITE "${actors}/${folder}/${folder}.cpp" "int ${folder}() { return 0; }\n")
    file(WRITE "${actors}/${folder}/CMakeLists.txt"
         "quenda_add_actor(${folder} SOURCES ${folder}.cpp ${CMAKE_MATCH_2})\n")
    list(FIND ARG_LEFT_OUT "${folder}" left_out)
    if(left_out EQUAL -1)
      string(APPEND lists "include(\"\${CMAKE_CURRENT_LIST_DIR}/${folder}/CMakeLists.txt\")\n")
    endif()
  endforeach()
  string(APPEND lists "quenda_check_actor_folders()\n")
  file(WRITE "${actors}/CMakeLists.txt" "${lists}")
  file(WRITE "${root}/src/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(layers LANGUAGES CXX)\ninclude(\"${HELPERS}\")\n"
       "add_subdirectory(desktop/quenda/actors)\nquenda_check_layers()\n")
  check_configure()
endfunction()

# Configures the case's project in <root>/src and counts a failure when its outcome (ARG_EXPECT)
# or its message (ARG_MESSAGE) is not the one expected.
macro(check_configure)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${root}/src" -B "${root}/build" -G Ninja
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message is wrapped at word boundaries; compare it with single spaces.
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  set(ok TRUE)
  if(ARG_EXPECT STREQUAL "pass" AND NOT result EQUAL 0)
    set(ok FALSE)
  elseif(ARG_EXPECT STREQUAL "fail" AND result EQUAL 0)
    set(ok FALSE)
  endif()
  if(ARG_MESSAGE)
    string(FIND "${said}" "${ARG_MESSAGE}" at)
    if(at EQUAL -1)
      set(ok FALSE)
    endif()
  endif()
  case_outcome("${name}" "${ARG_EXPECT} with \"${ARG_MESSAGE}\"")
endmacro()

layers_case(links_downward EXPECT pass
  COMPONENTS
    "desktop/foundation/quenda-low=low SOURCES part.cpp"
    "desktop/store/quenda-mid=mid SOURCES part.cpp PUBLIC quenda::low"
    "desktop/media/quenda-high=high SOURCES part.cpp PUBLIC quenda::mid PRIVATE quenda::low"
    "pipelink=pipelink SOURCES part.cpp PUBLIC quenda::low"
    "desktop/rich-text/quenda-rich-text=rich-text SOURCES part.cpp PUBLIC quenda::mid"
    "desktop/quenda/quenda-app=app INTERFACE PUBLIC quenda::high quenda::pipelink")
layers_case(public_link_upward EXPECT fail
  MESSAGE "quenda_low (foundation) links quenda_mid (store)"
  COMPONENTS
    "desktop/foundation/quenda-low=low SOURCES part.cpp PUBLIC quenda::mid"
    "desktop/store/quenda-mid=mid SOURCES part.cpp")
layers_case(private_link_upward EXPECT fail
  MESSAGE "quenda_mid (store) links quenda_high (media)"
  COMPONENTS
    "desktop/store/quenda-mid=mid SOURCES part.cpp PRIVATE quenda::high"
    "desktop/media/quenda-high=high SOURCES part.cpp")
layers_case(interface_link_upward EXPECT fail
  MESSAGE "quenda_top (media) links quenda_app (app)"
  COMPONENTS
    "desktop/media/quenda-top=top INTERFACE PUBLIC quenda::app"
    "desktop/quenda/quenda-app=app SOURCES part.cpp")
layers_case(folder_given_a_layer EXPECT fail
  MESSAGE "quenda_rich_text (store) links quenda_high (media)"
  COMPONENTS
    "desktop/rich-text/quenda-rich-text=rich-text SOURCES part.cpp PUBLIC quenda::high"
    "desktop/media/quenda-high=high SOURCES part.cpp")
layers_case(outside_every_layer EXPECT fail
  MESSAGE "desktop/elsewhere/quenda-lost lies in no layer"
  COMPONENTS
    "desktop/elsewhere/quenda-lost=lost SOURCES part.cpp")

# The application's sub-layers: its components link down the sub-layers, the command actor
# links the actors, and an actor links other actors as long as their links form no cycle.
layers_case(app_sublayers_downward EXPECT pass
  COMPONENTS
    "desktop/foundation/quenda-low=low SOURCES part.cpp"
    "desktop/quenda/src/base=APP quenda_app_base LAYER base SOURCES part.cpp PUBLIC quenda::low"
    "desktop/quenda/src/ipc=APP quenda_app_ipc LAYER ipc SOURCES part.cpp PUBLIC quenda_app_base"
    "desktop/quenda/src/tasks=APP quenda_app_tasks LAYER services SOURCES part.cpp PUBLIC quenda_app_base"
    "desktop/quenda/src/service=APP quenda_app_service LAYER services SOURCES part.cpp PUBLIC quenda_app_tasks quenda_app_ipc"
    "desktop/quenda/src/actors=APP quenda_app_actors LAYER actors INTERFACE PUBLIC quenda_app_service"
    "desktop/quenda/src/sound=APP quenda_app_sound LAYER actors SOURCES part.cpp PUBLIC quenda_app_actors"
    "desktop/quenda/src/recording=APP quenda_app_recording LAYER actors SOURCES part.cpp PUBLIC quenda_app_sound quenda_app_actors"
    "desktop/quenda/src/command=APP quenda_app_command LAYER command SOURCES part.cpp PUBLIC quenda_app_recording"
    "desktop/quenda/src/process=APP quenda_app_roles LAYER roles SOURCES part.cpp PRIVATE quenda_app_command")
layers_case(app_sublayer_upward EXPECT fail
  MESSAGE "quenda_app_ipc (ipc) links quenda_app_actors (actors)"
  COMPONENTS
    "desktop/quenda/src/ipc=APP quenda_app_ipc LAYER ipc SOURCES part.cpp PRIVATE quenda_app_actors"
    "desktop/quenda/src/actors=APP quenda_app_actors LAYER actors SOURCES part.cpp")
# Three actors in a ring, one link of it private: CMake would take it among static libraries.
layers_case(app_actors_cycle EXPECT fail
  MESSAGE "Libraries link one another in a cycle: quenda_app_dialog -> quenda_app_recording -> quenda_app_sound -> quenda_app_dialog"
  COMPONENTS
    "desktop/quenda/src/dialog=APP quenda_app_dialog LAYER actors SOURCES part.cpp PUBLIC quenda_app_recording"
    "desktop/quenda/src/recording=APP quenda_app_recording LAYER actors SOURCES part.cpp PRIVATE quenda_app_sound"
    "desktop/quenda/src/sound=APP quenda_app_sound LAYER actors SOURCES part.cpp PUBLIC quenda_app_dialog")
# The actor folders' components declare their links as interface libraries (their code is one
# library behind them): a ring of those is refused the same way.
layers_case(app_declared_actors_cycle EXPECT fail
  MESSAGE "Libraries link one another in a cycle: quenda_app_recording -> quenda_app_sound -> quenda_app_recording"
  COMPONENTS
    "desktop/quenda/src/code=APP quenda_app_code LAYER actors SOURCES part.cpp"
    "desktop/quenda/src/recording=APP quenda_app_recording LAYER actors INTERFACE PUBLIC quenda_app_sound quenda_app_code"
    "desktop/quenda/src/sound=APP quenda_app_sound LAYER actors INTERFACE PUBLIC quenda_app_recording quenda_app_code")
# Below the application too, among the libraries of one layer.
layers_case(layer_cycle EXPECT fail
  MESSAGE "Libraries link one another in a cycle: quenda_one -> quenda_two -> quenda_one"
  COMPONENTS
    "desktop/foundation/quenda-one=one SOURCES part.cpp PUBLIC quenda::two"
    "desktop/foundation/quenda-two=two SOURCES part.cpp PRIVATE quenda::one")
layers_case(app_unknown_sublayer EXPECT fail
  MESSAGE "quenda_app_roof: LAYER \"roof\" is none of the application's sub-layers"
  COMPONENTS
    "desktop/quenda/src/roof=APP quenda_app_roof LAYER roof SOURCES part.cpp")

# What would fail only at the link is refused at configure, naming the folder and the name: an
# actor folder without its include() line, an actor named that has no folder, a link to a
# component that does not exist.
actors_case(actors_declared EXPECT pass
  ACTORS
    "dialog="
    "recording=ACTORS dialog")
actors_case(actor_folder_left_out EXPECT fail
  MESSAGE "each needs its include() line in desktop/quenda/actors/CMakeLists.txt: desktop/quenda/actors/dialog (the actor dialog)"
  LEFT_OUT dialog
  ACTORS
    "dialog="
    "recording=")
actors_case(actor_named_without_folder EXPECT fail
  MESSAGE "desktop/quenda/actors/recording names the actor \"dailog\", which has no actor folder (desktop/quenda/actors/dailog)"
  ACTORS
    "dialog="
    "recording=ACTORS dailog")
actors_case(actor_links_unknown_component EXPECT fail
  MESSAGE "desktop/quenda/actors/recording: quenda_app_actor_recording links quenda_app_sound"
  ACTORS
    "recording=PUBLIC quenda_app_sound")
layers_case(links_unknown_component EXPECT fail
  MESSAGE "desktop/store/quenda-mid: quenda_mid links quenda::lwo"
  COMPONENTS
    "desktop/foundation/quenda-low=low SOURCES part.cpp"
    "desktop/store/quenda-mid=mid SOURCES part.cpp PRIVATE quenda::lwo")

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer case(s) failed")
endif()
