# Envelopes per second from a child's IPC client to its channel's owner, beside two processes
# moving the same frames with a plain blocking write and read loop.
quenda_add_bench(ipc
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ipc/ipc_bench.cpp"
  LIBS quenda_app)
