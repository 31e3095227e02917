# Page messages: 100,000 texts of mixed commands read into GenericCommands (messages/s).
quenda_add_bench(commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_bench.cpp
  LIBS quenda::store)
