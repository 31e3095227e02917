/*
 * Turns XInput 2 raw events, read from an X connection of its own, into the loop's device events.
 * start() opens the connection, selects events on the root window and hooks the connection's
 * descriptor into the GLib context. From then on on_readable polls events, handle decodes them,
 * and send passes them to the runner or drops them. The filter works twice: in what the server is
 * asked to report, and again at each send. The GLib source points at state that RawInput owns, so
 * the destructor takes the source away first.
 */
#include "raw_input.hpp"

#include <glib-unix.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <vector>

#include <quenda/x11/x_connection.hpp>

namespace quenda::window_system::detail {

namespace {

// A signed whole part plus an unsigned fraction in units of 2^-32: integral -1 with frac
// 2147483648 is -1 + 0.5 = -0.5.
double fp3232(const xcb_input_fp3232_t& v) { return double(v.integral) + double(v.frac) / 4294967296.0; }

// The raw (unaccelerated) value of each valuator present in a raw event, by axis number.
std::vector<std::pair<std::uint32_t, double>> raw_axes(const xcb_input_raw_button_press_event_t* raw) {
    std::vector<std::pair<std::uint32_t, double>> out;
    const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
    const int words = xcb_input_raw_button_press_valuator_mask_length(raw);
    const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues_raw(raw);
    const int count = xcb_input_raw_button_press_axisvalues_raw_length(raw);
    int index = 0;
    // The values are packed: one for each set bit, none for a clear one. A mask of 0b1010 with
    // values {7, 9} gives {1, 7} and {3, 9}. The bound on count keeps a mask with more bits than
    // values from reading past the end.
    for (int bit = 0; bit < words * 32 && index < count; ++bit) {
        if (!(mask[bit / 32] & (1u << (bit % 32)))) continue;
        out.emplace_back(std::uint32_t(bit), fp3232(values[index]));
        ++index;
    }
    return out;
}

}  // namespace

struct RawInput::State {
    std::shared_ptr<x11::XConnection> x;
    std::shared_ptr<EventLoopRunner> runner;
    std::uint8_t opcode = 0;
    DeviceEventFilter filter = DeviceEventFilter::Always;
    GSource* source = nullptr;

    bool select(DeviceEventFilter wanted) {
        xcb_connection_t* c = x->get();
        const std::uint32_t raw_mask =
            wanted == DeviceEventFilter::Always
                ? 0
                : XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                      XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                      XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
        // The protocol takes a hierarchy selection for all devices only, hence the second record.
        // Always sends two zero masks, which clear the earlier selection.
        const std::uint32_t hierarchy_mask = wanted == DeviceEventFilter::Always ? 0 : XCB_INPUT_XI_EVENT_MASK_HIERARCHY;
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } masks[2] = {{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, raw_mask}, {{XCB_INPUT_DEVICE_ALL, 1}, hierarchy_mask}};
        // Both records travel in one request, one after the other.
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, x->root(), 2, &masks[0].head));
        if (error) {
            std::free(error);
            return false;
        }
        // Set only once the server has agreed, so a refused change leaves the filter matching the
        // selection still in force.
        filter = wanted;
        return true;
    }

    void send(DeviceId device, DeviceEvent event) {
        if (filter == DeviceEventFilter::Always) return;
        if (filter == DeviceEventFilter::Unfocused && !any_window_focused()) return;
        runner->send_event(events::Device{device, std::move(event)});
    }

    void handle(const xcb_generic_event_t* event) {
        if ((event->response_type & 0x7F) != XCB_GE_GENERIC) return;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        // The server gives out extension opcodes at run time: the one start() stored tells
        // XInput's events from another extension's.
        if (ge->extension != opcode) return;
        using namespace device_events;
        switch (ge->event_type) {
            case XCB_INPUT_RAW_MOTION: {
                const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
                double dx = 0;
                double dy = 0;
                // Axes 0 and 1 are taken as x and y, further ones are ignored. An absent axis
                // stays 0 and sends no AxisValue: a value of 3 on axis 0 alone gives AxisValue{0,
                // 3}, then PointerDelta{3, 0}.
                for (const auto& [axis, value] : raw_axes(raw)) {
                    if (axis == 0) dx = value;
                    if (axis == 1) dy = value;
                }
                if (dx != 0) send(raw->sourceid, AxisValue{0, dx});
                if (dy != 0) send(raw->sourceid, AxisValue{1, dy});
                if (dx != 0 || dy != 0) send(raw->sourceid, PointerDelta{dx, dy});
                return;
            }
            case XCB_INPUT_RAW_BUTTON_PRESS:
            case XCB_INPUT_RAW_BUTTON_RELEASE: {
                const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
                const bool pressed = ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
                // The wheel's buttons: one notch up or down per press.
                if (raw->detail == 4 || raw->detail == 5) {
                    // X reports a notch as a press and a release: counting both would double the
                    // scroll.
                    if (pressed) send(raw->sourceid, WheelDelta{LineDelta{0, raw->detail == 4 ? 1.0f : -1.0f}});
                    return;
                }
                if (raw->detail >= 1 && raw->detail <= 3)
                    send(raw->sourceid, ButtonState{raw->detail, pressed ? PressState::Pressed : PressState::Released});
                return;
            }
            case XCB_INPUT_RAW_KEY_PRESS:
            case XCB_INPUT_RAW_KEY_RELEASE: {
                const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
                const PressState state =
                    ge->event_type == XCB_INPUT_RAW_KEY_PRESS ? PressState::Pressed : PressState::Released;
                send(raw->sourceid, RawKey{code_from_x_keycode(raw->detail), state});
                return;
            }
            case XCB_INPUT_HIERARCHY: {
                const auto* h = reinterpret_cast<const xcb_input_hierarchy_event_t*>(event);
                const xcb_input_hierarchy_info_t* infos = xcb_input_hierarchy_infos(h);
                const int n = xcb_input_hierarchy_infos_length(h);
                for (int i = 0; i < n; ++i) {
                    const auto flags = infos[i].flags;
                    // A record that tells of neither an addition nor a removal (a device enabled,
                    // say) sends nothing.
                    if (flags & (XCB_INPUT_HIERARCHY_MASK_SLAVE_ADDED | XCB_INPUT_HIERARCHY_MASK_MASTER_ADDED))
                        send(infos[i].deviceid, DeviceAdded{});
                    if (flags & (XCB_INPUT_HIERARCHY_MASK_SLAVE_REMOVED | XCB_INPUT_HIERARCHY_MASK_MASTER_REMOVED))
                        send(infos[i].deviceid, DeviceRemoved{});
                }
                return;
            }
            default:
                return;
        }
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<State*>(data);
        // Staying on a broken connection could wake the loop without end, as its descriptor may
        // remain readable.
        if (self->x->failed()) return G_SOURCE_REMOVE;
        // Polls until empty: one read of the socket can bring several events into xcb's queue, and
        // those left there would not make the descriptor readable again.
        while (xcb_generic_event_t* event = xcb_poll_for_event(self->x->get())) {
            (void)self->runner->guarded_step([&] { self->handle(event); });
            std::free(event);
        }
        return G_SOURCE_CONTINUE;
    }
};

std::shared_ptr<RawInput> RawInput::start(GMainContext* context, std::shared_ptr<EventLoopRunner> runner) {
    auto x = x11::XConnection::open();
    if (!x) return nullptr;
    auto state = std::make_unique<State>();
    state->x = std::move(*x);
    state->runner = std::move(runner);
    xcb_connection_t* c = state->x->get();
    const auto* extension = xcb_get_extension_data(c, &xcb_input_id);
    if (!extension || !extension->present) return nullptr;
    state->opcode = extension->major_opcode;
    x11::Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version) return nullptr;
    // A refused selection leaves the loop without device events, as if filtered out.
    (void)state->select(DeviceEventFilter::Unfocused);
    state->source = g_unix_fd_source_new(xcb_get_file_descriptor(c), G_IO_IN);
    // The source gets a bare pointer and no destroy notify, so the State must outlive it. Moving
    // the unique_ptr below does not move the State itself. GLib calls a descriptor source's
    // callback with the descriptor, the condition and the data, hence the cast to GSourceFunc.
    g_source_set_callback(state->source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&State::on_readable)),
                          state.get(), nullptr);
    g_source_attach(state->source, context);
    return std::shared_ptr<RawInput>(new RawInput(std::move(state)));
}

RawInput::RawInput(std::unique_ptr<State> state) : state_(std::move(state)) {}

RawInput::~RawInput() {
    if (state_->source) {
        // Detaches the source from the context before the State goes; the unref then gives back
        // the reference start() got. Destroying a source that on_readable already removed does
        // nothing.
        g_source_destroy(state_->source);
        g_source_unref(state_->source);
    }
}

bool RawInput::set_filter(DeviceEventFilter filter) { return state_->select(filter); }

}  // namespace quenda::window_system::detail
