// Fontconfig, GLib and the web views' JavaScript engine keep caches for the life of the
// process: the leak check passes over them. WebKit also keeps the copies of two regions of a
// window that another client destroyed, whose stacks the fast unwinder cuts at the copy.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
           "leak:cairo_region_copy\n";
}
