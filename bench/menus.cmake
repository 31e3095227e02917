# The application menus under Xvfb: an update that changes one item of a 200-item tree beside
# building both native menus of that tree from nothing.
quenda_add_bench(menus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/menus_bench.cpp
  LIBS quenda::window quenda::window_system quenda::menu quenda::rt quenda::testing)
