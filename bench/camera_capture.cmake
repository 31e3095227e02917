# Frames per second of a camera session's conversion path: 600 synthetic 1920×1080 YUYV
# frames converted to NV12 into pool buffers, beside the ffmpeg CLI converting the same
# frames in the same run.
quenda_add_bench(camera_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_capture_bench.cpp
  LIBS quenda::capture quenda::shared_pool)
if(TARGET bench_camera_capture)
  target_include_directories(bench_camera_capture PRIVATE ${PROJECT_SOURCE_DIR}/desktop/media/quenda-capture/src)
endif()
