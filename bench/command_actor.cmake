# Project-scoped commands with interactions through the command actor (queue, dispatchers,
# store step, history, broadcast), beside the same commands through the store's command
# handler directly, in the same run.
quenda_add_bench(command_actor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_actor_bench.cpp
  LIBS quenda_app)
