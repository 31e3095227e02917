# Page commands per second through the window actor into a drained command queue, beside
# sending the same commands into the queue directly.
quenda_add_bench(window
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/window/window_bench.cpp"
  LIBS quenda_app)
