# 2,000 requests through the task manager and the scoped worker executor with workers that
# answer at once, beside the same jobs through the runtime kit's blocking pool.
quenda_add_bench(task_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_manager_bench.cpp
  LIBS quenda_tasks quenda::task quenda::rt)
