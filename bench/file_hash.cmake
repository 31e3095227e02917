# Hashing a downloaded module: SHA-256 of a 256 MB file in 8192-byte reads, beside
# sha256sum on the same file in the same run. Built from the hashing source alone, so the
# benchmark does not build the whole application.
quenda_add_bench(file_hash
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_hash_bench.cpp
    ${PROJECT_SOURCE_DIR}/desktop/quenda/src/process/main/runtime/helpers/file_hash.cpp
  LIBS quenda::base OpenSSL::Crypto)
target_include_directories(bench_file_hash PRIVATE "${PROJECT_SOURCE_DIR}/desktop/quenda/src")
