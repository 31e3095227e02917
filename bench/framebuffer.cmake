# Steady frame batches through the framebuffer handle, beside posting the same batches into
# the headless window manager's loop alone, in the same run.
quenda_add_bench(framebuffer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framebuffer_bench.cpp
  LIBS quenda_app quenda::sample_testing)
