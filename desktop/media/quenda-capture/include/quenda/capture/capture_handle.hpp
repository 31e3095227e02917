#pragma once

// The capture handle: one session per configured microphone, camera and screen plus one
// cursor capture, started and stopped together, publishing on five broadcast channels. The
// sessions copy their frames and packets once into a shared-memory producer pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_error.hpp>
#include <quenda/capture/capture_source.hpp>
#include <quenda/cursor_records/cursor_event.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/time/time.hpp>

namespace quenda::capture {

struct CameraCaptureEntry {
    SourceRef source;
    std::optional<float> frame_rate;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
};

struct ScreenCaptureEntry {
    SourceRef source;
    std::optional<ScreenCaptureRegion> region;  // in the source's pixels
    std::uint32_t frame_rate = 0;
    bool capture_cursor = false;  // whether the system cursor stays in the frames
    bool legacy_capture = false;
    bool standard_capture = false;
};

struct MicrophoneCaptureEntry {
    SourceRef source;
    bool skip_raw_capture = false;
};

struct CaptureConfiguration {
    std::uint64_t shared_pool_delayed_drop_ms = 500;
    std::vector<sample::VideoSampleFormat> preferred_video_formats{sample::VideoSampleFormat::BGRA};
    std::vector<CameraCaptureEntry> cameras;
    std::vector<MicrophoneCaptureEntry> microphones;
    std::vector<ScreenCaptureEntry> screens;
    std::size_t microphone_channel_capacity = 20;
    std::size_t camera_channel_capacity = 6;
    std::size_t screen_channel_capacity = 4;
    bool enable_retained_native_video_samples = false;
    bool enable_screen_capture_refresh = true;
};

using CaptureSample = std::variant<sample::VideoSampleRef, sample::AudioSampleRef>;

struct CaptureSamplePacket {
    CaptureSample sample;
    SourceRef source;
};

struct CursorCaptureEvent {
    SourceRef source;  // the screen whose area the cursor was in
    time::Time time;
    float x = 0;  // relative to the area's origin
    float y = 0;
    float width = 0;  // the area's size
    float height = 0;
    std::uint8_t cursor = 0;  // shape code 0 to 18
    std::uint8_t kind = 0;    // 0 press, 1 release, 2 move

    // The event as a cursor file keeps it: everything but the source.
    [[nodiscard]] cursor_records::CursorEvent cursor_event() const {
        return {time, x, y, width, height, cursor, kind};
    }
};

struct CaptureErrorPacket {
    std::shared_ptr<const CaptureSessionError> error;
    SourceRef source;  // may be empty
};

using SampleSender = rt::broadcast::Sender<CaptureSamplePacket>;
using CursorSender = rt::broadcast::Sender<CursorCaptureEvent>;
using ErrorSender = rt::broadcast::Sender<CaptureErrorPacket>;
using PoolShare = std::shared_ptr<shared_pool::ProducerPool>;

// A session thread's failure, published as `Other` with its source on the error channel;
// false when no receiver is left to take it.
bool send_session_error(const ErrorSender& errors, const SourceRef& source, base::Error error);

inline constexpr std::size_t kCursorChannelCapacity = 100;
inline constexpr std::size_t kErrorChannelCapacity = 8;

// The four session groups. Each session runs on its own thread and ends on its own after its
// stop signal or when it is destroyed; destroying one tells it to stop.
class MicrophoneSession {
public:
    virtual ~MicrophoneSession() = default;
    virtual base::Status start() = 0;
    virtual void stop() = 0;  // logs its own failure
};

class CameraCaptureSession {
public:
    virtual ~CameraCaptureSession() = default;
    virtual base::Status send_start_signal() = 0;
    virtual void send_stop_signal() = 0;  // logs its own failure
};

class ScreenCaptureSession {
public:
    virtual ~ScreenCaptureSession() = default;
    virtual base::Status post_start_capture() = 0;
    virtual base::Status post_stop_capture() = 0;
};

class CursorCapture {
public:
    virtual ~CursorCapture() = default;
    virtual base::Status start() = 0;
    virtual base::Status stop() = 0;
};

template <class Session>
using SessionList = std::vector<std::unique_ptr<Session>>;

// How the handle makes the sessions of each group; each returns the sessions in the order of
// the configuration's entries, or the first failure.
struct SessionGroups {
    std::function<base::Result<SessionList<MicrophoneSession>>(const CaptureConfiguration&, SampleSender, ErrorSender,
                                                               PoolShare)>
        create_microphone_sessions;
    std::function<base::Result<SessionList<CameraCaptureSession>>(const CaptureConfiguration&, SampleSender,
                                                                  ErrorSender, PoolShare)>
        start_camera_sessions;
    std::function<base::Result<SessionList<ScreenCaptureSession>>(const CaptureConfiguration&, SampleSender,
                                                                  ErrorSender, PoolShare)>
        start_screen_sessions;
    std::function<base::Result<std::unique_ptr<CursorCapture>>(const CaptureConfiguration&, CursorSender)>
        create_cursor_capture;
};

using CaptureResult = std::expected<void, CaptureSessionError>;

class CaptureHandle {
public:
    // Sets up every session, idle until start(). Fails with Other wrapping the first failure;
    // the sessions made before it are destroyed, newest group first.
    static std::expected<CaptureHandle, CaptureSessionError> create(CaptureConfiguration configuration);

    CaptureHandle(CaptureHandle&&) noexcept;
    CaptureHandle& operator=(CaptureHandle&&) noexcept;
    // Destroys the microphone, camera and screen sessions, the cursor capture, then the senders.
    ~CaptureHandle();

    // Signals microphones, cameras, screens, then the cursor; the first failure ends the call.
    CaptureResult start() const;
    // Signals every microphone and camera (their failures are only logged), then the screens
    // and the cursor, where the first failure ends the call.
    CaptureResult stop() const;

    // Receivers see only what is sent after they were taken.
    [[nodiscard]] rt::broadcast::Receiver<CaptureSamplePacket> subscribe_microphone() const;
    [[nodiscard]] rt::broadcast::Receiver<CaptureSamplePacket> subscribe_camera() const;
    [[nodiscard]] rt::broadcast::Receiver<CaptureSamplePacket> subscribe_screen() const;
    [[nodiscard]] rt::broadcast::Receiver<CursorCaptureEvent> subscribe_cursor() const;
    [[nodiscard]] rt::broadcast::Receiver<CaptureErrorPacket> subscribe_errors() const;

private:
    struct Parts;
    explicit CaptureHandle(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace quenda::capture
