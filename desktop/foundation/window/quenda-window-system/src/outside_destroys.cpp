#include "outside_destroys.hpp"

// Before the X headers, whose macros would rename their words.
#include <quenda/log/log.hpp>
#include <quenda/window_system/window.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

#include <gdk/gdkx.h>
// The wire form of an event, for the hook that sees each event as Xlib reads it.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quenda::window_system::detail {
namespace {

// RENDER's FreePicture request and BadPicture error, as the extension numbers them.
constexpr int kRenderFreePicture = 7;
constexpr int kRenderBadPicture = 1;

// The last windows of this program that another client destroyed. Errors about one keep
// coming for a while after its end (requests made before the program heard of it); the
// oldest is forgotten past the bound.
class OutsideDestroyed {
public:
    // False when the window was noted already.
    bool note(unsigned long window) {
        std::lock_guard lock(mutex_);
        if (holds(window)) return false;
        windows_[next_ % windows_.size()] = window;
        ++next_;
        return true;
    }
    bool contains(unsigned long window) const {
        std::lock_guard lock(mutex_);
        return holds(window);
    }
    bool any() const {
        std::lock_guard lock(mutex_);
        return next_ > 0;
    }

private:
    bool holds(unsigned long window) const {
        const auto end = windows_.begin() + static_cast<std::ptrdiff_t>(std::min(next_, windows_.size()));
        return std::find(windows_.begin(), end, window) != end;
    }

    mutable std::mutex mutex_;
    std::array<unsigned long, 64> windows_{};
    std::size_t next_ = 0;
};

OutsideDestroyed& outside_destroyed() {
    static auto* windows = new OutsideDestroyed();
    return *windows;
}

Display* g_display = nullptr;
GdkDisplay* g_gdk_display = nullptr;
Bool (*g_previous_destroy_notify)(Display*, XEvent*, xEvent*) = nullptr;
int g_render_opcode = -1;
int g_render_first_error = -1;

// A window of this program that GDK still holds as alive: its end was not GDK's doing.
bool alive_in_gdk(unsigned long xid) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(g_gdk_display, xid);
    return window != nullptr && !gdk_window_is_destroyed(window) &&
           gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN &&
           gdk_window_get_window_type(window) != GDK_WINDOW_ROOT;
}

// Each DestroyNotify as Xlib reads it off the connection, in the server's order: the errors
// the server sent after it are handled within the same read, before GDK's filters and
// handlers see the event.
Bool on_destroy_notify(Display* display, XEvent* event, xEvent* wire) {
    const Bool converted = g_previous_destroy_notify(display, event, wire);
    if (!converted || display != g_display || event->type != DestroyNotify) return converted;
    const unsigned long xid = event->xdestroywindow.window;
    if (!alive_in_gdk(xid)) return converted;
    GdkWindow* window = gdk_x11_window_lookup_for_display(g_gdk_display, xid);
    const GdkWindowType type = gdk_window_get_window_type(window);
    if (outside_destroyed().note(xid) && (type == GDK_WINDOW_TOPLEVEL || type == GDK_WINDOW_TEMP))
        QLOG_WARN(kWindowTarget, "Another X client destroyed the window {:#x}: the errors its requests meet are let pass",
                  xid);
    return converted;
}

bool about_outside_destroy(const XErrorEvent& error) {
    if (error.error_code == BadWindow || error.error_code == BadDrawable)
        return outside_destroyed().contains(error.resourceid);
    // The server frees the pictures of a window with the window; cairo frees them again later.
    return g_render_opcode >= 0 && error.request_code == g_render_opcode && error.minor_code == kRenderFreePicture &&
           error.error_code == g_render_first_error + kRenderBadPicture && outside_destroyed().any();
}

// Each error of the kinds above as Xlib reads it off the connection, before any handler: false
// keeps it from the handler in place, GDK's own or that of a trap GDK pushed meanwhile (whose
// handler ends the program on an error about a request made before the trap).
using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);
enum ErrorKind : std::size_t { kBadPictureKind, kBadWindowKind, kBadDrawableKind, kErrorKinds };
std::array<WireToError, kErrorKinds> g_previous_errors{};

template <ErrorKind Kind>
Bool on_error(Display* display, XErrorEvent* error, xError* wire) {
    if (g_previous_errors[Kind] != nullptr && !g_previous_errors[Kind](display, error, wire)) return False;
    return about_outside_destroy(*error) ? False : True;
}

}  // namespace

void let_pass_outside_destroys(GdkDisplay* display) {
    if (g_display != nullptr || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    g_gdk_display = display;
    g_display = gdk_x11_display_get_xdisplay(display);
    int first_event = 0;
    if (!XQueryExtension(g_display, "RENDER", &g_render_opcode, &first_event, &g_render_first_error)) {
        g_render_opcode = -1;
        g_render_first_error = -1;
    }
    g_previous_destroy_notify = XESetWireToEvent(g_display, DestroyNotify, &on_destroy_notify);
    if (g_render_opcode >= 0)
        g_previous_errors[kBadPictureKind] =
            XESetWireToError(g_display, g_render_first_error + kRenderBadPicture, &on_error<kBadPictureKind>);
    g_previous_errors[kBadWindowKind] = XESetWireToError(g_display, BadWindow, &on_error<kBadWindowKind>);
    g_previous_errors[kBadDrawableKind] = XESetWireToError(g_display, BadDrawable, &on_error<kBadDrawableKind>);
}

}  // namespace quenda::window_system::detail
