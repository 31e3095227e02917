# kissfft for the audio filters. Debian installs only the shared float build, and its package
# configuration looks for shared targets only when asked (COMPONENTS SHARED) or when
# BUILD_SHARED_LIBS is on; a plain find_package finds the package but defines no target.
if(NOT TARGET kissfft::kissfft-float)
  find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)
  set_target_properties(kissfft::kissfft-float PROPERTIES IMPORTED_GLOBAL TRUE)
endif()
