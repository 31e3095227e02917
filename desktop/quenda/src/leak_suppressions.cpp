// The sanitizer build's leak check: fontconfig, GLib and the web views' JavaScript engine keep
// caches for the life of the process, which are no leaks of this program; so does the D-Bus
// library that the accessibility bridge of GTK's windows opens. GDK keeps the copy of a region of
// a window that another client destroyed (its dialogs' among them), whose stack the fast unwinder
// cuts at the copy. And the record glibc keeps of a thread-local object's destructor, for a
// thread that still runs as the process ends: it is held by the C library's own thread-local
// list, which the leak check does not read.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\nleak:libdbus-1.so\nleak:cairo_region_copy\nleak:__cxa_thread_atexit_impl\n";
}
