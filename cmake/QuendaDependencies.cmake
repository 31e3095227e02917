# Every third-party library the project uses is found here, once.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
# The benchmarks reuse the test support library (its PulseAudio daemon), which needs GTest.
if(QUENDA_BUILD_TESTS OR QUENDA_BUILD_BENCH)
  find_package(GTest CONFIG REQUIRED)
endif()
if(QUENDA_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Standalone Asio ships neither a CMake config nor a .pc file.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET asio::asio)
  add_library(asio::asio INTERFACE IMPORTED)
  target_include_directories(asio::asio INTERFACE "${ASIO_INCLUDE_DIR}")
  target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(asio::asio INTERFACE Threads::Threads)
endif()

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavfilter libavutil libswresample libswscale)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
if(QUENDA_BUILD_TESTS)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Audio filters: FFT from Debian's kissfft (float build).
# Debian ships only the shared float build, and its config defines targets only when asked.
find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)
# Deep-filtering noise model: ONNX protobuf classes and shape inference to rewrite its networks,
# libarchive to read (and, in tests, write) its gzip tar archive.
find_package(Protobuf REQUIRED)
find_package(ONNX CONFIG REQUIRED)
find_package(LibArchive REQUIRED)
# JPEG writing at a given quality (thumbnails).
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# X11 screen, window and cursor capture, through XCB and its extensions.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-composite xcb-damage xcb-xfixes xcb-xinput xcb-res xcb-xtest xcb-render)
# Native windows, their events and monitors: GTK 3 on GDK's X11 backend.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The web view of every window: WebKitGTK's 4.1 API (GTK 3, libsoup 3).
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# Its pkg-config file asks every program to export all its symbols (for GModule lookups of
# GtkBuilder signal handlers, which we do not use). Only the program itself keeps that, for the
# named frames of its backtraces; for the test programs it doubled the dynamic symbol table and
# slowed both their link and every start.
get_target_property(_quenda_webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(_quenda_webkit_link_options)
  list(REMOVE_ITEM _quenda_webkit_link_options "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${_quenda_webkit_link_options}")
endif()
# The active keyboard layout group and its name, through Xlib's XKB calls on GDK's display.
pkg_check_modules(XLIB REQUIRED IMPORTED_TARGET x11)
# Microphones and audio output devices through the PulseAudio server.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Raster canvas (Cairo image surfaces) and image sampling (pixman) of the render pipeline.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)

# BLAKE3: the official C implementation that Debian ships as source, built here as a
# static library.
file(GLOB _blake3_dirs "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs)
list(GET _blake3_dirs -1 BLAKE3_C_DIR)
if(NOT TARGET blake3::blake3)
  enable_language(ASM)
  set(_blake3_sources
    "${BLAKE3_C_DIR}/blake3.c" "${BLAKE3_C_DIR}/blake3_dispatch.c" "${BLAKE3_C_DIR}/blake3_portable.c")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    list(APPEND _blake3_sources
      "${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S" "${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S"
      "${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S" "${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S")
    add_library(quenda_blake3 STATIC ${_blake3_sources})
  else()
    add_library(quenda_blake3 STATIC ${_blake3_sources})
    target_compile_definitions(quenda_blake3 PUBLIC BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  target_include_directories(quenda_blake3 PUBLIC "${BLAKE3_C_DIR}")
  add_library(blake3::blake3 ALIAS quenda_blake3)
endif()

# Benchmark-only reference parsers.
if(QUENDA_BUILD_BENCH)
  pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
  find_package(nlohmann_json CONFIG REQUIRED)
endif()

# Speech recognition and neural inference: built or unpacked by scripts/setup into the
# dependency cache (see the npm section there).
include(QuendaSpeechDependencies OPTIONAL)
