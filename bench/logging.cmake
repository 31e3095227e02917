# Records per second through the logger into a session file, from four threads.
quenda_add_bench(logging
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/logging_bench.cpp"
  LIBS quenda::log)
