# Web views of the window manager beside bare WebKitGTK in the same process under Xvfb: a
# window until its page's first message, the round trip of a 1 KB patch, 10,000 deliveries.
quenda_add_bench(webview
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webview_bench.cpp
  LIBS quenda::window quenda::window_system quenda::json quenda::testing PkgConfig::GTK3 PkgConfig::WEBKIT)
