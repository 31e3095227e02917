# The screen picker's start on three monitors under Xvfb (the quenda executable in its
# screen-picker role, until every page shows its editor) beside a bare WebKitGTK program that
# loads the same page into three windows and pushes it the same states.
add_executable(screen_picker_bare ${CMAKE_CURRENT_LIST_DIR}/screen_picker_bare.cpp)
target_link_libraries(screen_picker_bare PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
target_compile_definitions(screen_picker_bare PRIVATE
  QUENDA_PICKER_PAGE="${PROJECT_SOURCE_DIR}/desktop/utilities/quenda-screen-picker/assets/picker.html"
  QUENDA_PICKER_INIT="${PROJECT_SOURCE_DIR}/desktop/utilities/quenda-screen-picker/assets/init.js")
quenda_warnings(screen_picker_bare)

quenda_add_bench(screen_picker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_picker_bench.cpp
  LIBS quenda::testing)
add_dependencies(bench_screen_picker quenda screen_picker_bare)
target_compile_definitions(bench_screen_picker PRIVATE
  QUENDA_EXECUTABLE="$<TARGET_FILE:quenda>"
  QUENDA_PICKER_BARE="$<TARGET_FILE:screen_picker_bare>")
