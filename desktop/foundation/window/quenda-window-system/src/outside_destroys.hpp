#pragma once

// X errors about windows another client destroyed. GDK ends the program on any X error that
// no trap of its own covers, and WebKit, cairo and GTK keep making requests about a window
// until they hear of its end: a window destroyed by another client (a window manager gone
// wrong) would take the whole program down, as would the errors about what requests made on it
// failed to make (a pixmap, a picture or a GC on it, a child window) and the requests about
// those. Those errors are let pass; every other one goes on to GDK's handling as before.

struct _GdkDisplay;

namespace quenda::window_system::detail {

// Once, on the loop's thread, after GTK has opened its display: the hooks are that display's.
void let_pass_outside_destroys(_GdkDisplay* display);

}  // namespace quenda::window_system::detail
