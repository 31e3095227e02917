// A playback session over the two player workers, on the null audio host and a manual clock:
// a generated recording plays to its end at speeds 1 and 2. The manual clock moves only once
// the workers have answered every request, so the test never races their threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include <quenda/audio_output/null_host.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>

#include "service/services/player/decoder_request.hpp"

namespace {

namespace pl = quenda::service::player;
namespace pb = quenda::playback;
namespace rt = quenda::rt;
namespace ao = quenda::audio_output;
namespace base = quenda::base;
using namespace std::chrono_literals;

// A worker driven through its own queue. After each request a registration of the kind the
// worker does not take follows; the worker drops its sender, so the closing of that channel
// marks the moment the request (and the run it started) was handled.
class PacedWorker : public pb::SessionVideoSource, public pb::SessionAudioSource {
public:
    // Builds the queue and the context before the thread starts, because the worker runs on a
    // reference to the context from its first instruction. The context sits on the heap and stays
    // there until the destructor has joined the thread.
    PacedWorker(pl::PlayerMediaKind kind, std::shared_ptr<quenda::shared_pool::ProducerPool> pool) : kind_(kind) {
        auto [tx, rx] = rt::mpsc::channel<pl::DecoderRequest>(pl::kDecoderRequestCapacity);
        requests_.emplace(std::move(tx));
        context_ = std::make_unique<pl::PlayerDecoderContext>(
            pl::PlayerDecoderContext{kind, "rec", 0.0, std::move(pool), false, std::move(rx), false});
        thread_ = std::thread([this] {
            result_ = kind_ == pl::PlayerMediaKind::Video ? pl::run_video_decoder(*context_)
                                                          : pl::run_audio_decoder(*context_);
        });
    }
    // The sender goes first: a closed queue is what tells the worker that no more requests will
    // come. Joining with the sender still held would leave both sides waiting.
    ~PacedWorker() override {
        requests_.reset();
        thread_.join();
    }

    [[nodiscard]] std::string name() const override { return kind_ == pl::PlayerMediaKind::Video ? "rec-video" : "rec-audio"; }
    rt::Task<base::Status> seek(pb::SessionSourceKind, double time, std::uint32_t id) override {
        return paced(pl::request::Seek{time, id});
    }
    rt::Task<base::Status> request_buffer(pb::SessionSourceKind, double time) override {
        return paced(pl::request::Decode{time});
    }
    rt::Task<base::Status> start(pb::channel::Sender<pb::VideoFrameMessage> frames,
                                 pb::channel::Sender<pb::VideoFrameMessage> urgent) override {
        return paced(pl::request::RegisterVideoSource{std::move(frames), std::move(urgent)});
    }
    rt::Task<base::Status> start(pb::channel::Sender<pb::AudioSampleMessage> samples) override {
        return paced(pl::request::RegisterAudioSource{std::move(samples)});
    }
    // Not part of the session's source interfaces: the test calls it directly. Waiting for the
    // returned task means the worker has dealt with the new file, not merely that the request was
    // queued.
    rt::Task<base::Status> update(std::filesystem::path file) { return paced(pl::request::NewMedia{std::nullopt, file, false}); }

    [[nodiscard]] bool idle() const { return outstanding_ == 0; }

private:
    rt::Task<base::Status> paced(pl::DecoderRequest request) {
        // Counted before the first suspension point, so settle() also sees a request that is still
        // waiting for room in the queue.
        ++outstanding_;
        auto sent = co_await requests_->send(std::move(request));
        if (!sent) co_return base::fail("worker gone");
        // The queue keeps its order, so the worker reaches the barrier after the request above. No
        // message ever travels through the barrier's own channel; recv() returns once its sender
        // is destroyed. That sender must be moved into the barrier, since a copy left here would
        // keep the channel open and the wait would not end.
        pl::DecoderRequest barrier;
        if (kind_ == pl::PlayerMediaKind::Video) {
            auto [tx, rx] = rt::mpsc::channel<pb::AudioSampleMessage>(1);
            barrier = pl::request::RegisterAudioSource{pb::channel::Sender<pb::AudioSampleMessage>(std::move(tx))};
            (void)co_await requests_->send(std::move(barrier));
            (void)co_await rx.recv();
        } else {
            auto [tx, rx] = rt::mpsc::channel<pb::VideoFrameMessage>(1);
            barrier = pl::request::RegisterVideoSource{pb::channel::Sender<pb::VideoFrameMessage>(std::move(tx)), std::nullopt};
            (void)co_await requests_->send(std::move(barrier));
            (void)co_await rx.recv();
        }
        --outstanding_;
        co_return base::Status{};
    }

    pl::PlayerMediaKind kind_;
    std::optional<rt::mpsc::Sender<pl::DecoderRequest>> requests_;
    std::unique_ptr<pl::PlayerDecoderContext> context_;
    std::atomic<int> outstanding_{0};
    base::Status result_;
    std::thread thread_;
};

// Lets the session's tasks run on the calling runtime until neither worker has a request
// outstanding. The deadline uses the real clock because the manual one stands still during this
// wait.
rt::Task<void> settle(std::shared_ptr<PacedWorker> video, std::shared_ptr<PacedWorker> audio) {
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    // Yields at least ten times even when both workers look idle, because a session task that has
    // not had its turn yet may be about to issue a request that is not counted so far.
    for (int i = 0; i < 10 || !video->idle() || !audio->idle(); ++i) {
        if (std::chrono::steady_clock::now() > deadline) {
            // ADD_FAILURE and co_return take the place of a fatal assertion, whose plain return is
            // not allowed in a coroutine.
            ADD_FAILURE() << "the decoder workers never finished their requests";
            co_return;
        }
        co_await rt::yield_now();
    }
}

TEST(PlayerPlayback, PlaysAGeneratedRecordingToTheEnd) {
    quenda::media_testing::MediaFixtures media;
    // 10 s at 30 frames per second gives 300 frames, the last at about 9.967 s; the frame checks
    // below rest on these numbers.
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .fps = 30, .seconds = 10.0}, true,
                                 {.rate = 48000, .channels = 1, .seconds = 10.0});
    quenda::testing::LogCapture quiet;
    for (const double speed : {1.0, 2.0}) {
        SCOPED_TRACE(speed);
        quenda::shared_pool::testing::PoolScope where;
        auto pool = quenda::shared_pool::SharedMemoryProducerPool::create({.scope = where.scope()});
        rt::ManualClock clock{rt::Instant{} + 1000s};
        auto runtime = std::move(*rt::Runtime::current_thread(clock.clock()));
        auto host = std::make_shared<ao::NullHost>(
            std::vector<ao::NullDeviceSpec>{{std::string("Speakers"), true,
                                             std::vector<ao::SupportedStreamConfigRange>{
                                                 {2, 48000, 48000, {ao::SupportedBufferSize::Range{0, 4294967295U}},
                                                  ao::SampleFormat::F32, 10ms}}}},
            0);
        auto video = std::make_shared<PacedWorker>(pl::PlayerMediaKind::Video, pool);
        auto audio = std::make_shared<PacedWorker>(pl::PlayerMediaKind::Audio, nullptr);
        auto session = runtime.block_on(pb::PlaybackSession::create({video}, {audio}, std::nullopt, host));
        ASSERT_TRUE(session) << session.error().detailed();
        ASSERT_TRUE(runtime.block_on(video->update(file)));
        ASSERT_TRUE(runtime.block_on(audio->update(file)));
        auto events = *session->take_events();
        auto renderer = *host->renderer(0);
        // Set before play() so the whole run has one speed; the expected frame times and the
        // expected length of sound both assume it.
        session->set_playback_speed(speed);
        session->play();

        std::vector<double> frames;
        std::vector<rt::Instant> updates;
        std::size_t ended = 0;
        std::optional<rt::Instant> moving_since;
        double first_moving = 0.0;
        // At 5 ms a step the limit is 25 s of manual time, well over the 10 s needed at speed 1,
        // so a missing Ended event fails the test instead of hanging it.
        for (int step = 0; step < 5000 && ended == 0; ++step) {
            clock.advance(5ms);
            runtime.block_on(settle(video, audio));
            // 240 frames at 48000 Hz last 5 ms, the same as the clock step, so device and clock
            // advance together. Changing one without the other would make the audio drift from the
            // session clock.
            ASSERT_TRUE(renderer.pump(240));
            while (auto got = events.try_recv()) {
                // The inner loop drains the remaining events of this step, so a second Ended in
                // the same step is counted too and fails the check for exactly one.
                if (std::holds_alternative<pb::event::Ended>(*got)) ++ended;
                if (std::holds_alternative<pb::event::TimeUpdate>(*got)) updates.push_back(clock.now());
                if (const auto* shown = std::get_if<pb::event::VideoFrame>(&*got)) {
                    const double t = shown->sample->time().as_seconds();
                    if (!frames.empty()) {
                        EXPECT_GT(t, frames.back());
                    }
                    // The expected clock is anchored at the first frame after time zero, since a
                    // frame at zero does not show when playback began to move. With an anchor of
                    // 0.033 s at speed 2, a frame shown 100 ms later is expected near 0.233 s.
                    if (!moving_since && t > 0.0) {
                        moving_since = clock.now();
                        first_moving = t;
                    }
                    // Each frame is shown within 10 ms of the video clock, which follows the
                    // played audio a few ms off the session clock.
                    if (moving_since) {
                        const double session_clock =
                            first_moving + std::chrono::duration<double>(clock.now() - *moving_since).count() * speed;
                        // The tolerance stays just under one frame interval, 1/30 s or about 0.033
                        // s.
                        EXPECT_NEAR(t, session_clock, 0.03) << "frame " << frames.size();
                    }
                    frames.push_back(t);
                }
            }
        }
        EXPECT_EQ(ended, 1u);
        EXPECT_GE(frames.size(), 290u);
        ASSERT_FALSE(frames.empty());
        EXPECT_GT(frames.back(), 9.9);
        // Starts at the third update, so the gap between the first two is left unchecked; later
        // ones must be at least ten clock steps apart.
        for (std::size_t i = 2; i < updates.size(); ++i) EXPECT_GE(updates[i] - updates[i - 1], 50ms);

        // The tone reached the device for about the length of the recording at this speed.
        const auto bytes = renderer.output();
        std::vector<float> out(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        std::size_t sounding = 0;
        // The size of the buffer stands for "no sound yet", as a real frame index is always
        // smaller.
        std::size_t first = out.size();
        std::size_t last = 0;
        std::size_t silent_run = 0;
        // Counted in frames: the limit of 48 is 1 ms, while one lost pump of 240 frames would show
        // as 5 ms. Single zero samples where the tone crosses zero stay below it.
        std::size_t longest_gap = 0;
        // The device output is interleaved stereo, so a step of two reads the first channel and i
        // / 2 is the frame index.
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
            if (out[i] == 0.0F) {
                ++silent_run;
                continue;
            }
            // Silence counts as a gap once sound has been heard and more sound follows, which
            // leaves out the lead-in and the tail. For 0 0 x 0 0 0 x 0 the longest gap is 3.
            if (first != out.size()) longest_gap = std::max(longest_gap, silent_run);
            silent_run = 0;
            first = std::min(first, i / 2);
            last = i / 2;
            ++sounding;
        }
        // At speed 2 this expects 5 s of sound, or 240000 non-zero frames, give or take 14400.
        EXPECT_NEAR(static_cast<double>(sounding) / 48000.0, 10.0 / speed, 0.3);
        // Contiguous: no block missing between the first and the last sound.
        EXPECT_LT(longest_gap, 48u) << "sound from " << first << " to " << last;
    }
}

}  // namespace
