# User values per second from another thread into a running window-system event loop's
# handler, beside the runtime kit's bounded channel between the same two threads.
quenda_add_bench(event_loop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_loop_bench.cpp
  LIBS quenda::window_system quenda::rt)
