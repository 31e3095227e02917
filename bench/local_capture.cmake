# A recorded take of a 1920×1080 screen redrawn at 60 Hz and a microphone through the
# local_capture child, under an Xvfb and a PulseAudio daemon the program starts: dropped
# frames, frame-time jitter, audio/video sync and CPU time beside ffmpeg's x11grab and pulse
# inputs. The program doubles as the child and as the drawing client; it prints its figures and
# takes Google Benchmark's flags.
if(TARGET quenda_app)
  pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  add_executable(bench_local_capture
    ${CMAKE_CURRENT_LIST_DIR}/local_capture/record_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_capture/drawing_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_capture/take_analysis.cpp)
  target_link_libraries(bench_local_capture PRIVATE quenda_app quenda::testing PkgConfig::XCB PkgConfig::PULSE_SIMPLE fmt::fmt
    benchmark::benchmark)
  quenda_warnings(bench_local_capture)
endif()
