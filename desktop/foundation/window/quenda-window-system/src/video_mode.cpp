/*
 * Switches the CRTC behind a monitor to another display mode over XCB and RandR, and puts it back.
 * set_crtc_mode goes from monitor name to output to CRTC, copies the CRTC's present configuration,
 * then finds or makes a mode of the wanted size and applies it. The copy it returns is the whole
 * input of restore_crtc, so the caller has to keep it for as long as the switched mode lasts. Both
 * directions end in set_config.
 */
#include "video_mode.hpp"

#include <cstdlib>
#include <cstring>

#include <xcb/randr.h>

#include <quenda/x11/x_connection.hpp>

namespace quenda::window_system::detail {

namespace {

using x11::Reply;

base::Result<std::shared_ptr<x11::XConnection>> open_x() { return x11::XConnection::open(); }

std::string atom_text(const x11::XConnection& x, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(x.get(), xcb_get_atom_name(x.get(), atom), nullptr));
    if (!reply) return {};
    // The name in the reply has no terminating zero, so its length has to be passed along.
    return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

// The first output of the RandR monitor of that name.
base::Result<xcb_randr_output_t> monitor_output(const x11::XConnection& x, const std::string& monitor) {
    // The last argument asks for active monitors only, so a disabled one ends in the "no monitor"
    // error below.
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), nullptr));
    if (!reply) return base::fail("RRGetMonitors failed");
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        if (atom_text(x, it.data->name) != monitor) continue;
        if (xcb_randr_monitor_info_outputs_length(it.data) == 0) return base::fail("the monitor " + monitor + " has no output");
        return xcb_randr_monitor_info_outputs(it.data)[0];
    }
    return base::fail("no monitor " + monitor);
}

// Sends a whole CRTC configuration: switching passes a copy with another mode, restoring passes
// the saved one unchanged.
base::Result<void> set_config(const x11::XConnection& x, const SavedCrtc& config) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        x.get(),
        xcb_randr_set_crtc_config(x.get(), config.crtc, XCB_CURRENT_TIME, XCB_CURRENT_TIME, config.x, config.y,
                                  config.mode, config.rotation, static_cast<std::uint32_t>(config.outputs.size()),
                                  config.outputs.data()),
        &error));
    if (!reply) return std::unexpected(x11::request_error("RRSetCrtcConfig failed", error));
    // The server can answer without a protocol error and still turn the configuration down, so the
    // status is checked apart from the missing reply.
    if (reply->status != XCB_RANDR_SET_CONFIG_SUCCESS)
        return base::fail("RRSetCrtcConfig refused the mode (status " + std::to_string(reply->status) + ")");
    return {};
}

}  // namespace

base::Result<SavedCrtc> set_crtc_mode(const std::string& monitor, std::uint32_t width, std::uint32_t height) {
    auto x = open_x();
    if (!x) return std::unexpected(x.error());
    const x11::XConnection& c = **x;
    auto output = monitor_output(c, monitor);
    if (!output) return std::unexpected(output.error());
    // The "current" request returns what the server already knows and does not make it probe the
    // outputs again.
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c.get(), xcb_randr_get_screen_resources_current(c.get(), c.root()), nullptr));
    if (!resources) return base::fail("RRGetScreenResourcesCurrent failed");
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c.get(), xcb_randr_get_output_info(c.get(), *output, resources->config_timestamp), nullptr));
    if (!info || info->crtc == XCB_NONE) return base::fail("the monitor " + monitor + " shows on no CRTC");
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c.get(), xcb_randr_get_crtc_info(c.get(), info->crtc, resources->config_timestamp), nullptr));
    if (!crtc) return base::fail("RRGetCrtcInfo failed");
    // Taken before anything changes, since this is what restore_crtc later sends back.
    SavedCrtc saved{info->crtc, crtc->mode, crtc->x, crtc->y, crtc->rotation, {}};
    const auto* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
    // The output list lies inside the reply, which is freed on return, so it is copied.
    saved.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(crtc.get()));

    // A mode of that size the server knows, else a new one given to the output.
    xcb_randr_mode_t mode = XCB_NONE;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    // The loop runs to the end, so among several modes of one size the last one listed is taken.
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.get()); ++i)
        if (modes[i].width == width && modes[i].height == height) mode = modes[i].id;
    if (mode == XCB_NONE) {
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        xcb_randr_mode_info_t info_new{};
        info_new.width = static_cast<std::uint16_t>(width);
        info_new.height = static_cast<std::uint16_t>(height);
        // With totals equal to the visible size there is no blanking, and the clock below gives 60
        // frames a second: 1920x1080 makes 1920 * 1080 * 60 = 124416000.
        info_new.htotal = static_cast<std::uint16_t>(width);
        info_new.vtotal = static_cast<std::uint16_t>(height);
        info_new.dot_clock = width * height * 60;
        info_new.name_len = static_cast<std::uint16_t>(name.size());
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_randr_create_mode_reply_t> created(xcb_randr_create_mode_reply(
            c.get(), xcb_randr_create_mode(c.get(), c.root(), info_new, static_cast<std::uint32_t>(name.size()), name.data()),
            &error));
        if (!created) return std::unexpected(x11::request_error("RRCreateMode failed", error));
        mode = created->mode;
        // The output has to list the mode before set_config asks its CRTC to show it.
        xcb_randr_add_output_mode(c.get(), *output, mode);
    }
    // Position, rotation and outputs stay as they were; the mode is the one difference.
    SavedCrtc wanted = saved;
    wanted.mode = mode;
    if (auto set = set_config(c, wanted); !set) return std::unexpected(set.error());
    return saved;
}

base::Result<void> restore_crtc(const SavedCrtc& saved) {
    auto x = open_x();
    if (!x) return std::unexpected(x.error());
    return set_config(**x, saved);
}

}  // namespace quenda::window_system::detail
