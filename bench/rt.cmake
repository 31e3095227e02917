# Channels of the runtime kit beside a std::mutex + std::condition_variable queue.
quenda_add_bench(rt
  SOURCES rt/rt_bench.cpp
  LIBS quenda::rt)
