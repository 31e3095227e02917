# The screen-zoom hints command over a project of 50 screen clips with cursor files of
# 10,000 events each, beside the cursor analysis of the same files on one thread, in the
# same run.
quenda_add_bench(zoom_hints
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoom_hints_bench.cpp
  LIBS quenda_app)
