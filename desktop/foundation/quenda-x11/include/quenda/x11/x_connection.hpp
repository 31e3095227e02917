#pragma once

// A connection to the X server through XCB, shared by capture and the window system: every
// failure comes back as a value, and the server going away fails requests instead of ending
// the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include <quenda/base/error.hpp>

namespace quenda::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class XConnection {
public:
    // The display named by `display`, else $DISPLAY. Fails when no server can be reached.
    static base::Result<std::shared_ptr<XConnection>> open(const std::string& display = {});
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    [[nodiscard]] xcb_connection_t* get() const { return connection_; }
    [[nodiscard]] xcb_window_t root() const { return screen_->root; }
    [[nodiscard]] const xcb_screen_t& screen() const { return *screen_; }
    // Whether the connection broke (the server went away).
    [[nodiscard]] bool failed() const { return xcb_connection_has_error(connection_) != 0; }

    base::Result<xcb_atom_t> atom(const char* name, bool only_if_exists = false) const;
    // The property's raw value, empty when absent.
    base::Result<std::vector<std::uint8_t>> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                     std::uint32_t max_bytes = 1 << 16) const;
    // The extension's first event code, or an error when the server lacks it.
    base::Result<std::uint8_t> extension_event_base(xcb_extension_t* extension) const;

private:
    XConnection(xcb_connection_t* connection, const xcb_screen_t* screen) : connection_(connection), screen_(screen) {}
    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
};

// The error of a failed request: "X request failed" with the server's error code as cause.
base::Error request_error(const char* what, xcb_generic_error_t* error);

// The monitors of RandR 1.5 in the server's order, with what a display source needs.
struct Monitor {
    std::string name;
    std::string product_name;  // from the EDID of its first output, else empty
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_rate = 60;
    bool primary = false;
};
base::Result<std::vector<Monitor>> list_monitors(const XConnection& x);

// A window's area inside its border, its origin in root coordinates; nothing once it is gone.
struct WindowArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::optional<WindowArea> window_area(const XConnection& x, xcb_window_t window);

// The monitor name in an EDID block's display-product-name descriptor, else empty.
std::string edid_product_name(const std::vector<std::uint8_t>& edid);

}  // namespace quenda::x11
