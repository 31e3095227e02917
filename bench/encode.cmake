# Encoding speed at the recording settings: 600 generated 1080p NV12 frames to H.264 in a
# fragmented MP4, beside the ffmpeg CLI encoding the same raw frames with the same encoder
# settings in the same run.
quenda_add_bench(encode
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cpp
  LIBS quenda::encode quenda::sample)
