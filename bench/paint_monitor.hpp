#pragma once

// Paints a gradient over the top-left width × height of an X display's root window, so that
// grabs of the first monitor copy (and encoders compress) real content.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace quenda::bench {

inline void paint_first_monitor(const std::string& display, std::uint32_t width, std::uint32_t height) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    std::vector<std::uint32_t> rows(std::size_t{width} * 16);
    for (std::uint32_t top = 0; top < height; top += 16) {
        for (std::uint32_t y = 0; y < 16; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                rows[y * width + x] = (x & 0xFF) | (((top + y) & 0xFF) << 8) | (((x ^ y) & 0xFF) << 16);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, static_cast<std::uint16_t>(width), 16, 0,
                      static_cast<std::int16_t>(top), 0, 24, width * 16 * 4,
                      reinterpret_cast<const std::uint8_t*>(rows.data()));
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

}  // namespace quenda::bench
