// A/V sync of playback, measured where the sound is heard: at a private PulseAudio daemon
// (the test fixture's), on its null sink's monitor.
//
// The input is a generated 20 s 1920×1080 60 fps MP4, black and silent except for a white
// frame and a 10 ms 1 kHz beep at every whole second. A record stream on the monitor reads
// short fragments and stamps each beep's onset on the monotonic clock: the read time minus
// the stream's reported latency and the fragment's length, plus the onset's place in the
// fragment.
//  - server_written_to_heard: the same beeps written straight to a plain stream with the
//    audio output's buffer settings (20 ms kept queued, asked for more every 5 ms); each
//    onset minus the instant its beep was written is the server's own delay.
//  - session_av_sync: the file plays at speed 1 through a playback session over the two
//    player decoder workers, on the real clock; each white frame's VideoFrame event is
//    stamped when it arrives. The offset of a pair is that arrival minus its beep's onset
//    (positive: the picture comes after the sound), over the 19 pairs after the first second.
//    A white frame the session drops as late has no pair: "pairs" counts those found, and
//    "dropped_per_s" the frames a second not shown over the same seconds.
// Goal: the mean offset under 20 ms in magnitude and at most the server's delay plus 10 ms.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/playback/session.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/pulse_daemon.hpp>

#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "service/services/player/decoder_request.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = quenda::playback;
namespace pl = quenda::service::player;
namespace rt = quenda::rt;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

constexpr int kSeconds = 20;
constexpr int kFirstPaired = 1;  // the first second only starts playback
constexpr int kFrameRate = 60;
constexpr double kBeepSeconds = 0.01;
constexpr double kBeepFrequency = 1000.0;
constexpr double kBeepLevel = 0.5;
// Well above the encoder's pre-echo, reached within 0.1 ms of the beep's start.
constexpr float kOnsetLevel = 0.2F;
constexpr auto kFragment = 2ms;
// What the audio output keeps queued and how often it is asked for more, for a stream of
// default buffer size.
constexpr auto kOutputBuffer = 20ms;
constexpr auto kOutputRequest = 5ms;
// Settling time of a new stream: the server stalls it for up to 2 s, and the record
// stream's reported latency takes about as long again to recover.
constexpr auto kWarmUp = 4s;
// A stamp further than this from its partner belongs to another second.
constexpr double kPairWindow = 0.4;

double seconds_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

quenda::testing::PulseDaemon& daemon() {
    static quenda::testing::PulseDaemon server;
    return server;
}

const fs::path& recording() {
    static const quenda::bench::ScratchDir dir("quenda-playback-sync-bench-");
    static const fs::path file = [] {
        const fs::path out = dir / "sync.mp4";
        const std::string rate = std::to_string(kFrameRate);
        const int rc = quenda::bench::run_program(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
             "color=c=black:s=1920x1080:r=" + rate + ":d=" + std::to_string(kSeconds), "-f", "lavfi", "-i",
             "aevalsrc='if(lt(mod(t\\,1)\\,0.01)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:c=mono:d=" +
                 std::to_string(kSeconds),
             "-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n\\," + rate + ")\\,0)'",
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
             "-shortest", out.string()});
        if (rc != 0) throw std::runtime_error("ffmpeg could not generate the recording");
        return out;
    }();
    return file;
}

// ---------------------------------------------------------------- the sound server's side

// A client of the daemon on its own threaded main loop: the default sink's name and spec, a
// record stream on its monitor that stamps beep onsets, and, when asked, a plain playback
// stream that writes beeps.
class ServerClient {
public:
    ServerClient() : loop_(pa_threaded_mainloop_new()) {
        if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) < 0) throw std::runtime_error("no main loop");
        const Lock lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quenda-playback-sync-bench");
        pa_context_set_state_callback(context_, &ServerClient::on_change, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw std::runtime_error("cannot connect to the sound server");
        }
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) throw std::runtime_error("the sound server refused the connection");
            pa_threaded_mainloop_wait(loop_);
        }
        wait_for(pa_context_get_sink_info_by_name(context_, "@DEFAULT_SINK@", &ServerClient::on_sink, this));
        if (sink_name_.empty()) throw std::runtime_error("no default sink");
        open_recorder();
    }
    ~ServerClient() {
        pa_threaded_mainloop_stop(loop_);
        for (pa_stream* stream : {beeper_, recorder_}) {
            if (stream == nullptr) continue;
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    // Forgets the onsets heard so far.
    void clear_onsets() {
        const std::lock_guard lock(mutex_);
        onsets_.clear();
    }
    [[nodiscard]] std::vector<Instant> onsets() const {
        const std::lock_guard lock(mutex_);
        return onsets_;
    }
    [[nodiscard]] std::vector<Instant> written_beeps() const {
        const std::lock_guard lock(mutex_);
        return written_;
    }

    // After the settling time, writes a beep at each whole second, kSeconds - 1 of them, then
    // stops.
    void play_beeps() {
        {
            const std::lock_guard lock(mutex_);
            written_.clear();
            beep_due_.clear();
            const Instant start = SteadyClock::now();
            for (int k = kFirstPaired; k < kSeconds; ++k) beep_due_.push_back(start + kWarmUp + std::chrono::seconds(k));
            beep_left_ = 0;
        }
        open_beeper();
        std::this_thread::sleep_until(SteadyClock::now() + std::chrono::seconds(kSeconds) + kWarmUp);
        const Lock lock(loop_);
        pa_stream_set_write_callback(beeper_, nullptr, nullptr);
        pa_stream_disconnect(beeper_);
        pa_stream_unref(beeper_);
        beeper_ = nullptr;
    }

private:
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // With the loop locked.
    void wait_for(pa_operation* op) {
        if (op == nullptr) throw std::runtime_error("the sound server refused a request");
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }
    void wait_ready(pa_stream* stream) {
        for (;;) {
            const auto state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) return;
            if (!PA_STREAM_IS_GOOD(state)) throw std::runtime_error("a stream failed to connect");
            pa_threaded_mainloop_wait(loop_);
        }
    }

    void open_recorder() {
        // Mono float at the sink's own rate: the server converts but never resamples.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink_spec_.rate, 1};
        recorder_ = pa_stream_new(context_, "sync monitor", &spec, nullptr);
        if (recorder_ == nullptr) throw std::runtime_error("cannot make the record stream");
        pa_stream_set_state_callback(recorder_, &ServerClient::on_change, loop_);
        pa_stream_set_read_callback(recorder_, &ServerClient::on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment / 1us, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                          PA_STREAM_INTERPOLATE_TIMING);
        const std::string monitor = sink_name_ + ".monitor";
        if (pa_stream_connect_record(recorder_, monitor.c_str(), &attr, flags) < 0) {
            throw std::runtime_error("cannot record the sink's monitor");
        }
        wait_ready(recorder_);
        rate_ = spec.rate;
    }

    void open_beeper() {
        const Lock lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink_spec_.rate, sink_spec_.channels};
        beeper_ = pa_stream_new(context_, "sync beeps", &spec, nullptr);
        if (beeper_ == nullptr) throw std::runtime_error("cannot make the playback stream");
        pa_stream_set_state_callback(beeper_, &ServerClient::on_change, loop_);
        pa_stream_set_write_callback(beeper_, &ServerClient::on_write, this);
        pa_buffer_attr attr{};
        attr.maxlength = attr.prebuf = attr.fragsize = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kOutputBuffer / 1us, &spec));
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kOutputRequest / 1us, &spec));
        if (pa_stream_connect_playback(beeper_, sink_name_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) <
            0) {
            throw std::runtime_error("cannot play to the sink");
        }
        wait_ready(beeper_);
    }

    static void on_change(pa_context* /*unused*/, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void on_change(pa_stream* /*unused*/, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void on_sink(pa_context* /*unused*/, const pa_sink_info* info, int eol, void* self_ptr) {
        auto& self = *static_cast<ServerClient*>(self_ptr);
        if (eol == 0 && info != nullptr) {
            self.sink_name_ = info->name;
            self.sink_spec_ = info->sample_spec;
        }
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void on_read(pa_stream* stream, std::size_t /*bytes*/, void* self_ptr) {
        auto& self = *static_cast<ServerClient*>(self_ptr);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            const std::size_t frames = bytes / sizeof(float);
            std::vector<float> block(frames, 0.0F);
            if (data != nullptr) std::memcpy(block.data(), data, frames * sizeof(float));
            pa_stream_drop(stream);
            // After the drop the latency runs from the end of this fragment to now.
            pa_usec_t latency = 0;
            int negative = 0;
            const bool timed = pa_stream_get_latency(stream, &latency, &negative) == 0;
            const Instant read_at = SteadyClock::now();
            const auto reported = std::chrono::microseconds(negative != 0 ? -static_cast<std::int64_t>(latency)
                                                                          : static_cast<std::int64_t>(latency));
            const auto length = std::chrono::duration<double>(static_cast<double>(frames) / self.rate_);
            const Instant start = read_at - reported - std::chrono::duration_cast<SteadyClock::duration>(length);
            self.scan(block, timed ? std::optional<Instant>(start) : std::nullopt);
        }
    }

    void scan(const std::vector<float>& block, std::optional<Instant> start) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (quiet_left_ > 0) {
                --quiet_left_;
                continue;
            }
            if (std::fabs(block[i]) < kOnsetLevel) continue;
            // One onset per beep: the rest of it and its echoes are skipped.
            quiet_left_ = rate_ / 2;
            if (!start) continue;
            const auto into = std::chrono::duration<double>(static_cast<double>(i) / rate_);
            const std::lock_guard lock(mutex_);
            onsets_.push_back(*start + std::chrono::duration_cast<SteadyClock::duration>(into));
        }
    }

    static void on_write(pa_stream* stream, std::size_t bytes, void* self_ptr) {
        auto& self = *static_cast<ServerClient*>(self_ptr);
        const std::size_t channels = self.sink_spec_.channels;
        const std::size_t frames = bytes / (sizeof(float) * channels);
        if (frames == 0) return;
        std::vector<float> out(frames * channels, 0.0F);
        const std::lock_guard lock(self.mutex_);
        // A beep starts at the start of a write, so the instant of that write is its own.
        bool started = false;
        if (self.beep_left_ == 0 && self.written_.size() < self.beep_due_.size() &&
            SteadyClock::now() >= self.beep_due_[self.written_.size()]) {
            self.beep_left_ = static_cast<std::size_t>(kBeepSeconds * self.rate_);
            self.beep_at_ = 0;
            started = true;
        }
        for (std::size_t f = 0; f < frames && self.beep_left_ > 0; ++f, --self.beep_left_, ++self.beep_at_) {
            const double t = static_cast<double>(self.beep_at_) / self.rate_;
            const auto v = static_cast<float>(kBeepLevel * std::sin(2 * std::numbers::pi * kBeepFrequency * t));
            for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
        const Instant written_at = SteadyClock::now();
        if (pa_stream_write(stream, out.data(), out.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        if (started) self.written_.push_back(written_at);
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* recorder_ = nullptr;
    pa_stream* beeper_ = nullptr;
    std::string sink_name_;
    pa_sample_spec sink_spec_{};
    std::uint32_t rate_ = 0;
    std::size_t quiet_left_ = 0;

    mutable std::mutex mutex_;
    std::vector<Instant> onsets_;
    std::vector<Instant> beep_due_;
    std::vector<Instant> written_;
    std::size_t beep_left_ = 0;
    std::size_t beep_at_ = 0;
};

// `later` minus its nearest partner in `earlier`, in milliseconds, for each stamp of `later`;
// none when a stamp has no partner within the window.
std::optional<std::vector<double>> pair_offsets_ms(const std::vector<Instant>& later, const std::vector<Instant>& earlier) {
    std::vector<double> offsets;
    for (const Instant stamp : later) {
        std::optional<double> best;
        for (const Instant other : earlier) {
            const double d = seconds_between(other, stamp);
            if (std::fabs(d) <= kPairWindow && (!best || std::fabs(d) < std::fabs(*best))) best = d;
        }
        if (!best) return std::nullopt;
        offsets.push_back(*best * 1000.0);
    }
    return offsets;
}

struct Figures {
    double mean = 0;
    double worst = 0;  // the largest in magnitude, with its sign
};

Figures figures_of(const std::vector<double>& values) {
    Figures f;
    for (const double v : values) {
        f.mean += v / static_cast<double>(values.size());
        if (std::fabs(v) > std::fabs(f.worst)) f.worst = v;
    }
    return f;
}

ServerClient& server() {
    (void)daemon();
    static ServerClient client;
    return client;
}


std::optional<double> server_delay_ms;

void server_written_to_heard(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the PulseAudio daemon did not start");
        return;
    }
    Figures delay;
    for (auto _ : state) {
        server().clear_onsets();
        server().play_beeps();
        const auto written = server().written_beeps();
        const auto delays = pair_offsets_ms(server().onsets(), written);
        if (written.size() != kSeconds - kFirstPaired || !delays || delays->size() != written.size()) {
            state.SkipWithError("a written beep was not heard once on the monitor");
            return;
        }
        delay = figures_of(*delays);
    }
    server_delay_ms = delay.mean;
    state.counters["delay_mean_ms"] = delay.mean;
    state.counters["delay_worst_ms"] = delay.worst;
}

// The arrival instant of each second's white frame, or why the playback failed.
struct SessionRun {
    std::vector<std::optional<Instant>> white = std::vector<std::optional<Instant>>(kSeconds);
    // Frames shown from the first paired second on; 60 a second when none is dropped.
    std::size_t shown = 0;
    std::string error;
};

rt::Task<SessionRun> play_through_session(fs::path file, std::shared_ptr<quenda::shared_pool::ProducerPool> pool) {
    SessionRun run;
    auto video = pl::PlayerDecoderSource::start(pl::PlayerMediaKind::Video, "sync", 0.0, std::move(pool), false);
    auto audio = pl::PlayerDecoderSource::start(pl::PlayerMediaKind::Audio, "sync", 0.0, nullptr, false);
    if (!video || !audio) {
        run.error = "the decoder workers did not start";
        co_return run;
    }
    // Named first: the co_await rule (CONTRIBUTING.md).
    std::vector<pb::SessionVideoSourceRef> videos{*video};
    std::vector<pb::SessionAudioSourceRef> audios{*audio};
    auto session = co_await pb::PlaybackSession::create(std::move(videos), std::move(audios), std::nullopt);
    if (!session) {
        run.error = session.error().detailed();
        co_return run;
    }
    for (auto* source : {&*video, &*audio}) {
        pl::request::NewMedia media{std::nullopt, file, false};
        if (auto updated = co_await (*source)->update_media(std::move(media)); !updated) {
            run.error = updated.error().detailed();
            co_return run;
        }
    }
    auto events = session->take_events();
    if (!events) {
        run.error = events.error().detailed();
        co_return run;
    }
    // The same settling time as the plain stream's before its first beep.
    co_await rt::sleep(kWarmUp);
    session->play();
    auto deadline = rt::sleep(std::chrono::seconds(2 * kSeconds));
    for (;;) {
        auto got = co_await rt::select_biased(events->recv(), deadline);
        const Instant arrived = SteadyClock::now();
        if (got.index() == 1) {
            run.error = "the playback did not end in time";
            break;
        }
        auto& event = std::get<0>(got);
        if (!event) {
            run.error = "the session closed its events";
            break;
        }
        if (std::holds_alternative<pb::event::Ended>(*event)) break;
        if (const auto* failed = std::get_if<pb::event::Error>(&*event)) {
            run.error = failed->error.detailed();
            break;
        }
        if (const auto* shown = std::get_if<pb::event::VideoFrame>(&*event)) {
            const double at = shown->sample->time().as_seconds();
            if (at >= kFirstPaired - 0.004) ++run.shown;
            const long second = std::lround(at);
            // Frames are 1/60 s apart: only the whole-second one is this close to it.
            if (std::fabs(at - static_cast<double>(second)) < 0.004 && second >= 0 && second < kSeconds &&
                !run.white[static_cast<std::size_t>(second)]) {
                run.white[static_cast<std::size_t>(second)] = arrived;
            }
        }
    }
    co_return run;
}

rt::Task<void> pause_for(rt::Duration duration) { co_await rt::sleep(duration); }

void session_av_sync(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("the PulseAudio daemon did not start");
        return;
    }
    const fs::path file = recording();
    Figures offset;
    std::size_t pairs = 0;
    double dropped_per_s = 0;
    for (auto _ : state) {
        SessionRun run;
        {
            // The pool's sections and lock files are the run's own and go with it.
            quenda::shared_pool::testing::PoolScope scope("benchsync");
            auto pool = quenda::shared_pool::SharedMemoryProducerPool::create({.scope = scope.scope()});
            {
                auto runtime = rt::Runtime::current_thread();
                if (!runtime) {
                    state.SkipWithError(runtime.error().detailed().c_str());
                    return;
                }
                server().clear_onsets();
                run = runtime->block_on(play_through_session(file, pool));
                // Lets the released workers be told to end.
                runtime->block_on(pause_for(20ms));
            }
            // The video worker lets go of the pool as it ends.
            const Instant limit = SteadyClock::now() + 10s;
            while (pool.use_count() > 1 && SteadyClock::now() < limit) std::this_thread::sleep_for(5ms);
            pool.reset();
            if (!scope.sections().empty()) run.error = "the pool's shared memory outlived the playback";
        }
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        std::vector<Instant> arrivals;
        for (int k = kFirstPaired; k < kSeconds; ++k) {
            if (run.white[static_cast<std::size_t>(k)]) arrivals.push_back(*run.white[static_cast<std::size_t>(k)]);
        }
        const auto offsets = pair_offsets_ms(arrivals, server().onsets());
        if (!offsets || offsets->empty()) {
            state.SkipWithError("a white frame has no beep heard near it");
            return;
        }
        pairs = offsets->size();
        offset = figures_of(*offsets);
        const double frames = static_cast<double>(kFrameRate * (kSeconds - kFirstPaired));
        dropped_per_s = (frames - static_cast<double>(run.shown)) / (kSeconds - kFirstPaired);
    }
    state.counters["offset_mean_ms"] = offset.mean;
    state.counters["offset_worst_ms"] = offset.worst;
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["dropped_per_s"] = dropped_per_s;
    if (server_delay_ms) {
        state.counters["server_delay_ms"] = *server_delay_ms;
        state.counters["goal_met"] =
            std::fabs(offset.mean) < 20.0 && std::fabs(offset.mean) <= *server_delay_ms + 10.0 ? 1.0 : 0.0;
    }
}

}  // namespace

// Registered in this order so that the server's delay is there for the goal.
BENCHMARK(server_written_to_heard)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(session_av_sync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
