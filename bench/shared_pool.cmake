# 1080p NV12 frames from a child producer to this process through the shared-memory pool,
# beside one process copying the same frame with memcpy.
quenda_add_bench(shared_pool
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/shared_pool/shared_pool_bench.cpp"
  LIBS quenda_app quenda::sample_testing)
