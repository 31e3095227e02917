# The page's still of a 2560×1440 monitor: the "source_thumbnail" task body (a fresh source
# list, one grab, halved, an RGB PNG at compression level 1) beside ffmpeg grabbing the same
# monitor with x11grab, halving it and writing one PNG at compression level 1, in the same run.
quenda_add_bench(source_thumbnail
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/source_thumbnail_bench.cpp
  LIBS quenda_tasks quenda::testing PkgConfig::XCB)
