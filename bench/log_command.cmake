# `quenda log` printing a session of long records to a slow reader, seen from outside: the
# peak resident memory of the process.
quenda_add_bench(log_command
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_command_bench.cpp")
add_dependencies(bench_log_command quenda)
target_compile_definitions(bench_log_command PRIVATE QUENDA_EXECUTABLE="$<TARGET_FILE:quenda>")
