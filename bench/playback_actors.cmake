# Seek latency of the preview through the whole main process (command actor, playback actor,
# the playback child, the framebuffer) beside the same renderer in process, over the same 50
# positions of a 1080p project, in the same run. The program doubles as every child.
if(TARGET quenda_e2e_rig)
  quenda_add_bench(playback_actors
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/playback_actors_bench.cpp"
    LIBS quenda_e2e_rig)
  target_include_directories(bench_playback_actors PRIVATE "${CMAKE_CURRENT_LIST_DIR}")
endif()
