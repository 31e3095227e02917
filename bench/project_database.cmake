# The project database: saving and loading the 200-scene bench project beside plain loops
# over the SQLite C API running the same statements.
quenda_add_bench(project_database
  SOURCES project_database_bench.cpp
  LIBS quenda::store_persistence quenda::store quenda::rt SQLite::SQLite3)
