#include "screen_session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/thread.hpp>

#include "screen_refresher.hpp"

namespace quenda::capture::x11 {

namespace {

constexpr auto kScreenSessionTarget = "quenda_capture::windows::capture::screen::session";

// Commands of a session thread, with the values its peers on other systems use.
constexpr std::uint32_t kStartCapture = 0x401;
constexpr std::uint32_t kStopCapture = 0x402;
constexpr std::uint32_t kCaptureFailed = 0x403;
constexpr std::uint32_t kQuit = 0x12;
constexpr std::uint32_t kGrab = 0x404;  // the refresher's request for one grab

std::uint64_t nanos(rt::Instant instant) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count());
}

// Commands for a session thread: a queue with an eventfd the thread polls beside its X
// connection. Posting fails once the thread has ended.
class CommandQueue {
public:
    CommandQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CommandQueue() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int fd() const { return fd_; }

    base::Status post(std::uint32_t command) {
        std::lock_guard lock(mutex_);
        if (closed_ || fd_ < 0) return base::fail("The capture session thread has ended");
        commands_.push_back(command);
        const std::uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) != sizeof one) return base::fail(base::last_os_error());
        return {};
    }
    std::deque<std::uint32_t> take() {
        std::uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(commands_, {});
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Whether the session was asked to end and has not read it yet.
    [[nodiscard]] bool end_pending() {
        std::lock_guard lock(mutex_);
        return std::ranges::any_of(commands_, [](std::uint32_t c) { return c == kStopCapture || c == kQuit; });
    }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<std::uint32_t> commands_;
    bool closed_ = false;
};

class X11ScreenSession final : public ScreenCaptureSession {
public:
    X11ScreenSession(std::shared_ptr<CommandQueue> commands, std::uint32_t thread_id)
        : commands_(std::move(commands)), thread_id_(thread_id) {}
    // Ends the thread whether or not it was started; a stop before the start would be ignored.
    ~X11ScreenSession() override { (void)commands_->post(kQuit); }

    base::Status post_start_capture() override {
        if (auto posted = commands_->post(kStartCapture); !posted)
            return base::fail("Failed to post start capture message to the capture session thread",
                              std::move(posted.error()));
        return {};
    }
    base::Status post_stop_capture() override {
        if (auto posted = commands_->post(kStopCapture); !posted)
            return base::fail("Failed to post stop capture message to the capture session thread",
                              std::move(posted.error()));
        return {};
    }

private:
    std::shared_ptr<CommandQueue> commands_;
    std::uint32_t thread_id_;
};

struct SessionContext {
    NativeScreenSource screen;
    SourceRef source;
    ScreenCaptureEntry entry;
    sample::VideoSampleFormat format;
    bool refresh;
    SampleSender samples;
    ErrorSender errors;
    PoolShare pool;
    std::shared_ptr<CommandQueue> commands;
    std::shared_ptr<std::promise<std::optional<std::uint32_t>>> id;
};

struct Rect {
    std::int32_t x, y, w, h;
    [[nodiscard]] bool intersects(const xcb_rectangle_t& r) const {
        return r.x < x + w && x < r.x + r.width && r.y < y + h && y < r.y + r.height;
    }
};

bool monitor_exists(const XConnection& x, const std::string& name) {
    auto monitors = list_monitors(x);
    if (!monitors) return false;
    return std::ranges::any_of(*monitors, [&](const Monitor& m) { return m.name == name; });
}

// Blends the pointer's image over the frame; the frame shows the area at (left, top) of the
// root window.
void blend_cursor(const XConnection& x, std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                  std::uint32_t stride, std::int32_t left, std::int32_t top, bool rgba) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> image(
        xcb_xfixes_get_cursor_image_reply(x.get(), xcb_xfixes_get_cursor_image(x.get()), nullptr));
    if (!image) return;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    const std::int32_t ox = image->x - image->xhot - left;
    const std::int32_t oy = image->y - image->yhot - top;
    for (std::int32_t r = 0; r < image->height; ++r) {
        const std::int32_t fy = oy + r;
        if (fy < 0 || fy >= std::int32_t(height)) continue;
        for (std::int32_t c = 0; c < image->width; ++c) {
            const std::int32_t fx = ox + c;
            if (fx < 0 || fx >= std::int32_t(width)) continue;
            const std::uint32_t p = argb[r * image->width + c];
            const std::uint32_t a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = frame.data() + std::size_t(fy) * stride + std::size_t(fx) * 4;
            // The image is premultiplied ARGB.
            const std::uint8_t src[3] = {std::uint8_t(p & 0xFF), std::uint8_t((p >> 8) & 0xFF),
                                         std::uint8_t((p >> 16) & 0xFF)};
            const int blue = rgba ? 2 : 0;
            const int red = rgba ? 0 : 2;
            d[blue] = std::uint8_t(src[0] + d[blue] * (255 - a) / 255);
            d[1] = std::uint8_t(src[1] + d[1] * (255 - a) / 255);
            d[red] = std::uint8_t(src[2] + d[red] * (255 - a) / 255);
        }
    }
}

// Why the loop ended.
enum class Ending { Normal, Failed };

class SessionRunner {
public:
    explicit SessionRunner(SessionContext& ctx)
        : ctx_(ctx), name_(ctx.screen.name()), clock_(screen_capture_clock()) {}

    base::Status run() {
        auto x = XConnection::open();
        if (!x) return std::unexpected(std::move(x.error()));
        x_ = *x;
        if (auto ready = set_up(); !ready) return ready;
        const auto interval = FramePacer::min_interval(ctx_.entry.frame_rate);
        // A rate of 0 has no interval: the thread ends without its id and without a report.
        if (!interval) return {};
        pacer_.min_interval_ns = *interval;
        window_start_ = monotonic_ns();
        if (ctx_.refresh) {
            auto commands = ctx_.commands;
            auto refresher =
                ScreenRefresher::start(ctx_.screen.id(), [commands]() { return commands->post(kGrab); });
            if (!refresher) return std::unexpected(std::move(refresher.error()));
            refresher_ = std::move(*refresher);
        }
        ctx_.id->set_value(static_cast<std::uint32_t>(::syscall(SYS_gettid)));
        id_sent_ = true;

        const Ending ending = loop();
        QLOG_DEBUG(kScreenSessionTarget, "Releasing resources for screen capture {}", name_);
        refresher_.reset();
        xcb_damage_destroy(x_->get(), damage_);
        grabber_.reset();
        xcb_flush(x_->get());
        QLOG_DEBUG(kScreenSessionTarget, "Screen capture {} stopped", name_);
        if (ending == Ending::Failed) return base::fail("Error capturing screen " + name_);
        return {};
    }

    [[nodiscard]] bool id_sent() const { return id_sent_; }

private:
    base::Status set_up() {
        xcb_connection_t* c = x_->get();
        xcb_drawable_t drawable = x_->root();
        if (auto* d = ctx_.screen.display()) {
            if (!monitor_exists(*x_, d->id))
                return base::fail("CreateForMonitor failed", base::Error("no monitor named " + d->id));
            area_ = {d->x, d->y, std::int32_t(d->width), std::int32_t(d->height)};
            xcb_randr_select_input(c, x_->root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                      XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
            // Some servers tell of a removed monitor only by announcing the root's configuration
            // again.
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, x_->root(), XCB_CW_EVENT_MASK, &mask);
        } else {
            drawable = ctx_.screen.window()->window;
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_generic_error_t* error = xcb_request_check(
                c, xcb_change_window_attributes_checked(c, drawable, XCB_CW_EVENT_MASK, &mask));
            if (error) return std::unexpected(request_error("CreateForWindow failed", error));
        }
        auto damage_base = x_->extension_event_base(&xcb_damage_id);
        auto randr_base = x_->extension_event_base(&xcb_randr_id);
        if (!damage_base || !randr_base) return base::fail("Failed to set up screen capture", base::Error("X extension missing"));
        damage_event_ = *damage_base + XCB_DAMAGE_NOTIFY;
        randr_event_ = *randr_base;
        std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        // Only damage that is new since the last grab is reported (each grab clears it): the
        // several drawing operations of one redraw then announce one change, not one each,
        // and a notice never asks again for a picture a grab already holds.
        damage_ = xcb_generate_id(c);
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_damage_create_checked(c, damage_, drawable, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES));
        if (error) {
            return std::unexpected(request_error(ctx_.screen.window() ? "CreateForWindow failed" : "CreateForMonitor failed",
                                                 error));
        }
        grabber_ = std::make_unique<FrameGrabber>(x_, ctx_.screen, ctx_.entry.region, ctx_.format, ctx_.pool,
                                                 ctx_.entry.capture_cursor);
        return {};
    }

    Ending loop() {
        bool started = false;
        bool pending = false;
        pollfd fds[2] = {{xcb_get_file_descriptor(x_->get()), POLLIN, 0}, {ctx_.commands->fd(), POLLIN, 0}};
        while (true) {
            int timeout = -1;
            if (started && pending) {
                const std::uint64_t wait = pacer_.wait_for(monotonic_ns());
                timeout = int((wait + 999'999) / 1'000'000);
            }
            if (auto look = grabber_->next_look()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*look - std::chrono::steady_clock::now());
                const int wait = int(std::max<std::int64_t>(left.count(), 0));
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
            xcb_flush(x_->get());
            // Events read while waiting for a reply (a grab's, a monitor look-up's) sit in
            // XCB's queue, not on the socket: handle them before sleeping on the socket.
            bool changed = false;
            bool gone = false;
            while (xcb_generic_event_t* event = xcb_poll_for_queued_event(x_->get())) {
                handle_event(event, changed, gone);
                std::free(event);
                timeout = 0;
            }
            if (timeout != 0) (void)::poll(fds, 2, timeout);

            for (std::uint32_t command : ctx_.commands->take()) {
                switch (command) {
                    case kStartCapture:
                        if (!started) changed = true;  // the first frame shows the area as it is
                        started = true;
                        break;
                    case kStopCapture:
                        if (started) return Ending::Normal;
                        break;
                    case kCaptureFailed:
                        return Ending::Failed;
                    case kQuit:
                        return Ending::Normal;
                    case kGrab:
                        changed = true;
                        break;
                    default:
                        break;
                }
            }
            while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
                handle_event(event, changed, gone);
                std::free(event);
            }
            if (gone || x_->failed()) return Ending::Normal;
            // A grab that left the look at the monitor list out is followed by one in time,
            // whether or not another grab comes; a frame kept in this pass takes it with its grab.
            if (auto look = grabber_->next_look(); look && std::chrono::steady_clock::now() >= *look) {
                const bool grabs_now = started && (changed || pending) && pacer_.wait_for(monotonic_ns()) == 0;
                if (!grabs_now && !grabber_->monitor_still_listed()) return Ending::Normal;
            }
            if (!started) continue;
            if (changed) {
                frame_arrived();
                if (pacer_.wait_for(monotonic_ns()) > 0) {
                    ++skipped_frames_;
                    pending = true;
                    continue;
                }
                pending = true;
            }
            if (pending && pacer_.wait_for(monotonic_ns()) == 0) {
                pending = false;
                if (auto kept = keep_frame(); !kept) return kept.error();
            }
        }
    }

    void handle_event(const xcb_generic_event_t* event, bool& changed, bool& gone) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == damage_event_) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            // A notice made before the last grab's clearing tells of damage that grab holds.
            if (cleared_at_ && std::int16_t(notify->sequence - *cleared_at_) < 0) return;
            if (ctx_.screen.window() || area_.intersects(notify->area)) changed = true;
        } else if (type == XCB_DESTROY_NOTIFY) {
            gone = true;
        } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY) {
            if (auto* d = ctx_.screen.display()) {
                if (!monitor_exists(*x_, d->id)) gone = true;
            } else if (grabber_) {
                grabber_->invalidate_pixmap();
            }
            changed = true;
        } else if (type >= randr_event_ && type <= randr_event_ + XCB_RANDR_NOTIFY) {
            if (auto* d = ctx_.screen.display(); d && !monitor_exists(*x_, d->id)) gone = true;
        }
    }

    void frame_arrived() {
        if (refresher_) refresher_->note_activity();
        ++total_frames_;
        const std::uint64_t now = monotonic_ns();
        const std::uint64_t elapsed = now - window_start_;
        if (elapsed >= 2'000'000'000ull) {
            QLOG_INFO(kScreenSessionTarget,
                      "Screen capture stats: source={}, total_frames={}, skipped_frames={}, capture_rate={} fps, "
                      "target_fps={}",
                      name_, total_frames_, skipped_frames_,
                      base::format_fixed(double(total_frames_) / (double(elapsed) / 1e9), 2), ctx_.entry.frame_rate);
            total_frames_ = 0;
            skipped_frames_ = 0;
            window_start_ = now;
        }
    }

    // Grabs and publishes one frame; the error says how the session ends.
    std::expected<void, Ending> keep_frame() {
        pacer_.last_kept_ns = monotonic_ns();
        // Sent before the grab on the same connection: what is drawn from here on is either in
        // the picture or announced afresh.
        cleared_at_ = std::uint16_t(xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE).sequence);
        auto sample = grabber_->grab();
        if (!sample) {
            // A monitor or window that went away ends the session normally; the server may
            // send no event for it, or send it after the failed grab.
            if (grabber_->source_gone()) return std::unexpected(Ending::Normal);
            QLOG_ERROR(kScreenSessionTarget, "Error creating sample: {}", sample.error().message());
            return std::unexpected(Ending::Failed);
        }
        if (!ctx_.samples.send(CaptureSamplePacket{std::move(*sample), ctx_.source})) {
            // Its receivers went with the capture that stops it: the normal end.
            if (ctx_.commands->end_pending()) {
                QLOG_DEBUG(kScreenSessionTarget, "No receiver left for screen {} as it stops", name_);
                return std::unexpected(Ending::Normal);
            }
            QLOG_ERROR(kScreenSessionTarget, "Error sending sample");
            return std::unexpected(Ending::Failed);
        }
        return {};
    }

    // Pacing and statistics read this clock; a test's manual clock moves them on its own.
    std::uint64_t monotonic_ns() const { return nanos(clock_.now()); }

    SessionContext& ctx_;
    std::string name_;
    rt::Clock clock_;
    std::shared_ptr<XConnection> x_;
    std::unique_ptr<FrameGrabber> grabber_;
    std::unique_ptr<ScreenRefresher> refresher_;
    xcb_damage_damage_t damage_ = XCB_NONE;
    // The (wire, 16-bit) sequence number of the last clearing of the damage.
    std::optional<std::uint16_t> cleared_at_;
    std::uint8_t damage_event_ = 0;
    std::uint8_t randr_event_ = 0;
    Rect area_{};
    FramePacer pacer_;
    std::uint64_t window_start_ = 0;
    std::uint32_t total_frames_ = 0;
    std::uint32_t skipped_frames_ = 0;
    bool id_sent_ = false;
};

void screen_session_thread(SessionContext ctx) {
    SessionRunner runner(ctx);
    auto result = runner.run();
    ctx.commands->close();
    if (!result) {
        QLOG_ERROR(kScreenSessionTarget, "Error capturing screen {}: {}", ctx.screen.name(), result.error().detailed());
        if (!send_session_error(ctx.errors, ctx.source, std::move(result.error())))
            QLOG_ERROR(kScreenSessionTarget, "Failed to send error packet: channel closed");
    }
    // The starter learns of a failed set-up only after its report went out.
    if (!runner.id_sent()) ctx.id->set_value(std::nullopt);
}

base::Result<sample::VideoSampleFormat> choose_format(const std::vector<sample::VideoSampleFormat>& preferred) {
    for (auto format : preferred) {
        if (format == sample::VideoSampleFormat::BGRA || format == sample::VideoSampleFormat::RGBA) return format;
    }
    return base::fail("No supported color format found for screen capture");
}

}  // namespace

FrameGrabber::FrameGrabber(std::shared_ptr<XConnection> x, NativeScreenSource source,
                           std::optional<ScreenCaptureRegion> region, sample::VideoSampleFormat format,
                           PoolShare pool, bool capture_cursor)
    : x_(std::move(x)),
      source_(std::move(source)),
      region_(region),
      format_(format),
      pool_(std::move(pool)),
      cursor_(capture_cursor) {}

FrameGrabber::~FrameGrabber() { invalidate_pixmap(); }

void FrameGrabber::invalidate_pixmap() {
    if (pixmap_) free_pixmap(*x_, *pixmap_);
    pixmap_.reset();
}

base::Result<sample::VideoSampleRef> FrameGrabber::grab() {
    xcb_connection_t* c = x_->get();
    xcb_drawable_t drawable = x_->root();
    std::int16_t left = 0;
    std::int16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::optional<xcb_randr_get_monitors_cookie_t> monitors;
    if (auto* d = source_.display()) {
        // Removing a monitor sends no event on every server: look before a grab, unless the
        // last look is more recent than the interval (the session then looks once the
        // interval is over, grab or no grab). The question goes out with the grab's requests
        // and its answer is read after them: the server answers in order, so it tells whether
        // the monitor was there before the grab.
        if (!know_monitor_name(*d)) return base::fail("The monitor was removed");
        const auto now = std::chrono::steady_clock::now();
        look_left_out_ = looked_at_ && now - *looked_at_ < kMonitorLookInterval;
        if (!look_left_out_) {
            monitors = xcb_randr_get_monitors(c, x_->root(), 1);
            looked_at_ = now;
        }
        left = static_cast<std::int16_t>(d->x);
        top = static_cast<std::int16_t>(d->y);
        width = static_cast<std::uint16_t>(d->width);
        height = static_cast<std::uint16_t>(d->height);
    } else {
        if (!pixmap_) {
            auto named = name_window_pixmap(*x_, source_.window()->window);
            if (!named) {
                Reply<xcb_get_geometry_reply_t> alive(
                    xcb_get_geometry_reply(c, xcb_get_geometry(c, source_.window()->window), nullptr));
                gone_ = !alive;
                return std::unexpected(std::move(named.error()));
            }
            pixmap_ = *named;
        }
        drawable = pixmap_->pixmap;
        width = pixmap_->width;
        height = pixmap_->height;
    }

    std::int32_t x = 0, y = 0;
    std::uint32_t w = width & ~1u, h = height & ~1u;
    if (region_) {
        x = region_->x;
        y = region_->y;
        w = static_cast<std::uint32_t>(std::max(region_->width, 0)) & ~1u;
        h = static_cast<std::uint32_t>(std::max(region_->height, 0)) & ~1u;
    }
    const std::uint32_t stride = w * 4;
    auto buffer = shared_pool::producer_pool_allocate(*pool_, std::uint64_t(stride) * h);
    if (!buffer) {
        if (monitors) xcb_discard_reply(c, monitors->sequence);
        return std::unexpected(std::move(buffer.error()));
    }
    auto bytes = (*buffer)->bytes_mut();
    const bool rgba = format_ == sample::VideoSampleFormat::RGBA;
    // When the box lies inside the monitor the server writes the frame straight into the
    // buffer, which the server has attached: as its own opaque picture where it can, so that
    // the frame needs nothing more; else each band is made opaque in place while it is fresh
    // in the cache and the server fills the next. Otherwise the frame goes through the grab's
    // own segment and each band is copied while the server fills the next.
    std::optional<xcb_shm_seg_t> direct;
    std::optional<AttachedSections::OpaquePicture> opaque;
    std::uint64_t direct_offset = 0;
    int direct_fd = -1;
    if (source_.display() && x >= 0 && y >= 0 && std::int64_t(x) + w <= width && std::int64_t(y) + h <= height) {
        if (auto section = (*buffer)->section()) {
            if (!sections_) sections_ = std::make_unique<AttachedSections>(x_);
            if (!rgba) {
                opaque = sections_->opaque_picture(section->fd, section->offset, static_cast<std::uint16_t>(w),
                                                   static_cast<std::uint16_t>(h));
            }
            if (!opaque) direct = sections_->segment(section->fd);
            direct_fd = section->fd;
            direct_offset = section->offset;
        }
    }
    std::optional<PixelCopy> copy;  // for the bands
    std::optional<base::Result<time::Time>> time;
    const auto band_ready = [&](const GrabbedImage& image, std::uint32_t first_row, std::uint32_t rows) {
        // Read with the last reply, not before the requests: a loaded server may draw what
        // other clients sent in between before it reads the pixels.
        if (first_row + rows == image.height) time = time::Time::now();
        copy->copy_rows(image, first_row, rows);
    };
    base::Status image;
    const std::uint8_t* const last_direct = std::exchange(last_direct_, nullptr);
    if (opaque) {
        // A failure here stops the pictures; the bands below take this grab and the next.
        image = sections_->grab_opaque(*opaque, static_cast<std::int16_t>(left + x), static_cast<std::int16_t>(top + y));
        // Read with the reply, as the last band's below.
        if (image) time = time::Time::now();
        // The server fills what lies past the screen's edge with transparent black, where
        // ShmGetImage refuses the whole box: a screen that shrank under its monitor's box shows
        // in the last pixel (the box never starts above or left of the screen), and the bands
        // below then fail as they always have.
        if (image && !bytes.empty() && bytes.back() == 0) image = base::fail("The grab reaches past the screen");
        if (!image) direct = sections_->segment(direct_fd);
    }
    if (!opaque || !image) {
        time.reset();
        if (direct) {
            copy.emplace(w, h, 0, 0, w, h, bytes, stride, rgba);
            // A buffer other than the last one is cold.
            image = grab_in_bands(*x_, *direct, direct_offset, GrabbedImage{bytes.data(), w, h}, drawable,
                                  static_cast<std::int16_t>(left + x), static_cast<std::int16_t>(top + y), band_ready,
                                  bytes.data() != last_direct);
            if (image) last_direct_ = bytes.data();
        } else {
            copy.emplace(width, height, x, y, w, h, bytes, stride, rgba);
            if (auto copied = grab_in_bands(x_, segment_, drawable, left, top, width, height, band_ready); !copied)
                image = std::unexpected(std::move(copied.error()));
            else
                image = {};
        }
    }
    if (monitors && !listed(*monitors)) return base::fail("The monitor was removed");
    // A grab that left the look out and failed looks now: a removed monitor's box may lie past
    // the screen that shrank with it, and that failure is its end, no error.
    if (!image && look_left_out_ && !monitor_still_listed()) return base::fail("The monitor was removed");
    if (!image) return std::unexpected(std::move(image.error()));
    if (!time) time = time::Time::now();
    if (!*time) return std::unexpected(std::move(time->error()));
    if (copy) copy->finish();
    if (cursor_) {
        std::int32_t left = std::max(x, 0), top = std::max(y, 0);
        if (auto* d = source_.display()) {
            left += d->x;
            top += d->y;
        } else {
            Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
                x_->get(), xcb_translate_coordinates(x_->get(), source_.window()->window, x_->root(), 0, 0), nullptr));
            if (origin) {
                left += origin->dst_x;
                top += origin->dst_y;
            }
        }
        blend_cursor(*x_, bytes, w, h, stride, left, top, rgba);
    }
    const auto size = static_cast<std::uint32_t>(bytes.size());
    return std::make_shared<const sample::SharedVideoSample>(
        std::vector<sample::VideoSamplePacketSharedDataPlane>{{0, size, stride}}, std::move(*buffer), **time, w, h,
        format_);
}

bool FrameGrabber::listed(xcb_randr_get_monitors_cookie_t monitors) {
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(x_->get(), monitors, nullptr));
    bool found = false;
    if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it))
            found = found || it.data->name == monitor_name_;
    }
    if (!found) gone_ = true;
    return found;
}

std::optional<std::chrono::steady_clock::time_point> FrameGrabber::next_look() const {
    if (!look_left_out_ || !looked_at_) return std::nullopt;
    return *looked_at_ + kMonitorLookInterval;
}

bool FrameGrabber::monitor_still_listed() {
    const auto* d = source_.display();
    if (!d) return true;
    look_left_out_ = false;
    looked_at_ = std::chrono::steady_clock::now();
    return know_monitor_name(*d) && listed(xcb_randr_get_monitors(x_->get(), x_->root(), 1));
}

bool FrameGrabber::know_monitor_name(const DisplaySource& display) {
    if (monitor_name_ == XCB_NONE) {
        // No atom of its name, no monitor of that name.
        if (auto atom = x_->atom(display.id.c_str(), true)) monitor_name_ = *atom;
    }
    if (monitor_name_ == XCB_NONE) gone_ = true;
    return monitor_name_ != XCB_NONE;
}

std::optional<std::uint64_t> FramePacer::min_interval(std::uint32_t frame_rate) {
    if (frame_rate == 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(1e9 / (double(frame_rate) * 1.15)));
}

std::uint64_t FramePacer::wait_for(std::uint64_t now_ns) const {
    if (!last_kept_ns || now_ns < *last_kept_ns) return 0;
    const std::uint64_t gap = now_ns - *last_kept_ns;
    return gap >= min_interval_ns ? 0 : min_interval_ns - gap;
}

base::Result<SessionList<ScreenCaptureSession>> start_screen_sessions(const CaptureConfiguration& configuration,
                                                                      SampleSender samples, ErrorSender errors,
                                                                      PoolShare pool) {
    SessionList<ScreenCaptureSession> sessions;
    for (const auto& entry : configuration.screens) {
        auto screen = NativeScreenSource::from_source(entry.source);
        if (!screen) return std::unexpected(std::move(screen.error()));
        auto format = choose_format(configuration.preferred_video_formats);
        if (!format) return std::unexpected(std::move(format.error()));
        auto id = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
        auto arrived = id->get_future();
        auto commands = std::make_shared<CommandQueue>();
        SessionContext ctx{*screen,       entry.source, entry,        *format, configuration.enable_screen_capture_refresh,
                           samples,       errors,       pool,         commands, id};
        auto thread = rt::spawn_thread({.name = "screen-capture-" + screen->name()},
                                       [ctx = std::move(ctx)]() mutable { screen_session_thread(std::move(ctx)); });
        if (!thread) return base::fail("Failed to receive thread ID");
        const auto thread_id = arrived.get();
        if (!thread_id) return base::fail("Failed to receive thread ID");
        sessions.push_back(std::make_unique<X11ScreenSession>(commands, *thread_id));
    }
    return sessions;
}

}  // namespace quenda::capture::x11
