# The tour engine: one tick over 200 projects of 50 scenes each, beside a bare walk over the
# same fields under the same read lock, in the same run.
quenda_add_bench(tour
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tour_bench.cpp
  LIBS quenda_app)
