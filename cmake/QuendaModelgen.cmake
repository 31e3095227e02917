# quenda_modelgen(<target> MODELS <files...> OUT <dir> [LIBRARIES <target> <file> ...])
#   Runs tools/modelgen over the model description at build time. The store's library
#   (<target>, from MODELS) gets the generated sources, with <dir>/include as a public include
#   folder; each pair of LIBRARIES gives a model file a library of its own, whose types may
#   name the store's, with <dir>/<file's stem>/include. The generator writes only files whose
#   content changed, so an edit of the description recompiles what it touched.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

set(QUENDA_MODELGEN_DIR "${CMAKE_CURRENT_LIST_DIR}/../tools/modelgen")

function(quenda_modelgen target)
  cmake_parse_arguments(ARG "" "OUT" "MODELS;LIBRARIES" ${ARGN})
  file(GLOB _gen_sources CONFIGURE_DEPENDS "${QUENDA_MODELGEN_DIR}/*.py")
  set(_p include/quenda/store/model)
  set(_files_${target}
    ${_p}/shared_types.hpp
    ${_p}/fwd.hpp
    ${_p}/shared_describe.hpp
    ${_p}/types.hpp
    ${_p}/patches.hpp
    ${_p}/builders.hpp
    ${_p}/model.hpp
    ${_p}/describe.hpp
    ${_p}/routing.hpp
    ${_p}/descriptors.hpp
    src/apply_app.cpp
    src/apply_project.cpp
    src/builders.cpp
    src/describe.cpp
    src/model.cpp
    src/equality.cpp
    src/large_enums.cpp)
  set(_dir_${target} "${ARG_OUT}")
  set(_targets ${target})
  set(_library_args)
  set(_library_models)
  set(_pairs ${ARG_LIBRARIES})
  while(_pairs)
    list(POP_FRONT _pairs _lib _model)
    get_filename_component(_stem "${_model}" NAME_WE)
    set(_files_${_lib}
      ${_p}/${_stem}.hpp
      ${_p}/${_stem}_state.hpp
      ${_p}/${_stem}_describe.hpp
      ${_p}/${_stem}_descriptors.hpp
      src/${_stem}_describe.cpp
      src/${_stem}.cpp)
    set(_dir_${_lib} "${ARG_OUT}/${_stem}")
    list(APPEND _targets ${_lib})
    list(APPEND _library_args --library "${_model}")
    list(APPEND _library_models "${_model}")
  endwhile()
  set(_outputs)
  foreach(_t IN LISTS _targets)
    foreach(_f IN LISTS _files_${_t})
      list(APPEND _outputs "${_dir_${_t}}/${_f}")
    endforeach()
  endforeach()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND Python3::Interpreter -B "${QUENDA_MODELGEN_DIR}/modelgen.py" --out "${ARG_OUT}" ${ARG_MODELS} ${_library_args}
    DEPENDS ${ARG_MODELS} ${_library_models} ${_gen_sources}
    COMMENT "Generating the store model"
    VERBATIM)
  foreach(_t IN LISTS _targets)
    set(_out)
    foreach(_f IN LISTS _files_${_t})
      list(APPEND _out "${_dir_${_t}}/${_f}")
    endforeach()
    target_sources(${_t} PRIVATE ${_out})
    target_include_directories(${_t} PUBLIC "${_dir_${_t}}/include")
  endforeach()
endfunction()
