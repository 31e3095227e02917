# The module actor's download and deep check of a 190,085,487-byte module from a server on
# 127.0.0.1, beside `curl -s -o` followed by `sha256sum` on the same file in the same run.
quenda_add_bench(module_download
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/module_download_bench.cpp"
  LIBS quenda_app)
