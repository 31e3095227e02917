/*
 * Runs a thread that turns raw pointer input into cursor events. The handle given to the caller
 * and the thread share the flags, guarded by their mutex, and an eventfd that wakes the thread
 * from its poll. The thread connects to the X server at once but selects input events only after
 * `start`, then handles them until `stop` clears `running`. Each accepted event makes it ask the
 * server where the pointer is, look for the first configured entry whose area holds that point,
 * and send one event with coordinates relative to that area.
 */
#include "cursor_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <quenda/capture/screen_source.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/thread.hpp>

#include "screen_refresher.hpp"
#include "x_connection.hpp"

namespace quenda::capture::x11 {

namespace {

constexpr auto kTarget = "quenda_capture::windows::capture::cursor";
// The least time between two moves that are let through; presses and releases are not held back.
constexpr auto kMoveThrottle = std::chrono::milliseconds(30);

struct ShapeName {
    std::string_view name;
    std::uint8_t code;
};
// Names are matched exactly, case included. Cursor themes name the same pointer differently, so
// several names share a code, as xterm, text and ibeam do.
constexpr std::array kShapes = {
    ShapeName{"left_ptr", 0},           ShapeName{"default", 0},           ShapeName{"arrow", 0},
    ShapeName{"hand1", 4},              ShapeName{"hand2", 4},             ShapeName{"pointer", 4},
    ShapeName{"xterm", 2},              ShapeName{"text", 2},              ShapeName{"ibeam", 2},
    ShapeName{"crosshair", 3},          ShapeName{"cross", 3},             ShapeName{"fleur", 7},
    ShapeName{"move", 7},               ShapeName{"all-scroll", 7},        ShapeName{"sb_h_double_arrow", 15},
    ShapeName{"ew-resize", 15},         ShapeName{"sb_v_double_arrow", 16}, ShapeName{"ns-resize", 16},
    ShapeName{"nwse-resize", 17},       ShapeName{"bd_double_arrow", 17},  ShapeName{"nesw-resize", 18},
    ShapeName{"fd_double_arrow", 18},   ShapeName{"not-allowed", 8},       ShapeName{"crossed_circle", 8},
    ShapeName{"forbidden", 8},          ShapeName{"watch", 10},            ShapeName{"wait", 10},
    ShapeName{"left_ptr_watch", 11},    ShapeName{"progress", 11},         ShapeName{"question_arrow", 12},
    ShapeName{"help", 12},
};

// The values travel in the event as plain bytes, so a change of numbering reaches whoever receives
// them.
enum Kind : std::uint8_t { kPress = 0, kRelease = 1, kMove = 2 };

// Shared by the handle and the thread; the three booleans are read and written under the mutex.
struct Flags {
    std::mutex mutex;
    std::condition_variable started_cv;
    bool running = false;
    bool started = false;
    bool ended = false;  // stop or drop: the thread leaves without waiting further
};

// A float to signed 32-bit toward zero, saturating; NaN gives 0.
std::int32_t to_i32(float value) {
    if (std::isnan(value)) return 0;
    // The float literal rounds up to 2147483648, so every value that passes both tests fits;
    // casting one that does not fit would be undefined behaviour.
    if (value >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Signed overflow is undefined, so the sum is made in unsigned arithmetic: 2147483647 + 1 gives
// -2147483648.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// One configured screen; without a region its whole area counts.
struct Entry {
    SourceRef source;
    std::optional<ScreenCaptureRegion> region;
};

class CursorThread {
public:
    CursorThread(std::vector<Entry> entries, CursorSender sender, std::shared_ptr<Flags> flags, int wake_fd,
                 rt::Clock clock)
        : entries_(std::move(entries)),
          sender_(std::move(sender)),
          flags_(std::move(flags)),
          wake_fd_(wake_fd),
          clock_(std::move(clock)) {}

    void operator()() {
        // The caller of `start` has long returned, so an error of the thread can only be logged.
        if (auto ran = run(); !ran) QLOG_ERROR(kTarget, "Cursor capture thread error: {}", ran.error().detailed());
        ::close(wake_fd_);
    }

private:
    base::Status run() {
        auto x = XConnection::open();
        if (!x) return std::unexpected(std::move(x.error()));
        x_ = *x;
        {
            std::unique_lock lock(flags_->mutex);
            // `ended` is part of the condition so that a handle stopped or dropped before any
            // `start` does not leave the thread waiting for good.
            flags_->started_cv.wait(lock, [&] { return flags_->started || flags_->ended; });
            if (flags_->ended) return {};
        }
        // Selected only after the start, so that no input from before it queues up on the
        // connection.
        if (auto selected = select_raw_events(); !selected) return selected;
        pollfd fds[2] = {{xcb_get_file_descriptor(x_->get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        while (true) {
            {
                std::lock_guard lock(flags_->mutex);
                // Looked at before each event, so a stop takes effect even while input keeps
                // arriving.
                if (!flags_->running) return {};
            }
            if (x_->failed()) return base::fail("Connection to the X server lost");
            xcb_flush(x_->get());
            // The queue is emptied before the poll: while `emit` waits for replies, xcb may read
            // events from the socket into its own queue, and the poll would not report those.
            if (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
                handle(event);
                std::free(event);
                continue;
            }
            (void)::poll(fds, 2, -1);
            // Reading resets the counter, else the next poll would return at once. The descriptor
            // is non-blocking, so the read cannot hang.
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
        }
    }

    base::Status select_raw_events() {
        xcb_connection_t* c = x_->get();
        auto opcode = xcb_get_extension_data(c, &xcb_input_id);
        if (!opcode || !opcode->present) return base::fail("X extension missing: XInputExtension");
        xi_opcode_ = opcode->major_opcode;
        Reply<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        // Raw events need XInput 2, and the client has to announce its version before it selects
        // them.
        if (!version) return base::fail("XInput 2 is not available");
        // XFixes expects the client to announce a version before its other requests, here the
        // cursor image with its name. The reply itself is not needed, and `free` accepts null.
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        // The request takes a header followed directly by its mask words; the 1 in the header is
        // the number of those words.
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
                   XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, x_->root(), 1, &mask.head));
        if (error) return std::unexpected(request_error("XISelectEvents failed", error));
        return {};
    }

    void handle(const xcb_generic_event_t* event) {
        if ((event->response_type & 0x7F) != XCB_GE_GENERIC) return;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        // Generic events of every extension share one response type, and the major opcode tells
        // whose this one is.
        if (ge->extension != xi_opcode_) return;
        const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
        std::uint8_t kind = kMove;
        switch (ge->event_type) {
            case XCB_INPUT_RAW_BUTTON_PRESS:
            case XCB_INPUT_RAW_BUTTON_RELEASE:
                // Only the left and right buttons count; the wheel's buttons and the others give nothing.
                if (raw->detail != 1 && raw->detail != 3) return;
                kind = ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS ? kPress : kRelease;
                break;
            case XCB_INPUT_RAW_MOTION: {
                if (!moved_on_xy(raw)) return;
                const rt::Instant now = clock_.now();
                // With moves at 0, 10, 29 and 30 ms, those at 0 and 30 pass. The others are
                // dropped, not sent later.
                if (last_move_ && now - *last_move_ < kMoveThrottle) return;
                // Set before the areas are tested, so a move outside all of them also starts the
                // 30 ms.
                last_move_ = now;
                break;
            }
            default:
                return;
        }
        emit(kind);
    }

    // Whether axis 0 or 1 carries a non-zero value (a wheel moves only its scroll axes).
    static bool moved_on_xy(const xcb_input_raw_button_press_event_t* raw) {
        const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
        const int words = xcb_input_raw_button_press_valuator_mask_length(raw);
        const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues(raw);
        const int count = xcb_input_raw_button_press_axisvalues_length(raw);
        // Values are packed, one for each set bit of the mask, so `index` advances only on set
        // bits. With bits 0 and 3 set and the values 0 and 5, the 5 belongs to axis 3 and the
        // result is false.
        int index = 0;
        for (int bit = 0; bit < words * 32 && index < count; ++bit) {
            if (!(mask[bit / 32] & (1u << (bit % 32)))) continue;
            if (bit <= 1 && (values[index].integral != 0 || values[index].frac != 0)) return true;
            ++index;
        }
        return false;
    }

    // A display's size is divided by its scale factor, 3840 by 2160 at 2 giving 1920 by 1080,
    // while its position is taken as it is. A window's area is used unscaled. Empty when the
    // window's area cannot be had.
    std::optional<ScreenSourceBounds> bounds_of(const NativeScreenSource& screen) const {
        if (auto* d = screen.display())
            return ScreenSourceBounds{d->x, d->y, float(d->width) / d->scale_factor, float(d->height) / d->scale_factor};
        auto area = window_area(*x_, screen.window()->window);
        if (!area) return std::nullopt;
        return ScreenSourceBounds{area->x, area->y, float(area->width), float(area->height)};
    }

    std::uint8_t current_shape() const {
        xcb_connection_t* c = x_->get();
        Reply<xcb_xfixes_get_cursor_image_and_name_reply_t> image(
            xcb_xfixes_get_cursor_image_and_name_reply(c, xcb_xfixes_get_cursor_image_and_name(c), nullptr));
        if (!image) return 0;
        // The name points into the reply, which has to live until the lookup is done.
        return cursor_shape(std::string_view(xcb_xfixes_get_cursor_image_and_name_name(image.get()),
                                             xcb_xfixes_get_cursor_image_and_name_name_length(image.get())));
    }

    // The position comes from a query, since the raw event does not carry one: it is where the
    // pointer is when the server answers. At most one event is sent for each call.
    void emit(std::uint8_t kind) {
        xcb_connection_t* c = x_->get();
        Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, x_->root()), nullptr));
        auto time = time::Time::now();
        if (!time) {
            QLOG_ERROR(kTarget, "Failed to get time for cursor event");
            return;
        }
        float px = 0, py = 0;
        if (!pointer) {
            QLOG_WARN(kTarget, "Failed to get cursor position");
        } else {
            px = pointer->root_x;
            py = pointer->root_y;
        }
        for (const auto& entry : entries_) {
            auto screen = NativeScreenSource::from_source(entry.source);
            if (!screen) continue;
            // Worked out anew for each event, not remembered from the start of the capture.
            auto bounds = bounds_of(*screen);
            if (!bounds) continue;
            std::int32_t ox = bounds->x, oy = bounds->y;
            float w = bounds->width, h = bounds->height;
            if (const auto& r = entry.region) {
                if (r->width <= 0 || r->height <= 0) {
                    QLOG_WARN(kTarget,
                              "Invalid region for cursor capture: ScreenCaptureRegion {{ x: {}, y: {}, width: {}, "
                              "height: {} }}",
                              r->x, r->y, r->width, r->height);
                    // Only this entry is passed over; later ones may still hold the pointer.
                    continue;
                }
                const float s = screen->display() ? screen->display()->scale_factor : 1.0f;
                // The region is in unscaled pixels relative to its source. On a display at x 1920
                // with scale 2, a region at x 301 starts at 1920 + 150 = 2070, the half being cut
                // off.
                ox = wrapping_add(ox, to_i32(float(r->x) / s));
                oy = wrapping_add(oy, to_i32(float(r->y) / s));
                w = float(r->width) / s;
                h = float(r->height) / s;
            }
            const float fx = float(ox), fy = float(oy);
            // Both edges count as inside, so on an edge shared by two areas the earlier entry
            // wins. With an area from 100 to 300, a pointer at 150 is sent as 50.
            if (!(fx <= px && px <= fx + w && fy <= py && py <= fy + h)) continue;
            CursorCaptureEvent event{entry.source, *time, px - fx, py - fy, w, h, current_shape(), kind};
            if (!sender_.send(std::move(event))) QLOG_WARN(kTarget, "Failed to send cursor event: channel closed");
            return;
        }
    }

    std::vector<Entry> entries_;
    CursorSender sender_;
    std::shared_ptr<Flags> flags_;
    // Closed at the end of `operator()`, not by a destructor: the object is moved on its way to
    // the thread, and a moved-from one must not close the descriptor.
    int wake_fd_;
    rt::Clock clock_;
    std::shared_ptr<XConnection> x_;
    std::uint8_t xi_opcode_ = 0;
    // Empty until the first move, which therefore passes the throttle.
    std::optional<rt::Instant> last_move_;
};

class X11CursorCapture final : public CursorCapture {
public:
    X11CursorCapture(std::shared_ptr<Flags> flags, int wake_fd) : flags_(std::move(flags)), wake_fd_(wake_fd) {}
    ~X11CursorCapture() override {
        (void)stop();
        ::close(wake_fd_);
    }

    base::Status start() override {
        std::lock_guard lock(flags_->mutex);
        // Set under one lock with `started`: a thread that saw the start without `running` would
        // leave at its first check.
        flags_->running = true;
        flags_->started = true;
        flags_->started_cv.notify_one();
        return {};
    }
    base::Status stop() override {
        {
            std::lock_guard lock(flags_->mutex);
            flags_->running = false;
            flags_->ended = true;
            flags_->started_cv.notify_one();
        }
        // The condition variable wakes a thread waiting for the start, the eventfd one that sits
        // in its poll. The counter keeps the write, so a poll entered just afterwards returns at
        // once.
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        return {};
    }

private:
    std::shared_ptr<Flags> flags_;
    int wake_fd_;
};

}  // namespace

std::uint8_t cursor_shape(std::string_view name) {
    for (const auto& shape : kShapes)
        if (shape.name == name) return shape.code;
    // The same code as left_ptr, default and arrow, so an unknown name passes for the ordinary
    // pointer.
    return 0;
}

base::Result<std::unique_ptr<CursorCapture>> create_cursor_capture(const CaptureConfiguration& configuration,
                                                                   CursorSender sender) {
    std::vector<Entry> entries;
    for (const auto& screen : configuration.screens) entries.push_back({screen.source, screen.region});
    // Both flags matter: the descriptor is not inherited across an exec, and the thread's read
    // returns when the counter is 0.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::fail("Failed to spawn cursor capture thread", base::last_os_error());
    // The thread reads its own descriptor for the same eventfd, so either side may close first.
    const int thread_wake = ::fcntl(wake, F_DUPFD_CLOEXEC, 0);
    if (thread_wake < 0) {
        ::close(wake);
        return base::fail("Failed to spawn cursor capture thread", base::last_os_error());
    }
    auto flags = std::make_shared<Flags>();
    auto thread = rt::spawn_thread({.name = "cursor-capture"}, CursorThread(std::move(entries), std::move(sender),
                                                                             flags, thread_wake, screen_capture_clock()));
    if (!thread) {
        ::close(wake);
        ::close(thread_wake);
        // The thread's function never ran, so both descriptors had to be closed here.
        return base::fail("Failed to spawn cursor capture thread", std::move(thread.error()));
    }
    return std::make_unique<X11CursorCapture>(std::move(flags), wake);
}

}  // namespace quenda::capture::x11
