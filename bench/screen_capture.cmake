# Frames per second of a screen session's grab, copy and publish path on a 1280×720 monitor
# of an Xvfb the program starts, grabs back to back, beside ffmpeg's x11grab on the same
# display in the same run.
quenda_add_bench(screen_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture_bench.cpp
  LIBS quenda::capture quenda::shared_pool quenda::testing PkgConfig::XCB)
if(TARGET bench_screen_capture)
  target_include_directories(bench_screen_capture PRIVATE ${PROJECT_SOURCE_DIR}/desktop/media/quenda-capture/src)
endif()
