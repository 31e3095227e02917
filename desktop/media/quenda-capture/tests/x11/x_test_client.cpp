// A small X client driven line by line on standard input: it makes windows, paints them,
// names cursors and injects input with XTEST, answering each request on standard output.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include "pattern.hpp"

namespace {

// The one connection that the functions below share. main opens it before the first request is
// read and closes it after the last.
xcb_connection_t* c = nullptr;
// Points into the setup data owned by the connection, so it must not be used after the disconnect.
xcb_screen_t* screen = nullptr;

// What paint needs to know about a window, kept here so that it does not have to ask the server.
struct Window {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    xcb_gcontext_t gc = 0;
};
// Keyed by X window id. It holds the windows made by make_window until a close request removes
// them.
std::map<std::uint32_t, Window> windows;

// The 0 asks the server to create the atom if it does not exist yet. A failed request gives
// XCB_NONE.
xcb_atom_t intern(const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// Asks for something that has a reply and waits for it. X handles the requests of one connection
// in order, so all earlier ones have been carried out when this returns.
void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Reads what follows the verb, for example "Palette 40 40 50 50 utility". Fields are split at
// white space, so a title is a single word, and "-" leaves the window without any name property. A
// missing flag stays empty and gives an ordinary window.
std::string make_window(std::istringstream& in) {
    std::string title, flag;
    int x = 0, y = 0, w = 0, h = 0;
    in >> title >> x >> y >> w >> h >> flag;
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    if (title != "-") {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                            title.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, intern("_NET_WM_NAME"), intern("UTF8_STRING"), 8,
                            title.size(), title.data());
    }
    // Name and type are set before the window is mapped, so nobody sees it on screen without them.
    if (flag == "utility") {
        const xcb_atom_t type = intern("_NET_WM_WINDOW_TYPE_UTILITY");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, intern("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    }
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, id, 0, nullptr);
    xcb_map_window(c, id);
    windows[id] = {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), gc};
    sync();
    return std::to_string(id);
}

// With solid set, seed itself is the pixel value; otherwise it selects the pattern. The id must
// belong to a window still in the map, because at() throws for others.
void paint(std::uint32_t id, std::uint32_t seed, bool solid) {
    const Window& w = windows.at(id);
    // One band of rows per request keeps each under the server's request limit.
    const std::uint16_t band = 64;
    std::vector<std::uint32_t> pixels(std::size_t(w.width) * band);
    for (std::uint16_t top = 0; top < w.height; top += band) {
        // The last band may be shorter: a height of 360 gives five bands of 64 rows and one of 40.
        // The pattern is computed from top + y, so it runs on across bands.
        const std::uint16_t rows = std::min<std::uint16_t>(band, w.height - top);
        for (std::uint16_t y = 0; y < rows; ++y)
            for (std::uint16_t x = 0; x < w.width; ++x)
                pixels[std::size_t(y) * w.width + x] =
                    solid ? seed : quenda::capture::x11::testing::pattern_pixel(seed, x, top + y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, w.gc, w.width, rows, 0, static_cast<std::int16_t>(top), 0,
                      24, std::uint32_t(rows) * w.width * 4, reinterpret_cast<const std::uint8_t*>(pixels.data()));
    }
}

void name_cursor(std::uint32_t id, const std::string& name) {
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(c);
    // In the X cursor font the mask of a shape follows the shape itself, hence glyphs 58 and 59.
    xcb_create_glyph_cursor(c, cursor, font, font, 58, 59, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    xcb_xfixes_set_cursor_name(c, cursor, name.size(), name.data());
    xcb_change_window_attributes(c, id, XCB_CW_CURSOR, &cursor);
    // The id can be freed at once, since the server keeps the cursor as long as a window uses it.
    xcb_free_cursor(c, cursor);
    xcb_close_font(c, font);
}

// A motion event names the root window and, with detail 0, takes x and y as absolute positions.
// Button events need neither, so the defaults serve them.
void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? screen->root : XCB_NONE, x, y,
                        0);
}

// Runs one request line and returns the one line of answer: the new id for a window, "ok" for
// other known verbs.
std::string handle(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::uint32_t id = 0;
    if (verb == "window") return make_window(in);
    if (verb == "pattern" || verb == "fill") {
        std::uint32_t value = 0;
        in >> id >> value;
        paint(id, value, verb == "fill");
    } else if (verb == "move") {
        std::int32_t xy[2] = {0, 0};
        in >> id >> xy[0] >> xy[1];
        // The values must follow the order of the mask bits, x before y. Negative positions
        // survive the cast, as the server reads the same bits as signed.
        const std::uint32_t values[] = {static_cast<std::uint32_t>(xy[0]), static_cast<std::uint32_t>(xy[1])};
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    } else if (verb == "close") {
        in >> id;
        xcb_destroy_window(c, id);
        windows.erase(id);
    } else if (verb == "cursor") {
        std::string name;
        in >> id >> name;
        name_cursor(id, name);
    } else if (verb == "motion") {
        int x = 0, y = 0;
        in >> x >> y;
        fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    } else if (verb == "press" || verb == "release") {
        int button = 0;
        in >> button;
        fake(verb == "press" ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
    } else if (verb == "grab") {
        // Until the ungrab, the server handles requests from this connection only, so other
        // clients wait while this one can still be driven.
        xcb_grab_server(c);
    } else if (verb == "ungrab") {
        xcb_ungrab_server(c);
    } else if (verb != "sync") {
        return "unknown request";
    }
    // The answer goes out only after the server has done the work, so the requester can rely on
    // the effect. The "sync" verb does nothing but reach this line.
    sync();
    return "ok";
}

}  // namespace

int main(int argc, char** argv) {
    int screen_number = 0;
    c = xcb_connect(argc > 1 ? argv[1] : nullptr, &screen_number);
    if (xcb_connection_has_error(c)) return 1;
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // XFixes expects a client to state its version before it sends other requests of the
    // extension, such as the one that names cursors.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    // The line is printed once requests can be served. std::endl flushes it, which matters because
    // output to a pipe is otherwise held back in a buffer.
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) std::cout << handle(line) << std::endl;
    xcb_disconnect(c);
    return 0;
}
