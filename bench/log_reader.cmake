# Reading one long line of a process file through the session reader, beside a plain read()
# of the same file; and a file whose last line runs gigabytes past the limit.
quenda_add_bench(log_reader
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_reader_bench.cpp"
  LIBS quenda::log_reader)
