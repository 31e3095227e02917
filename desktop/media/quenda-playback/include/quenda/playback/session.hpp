#pragma once

// A playback session: plays a fixed set of sources in step with one clock, follows play,
// pause, seek and speed commands, and reports frames, time and the end to its owner.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <quenda/audio_output/host.hpp>
#include <quenda/audio_sink/audio_sink.hpp>
#include <quenda/base/error.hpp>
#include <quenda/playback/audio_channel.hpp>
#include <quenda/playback/audio_mixer.hpp>
#include <quenda/playback/channel.hpp>
#include <quenda/playback/tempo_filter.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::playback {

inline constexpr const char* kSessionTarget = "quenda_playback::session";
inline constexpr std::size_t kVideoChannelCapacity = 30;
inline constexpr std::size_t kCommandCapacity = 4;
inline constexpr std::size_t kEventCapacity = 16;

struct PlaybackCommand {
    enum class Kind : std::uint64_t { Play = 0, Pause = 1, Seek = 2, SetPlaybackSpeed = 3 };
    Kind kind = Kind::Play;
    double value = 0.0;

    static PlaybackCommand play() { return {Kind::Play, 0.0}; }
    static PlaybackCommand pause() { return {Kind::Pause, 0.0}; }
    static PlaybackCommand seek(double time) { return {Kind::Seek, time}; }
    static PlaybackCommand set_playback_speed(double speed) { return {Kind::SetPlaybackSpeed, speed}; }
    friend bool operator==(const PlaybackCommand&, const PlaybackCommand&) = default;
};

// Keeps the order but drops every command a later one of the same group supersedes: play and
// pause are one group, seeks another, speed changes a third.
void coalesce_commands(std::deque<PlaybackCommand>& commands);

namespace event {
struct Playing {};
struct Paused {};
struct Ended {};
struct VideoFrame {
    std::string source;
    sample::VideoSampleRef sample;
    FrameMetadata metadata;
};
// Declared for the owners that handle it; never sent by the session.
struct VideoFrameWithoutMetadata {
    sample::VideoSampleRef sample;
};
struct TimeUpdate {
    double time = 0.0;
    double playback_speed = 1.0;
};
struct Error {
    base::Error error;
};
}  // namespace event

// The variant index is the event's index.
using PlaybackEvent = std::variant<event::Playing, event::Paused, event::Ended, event::VideoFrame,
                                   event::VideoFrameWithoutMetadata, event::TimeUpdate, event::Error>;

enum class SessionSourceKind : std::uint8_t { Video = 0, Audio = 1 };

class SessionSource {
public:
    virtual ~SessionSource() = default;
    [[nodiscard]] virtual std::string name() const = 0;
    // Afterwards everything sent for `kind` carries `request_id` and starts at `time`.
    virtual rt::Task<base::Status> seek(SessionSourceKind kind, double time, std::uint32_t request_id) = 0;
    // More output around `time`; repeated while the session's buffer is short.
    virtual rt::Task<base::Status> request_buffer(SessionSourceKind kind, double time) = 0;
};

class SessionVideoSource : public SessionSource {
public:
    virtual rt::Task<base::Status> start(channel::Sender<VideoFrameMessage> frames,
                                         channel::Sender<VideoFrameMessage> urgent) = 0;
};

class SessionAudioSource : public SessionSource {
public:
    virtual rt::Task<base::Status> start(channel::Sender<AudioSampleMessage> samples) = 0;
};

using SessionVideoSourceRef = std::shared_ptr<SessionVideoSource>;
using SessionAudioSourceRef = std::shared_ptr<SessionAudioSource>;

namespace state {
struct Paused {};
struct Buffering {
    bool play_when_ready = false;
};
struct Playing {
    rt::Instant since;
};
}  // namespace state
using PlaybackState = std::variant<state::Paused, state::Buffering, state::Playing>;

struct CurrentFrame {
    double time = 0.0;
    std::uint32_t request_id = 0;
};

struct VideoSourceEntry {
    std::optional<CurrentFrame> current;
    channel::Receiver<VideoFrameMessage> frames;
    channel::Receiver<VideoFrameMessage> urgent;
    std::optional<rt::Instant> last_seek;
    SessionVideoSourceRef source;
    bool ended = false;
};

struct AudioSourceEntry {
    SessionAudioSourceRef source;
    PlaybackAudioChannelRef channel;
};

// The control loop's state; only the loop touches it.
class PlaybackContext {
public:
    PlaybackContext(rt::Clock c, rt::mpsc::Sender<PlaybackEvent> event_tx, std::shared_ptr<TempoFilter> tempo_filter,
                    rt::CancellationToken token, rt::Duration latency)
        : clock(std::move(c)),
          last_time_update(clock.now()),
          output_latency(latency),
          cancel(std::move(token)),
          events(std::move(event_tx)),
          tempo(std::move(tempo_filter)) {}

    std::vector<VideoSourceEntry> video_sources;
    std::vector<AudioSourceEntry> audio_sources;
    rt::Clock clock;
    rt::Instant last_time_update;
    rt::Duration output_latency{0};
    PlaybackState state = state::Paused{};
    rt::CancellationToken cancel;
    rt::mpsc::Sender<PlaybackEvent> events;
    std::shared_ptr<TempoFilter> tempo;
    std::optional<rt::mpsc::Receiver<PlaybackCommand>> request_rx;
    double base_time = 0.0;
    double playback_speed = 1.0;
    double last_sent_time = -1.0;
    std::uint32_t request_id = 0;
    bool ended = false;

    [[nodiscard]] double current_time() const;
    [[nodiscard]] bool is_playing() const { return std::holds_alternative<state::Playing>(state); }
    // The clock keeps its value while the state or the start instant changes.
    void rebase();

    rt::Task<base::Status> send_event(PlaybackEvent event);
    rt::Task<base::Status> send_time_update(bool force);
    rt::Task<base::Status> apply(PlaybackCommand command);
    // The periodic step: end detection, clock hand-over, buffering and presentation.
    rt::Task<base::Status> tick();

private:
    rt::Task<base::Status> play();
    rt::Task<base::Status> pause();
    rt::Task<base::Status> seek(double time);
    rt::Task<base::Status> set_playback_speed(double speed);
    rt::Task<base::Status> detect_end(bool& stop);
};

// The loop behind a session's handle; ends when cancelled, when every command sender is
// gone, or when an error cannot be reported.
rt::Task<void> run_playback_loop(std::shared_ptr<PlaybackContext> context);

class PlaybackSession {
public:
    // On the runtime that is to run the session: starts every source, opens the output and
    // spawns the control loop there.
    static rt::Task<base::Result<PlaybackSession>> create(
        std::vector<SessionVideoSourceRef> video_sources, std::vector<SessionAudioSourceRef> audio_sources,
        std::optional<std::string> audio_output_device,
        std::shared_ptr<const audio_output::Host> host = audio_output::pulse_host());

    PlaybackSession(PlaybackSession&&) noexcept = default;
    PlaybackSession& operator=(PlaybackSession&&) noexcept = default;
    ~PlaybackSession();

    // Queue one command without waiting; a full or closed queue drops it with an error line.
    void play() const;
    void pause() const;
    void seek(double time) const;
    void set_playback_speed(double speed) const;

    base::Result<rt::mpsc::Receiver<PlaybackEvent>> take_events();

    [[nodiscard]] const audio_sink::AudioSink& sink() const { return *sink_; }

private:
    PlaybackSession(std::unique_ptr<audio_sink::AudioSink> sink, rt::CancellationToken cancel,
                    rt::mpsc::Sender<PlaybackCommand> commands, rt::mpsc::Receiver<PlaybackEvent> events)
        : sink_(std::move(sink)), cancel_(std::move(cancel)), commands_(std::move(commands)), events_(std::move(events)) {}
    void send(PlaybackCommand command, const char* what) const;

    std::unique_ptr<audio_sink::AudioSink> sink_;
    std::optional<rt::CancellationToken> cancel_;
    std::optional<rt::mpsc::Sender<PlaybackCommand>> commands_;
    std::optional<rt::mpsc::Receiver<PlaybackEvent>> events_;
};

}  // namespace quenda::playback
