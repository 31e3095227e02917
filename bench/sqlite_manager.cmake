# The SQLite manager: pooled transactions of one indexed read beside the same work on raw
# connections.
quenda_add_bench(sqlite_manager
  SOURCES sqlite_manager_bench.cpp
  LIBS quenda::sqlite_manager quenda::rt SQLite::SQLite3)
