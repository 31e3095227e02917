# Clip reading speed: every frame of a 60-second 1080p30 H.264 file in order through a video
# source (decode worker, read-ahead and frame buffer over the FFmpeg decoder), beside the
# ffmpeg CLI decoding the same file to RGBA in the same run.
quenda_add_bench(video_source
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_source_bench.cpp
  LIBS quenda::render)
