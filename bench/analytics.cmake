# Queuing analytics events from several threads, against a mutex-guarded deque.
quenda_add_bench(analytics
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/analytics_bench.cpp"
  LIBS quenda::analytics quenda::log)
