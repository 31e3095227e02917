# Timeline editing: cut, extend and split on a scene of 5,000 segments, and the resolution
# of a project of 200 scenes.
quenda_add_bench(timeline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timeline_bench.cpp
  LIBS quenda::store)
