# quenda_modelgen(<target> MODELS <files...> OUT <dir>)
#   Runs tools/modelgen over the model description at build time and adds the generated
#   sources to <target>, with <dir>/include as a public include folder. The generator writes
#   only files whose content changed, so an edit of the description recompiles what it touched.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

set(QUENDA_MODELGEN_DIR "${CMAKE_CURRENT_LIST_DIR}/../tools/modelgen")

function(quenda_modelgen target)
  cmake_parse_arguments(ARG "" "OUT" "MODELS" ${ARGN})
  file(GLOB _gen_sources CONFIGURE_DEPENDS "${QUENDA_MODELGEN_DIR}/*.py")
  set(_headers
    include/quenda/store/model/types.hpp
    include/quenda/store/model/patches.hpp
    include/quenda/store/model/builders.hpp
    include/quenda/store/model/model.hpp
    include/quenda/store/model/describe.hpp
    include/quenda/store/model/routing.hpp
    include/quenda/store/model/descriptors.hpp)
  set(_sources
    src/apply_app.cpp
    src/apply_project.cpp
    src/builders.cpp
    src/describe.cpp
    src/model.cpp
    src/equality.cpp
    src/large_enums.cpp)
  set(_outputs)
  foreach(_f IN LISTS _headers _sources)
    list(APPEND _outputs "${ARG_OUT}/${_f}")
  endforeach()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND Python3::Interpreter -B "${QUENDA_MODELGEN_DIR}/modelgen.py" --out "${ARG_OUT}" ${ARG_MODELS}
    DEPENDS ${ARG_MODELS} ${_gen_sources}
    COMMENT "Generating the store model"
    VERBATIM)
  set(_gen_sources_out)
  foreach(_f IN LISTS _sources)
    list(APPEND _gen_sources_out "${ARG_OUT}/${_f}")
  endforeach()
  set(_gen_headers_out)
  foreach(_f IN LISTS _headers)
    list(APPEND _gen_headers_out "${ARG_OUT}/${_f}")
  endforeach()
  target_sources(${target} PRIVATE ${_gen_sources_out} ${_gen_headers_out})
  target_include_directories(${target} PUBLIC "${ARG_OUT}/include")
endfunction()
