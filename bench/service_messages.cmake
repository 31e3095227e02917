# The playback service's snapshot message read from its frame text (the envelope, then the
# typed message), beside nlohmann-json parsing the same text.
quenda_add_bench(service_messages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_messages_bench.cpp
  LIBS quenda::service_model nlohmann_json::nlohmann_json)
