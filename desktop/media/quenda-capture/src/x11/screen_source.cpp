/*
 * Lists the monitors and top-level windows that can be captured on X11, and answers questions
 * about one of them. An enumeration opens its own connection, takes the monitor list, resolves the
 * atoms it needs and then walks the windows, leaving out this process's own and those of a tool
 * type. A display that can't be reached gives an empty list, while a failed read of the monitors,
 * atoms, window list or a title is returned as an error. A monitor's bounds later come from the
 * values stored in its source; a window's are asked from the server again at each call.
 */
#include <quenda/capture/screen_source.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <quenda/log/log.hpp>

#include "x_connection.hpp"

namespace quenda::capture {

namespace {

constexpr auto kScreenSourceTarget = "quenda_capture::windows::source";

// Window types that stand for tool windows: never offered for capture.
constexpr std::array kToolWindowTypes = {
    "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DOCK",          "_NET_WM_WINDOW_TYPE_SPLASH",
};

// Reads property bytes as 32-bit values in host byte order. A trailing partial value is dropped:
// 10 bytes give 2 values. Copying avoids reading a byte buffer through a 32-bit pointer, and the
// check for empty keeps null pointers away from memcpy.
std::vector<std::uint32_t> as_cards(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

struct Atoms {
    xcb_atom_t client_list, wm_pid, wm_type, net_wm_name, utf8;
    std::vector<xcb_atom_t> tool_types;
};

// The slots point into the local `atoms`, so the loop fills the struct in place although each
// table row is copied. One atom that can't be had fails the whole lookup, so callers never work
// with a half-filled set.
base::Result<Atoms> intern_atoms(const x11::XConnection& x) {
    Atoms atoms{};
    struct Named {
        xcb_atom_t* slot;
        const char* name;
    };
    for (auto [slot, name] : std::array<Named, 5>{{{&atoms.client_list, "_NET_CLIENT_LIST"},
                                                   {&atoms.wm_pid, "_NET_WM_PID"},
                                                   {&atoms.wm_type, "_NET_WM_WINDOW_TYPE"},
                                                   {&atoms.net_wm_name, "_NET_WM_NAME"},
                                                   {&atoms.utf8, "UTF8_STRING"}}}) {
        auto atom = x.atom(name);
        if (!atom) return std::unexpected(std::move(atom.error()));
        *slot = *atom;
    }
    for (const char* name : kToolWindowTypes) {
        auto atom = x.atom(name);
        if (!atom) return std::unexpected(std::move(atom.error()));
        atoms.tool_types.push_back(*atom);
    }
    return atoms;
}

// The owning process: the X-Resource extension's client pid, else _NET_WM_PID; 0 when unknown.
std::uint32_t window_pid(const x11::XConnection& x, const Atoms& atoms, xcb_window_t window) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    x11::Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(x.get(), xcb_res_query_client_ids(x.get(), 1, &spec), nullptr));
    // A failed query, or an answer without a pid, falls through to the property below. The length
    // is checked before the value is read because an entry may carry none.
    if (reply) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                xcb_res_client_id_value_value_length(it.data) >= 1)
                return *xcb_res_client_id_value_value(it.data);
        }
    }
    auto pid = x.property(window, atoms.wm_pid, XCB_ATOM_CARDINAL);
    if (pid && pid->size() >= 4) return as_cards(*pid).front();
    return 0;
}

// A window may list several types; one match is enough to leave it out. When the property can't be
// read the window counts as an ordinary one and stays in the list.
bool is_tool_window(const x11::XConnection& x, const Atoms& atoms, xcb_window_t window) {
    auto types = x.property(window, atoms.wm_type, XCB_ATOM_ATOM);
    if (!types) return false;
    for (std::uint32_t type : as_cards(*types)) {
        if (std::ranges::find(atoms.tool_types, type) != atoms.tool_types.end()) return true;
    }
    return false;
}

base::Result<std::string> window_title(const x11::XConnection& x, const Atoms& atoms, xcb_window_t window) {
    auto name = x.property(window, atoms.net_wm_name, atoms.utf8);
    if (!name) return std::unexpected(std::move(name.error()));
    // An empty _NET_WM_NAME sends the lookup to the older WM_NAME, read with any type because it
    // need not be UTF8_STRING. If that is empty too, the title is empty and the window is still
    // offered.
    if (name->empty()) {
        name = x.property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        if (!name) return std::unexpected(std::move(name.error()));
    }
    return std::string(name->begin(), name->end());
}

// _NET_CLIENT_LIST when a window manager publishes one, else the root's viewable children
// that are not override-redirect, bottom to top.
base::Result<std::vector<xcb_window_t>> top_level_windows(const x11::XConnection& x, const Atoms& atoms) {
    auto list = x.property(x.root(), atoms.client_list, XCB_ATOM_WINDOW, 1 << 20);
    if (!list) return std::unexpected(std::move(list.error()));
    // An empty property is treated like a missing one, so the tree walk below also runs when the
    // published list has no windows.
    if (!list->empty()) return as_cards(*list);

    xcb_generic_error_t* error = nullptr;
    x11::Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), &error));
    if (!tree) return std::unexpected(x11::request_error("QueryTree failed", error));
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    // The requests all go out before the first reply is read, so the walk waits for about one
    // round trip instead of one for each child. `cookies[i]` must keep belonging to `children[i]`,
    // as the loop below pairs them by index.
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(x.get(), children[i]));
    std::vector<xcb_window_t> windows;
    for (int i = 0; i < count; ++i) {
        x11::Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(x.get(), cookies[i], nullptr));
        // A window that went away meanwhile is simply not listed.
        if (!attributes) continue;
        if (attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect)
            windows.push_back(children[i]);
    }
    return windows;
}

// Monitors come first, then windows in the order top_level_windows gives them. The id is the
// monitor's name or the window's number in decimal: window 0x2a00007 becomes "44040199".
base::Result<std::vector<SourceRef>> enumerate_on(const x11::XConnection& x) {
    std::vector<SourceRef> sources;
    auto monitors = x11::list_monitors(x);
    if (!monitors) return std::unexpected(std::move(monitors.error()));
    for (auto& m : *monitors) {
        DisplaySource d;
        d.id = m.name;
        d.device_name = m.name;
        // Monitors without a product name share the label "Display"; their ids still tell them
        // apart.
        d.name = m.product_name.empty() ? "Display" : m.product_name;
        d.width = m.width;
        d.height = m.height;
        d.refresh_rate = m.refresh_rate;
        d.x = m.x;
        d.y = m.y;
        d.is_primary = m.primary;
        sources.push_back(std::make_shared<NativeScreenSource>(std::move(d)));
    }

    auto atoms = intern_atoms(x);
    if (!atoms) return std::unexpected(std::move(atoms.error()));
    auto windows = top_level_windows(x, *atoms);
    if (!windows) return std::unexpected(std::move(windows.error()));
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    for (xcb_window_t window : *windows) {
        // An unknown owner is reported as 0, which is never this process's pid, so such windows
        // are kept.
        if (window_pid(x, *atoms, window) == own_pid) continue;
        if (is_tool_window(x, *atoms, window)) continue;
        auto title = window_title(x, *atoms, window);
        if (!title) return std::unexpected(std::move(title.error()));
        sources.push_back(
            std::make_shared<NativeScreenSource>(WindowSource{std::to_string(window), std::move(*title), window}));
    }
    return sources;
}

class ScreenEnumerator final : public SourceEnumerator {
public:
    base::Result<std::vector<SourceRef>> enumerate() override {
        auto x = x11::XConnection::open();
        if (!x) {
            // The exchange returns the old value, so only the first failure of this enumerator is
            // logged, even when several threads enumerate at once.
            if (!warned_.exchange(true))
                QLOG_WARN(kScreenSourceTarget, "No X display reachable, no screen sources: {}", x.error().detailed());
            return std::vector<SourceRef>();
        }
        return enumerate_on(**x);
    }

private:
    std::atomic<bool> warned_{false};
};

}  // namespace

std::string NativeScreenSource::id() const {
    // The visitor is generic: each alternative held in `value_` must have an `id` member, or this
    // stops compiling.
    return std::visit([](const auto& v) { return v.id; }, value_);
}

std::string NativeScreenSource::name() const {
    // A null display() means the source is a window, so window() can be dereferenced without a
    // check of its own.
    if (auto* d = display()) return d->name;
    return window()->title;
}

// The flag is true for a window and false for a monitor.
SourceKind NativeScreenSource::kind() const { return SourceKind::Screen{window() != nullptr}; }

base::Result<std::vector<SourceRef>> NativeScreenSource::enumerate() {
    auto x = x11::XConnection::open();
    if (!x) return std::vector<SourceRef>();
    return enumerate_on(**x);
}

// A monitor's size is divided by its scale factor but its position is not: 3840 wide at factor 2
// gives 1920. A window's area is passed on undivided, and both ways its lookup can fail give the
// same message.
base::Result<ScreenSourceBounds> NativeScreenSource::bounds() const {
    if (auto* d = display())
        return ScreenSourceBounds{d->x, d->y, float(d->width) / d->scale_factor, float(d->height) / d->scale_factor};
    auto x = x11::XConnection::open();
    if (!x) return base::fail("GetWindowRect failed");
    auto area = x11::window_area(**x, window()->window);
    if (!area) return base::fail("GetWindowRect failed");
    return ScreenSourceBounds{area->x, area->y, float(area->width), float(area->height)};
}

// Returns a copy of the source, so the result doesn't depend on how long the caller keeps the
// reference. A source of another kind gives the downcast's error.
base::Result<NativeScreenSource> NativeScreenSource::from_source(const SourceRef& source) {
    auto screen = downcast_source<NativeScreenSource>(source, "Failed to downcast source to NativeScreenSource");
    if (!screen) return std::unexpected(std::move(screen.error()));
    return **screen;
}

std::shared_ptr<SourceEnumerator> make_screen_enumerator() { return std::make_shared<ScreenEnumerator>(); }

}  // namespace quenda::capture
