# Cursor analysis of a generated one-hour cursor file and the render pipeline's four
# per-frame queries at 60 fps, beside a plain read of the same file through the same
# 8,192-byte buffered reader.
quenda_add_bench(cursor_analysis
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cursor_analysis_bench.cpp
  LIBS quenda::cursor_analyzer quenda::cursor_records)
