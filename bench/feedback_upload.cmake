# The feedback archive's upload of a 200 MB file to a local server that discards the body,
# beside a plain libcurl PUT of the same file.
quenda_add_bench(feedback_upload
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/feedback_upload_bench.cpp"
  LIBS quenda_app CURL::libcurl)
