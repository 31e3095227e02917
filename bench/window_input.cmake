# Pointer motions per second reaching a window-system window's handler as MouseMoved, beside a
# bare GTK window counting its own motion events, for the same XTest motions on an Xvfb the
# program starts.
quenda_add_bench(window_input
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_input_bench.cpp
  LIBS quenda::window_system quenda::testing PkgConfig::GTK3)
