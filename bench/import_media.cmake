# Importing a 512 MiB file through the import_media task body in process, beside cp of the
# same file in the same run.
quenda_add_bench(import_media
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_media_bench.cpp
  LIBS quenda_tasks)
