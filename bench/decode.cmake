# Decoding speed: the FFmpeg decoder turning a 60-second 1080p30 H.264 file into RGBA
# frames, beside the ffmpeg CLI doing the same on the same file in the same run.
quenda_add_bench(decode
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp
  LIBS quenda::decode)
