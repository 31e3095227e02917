# Whole-frame render speed (render_video_frame on a 1080p60 screen recording with its cursor,
# a 720p camera in the corner, an image background and a cursor-following 2x zoom) beside an
# equivalent ffmpeg filter graph, and export speed (render_next into the encoder) beside the
# ffmpeg CLI encoding the same frames, all in the same run.
quenda_add_bench(render_pipeline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_pipeline_bench.cpp
  LIBS quenda::render quenda::encode quenda::cursor_records quenda::rt)
