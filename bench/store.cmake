# The store engine: 100,000 commands of mixed kinds through the command handler with one
# broadcast receiver draining the updates, beside the same patch records applied alone; a
# snapshot of a 200-scene project, beside a plain copy of the same store.
quenda_add_bench(store
  SOURCES store_bench.cpp
  LIBS quenda::store)
