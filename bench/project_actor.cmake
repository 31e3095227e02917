# The project actor's dirty flagging: 10,000 single content patches for one open project,
# beside a bare receiver draining the same broadcast, in the same run.
quenda_add_bench(project_actor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/project_actor_bench.cpp
  LIBS quenda_app)
