# The request digest of an export: the typed compact writer and BLAKE3 against nlohmann-json
# dumping the same document and BLAKE3 of its text.
quenda_add_bench(task_digest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_digest_bench.cpp
  LIBS quenda_tasks nlohmann_json::nlohmann_json)
