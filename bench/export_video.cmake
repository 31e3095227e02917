# Export speed: the render benchmarks' 1080p60 project exported by the "export_video" task in
# a real task-worker child (the program doubles as it), beside the ffmpeg CLI encoding the
# same rendered frames, and doing the whole decode, composition and encode in one graph.
if(TARGET quenda_e2e_rig)
  quenda_add_bench(export_video
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_video_bench.cpp
    LIBS quenda_e2e_rig quenda::render quenda::cursor_records)
endif()
