#include "microphone_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <quenda/log/log.hpp>
#include <quenda/pulse/pulse_connection.hpp>
#include <quenda/pulse/record_stream.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/time/time.hpp>

#include "fragment_clock.hpp"
#include "microphone_sample.hpp"
#include "microphone_source.hpp"

namespace quenda::capture::pulse {
namespace {

constexpr const char* kTarget = "quenda::capture::pulse::microphone::session";

// The server keeps up to three seconds of audio for the stream, so that a source that hands
// its audio over in blocks of seconds loses none, and hands it over in 10 ms fragments; the
// session takes them every fragment's length, so that they reach the meter and the
// recording without waiting.
constexpr std::uint32_t kBufferMillis = 3000;
constexpr std::uint32_t kFragmentMillis = 10;
constexpr auto kPollPeriod = std::chrono::milliseconds(kFragmentMillis);

// false starts the capture, true stops it.
using Control = bool;

class Session final : public MicrophoneSession {
public:
    Session(rt::mpsc::UnboundedSender<Control> control, rt::ThreadJoinHandle<void> thread)
        : control_(std::move(control)), thread_(std::move(thread)) {}
    // The thread ends on its own after the stop request.
    ~Session() override { stop(); }

    base::Status start() override {
        if (!control_.send(false)) return base::fail("sending on a closed channel");
        return {};
    }
    // Once: the drop after a stop finds the thread ended, which is no failure.
    void stop() override {
        if (std::exchange(stop_sent_, true)) return;
        if (!control_.send(true)) {
            QLOG_ERROR(kTarget, "Error sending stop request to microphone session: sending on a closed channel");
        }
    }

private:
    rt::mpsc::UnboundedSender<Control> control_;
    rt::ThreadJoinHandle<void> thread_;
    bool stop_sent_ = false;
};

// The senders come first so they are released last: once a receiver sees its channel
// close, the thread holds no pool buffer and no stream any more.
struct SessionContext {
    SampleSender samples;
    ErrorSender errors;
    std::shared_ptr<const MicrophoneSource> microphone;
    SourceRef source;
    PoolShare pool;
    rt::mpsc::Receiver<Control> control;
    // A stop request read while publishing: the loop ends after the drain.
    bool stop_read = false;
};

// The stream's fragments timed on the capture clock, with the ones the clock holds back until
// it knows their times; what was corrected is said once.
struct StreamTiming {
    struct Waiting {
        std::unique_ptr<shared_pool::SharedBuffer> buffer;
        std::uint64_t frames = 0;
    };
    FragmentClock clock;
    std::deque<Waiting> waiting;
    bool latency_warned = false;
};

// The source as the server lists it now; an unreachable server or a source gone is "Device not
// available".
base::Result<quenda::pulse::SourceInfo> current_source(quenda::pulse::PulseConnection& connection,
                                                       const std::string& name) {
    auto sources = connection.sources();
    if (!sources) return base::fail("Device not available", std::move(sources.error()));
    for (auto& s : *sources) {
        if (s.name == name) return std::move(s);
    }
    return base::fail("Device not available");
}

double millis(std::int64_t nanos) { return static_cast<double>(nanos) / 1e6; }

// What the clock corrected, said once, and where it took a new anchor.
void report_timing(SessionContext& ctx, StreamTiming& timing, const FragmentRead& read, std::uint32_t sample_rate) {
    if (timing.latency_warned || !read.reported_latency_ns) return;
    const auto corrected = timing.clock.corrected_latency(read);
    if (!corrected) return;
    timing.latency_warned = true;
    QLOG_WARN(kTarget,
              "Microphone source {} reports a latency of {:.1f} ms while its stream holds {:.1f} ms: its samples "
              "are timed on the capture clock with a latency of {:.1f} ms",
              ctx.microphone->name(), millis(static_cast<std::int64_t>(*read.reported_latency_ns)),
              millis(static_cast<std::int64_t>(read.held_frames * 1'000'000'000 / std::max<std::uint32_t>(sample_rate, 1))),
              millis(static_cast<std::int64_t>(*corrected)));
}

void send_sample(SessionContext& ctx, std::shared_ptr<const MicrophoneSample> sample) {
    if (ctx.samples.send(CaptureSamplePacket{std::move(sample), ctx.source})) return;
    // Its receivers went with the capture that stops it: the normal end.
    if (auto message = ctx.control.try_recv(); message && *message) ctx.stop_read = true;
    if (ctx.stop_read) {
        QLOG_DEBUG(kTarget, "No receiver left for microphone {} as it stops", ctx.microphone->name());
    } else {
        QLOG_ERROR(kTarget, "Error sending sample packet: channel closed");
    }
}

base::Status publish(SessionContext& ctx, StreamTiming& timing, const SupportedConfig& config,
                     const quenda::pulse::RecordFragment& fragment) {
    const std::uint64_t block = std::uint64_t{config.channels} * sizeof(float);
    const std::uint64_t frames = fragment.size / block;
    if (frames == 0) return {};
    // The read's time first: what the stream holds was measured a moment ago.
    auto now = time::Time::now();
    if (!now) return std::unexpected(std::move(now.error()));
    const std::uint64_t size = frames * block;
    auto buffer = ctx.pool->allocate(size);
    if (!buffer) return base::fail("Failed to allocate shared buffer", std::move(buffer.error()));
    auto out = (*buffer)->bytes_mut();
    // A hole in the stream is silence of the same length.
    if (fragment.data.empty()) {
        std::memset(out.data(), 0, size);
    } else {
        std::memcpy(out.data(), fragment.data.data(), size);
    }
    timing.waiting.push_back({std::move(*buffer), frames});
    const FragmentRead read{static_cast<std::int64_t>(now->value), frames, fragment.held / block, fragment.latency_ns};
    report_timing(ctx, timing, read, config.sample_rate);
    for (const FragmentStamp& stamp : timing.clock.stamp(read)) {
        if (stamp.re_anchored_by_ns) {
            QLOG_INFO(kTarget,
                      "Microphone source {}: samples lost for {:.1f} ms, its samples are timed on the capture clock again",
                      ctx.microphone->name(), millis(*stamp.re_anchored_by_ns));
        }
        auto time = time::Time::from_nanos(time::Int128(stamp.time_ns));
        if (!time) return std::unexpected(std::move(time.error()));
        StreamTiming::Waiting timed = std::move(timing.waiting.front());
        timing.waiting.pop_front();
        send_sample(ctx, std::make_shared<const MicrophoneSample>(std::move(timed.buffer), *time, timed.frames,
                                                                  config.channels, config.sample_rate));
    }
    return {};
}

base::Status run_microphone_capture(SessionContext& ctx) {
    const auto& microphone = *ctx.microphone;
    auto config = microphone.best_supported_config();
    if (!config) {
        return base::fail("Failed to get the best supported configuration for the microphone source",
                          std::move(config.error()));
    }
    QLOG_INFO(kTarget, "Using config {} for microphone source {}", config_text(*config), microphone.name());

    const std::uint32_t bytes_per_second = config->sample_rate * config->channels * sizeof(float);
    using Opened = base::Result<std::unique_ptr<quenda::pulse::RecordStream>>;
    // On a new connection once more when the process's one failed (its server restarted); the
    // stream keeps its connection alive.
    auto stream = quenda::pulse::PulseConnection::with_shared(
        [&](quenda::pulse::PulseConnection& connection) -> Opened {
            auto info = current_source(connection, microphone.id());
            if (!info) return std::unexpected(std::move(info.error()));
            const auto offered = probe_configs(info->rate, info->channels);
            if (std::ranges::find(offered, *config) == offered.end()) {
                return base::fail("Stream configuration not supported");
            }
            return quenda::pulse::RecordStream::open(
                connection.shared_from_this(), {.source = microphone.id(),
                                                .rate = config->sample_rate,
                                                .channels = static_cast<std::uint8_t>(config->channels),
                                                .buffer_bytes = bytes_per_second / 1000 * kBufferMillis,
                                                .fragment_bytes = bytes_per_second / 1000 * kFragmentMillis});
        },
        [](base::Error error) -> Opened { return base::fail("Device not available", std::move(error)); });
    if (!stream) return std::unexpected(std::move(stream.error()));

    auto first = ctx.control.blocking_recv();
    if (!first) return base::fail("receiving on a closed channel");
    if (*first) return {};
    if (auto started = (*stream)->start(); !started) {
        return base::fail("Failed to start the audio client", std::move(started.error()));
    }
    StreamTiming timing{FragmentClock(config->sample_rate), {}, false};
    for (;;) {
        std::this_thread::sleep_for(kPollPeriod);
        if (auto message = ctx.control.try_recv(); message && *message) break;
        // A failure to publish ends the thread with its own error; the stream's failures
        // are failures to read the next packet.
        std::optional<base::Error> unpublished;
        auto drained = (*stream)->drain([&](const quenda::pulse::RecordFragment& fragment) -> base::Status {
            auto published = publish(ctx, timing, *config, fragment);
            if (!published) unpublished = published.error();
            return published;
        });
        if (unpublished) return std::unexpected(std::move(*unpublished));
        if (ctx.stop_read) break;
        if (!drained) {
            const std::string text = drained.error().message();
            return base::fail("Error getting next packet size for microphone capture: " + text,
                              std::move(drained.error()));
        }
    }
    QLOG_INFO(kTarget, "Microphone capture session stop requested, exiting loop.");
    if (auto stopped = (*stream)->stop(); !stopped) {
        return base::fail("Failed to stop the audio client", std::move(stopped.error()));
    }
    QLOG_DEBUG(kTarget, "Stopping microphone capture thread");
    return {};
}

void microphone_session_thread(SessionContext ctx) {
    auto result = run_microphone_capture(ctx);
    if (result) return;
    QLOG_ERROR(kTarget, "Error running microphone capture: {}", result.error().detailed());
    if (!send_session_error(ctx.errors, ctx.source, std::move(result.error()))) {
        QLOG_ERROR(kTarget, "Error sending error packet: channel closed");
    }
}

base::Result<std::unique_ptr<MicrophoneSession>> make_session(const MicrophoneCaptureEntry& entry,
                                                              SampleSender samples, ErrorSender errors,
                                                              PoolShare pool) {
    auto microphone =
        downcast_source<MicrophoneSource>(entry.source, "Failed to downcast source to NativeMicrophoneSource");
    if (!microphone) return std::unexpected(std::move(microphone.error()));
    auto [control_tx, control_rx] = rt::mpsc::unbounded_channel<Control>();
    const std::string name = "microphone-session-" + (*microphone)->name();
    SessionContext ctx{std::move(samples), std::move(errors), std::move(*microphone), entry.source, std::move(pool),
                       std::move(control_rx)};
    auto thread = rt::spawn_thread({.name = name, .priority = rt::ThreadPriority::Highest},
                                   [ctx = std::move(ctx)]() mutable { microphone_session_thread(std::move(ctx)); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return std::make_unique<Session>(std::move(control_tx), std::move(*thread));
}

}  // namespace

base::Result<SessionList<MicrophoneSession>> create_microphone_sessions(const CaptureConfiguration& configuration,
                                                                        SampleSender samples, ErrorSender errors,
                                                                        PoolShare pool) {
    SessionList<MicrophoneSession> sessions;
    for (const auto& entry : configuration.microphones) {
        auto session = make_session(entry, samples, errors, pool);
        if (!session) return std::unexpected(std::move(session.error()));
        sessions.push_back(std::move(*session));
    }
    return sessions;
}

}  // namespace quenda::capture::pulse
