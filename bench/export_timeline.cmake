# The XMEML writer on a 10,000-clip export timeline, beside libxml2's xmlTextWriter writing
# the same elements (libxml2 is benchmark-only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
quenda_add_bench(export_timeline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_timeline_bench.cpp
  LIBS quenda::export_timeline PkgConfig::LIBXML2)
