# The store engine: 100,000 commands of mixed kinds through the command handler with one
# broadcast receiver draining the updates, and a snapshot of a 200-scene project.
quenda_add_bench(store
  SOURCES store_bench.cpp
  LIBS quenda::store)
