# The "waveform" media request of a one-hour media answered from the task-result cache, beside
# nlohmann-json reading the same cache file and writing the same answer, in the same run.
quenda_add_bench(media_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_requests_bench.cpp
  LIBS quenda_app nlohmann_json::nlohmann_json)
