#pragma once

// Screen capture sessions on X11: one thread per captured monitor or window, with its own
// connection, woken by DAMAGE when its area changes and by an eventfd for commands.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <xcb/randr.h>

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/screen_source.hpp>

#include "grab.hpp"
#include "x_connection.hpp"

namespace quenda::capture::x11 {

// Grabs the source, copies the frame (or its region) once into a pool buffer and makes the
// sample; used by the session thread and by the benchmark. With `capture_cursor` the
// pointer's image is blended into the copy; otherwise grabs never hold the cursor.
class FrameGrabber {
public:
    FrameGrabber(std::shared_ptr<XConnection> x, NativeScreenSource source,
                 std::optional<ScreenCaptureRegion> region, sample::VideoSampleFormat format, PoolShare pool, bool capture_cursor);
    ~FrameGrabber();
    // Names the window's pixmap again (after a resize or remap).
    void invalidate_pixmap();
    // The sample carries the time the server's reply came back: its pixels were read before
    // then, so it never shows a picture drawn after its time.
    base::Result<sample::VideoSampleRef> grab();
    // Whether the last grab failed because the monitor or window no longer exists.
    [[nodiscard]] bool source_gone() const { return gone_; }
    // A monitor's grabs look for it in the server's list at most once per interval: the look
    // is one more reply a frame, which the server writes in pieces that each wake the grab.
    static constexpr std::chrono::milliseconds kMonitorLookInterval{100};
    // When the last grab left the look out, the time by which the monitor is looked for again
    // (`monitor_still_listed`); none when it looked, and for a window.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_look() const;
    // Asks the server whether the monitor is still listed; when not, the source is gone. A
    // window's source is always listed.
    bool monitor_still_listed();
    // The pool's shared-memory objects the server holds for grabs straight into them.
    [[nodiscard]] std::size_t attached_sections() const { return sections_ ? sections_->attached() : 0; }
    // The pictures of pool buffers the server grabs into, opaque, by itself.
    [[nodiscard]] std::size_t opaque_pictures() const { return sections_ ? sections_->opaque_pictures() : 0; }

private:
    std::shared_ptr<XConnection> x_;
    NativeScreenSource source_;
    std::optional<ScreenCaptureRegion> region_;
    sample::VideoSampleFormat format_;
    PoolShare pool_;
    bool cursor_;
    bool gone_ = false;
    std::unique_ptr<ShmSegment> segment_;
    std::unique_ptr<AttachedSections> sections_;  // the pool's, made at the first grab that can use them
    // The buffer memory the last grab went straight into: lent again at once, it is still in
    // the caches.
    const std::uint8_t* last_direct_ = nullptr;
    std::optional<WindowPixmap> pixmap_;
    xcb_atom_t monitor_name_ = XCB_NONE;  // the monitor's name, once known
    std::optional<std::chrono::steady_clock::time_point> looked_at_;  // the last look at the monitor list
    bool look_left_out_ = false;  // by the last grab

    // Reads the answer to a look at the monitor list; when the monitor is not in it, the
    // source is gone.
    bool listed(xcb_randr_get_monitors_cookie_t monitors);
    // Finds the atom of the monitor's name once; without one there is no such monitor, and the
    // source is gone.
    bool know_monitor_name(const DisplaySource& display);
};

// The pacing of kept frames: a change within the minimum interval of the last kept frame
// waits until the interval has passed.
struct FramePacer {
    std::uint64_t min_interval_ns = 0;
    std::optional<std::uint64_t> last_kept_ns;

    // 1 / (frame_rate × 1.15) s rounded to the nearest nanosecond; none for 0.
    static std::optional<std::uint64_t> min_interval(std::uint32_t frame_rate);
    // Nanoseconds until a change seen at `now_ns` may be grabbed; 0 means now.
    [[nodiscard]] std::uint64_t wait_for(std::uint64_t now_ns) const;
};

base::Result<SessionList<ScreenCaptureSession>> start_screen_sessions(const CaptureConfiguration& configuration,
                                                                      SampleSender samples, ErrorSender errors,
                                                                      PoolShare pool);

}  // namespace quenda::capture::x11
