# JSON core: parse, typed read and write of a ~1 MB document, beside simdjson (DOM parse)
# and nlohmann-json (parse and dump) on the same bytes. Both are benchmark-only.
quenda_add_bench(json
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp
  LIBS quenda::json PkgConfig::SIMDJSON nlohmann_json::nlohmann_json)
