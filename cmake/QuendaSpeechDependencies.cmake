# Speech recognition (whisper.cpp), neural inference (ONNX Runtime) and the voice-activity
# model: built or unpacked by scripts/setup into the dependency cache, found here.
#
# scripts/setup honours $QUENDA_DEPS_CACHE; follow it too, so both agree on one folder.
if(DEFINED ENV{QUENDA_DEPS_CACHE} AND NOT "$ENV{QUENDA_DEPS_CACHE}" STREQUAL "")
  set(_quenda_speech_cache "$ENV{QUENDA_DEPS_CACHE}")
else()
  set(_quenda_speech_cache "${QUENDA_DEPS_PREFIX}")
endif()

set(QUENDA_WHISPER_PREFIX "${_quenda_speech_cache}/whisper-1.9.1/prefix")
set(QUENDA_ONNXRUNTIME_ROOT "${_quenda_speech_cache}/onnxruntime-1.30.0")
set(QUENDA_VAD_MODEL_SOURCE "${_quenda_speech_cache}/vad-model/silero_vad.onnx")

foreach(_needed
    "${QUENDA_WHISPER_PREFIX}/.complete"
    "${QUENDA_ONNXRUNTIME_ROOT}/.complete"
    "${QUENDA_VAD_MODEL_SOURCE}")
  if(NOT EXISTS "${_needed}")
    message(FATAL_ERROR "${_needed} is missing: run scripts/setup first")
  endif()
endforeach()

# whisper.cpp with ggml and its OpenBLAS backend: static libraries and their CMake config.
if(NOT TARGET whisper)
  set(BLA_VENDOR OpenBLAS)
  list(APPEND CMAKE_PREFIX_PATH "${QUENDA_WHISPER_PREFIX}")
  find_package(whisper CONFIG REQUIRED NO_DEFAULT_PATH PATHS "${QUENDA_WHISPER_PREFIX}")
endif()

# ONNX Runtime: the prebuilt shared library and the C API header.
if(NOT TARGET onnxruntime::onnxruntime)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${QUENDA_ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${QUENDA_ONNXRUNTIME_ROOT}/include")
endif()

# The program finds its shipped files in "resources" beside the executable; the
# voice-activity model is one of them.
set(QUENDA_RESOURCES_DIR "${CMAKE_BINARY_DIR}/desktop/quenda/resources")
set(QUENDA_VAD_MODEL "${QUENDA_RESOURCES_DIR}/silero_vad.onnx")
if(NOT TARGET quenda_speech_resources)
  add_custom_command(
    OUTPUT "${QUENDA_VAD_MODEL}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${QUENDA_RESOURCES_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QUENDA_VAD_MODEL_SOURCE}" "${QUENDA_VAD_MODEL}"
    DEPENDS "${QUENDA_VAD_MODEL_SOURCE}"
    COMMENT "Copying the voice-activity model into the resources folder")
  add_custom_target(quenda_speech_resources ALL DEPENDS "${QUENDA_VAD_MODEL}")

  # The executable is declared later, by its own folder; hook it up once everything is read.
  function(_quenda_speech_resources_for_app)
    if(TARGET quenda)
      add_dependencies(quenda quenda_speech_resources)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _quenda_speech_resources_for_app)
endif()
