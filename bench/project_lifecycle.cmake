# Duplicating a project holding 512 MiB of media in eight files, beside `cp -r` of the same
# "medias" folder in the same run.
quenda_add_bench(project_lifecycle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/project_lifecycle_bench.cpp
  LIBS quenda_app)
