#include "display_lost.hpp"

#include <quenda/window_system/display_lost.hpp>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <gdk/gdkx.h>

namespace quenda::window_system {
namespace {

std::mutex g_mutex;
std::function<void(const std::string&)>& lost_handler() {
    static auto* handler = new std::function<void(const std::string&)>();
    return *handler;
}

Display* g_display = nullptr;
XIOErrorHandler g_previous = nullptr;
std::atomic<bool> g_lost = false;

std::string why(Display* display, int error) {
    const char* name = DisplayString(display);
    std::string text = "the connection to the display ";
    text += name != nullptr ? name : "";
    // An end of the stream (the server closed it) leaves no error of its own: what errno holds
    // then is an earlier call's.
    if (error == 0 || error == EPIPE || error == ECONNRESET || error == EAGAIN || error == EINTR)
        return text + " was closed";
    return text + " failed: " + std::strerror(error);
}

int on_io_error(Display* display) {
    const int error = errno;
    std::function<void(const std::string&)> handler;
    if (display == g_display) {
        const std::lock_guard lock(g_mutex);
        handler = lost_handler();
    }
    if (!handler) return g_previous != nullptr ? g_previous(display) : 0;
    // One thread ends the process; another one that meets the loss waits for that end.
    if (g_lost.exchange(true))
        for (;;) ::pause();
    handler(why(display, error));
    // A handler that returned: the process ends as Xlib ends it.
    return 0;
}

}  // namespace

void set_display_lost_handler(std::function<void(const std::string& why)> handler) {
    const std::lock_guard lock(g_mutex);
    lost_handler() = std::move(handler);
}

namespace detail {

void watch_display_loss(GdkDisplay* display) {
    if (g_display != nullptr || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    g_display = gdk_x11_display_get_xdisplay(display);
    g_previous = XSetIOErrorHandler(&on_io_error);
}

}  // namespace detail
}  // namespace quenda::window_system
