# The time from execute to result of a request whose body returns at once, on a reused
# process task worker and on a fresh one, beside a bare spawn and exit of the same program.
# The program doubles as the worker child.
if(TARGET quenda_service_rig)
  quenda_add_bench(task_workers
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/task_workers/process_worker_bench.cpp"
    LIBS quenda_service_rig)
endif()
