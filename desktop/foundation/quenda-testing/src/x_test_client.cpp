// A small X client driven line by line on standard input: it makes windows, paints them,
// names cursors, owns the XSETTINGS, reads window properties and injects input with XTEST,
// answering each request on standard output (the requests are listed in xvfb.hpp).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include <quenda/testing/x_pattern.hpp>

namespace {

// Both are set in main before the first request is read, and the helpers use them unchecked.
xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;

// What paint needs to know without asking the server. The size is the one given at creation.
struct Window {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    xcb_gcontext_t gc = 0;
};
// Holds the windows made by make_window until a close request drops them. paint looks ids up with
// at, which throws for an id that is not here.
std::map<std::uint32_t, Window> windows;

// The 0 lets the server create an atom it doesn't know yet, so XCB_NONE comes back only when there
// is no reply. Each call costs a round trip.
xcb_atom_t intern(const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// A round trip used as a barrier: the server handles one client's requests in order, so once this
// reply is here the earlier ones have been processed. Waiting for it also flushes what xcb still
// has buffered.
void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// The title is one word, with "-" for none, and a missing flag makes an ordinary window. The
// answer is the X id in decimal, by which later requests name the window.
std::string make_window(std::istringstream& in) {
    std::string title, flag;
    int x = 0, y = 0, w = 0, h = 0;
    in >> title >> x >> y >> w >> h >> flag;
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    // The name is set both the old way and the EWMH way; find_titled compares only WM_NAME.
    if (title != "-") {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                            title.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, intern("_NET_WM_NAME"), intern("UTF8_STRING"), 8,
                            title.size(), title.data());
    }
    // The type has to be in place before the map request below, because a window manager reads it
    // when the window is mapped.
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

// Sends 32-bit pixels as depth 24 images, so the window, which copies its depth from the root,
// must have that depth. With solid, seed is itself the pixel value; otherwise it selects the
// pattern.
void paint(std::uint32_t id, std::uint32_t seed, bool solid) {
    const Window& w = windows.at(id);
    // One band of rows per request keeps each under the server's request limit.
    const std::uint16_t band = 64;
    std::vector<std::uint32_t> pixels(std::size_t(w.width) * band);
    for (std::uint16_t top = 0; top < w.height; top += band) {
        // The last band may be shorter: a height of 150 goes out as 64, 64 and 22 rows. Old rows
        // left in the buffer are not sent, since the length counts only these rows.
        const std::uint16_t rows = std::min<std::uint16_t>(band, w.height - top);
        // The pattern is asked for row top + y, counted from the window's top edge, so it runs on
        // unbroken from band to band.
        for (std::uint16_t y = 0; y < rows; ++y)
            for (std::uint16_t x = 0; x < w.width; ++x)
                pixels[std::size_t(y) * w.width + x] =
                    solid ? seed : quenda::testing::pattern_pixel(seed, x, top + y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, w.gc, w.width, rows, 0, static_cast<std::int16_t>(top), 0,
                      24, std::uint32_t(rows) * w.width * 4, reinterpret_cast<const std::uint8_t*>(pixels.data()));
    }
}

// Takes a glyph from the server's cursor font only to have a cursor that can carry the name, which
// XFIXES lets other clients read back.
void name_cursor(std::uint32_t id, const std::string& name) {
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(c);
    // In the cursor font each shape is followed by its mask, hence the neighbouring numbers.
    xcb_create_glyph_cursor(c, cursor, font, font, 58, 59, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    xcb_xfixes_set_cursor_name(c, cursor, name.size(), name.data());
    xcb_change_window_attributes(c, id, XCB_CW_CURSOR, &cursor);
    // The window keeps the cursor alive in the server, so the ids can be given up at once.
    xcb_free_cursor(c, cursor);
    xcb_close_font(c, font);
}

// For motion, detail 0 makes x and y a position on the root and 1 makes them an offset from the
// pointer; for buttons and keys it is the button number or keycode. Nothing is waited for here, so
// callers sync afterwards.
void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? screen->root : XCB_NONE, x, y,
                        0);
}

std::string atom_name(xcb_atom_t atom) {
    auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    if (!reply) return "?";
    // The name in the reply has no terminating null, so its length must be passed along.
    std::string name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return name;
}

// The 32-bit values of a property, space-separated, or "-" when it is absent.
std::vector<std::uint32_t> cardinals(std::uint32_t id, xcb_atom_t property) {
    std::vector<std::uint32_t> values;
    // Asking for any type lets atoms, windows and cardinals be read alike. The length limit is in
    // units of four bytes.
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, id, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                         nullptr);
    if (!reply) return values;
    // The value length is in bytes, hence the division: 12 bytes give 3 values. An absent property
    // has format 0 and, like 8-bit and 16-bit ones, yields an empty vector.
    if (reply->format == 32) {
        auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// An empty list becomes "-", so that the reader gets a visible answer and not a blank line.
std::string join(const std::vector<std::string>& parts) {
    if (parts.empty()) return "-";
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// The XSETTINGS manager of screen 0: a window of this client owns the selection and holds
// the settings; toolkits follow changes of its property.
xcb_window_t settings_window = XCB_NONE;
// Goes up with each set_xsettings call. It is written for the block as a whole and for both
// settings, so readers take both as changed.
std::uint32_t settings_serial = 0;

// Least significant byte first, as the block's first byte announces: 258 becomes 2, 1, 0, 0.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes a two-byte length, the name, and zeros up to a multiple of four. The padding is measured
// on the whole buffer, which works because the type, its padding byte and the length fill four
// bytes: the 13 bytes of "Net/ThemeName" get 3 zeros.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.push_back(static_cast<std::uint8_t>(name.size() >> 8));
    out.insert(out.end(), name.begin(), name.end());
    while (out.size() % 4) out.push_back(0);
}

// Each call rebuilds the whole property with both settings; only the first also creates the window
// and claims the selection.
void set_xsettings(int scale, const std::string& theme) {
    const xcb_atom_t selection = intern("_XSETTINGS_S0");
    const xcb_atom_t settings = intern("_XSETTINGS_SETTINGS");
    std::vector<std::uint8_t> data{0, 0, 0, 0};  // LSBFirst, padding
    put32(data, ++settings_serial);
    // The number of settings that follow, which must match the blocks written below.
    put32(data, 2);
    data.push_back(0);  // integer
    data.push_back(0);
    put_name(data, "Gdk/WindowScalingFactor");
    put32(data, settings_serial);
    put32(data, static_cast<std::uint32_t>(scale));
    data.push_back(1);  // string
    data.push_back(0);
    put_name(data, "Net/ThemeName");
    put32(data, settings_serial);
    put32(data, static_cast<std::uint32_t>(theme.size()));
    data.insert(data.end(), theme.begin(), theme.end());
    while (data.size() % 4) data.push_back(0);
    const bool first = settings_window == XCB_NONE;
    // Input-only and outside the screen's corner, the window never shows.
    if (first) {
        settings_window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, settings_window, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    // The property is written before the selection is claimed, so a toolkit that reacts to the new
    // owner finds the settings already there.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, settings_window, settings, settings, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
    if (first) {
        xcb_set_selection_owner(c, settings_window, selection, XCB_CURRENT_TIME);
        // Tells clients that are already running that the selection has an owner. Later calls skip
        // this, since the window stays the same.
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = intern("MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = settings_window;
        xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    }
}

// Asks the window's owner to close it, as a window manager's close button does; nothing is
// destroyed here. With an empty event mask the server hands the event to the client that created
// the window.
void delete_window(std::uint32_t id) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = intern("WM_PROTOCOLS");
    message.data.data32[0] = intern("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
}

// The geometry reply places a window relative to its parent, which may be a window manager's
// frame, so the position comes from translating the window's own origin to the root. If either
// reply is missing, as for a window that is gone, the answer is "-".
std::string geometry(std::uint32_t id) {
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, screen->root, 0, 0), nullptr);
    std::string out = "-";
    if (g && t)
        out = std::to_string(t->dst_x) + " " + std::to_string(t->dst_y) + " " + std::to_string(g->width) + " " +
              std::to_string(g->height);
    std::free(g);
    std::free(t);
    return out;
}

// The first window below `parent` (depth first) whose WM_NAME is `title`.
xcb_window_t find_titled(xcb_window_t parent, const std::string& title) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
    // A window that goes away during the walk gives no reply and counts as having no children.
    if (!tree) return XCB_NONE;
    xcb_window_t found = XCB_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    // Testing found in the condition ends the loop at each level of the recursion once a match
    // turns up.
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        // The value has no terminating null, so it is built with its length; the whole title must
        // match, not a part of it.
        if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                xcb_get_property_value_length(name)) == title)
            found = children[i];
        std::free(name);
        if (found == XCB_NONE) found = find_titled(children[i], title);
    }
    std::free(tree);
    return found;
}

// The viewable windows under `parent` that name `pid` as their _NET_WM_PID (a window manager's
// frame holds its client one level down).
void shown_of(xcb_window_t parent, xcb_atom_t pid_atom, std::uint32_t pid, std::vector<std::string>& found) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        // Nothing below an unviewable window can be on screen, so its subtree is skipped.
        if (!viewable) continue;
        const auto pids = cardinals(children[i], pid_atom);
        // Only children of the root are searched further, which limits the walk to two levels. A
        // window that matches is not entered.
        if (!pids.empty() && pids.front() == pid)
            found.push_back(std::to_string(children[i]));
        else if (parent == screen->root)
            shown_of(children[i], pid_atom, pid, found);
    }
    std::free(tree);
}

// Takes one request and gives one answer. Requests that ask for something return it directly;
// those that only act fall through to the sync at the end, so "ok" means that the server has
// processed them, not that it accepted them.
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
        // Read as signed, so that a window can go past the left or top edge. The request carries
        // the same bits unsigned: -5 travels as 4294967291 and the server reads it as -5 again.
        std::int32_t xy[2] = {0, 0};
        in >> id >> xy[0] >> xy[1];
        const std::uint32_t values[] = {static_cast<std::uint32_t>(xy[0]), static_cast<std::uint32_t>(xy[1])};
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    } else if (verb == "resize") {
        std::uint32_t wh[2] = {0, 0};
        in >> id >> wh[0] >> wh[1];
        // The values must follow the order of the mask bits, width before height.
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, wh);
    } else if (verb == "find") {
        std::string title;
        // The rest of the line is the title, so here it may contain spaces; ws drops the one after
        // the verb.
        std::getline(in >> std::ws, title);
        const xcb_window_t found = find_titled(screen->root, title);
        return found == XCB_NONE ? "-" : std::to_string(found);
    } else if (verb == "shown") {
        std::uint32_t pid = 0;
        in >> pid;
        std::vector<std::string> found;
        shown_of(screen->root, intern("_NET_WM_PID"), pid, found);
        return join(found);
    } else if (verb == "active") {
        // A window manager keeps this property on the root, so without one the answer is normally
        // "-".
        const auto active = cardinals(screen->root, intern("_NET_ACTIVE_WINDOW"));
        return active.empty() ? "-" : std::to_string(active.front());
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
    } else if (verb == "key") {
        int code = 0;
        in >> code;
        // The number is a keycode, not a character. To hold a key down across other requests,
        // keydown and keyup send the two halves apart.
        fake(XCB_KEY_PRESS, static_cast<std::uint8_t>(code));
        fake(XCB_KEY_RELEASE, static_cast<std::uint8_t>(code));
    } else if (verb == "keydown" || verb == "keyup") {
        int code = 0;
        in >> code;
        fake(verb == "keydown" ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(code));
    } else if (verb == "rmotion") {
        int dx = 0, dy = 0;
        in >> dx >> dy;
        fake(XCB_MOTION_NOTIFY, 1, static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy));
    } else if (verb == "addmaster" || verb == "removemaster") {
        // Input devices come and go through XInput 2, which wants its version announced first.
        std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        if (verb == "addmaster") {
            std::string name;
            in >> name;
            // A record of variable length: the fixed part, then the name padded to four bytes
            // because len counts in fours. A name of 5 bytes takes 8, and the vector's zeros serve
            // as the padding.
            std::vector<std::uint8_t> change(sizeof(xcb_input_add_master_t) + ((name.size() + 3) & ~std::size_t(3)));
            auto* add = reinterpret_cast<xcb_input_add_master_t*>(change.data());
            add->type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
            add->len = static_cast<std::uint16_t>(change.size() / 4);
            add->name_len = static_cast<std::uint16_t>(name.size());
            add->send_core = 1;
            add->enable = 1;
            std::memcpy(change.data() + sizeof(*add), name.data(), name.size());
            // The 1 is the number of changes in the buffer. Adding one master creates a pair, a
            // pointer and a keyboard.
            xcb_input_xi_change_hierarchy(c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data()));
        } else {
            int device = 0;
            in >> device;
            xcb_input_remove_master_t remove{};
            remove.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_REMOVE_MASTER;
            remove.len = sizeof remove / 4;
            remove.deviceid = static_cast<xcb_input_device_id_t>(device);
            // Devices attached to the removed master are left floating and not handed to another
            // master.
            remove.return_mode = XCB_INPUT_CHANGE_MODE_FLOAT;
            xcb_input_xi_change_hierarchy(c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(&remove));
        }
    } else if (verb == "focus") {
        in >> id;
        // The server refuses the focus for a window that isn't viewable. If the window stops being
        // viewable later, the focus reverts to the pointer's root.
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
    } else if (verb == "drag") {
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        in >> x1 >> y1 >> x2 >> y2;
        fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x1), static_cast<std::int16_t>(y1));
        fake(XCB_BUTTON_PRESS, 1);
        // Has the press processed before any movement is sent, so that the two don't arrive in one
        // batch.
        sync();
        // A stop halfway gives the target more than one motion with the button down: from (10, 10)
        // to (50, 30) it is (30, 20).
        fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>((x1 + x2) / 2), static_cast<std::int16_t>((y1 + y2) / 2));
        fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x2), static_cast<std::int16_t>(y2));
        sync();
        fake(XCB_BUTTON_RELEASE, 1);
    } else if (verb == "activate") {
        in >> id;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = intern("_NET_ACTIVE_WINDOW");
        message.data.data32[0] = 2;  // from a pager: the user's own request
        message.data.data32[1] = XCB_CURRENT_TIME;
        // The message goes to the root with these masks so that the window manager receives it.
        // Whether the window becomes active is the manager's decision, and the answer doesn't wait
        // for it.
        xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    } else if (verb == "delete") {
        in >> id;
        delete_window(id);
    } else if (verb == "expose") {
        in >> id;
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
        // A made-up event covering the whole window, or one pixel if its size can't be had. It
        // asks the owner to repaint but clears nothing on the screen.
        xcb_expose_event_t expose{};
        expose.response_type = XCB_EXPOSE;
        expose.window = id;
        expose.width = g ? g->width : 1;
        expose.height = g ? g->height : 1;
        std::free(g);
        xcb_send_event(c, 0, id, XCB_EVENT_MASK_EXPOSURE, reinterpret_cast<const char*>(&expose));
    } else if (verb == "kill") {
        in >> id;
        // Ends the connection of whichever client created the window, not just the window. For a
        // window made here that would be this program's own connection.
        xcb_kill_client(c, id);
    } else if (verb == "xsettings") {
        int scale = 1;
        std::string theme;
        in >> scale >> theme;
        set_xsettings(scale, theme);
    } else if (verb == "state") {
        in >> id;
        std::vector<std::string> names;
        for (std::uint32_t atom : cardinals(id, intern("_NET_WM_STATE"))) names.push_back(atom_name(atom));
        return join(names);
    } else if (verb == "cardinals") {
        std::string property;
        in >> id >> property;
        std::vector<std::string> values;
        for (std::uint32_t v : cardinals(id, intern(property.c_str()))) values.push_back(std::to_string(v));
        return join(values);
    } else if (verb == "text") {
        std::string property;
        in >> id >> property;
        std::string text;
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, id, intern(property.c_str()), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        // Only 8-bit properties count as text. Null bytes, which end each part of a property such
        // as WM_CLASS, become bars so that the parts stay apart: "app" and "App" read as app|App|.
        if (reply && reply->format == 8) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
            for (char& ch : text)
                if (ch == '\0') ch = '|';
        }
        std::free(reply);
        return text.empty() ? "-" : text;
    } else if (verb == "crtc") {
        // The size of the mode the first output's CRTC shows.
        auto* resources = xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
        // Stays "-" when there is no output, when the first one isn't driven by a CRTC, or when a
        // reply is missing.
        std::string out = "-";
        if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0) {
            const auto output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
            auto* info = xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr);
            if (info && info->crtc != XCB_NONE) {
                auto* crtc = xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, XCB_CURRENT_TIME), nullptr);
                if (crtc) out = std::to_string(crtc->width) + "x" + std::to_string(crtc->height);
                std::free(crtc);
            }
            std::free(info);
        }
        std::free(resources);
        return out;
    } else if (verb == "geometry") {
        in >> id;
        return geometry(id);
    } else if (verb == "pixel") {
        // What the screen shows at (x, y): red, green and blue.
        int px = 0;
        int py = 0;
        in >> px >> py;
        // An image of the root includes the windows that lie over it, so this reads what is
        // visible and not the root's own background.
        auto* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(px),
                             static_cast<std::int16_t>(py), 1, 1, ~0U),
            nullptr);
        // A point outside the screen brings an error in place of a reply.
        if (!image || xcb_get_image_data_length(image) < 4) {
            std::free(image);
            return "-";
        }
        // The bytes are read as a little-endian pixel, blue first, and turned round for the
        // answer: 0x112233 lies as 33 22 11 and gives "17 34 51".
        const std::uint8_t* bgr = xcb_get_image_data(image);
        std::string out = std::to_string(bgr[2]) + " " + std::to_string(bgr[1]) + " " + std::to_string(bgr[0]);
        std::free(image);
        return out;
    } else if (verb == "mapped") {
        in >> id;
        auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
        // Viewable also requires every ancestor to be mapped, so a mapped window inside an
        // unmapped frame gives "no".
        const bool mapped = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return mapped ? "yes" : "no";
    } else if (verb == "windowat") {
        int x = 0, y = 0;
        in >> x >> y;
        // Translating from the root to the root leaves the point as it is; what counts is the
        // child in the reply, the top-level window there. Under a window manager that may be a
        // frame and not the client's window inside it.
        auto* found = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, screen->root, screen->root, static_cast<std::int16_t>(x),
                                         static_cast<std::int16_t>(y)),
            nullptr);
        const std::uint32_t child = found ? found->child : 0;
        std::free(found);
        return child == XCB_NONE ? "-" : std::to_string(child);
    } else if (verb == "grab") {
        // Until ungrab, or until this connection ends, the server handles no other client's
        // requests.
        xcb_grab_server(c);
    } else if (verb == "ungrab") {
        xcb_ungrab_server(c);
    } else if (verb != "sync") {
        // The sync request has no branch of its own: it passes this test and goes on to the round
        // trip below.
        return "unknown request";
    }
    sync();
    return "ok";
}

}  // namespace

int main(int argc, char** argv) {
    int screen_number = 0;
    c = xcb_connect(argc > 1 ? argv[1] : nullptr, &screen_number);
    // xcb_connect returns an object even when it fails, so the error has to be asked for. Leaving
    // here means that "ready" is not printed.
    if (xcb_connection_has_error(c)) return 1;
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // XFIXES expects a client to announce its version before it uses requests such as the one in
    // name_cursor.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    // endl flushes as well: an answer left in the buffer would keep the other side waiting while
    // this one waits for its next request.
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) std::cout << handle(line) << std::endl;
    // Reached when standard input closes. With the connection the server also drops this client's
    // windows and a grab still held.
    xcb_disconnect(c);
    return 0;
}
