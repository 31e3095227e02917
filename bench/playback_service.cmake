# Seek latency of the preview: the quenda program's playback service driven through the
# service handle beside the same renderer in process, over the same 50 positions of a 1080p
# project, in the same run.
quenda_add_bench(playback_service
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/playback_service_bench.cpp"
  LIBS quenda_app quenda::testing)
add_dependencies(bench_playback_service quenda)
target_compile_definitions(bench_playback_service PRIVATE QUENDA_EXECUTABLE="$<TARGET_FILE:quenda>")
target_include_directories(bench_playback_service PRIVATE "${CMAKE_CURRENT_LIST_DIR}")
