# Wall time from spawning quenda (main role, headless) until its main socket accepts a
# connection, beside the wall time of `quenda dump-build-info` from spawn to exit.
quenda_add_bench(main_role
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/main_role_bench.cpp"
  LIBS quenda::platform)
add_dependencies(bench_main_role quenda)
target_compile_definitions(bench_main_role PRIVATE QUENDA_EXECUTABLE="$<TARGET_FILE:quenda>")
