#include <quenda/x11/x_connection.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <xcb/randr.h>

namespace quenda::x11 {

base::Error request_error(const char* what, xcb_generic_error_t* error) {
    std::string cause = error ? "X error code " + std::to_string(error->error_code) : "connection to the X server lost";
    std::free(error);
    return base::Error(what, base::Error(std::move(cause)));
}

// xcb_connect reads the X authority file through libXau, whose XauFileName keeps the file's
// name in one static buffer: two threads connecting at once (a source list refreshing while a
// screenshot is taken) write it together. Connections are made one at a time.
namespace {
std::mutex connect_mutex;
}  // namespace

base::Result<std::shared_ptr<XConnection>> XConnection::open(const std::string& display) {
    int screen_number = 0;
    xcb_connection_t* connection = nullptr;
    {
        const std::lock_guard lock(connect_mutex);
        connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    }
    if (int code = xcb_connection_has_error(connection); code != 0) {
        xcb_disconnect(connection);
        return base::fail("Failed to connect to the X server",
                          base::Error("XCB connection error " + std::to_string(code)));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        return base::fail("Failed to connect to the X server", base::Error("no such screen"));
    }
    return std::shared_ptr<XConnection>(new XConnection(connection, it.data));
}

XConnection::~XConnection() { xcb_disconnect(connection_); }

base::Result<xcb_atom_t> XConnection::atom(const char* name, bool only_if_exists) const {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, only_if_exists, std::strlen(name), name), &error));
    if (!reply) return std::unexpected(request_error("InternAtom failed", error));
    return reply->atom;
}

base::Result<std::vector<std::uint8_t>> XConnection::property(xcb_window_t window, xcb_atom_t property,
                                                              xcb_atom_t type, std::uint32_t max_bytes) const {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, max_bytes / 4), &error));
    if (!reply) return std::unexpected(request_error("GetProperty failed", error));
    if (reply->type == XCB_NONE) return std::vector<std::uint8_t>();
    auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return std::vector<std::uint8_t>(data, data + (length > 0 ? length : 0));
}

base::Result<std::uint8_t> XConnection::extension_event_base(xcb_extension_t* extension) const {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
    if (!data || !data->present) return base::fail("X extension missing");
    return data->first_event;
}

std::string edid_product_name(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return {};
    for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const std::uint8_t* d = edid.data() + offset;
        if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
        std::string name;
        for (int i = 5; i < 18 && d[i] != 0x0A && d[i] != 0; ++i) name.push_back(static_cast<char>(d[i]));
        // A blank name is none; any other keeps its spaces as written.
        if (name.find_first_not_of(" \t") == std::string::npos) return {};
        return name;
    }
    return {};
}

std::optional<WindowArea> window_area(const XConnection& x, xcb_window_t window) {
    xcb_connection_t* c = x.get();
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x.root(), 0, 0), nullptr));
    if (!geometry || !origin) return std::nullopt;
    return WindowArea{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

namespace {

std::string atom_name(const XConnection& x, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(x.get(), xcb_get_atom_name(x.get(), atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

// The refresh rate of the output's current mode, rounded; 60 when it has none.
std::uint32_t output_refresh(const XConnection& x, xcb_randr_output_t output,
                             const xcb_randr_get_screen_resources_current_reply_t* resources) {
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        x.get(), xcb_randr_get_output_info(x.get(), output, XCB_CURRENT_TIME), nullptr));
    if (!info || info->crtc == XCB_NONE) return 60;
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        x.get(), xcb_randr_get_crtc_info(x.get(), info->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->mode == XCB_NONE || !resources) return 60;
    auto* modes = xcb_randr_get_screen_resources_current_modes(resources);
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources);
    for (int i = 0; i < count; ++i) {
        if (modes[i].id != crtc->mode) continue;
        const double total = double(modes[i].htotal) * double(modes[i].vtotal);
        if (total <= 0 || modes[i].dot_clock == 0) return 60;
        return static_cast<std::uint32_t>(double(modes[i].dot_clock) / total + 0.5);
    }
    return 60;
}

}  // namespace

base::Result<std::vector<Monitor>> list_monitors(const XConnection& x) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), &error));
    if (!reply) return std::unexpected(request_error("RRGetMonitors failed", error));
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        x.get(), xcb_randr_get_screen_resources_current(x.get(), x.root()), nullptr));
    auto edid_atom = x.atom("EDID", true);

    std::vector<Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        Monitor m;
        m.name = atom_name(x, info->name);
        m.x = info->x;
        m.y = info->y;
        m.width = info->width;
        m.height = info->height;
        m.primary = info->primary != 0;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
        if (xcb_randr_monitor_info_outputs_length(info) > 0) {
            m.refresh_rate = output_refresh(x, outputs[0], resources.get());
            if (edid_atom && *edid_atom != XCB_NONE) {
                Reply<xcb_randr_get_output_property_reply_t> prop(xcb_randr_get_output_property_reply(
                    x.get(),
                    xcb_randr_get_output_property(x.get(), outputs[0], *edid_atom, XCB_ATOM_ANY, 0, 128, 0, 0),
                    nullptr));
                if (prop) {
                    auto* bytes = xcb_randr_get_output_property_data(prop.get());
                    m.product_name = edid_product_name(std::vector<std::uint8_t>(
                        bytes, bytes + xcb_randr_get_output_property_data_length(prop.get())));
                }
            }
        }
        monitors.push_back(std::move(m));
    }
    return monitors;
}

}  // namespace quenda::x11
