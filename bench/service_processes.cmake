# TaskUpdate messages per second from a task in a task-worker child to the owner's receiver,
# beside the same frames over a plain socket pair. The program doubles as the worker child.
if(TARGET quenda_service_rig)
  quenda_add_bench(service_processes
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/service_processes/task_updates_bench.cpp"
    LIBS quenda_service_rig)
endif()
