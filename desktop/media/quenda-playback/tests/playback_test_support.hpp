/*
 * Drives the playback engine deterministically: scripted sources stand at one end of its channels
 * and a fixture with a manual clock holds the context at the other. Starting a source stores the
 * sending halves of its channels, the context keeps the receiving halves, and a test then pushes
 * messages by hand or answers buffer requests through a callback. Seeks and requests that reach a
 * source are recorded for later checks. Nothing moves on its own in the fixture: time changes when
 * the clock is advanced, and work runs inside the blocking calls, so a source must be started
 * before anything is pushed.
 */
#pragma once

// Scripted sources and a small runtime fixture for the playback engine's tests.

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <quenda/playback/session.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>

namespace playback_test {

namespace pb = quenda::playback;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace sample = quenda::sample;
using namespace std::chrono_literals;

// Dereferences the conversion result without a check, so pass values that Time can represent.
inline quenda::time::Time at(double seconds) { return *quenda::time::Time::from_seconds(seconds); }

// A frame that only has a time: the session never looks at pixels.
class TimedFrame : public sample::NativeVideoSample {
public:
    explicit TimedFrame(double seconds) : time_(at(seconds)) {}
    [[nodiscard]] std::uint32_t width() const override { return 2; }
    [[nodiscard]] std::uint32_t height() const override { return 2; }
    [[nodiscard]] quenda::time::Time time() const override { return time_; }
    // There is no pixel data behind this frame, so code that reads it gets a null pointer.
    [[nodiscard]] std::unique_ptr<sample::VideoSampleData> data() const override { return nullptr; }

private:
    quenda::time::Time time_;
};

// The default id 0 suits tests that have not applied a seek; the first seek moves the context's
// request_id to 1.
inline pb::VideoFrameMessage frame(double seconds, std::uint32_t id = 0) {
    return {pb::VideoFrameMessage::Sample{id, std::make_shared<TimedFrame>(seconds), nullptr}};
}
inline pb::VideoFrameMessage video_end(std::uint32_t id = 0) { return {pb::VideoFrameMessage::EndOfStream{id}}; }

// Samples are interleaved stereo, hence two floats per frame: the default 480 frames give 960
// values and last 10 ms at 48000 Hz.
inline sample::AudioSampleRef audio_block(double seconds, std::size_t frames = 480, float value = 0.25F) {
    return std::make_shared<sample::MemoryAudioSample>(std::vector<float>(frames * 2, value),
                                                       sample::ChannelLayout::stereo(), 48000, at(seconds));
}
inline pb::AudioSampleMessage audio(double seconds, std::uint32_t id = 0) {
    return {pb::AudioSampleMessage::Sample{id, audio_block(seconds)}};
}
inline pb::AudioSampleMessage audio_end(std::uint32_t id = 0) { return {pb::AudioSampleMessage::EndOfStream{id}}; }


// Both lists are in call order; a seek entry pairs the target time with the request id it came
// with.
struct SourceCalls {
    std::vector<std::pair<double, std::uint32_t>> seeks;
    std::vector<double> requests;
};

class ScriptedVideoSource : public pb::SessionVideoSource {
public:
    explicit ScriptedVideoSource(std::string name) : name_(std::move(name)) {}
    [[nodiscard]] std::string name() const override { return name_; }
    rt::Task<base::Status> start(pb::channel::Sender<pb::VideoFrameMessage> frames,
                                 pb::channel::Sender<pb::VideoFrameMessage> urgent) override {
        // The failure comes before the senders are stored, so frames_ and urgent_ stay empty and
        // push must not be used afterwards.
        if (fail_start) co_return base::fail("video source failed to start");
        frames_.emplace(std::move(frames));
        urgent_.emplace(std::move(urgent));
        co_return base::Status{};
    }
    rt::Task<base::Status> seek(pb::SessionSourceKind, double time, std::uint32_t request_id) override {
        calls.seeks.emplace_back(time, request_id);
        co_return base::Status{};
    }
    rt::Task<base::Status> request_buffer(pb::SessionSourceKind, double time) override {
        // The time is recorded before the callback runs, so a callback that looks at calls already
        // sees its own request. The callback runs inside this task and finishes before the task
        // reports success.
        calls.requests.push_back(time);
        if (on_request) on_request(time);
        co_return base::Status{};
    }
    // Needs a successful start first, since the optional is dereferenced directly. The send result
    // is discarded, so a message for a full or closed channel is lost without a sign.
    void push(pb::VideoFrameMessage message) const { (void)frames_->try_send(std::move(message)); }
    void push_urgent(pb::VideoFrameMessage message) const { (void)urgent_->try_send(std::move(message)); }
    void close() {
        frames_.reset();
        urgent_.reset();
    }

    SourceCalls calls;
    bool fail_start = false;
    std::function<void(double)> on_request;
    // Public so that a test can ask is_closed() about the receiving side, or call try_send and
    // react to a full channel, which push hides.
    std::optional<pb::channel::Sender<pb::VideoFrameMessage>> frames_;
    std::optional<pb::channel::Sender<pb::VideoFrameMessage>> urgent_;

private:
    std::string name_;
};

// Works like the video source but with a single channel: audio has no urgent path here, and start
// cannot be told to fail.
class ScriptedAudioSource : public pb::SessionAudioSource {
public:
    explicit ScriptedAudioSource(std::string name) : name_(std::move(name)) {}
    [[nodiscard]] std::string name() const override { return name_; }
    rt::Task<base::Status> start(pb::channel::Sender<pb::AudioSampleMessage> samples) override {
        samples_.emplace(std::move(samples));
        co_return base::Status{};
    }
    rt::Task<base::Status> seek(pb::SessionSourceKind, double time, std::uint32_t request_id) override {
        calls.seeks.emplace_back(time, request_id);
        co_return base::Status{};
    }
    rt::Task<base::Status> request_buffer(pb::SessionSourceKind, double time) override {
        calls.requests.push_back(time);
        if (on_request) on_request(time);
        co_return base::Status{};
    }
    void push(pb::AudioSampleMessage message) const { (void)samples_->try_send(std::move(message)); }

    SourceCalls calls;
    std::function<void(double)> on_request;
    std::optional<pb::channel::Sender<pb::AudioSampleMessage>> samples_;

private:
    std::string name_;
};

// Gives other ready tasks n turns on the runtime. Yielding does not move a manual clock, so work
// that waits for a later time stays asleep.
inline rt::Task<void> yield_times(int n) {
    for (int i = 0; i < n; ++i) co_await rt::yield_now();
}

// A context driven directly, on a current-thread runtime over a manual clock.
struct ContextFixture {
    // Declaration order matters: the runtime is built from this clock, and further down tempo is
    // built from mixer.
    rt::ManualClock clock;
    rt::Runtime runtime;
    std::optional<rt::mpsc::Receiver<pb::PlaybackEvent>> events;
    std::shared_ptr<pb::AudioMixer> mixer = std::make_shared<pb::AudioMixer>();
    std::shared_ptr<pb::TempoFilter> tempo = std::make_shared<pb::TempoFilter>(mixer);
    std::shared_ptr<pb::PlaybackContext> context;
    // These point to the same objects as the context's entries and share their indexes, so
    // videos[0] feeds context->video_sources[0].
    std::vector<std::shared_ptr<ScriptedVideoSource>> videos;
    std::vector<std::shared_ptr<ScriptedAudioSource>> audios;

    // The clock starts 1000 s past the zero instant, which lets a test back-date a state, as with
    // now() - 1s, without going below zero.
    explicit ContextFixture(int video_count, int audio_count, rt::Duration latency = 0ms)
        : clock(rt::Instant{} + 1000s), runtime(std::move(*rt::Runtime::current_thread(clock.clock()))) {
        auto [tx, rx] = rt::mpsc::channel<pb::PlaybackEvent>(pb::kEventCapacity);
        events.emplace(std::move(rx));
        context = std::make_shared<pb::PlaybackContext>(clock.clock(), std::move(tx), tempo,
                                                        rt::CancellationToken(), latency);
        for (int i = 0; i < video_count; ++i) {
            auto source = std::make_shared<ScriptedVideoSource>("video" + std::to_string(i));
            // Two separate queues per video source: timed frames go through the first, urgent
            // frames through the second. The senders move into the source and the receivers into
            // the context's entry.
            auto [ftx, frx] = pb::channel::channel<pb::VideoFrameMessage>(pb::kVideoChannelCapacity);
            auto [utx, urx] = pb::channel::channel<pb::VideoFrameMessage>(pb::kVideoChannelCapacity);
            (void)runtime.block_on(source->start(std::move(ftx), std::move(utx)));
            context->video_sources.push_back(
                pb::VideoSourceEntry{std::nullopt, std::move(frx), std::move(urx), std::nullopt, source, false});
            videos.push_back(source);
        }
        for (int i = 0; i < audio_count; ++i) {
            auto source = std::make_shared<ScriptedAudioSource>("audio" + std::to_string(i));
            auto [tx2, rx2] = pb::channel::channel<pb::AudioSampleMessage>(pb::kAudioChannelCapacity);
            (void)runtime.block_on(source->start(std::move(tx2)));
            auto channel = pb::PlaybackAudioChannel::create(std::move(rx2), pb::kAudioChannelCapacity, clock.clock());
            // The mixer input and the context entry below hold the same channel object, so what
            // one side changes in its state is seen by the other.
            mixer->inputs()->blocking_lock()->push_back(pb::AudioMixerInput{source->name(), channel});
            context->audio_sources.push_back(pb::AudioSourceEntry{source, channel});
            audios.push_back(source);
        }
    }

    // Runs one periodic step to completion. No loop runs behind it, so a test decides exactly when
    // steps happen.
    base::Status tick() { return runtime.block_on(context->tick()); }
    base::Status apply(pb::PlaybackCommand command) { return runtime.block_on(context->apply(command)); }

    std::vector<pb::PlaybackEvent> take_events() {
        // Takes what is queued without waiting, in sending order. The events are consumed, so a
        // second call returns just what came after the first.
        std::vector<pb::PlaybackEvent> out;
        while (auto got = events->try_recv()) out.push_back(std::move(*got));
        return out;
    }
};

}  // namespace playback_test
