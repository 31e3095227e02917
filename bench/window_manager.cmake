# StaleSnapshot requests per second from a runtime thread through the window manager's loop to a
# subscriber: the window system's loop under Xvfb beside the headless loop.
quenda_add_bench(window_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_manager_bench.cpp
  LIBS quenda::window quenda::rt quenda::testing)
