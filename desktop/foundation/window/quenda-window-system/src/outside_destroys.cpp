#include "outside_destroys.hpp"

// Before the X headers, whose macros would rename their words.
#include <quenda/log/log.hpp>
#include <quenda/window_system/window.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include <gdk/gdkx.h>
// The wire form of an event, for the hook that sees each event as Xlib reads it.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quenda::window_system::detail {
namespace {

// RENDER's BadPicture error and FreePicture request, as the extension numbers them.
constexpr int kRenderBadPicture = 1;
constexpr int kRenderFreePicture = 7;

// The resources of this program that another client's destroy took: the windows it destroyed
// (each child of theirs that GDK knows is told apart), and the resources requests made on them
// failed to make. Errors about one keep coming for a while after its end (requests made before
// the program heard of it, and requests about what those made: a cache of the toolkit's may go
// on drawing into a pixmap that was never made); the one longest unasked of is forgotten past
// the bound.
template <std::size_t Bound>
class Gone {
public:
    // False when the resource was noted already.
    bool note(unsigned long xid) {
        std::lock_guard lock(mutex_);
        if (refresh(xid)) return false;
        if (ids_.size() == Bound) ids_.erase(ids_.begin());
        ids_.push_back(xid);
        return true;
    }
    // An error about it keeps it.
    bool contains(unsigned long xid) {
        std::lock_guard lock(mutex_);
        return refresh(xid);
    }
    bool any() const {
        std::lock_guard lock(mutex_);
        return !ids_.empty();
    }
    // Its free was asked: no request is about it any more.
    void forget(unsigned long xid) {
        std::lock_guard lock(mutex_);
        std::erase(ids_, xid);
    }

private:
    // The newest once found.
    bool refresh(unsigned long xid) {
        const auto found = std::find(ids_.begin(), ids_.end(), xid);
        if (found == ids_.end()) return false;
        std::rotate(found, found + 1, ids_.end());
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<unsigned long> ids_;
};

Gone<64>& outside_destroyed() {
    static auto* windows = new Gone<64>();
    return *windows;
}

Gone<4096>& never_made() {
    static auto* resources = new Gone<4096>();
    return *resources;
}

// The resource ids this program took lately, each with the request that took it: Xlib takes
// the id of a window, pixmap, GC or picture as it writes the request that makes it. A request
// that fails on a destroyed drawable makes nothing, and its error tells its request's number,
// not the id: this tells which id then names nothing. The ring covers the requests whose
// errors are still to come (those of a few round trips).
class Taken {
public:
    void note(unsigned long xid, unsigned long request) {
        std::lock_guard lock(mutex_);
        taken_[next_ % taken_.size()] = {xid, request};
        ++next_;
    }
    std::vector<unsigned long> by(unsigned long request) const {
        std::lock_guard lock(mutex_);
        std::vector<unsigned long> ids;
        for (std::size_t at = 0; at < std::min(next_, taken_.size()); ++at)
            if (taken_[at].request == request) ids.push_back(taken_[at].xid);
        return ids;
    }

private:
    struct Id {
        unsigned long xid = 0;
        unsigned long request = 0;
    };
    mutable std::mutex mutex_;
    std::array<Id, 1024> taken_{};
    std::size_t next_ = 0;
};

Taken& taken() {
    static auto* ids = new Taken();
    return *ids;
}

Display* g_display = nullptr;
GdkDisplay* g_gdk_display = nullptr;
Bool (*g_previous_destroy_notify)(Display*, XEvent*, xEvent*) = nullptr;
XID (*g_previous_alloc)(Display*) = nullptr;
int g_render_opcode = -1;
int g_render_first_error = -1;

// Run with the display's lock held, by whatever writes a request that makes a resource.
XID on_alloc(Display* display) {
    const XID xid = g_previous_alloc(display);
    if (display == g_display) taken().note(xid, static_cast<unsigned long>(X_DPY_GET_REQUEST(display)));
    return xid;
}

// A window of this program that GDK still holds as alive: its end was not GDK's doing.
bool alive_in_gdk(unsigned long xid) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(g_gdk_display, xid);
    return window != nullptr && !gdk_window_is_destroyed(window) &&
           gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN &&
           gdk_window_get_window_type(window) != GDK_WINDOW_ROOT;
}

// Each DestroyNotify as Xlib reads it off the connection, in the server's order: the errors
// the server sent after it are handled within the same read, before GDK's filters and
// handlers see the event. The children of a destroyed window come first, each with its own.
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

// An id of this program's own connection.
bool own(unsigned long xid) {
    return (xid & ~g_display->resource_mask) == g_display->resource_base;
}

bool about_outside_destroy(const XErrorEvent& error) {
    if (error.error_code == BadWindow || error.error_code == BadDrawable || error.error_code == BadPixmap ||
        error.error_code == BadGC)
        return outside_destroyed().contains(error.resourceid) || never_made().contains(error.resourceid);
    // The server frees the pictures made on a window with the window, which tells no client which
    // they were: one of this program's, once another client destroyed one of its windows.
    return g_render_opcode >= 0 && error.error_code == g_render_first_error + kRenderBadPicture &&
           outside_destroyed().any() && (never_made().contains(error.resourceid) || own(error.resourceid));
}

// The error of a request that frees what it is about: the last request about a resource.
bool freed(const XErrorEvent& error) {
    if (error.request_code == X_FreePixmap || error.request_code == X_FreeGC || error.request_code == X_DestroyWindow)
        return true;
    return g_render_opcode >= 0 && error.request_code == g_render_opcode && error.minor_code == kRenderFreePicture;
}

// Each error of the kinds above as Xlib reads it off the connection, before any handler: false
// keeps it from the handler in place, GDK's own or that of a trap GDK pushed meanwhile (whose
// handler ends the program on an error about a request made before the trap). What the failed
// request was to make is never made: the errors about it are let pass too.
using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);
enum ErrorKind : std::size_t { kBadPictureKind, kBadWindowKind, kBadDrawableKind, kBadPixmapKind, kBadGcKind, kErrorKinds };
std::array<WireToError, kErrorKinds> g_previous_errors{};

template <ErrorKind Kind>
Bool on_error(Display* display, XErrorEvent* error, xError* wire) {
    if (g_previous_errors[Kind] != nullptr && !g_previous_errors[Kind](display, error, wire)) return False;
    if (display != g_display || !about_outside_destroy(*error)) return True;
    if (freed(*error)) never_made().forget(error->resourceid);
    for (const unsigned long made : taken().by(error->serial)) never_made().note(made);
    return False;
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
    LockDisplay(g_display);
    g_previous_alloc = g_display->resource_alloc;
    g_display->resource_alloc = &on_alloc;
    UnlockDisplay(g_display);
    if (g_render_opcode >= 0)
        g_previous_errors[kBadPictureKind] =
            XESetWireToError(g_display, g_render_first_error + kRenderBadPicture, &on_error<kBadPictureKind>);
    g_previous_errors[kBadWindowKind] = XESetWireToError(g_display, BadWindow, &on_error<kBadWindowKind>);
    g_previous_errors[kBadDrawableKind] = XESetWireToError(g_display, BadDrawable, &on_error<kBadDrawableKind>);
    g_previous_errors[kBadPixmapKind] = XESetWireToError(g_display, BadPixmap, &on_error<kBadPixmapKind>);
    g_previous_errors[kBadGcKind] = XESetWireToError(g_display, BadGC, &on_error<kBadGcKind>);
}

}  // namespace quenda::window_system::detail
