// The playback session: command merging and handling, the state table, the periodic step,
// and whole sessions over the null audio host.

#include <cstring>

#include <gtest/gtest.h>

#include <quenda/audio_output/null_host.hpp>
#include <quenda/testing/log_capture.hpp>

#include "playback_test_support.hpp"

namespace {

using namespace playback_test;
namespace ao = quenda::audio_output;
using quenda::log::Level;
using Cmd = pb::PlaybackCommand;

template <class E>
std::size_t count_of(const std::vector<pb::PlaybackEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
}

// Collects the times in event order and skips other events, so comparing the whole vector checks
// which frames were shown, how many and in what order.
std::vector<double> shown(const std::vector<pb::PlaybackEvent>& events) {
    std::vector<double> out;
    for (const auto& e : events) {
        if (const auto* f = std::get_if<pb::event::VideoFrame>(&e)) out.push_back(f->sample->time().as_seconds());
    }
    return out;
}

// Seeks, play or pause, and speed changes form three groups. In the first case seek(2) replaces
// seek(1) and pause replaces play, while the lone speed change stays, so five commands shrink to
// three. An empty queue stays empty.
TEST(PlaybackCommands, CoalesceKeepsTheLastOfEachGroup) {
    struct Case {
        std::deque<Cmd> queued;
        std::deque<Cmd> kept;
    };
    const Case cases[] = {
        {{Cmd::seek(1), Cmd::play(), Cmd::seek(2), Cmd::pause(), Cmd::set_playback_speed(2)},
         {Cmd::seek(2), Cmd::pause(), Cmd::set_playback_speed(2)}},
        {{Cmd::play(), Cmd::pause()}, {Cmd::pause()}},
        {{Cmd::set_playback_speed(2), Cmd::play(), Cmd::set_playback_speed(3)}, {Cmd::play(), Cmd::set_playback_speed(3)}},
        {{}, {}},
    };
    // Copied by value because the merge edits the queue in place and the table is const.
    for (auto c : cases) {
        pb::coalesce_commands(c.queued);
        EXPECT_EQ(c.queued, c.kept);
    }
}

TEST(PlaybackStateTable, PauseWhileBufferingHasNoEffect) {
    ContextFixture f(1, 0);
    // The flag means playback is to begin once media arrives. Pause must neither clear it nor send
    // an event.
    f.context->state = pb::state::Buffering{true};
    ASSERT_TRUE(f.apply(Cmd::pause()));
    EXPECT_TRUE(f.take_events().empty());
    ASSERT_TRUE(std::holds_alternative<pb::state::Buffering>(f.context->state));
    EXPECT_TRUE(std::get<pb::state::Buffering>(f.context->state).play_when_ready);
}

TEST(PlaybackStateTable, SeekAfterTheEndReportsTheStatusFirst) {
    ContextFixture f(1, 0);
    // Set by hand instead of playing to the end. The seek then has to clear it and announce Paused
    // before the new time.
    f.context->ended = true;
    ASSERT_TRUE(f.apply(Cmd::seek(3.0)));
    auto events = f.take_events();
    // A lower bound, because just the first two events and their order matter here.
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<pb::event::Paused>(events[0]));
    ASSERT_TRUE(std::holds_alternative<pb::event::TimeUpdate>(events[1]));
    EXPECT_EQ(std::get<pb::event::TimeUpdate>(events[1]).time, 3.0);
    EXPECT_FALSE(f.context->ended);
    // The first seek raises the id to 1, and the source receives that same id together with the
    // time.
    EXPECT_EQ(f.context->request_id, 1u);
    EXPECT_EQ(f.videos[0]->calls.seeks, (std::vector<std::pair<double, std::uint32_t>>{{3.0, 1}}));

    // Not ended: no status event.
    ASSERT_TRUE(f.apply(Cmd::seek(4.0)));
    events = f.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<pb::event::TimeUpdate>(events[0]));
}

TEST(PlaybackStateTable, SpeedChanges) {
    ContextFixture f(1, 0);
    // A change of 0.005 is too small to count: no event is sent and the speed stays exactly 1.0.
    ASSERT_TRUE(f.apply(Cmd::set_playback_speed(1.005)));
    EXPECT_TRUE(f.take_events().empty());
    EXPECT_EQ(f.context->playback_speed, 1.0);

    f.context->base_time = 2.0;
    // Playing since one second ago from base time 2.0 at speed 1 puts the clock at 2.0 + 1.0 = 3.0
    // when the speed changes.
    f.context->state = pb::state::Playing{f.clock.now() - 1s};
    ASSERT_TRUE(f.apply(Cmd::set_playback_speed(1.5)));
    auto events = f.take_events();
    ASSERT_EQ(events.size(), 1u);
    const auto& update = std::get<pb::event::TimeUpdate>(events[0]);
    EXPECT_DOUBLE_EQ(update.time, 3.0);
    EXPECT_EQ(update.playback_speed, 1.5);
    // The change has to rebase the clock at 3.0, so one more second at 1.5 gives 4.5. Applying the
    // new speed to the whole two seconds would give 2.0 + 3.0 = 5.0.
    f.clock.advance(1s);
    EXPECT_DOUBLE_EQ(f.context->current_time(), 4.5);
    // The tempo filter must get the same speed as the clock, or sound and picture would drift
    // apart.
    EXPECT_EQ(f.tempo->state().blocking_lock()->speed, 1.5F);
}

TEST(PlaybackStateTable, PlayWaitsForMediaThenRuns) {
    ContextFixture f(1, 0);
    ASSERT_TRUE(f.apply(Cmd::play()));
    auto events = f.take_events();
    ASSERT_EQ(events.size(), 2u);
    // Playing is announced at once, although the context still has no media and the first tick
    // below can only wait.
    EXPECT_TRUE(std::holds_alternative<pb::event::Playing>(events[0]));
    quenda::testing::LogCapture log;
    ASSERT_TRUE(f.tick());
    EXPECT_TRUE(log.contains(Level::Trace, pb::kSessionTarget, "Waiting for samples..."));
    // The manual clock has not moved, so playback begins at 0.0 and that frame is due, while 0.04
    // and 0.08 are still ahead.
    for (double t : {0.0, 0.04, 0.08}) f.videos[0]->push(frame(t));
    ASSERT_TRUE(f.tick());
    EXPECT_TRUE(f.context->is_playing());
    EXPECT_EQ(shown(f.take_events()), std::vector<double>{0.0});
}

TEST(PlaybackPeriodicStep, FramesAroundTheVideoClock) {
    struct Case {
        double time;
        bool shown;
        // Frames still in the channel after the tick. This separates a late frame, which is taken
        // out and dropped, from an early one, which stays for a later tick.
        std::size_t left;
    };
    // The video clock stands at 1.008 s.
    const Case cases[] = {{0.985, false, 0}, {1.000, true, 0}, {1.015, true, 0}, {1.020, false, 1}};
    // Against 1.008 the frames lie 23 ms behind (dropped), 8 ms behind (shown), 7 ms ahead (shown)
    // and 12 ms ahead (kept). The late limit is therefore somewhere between 8 and 23 ms, and the
    // early limit between 7 and 12 ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        ContextFixture f(1, 0);
        f.context->base_time = 1.008;
        f.videos[0]->push(frame(c.time));
        ASSERT_TRUE(f.tick());
        EXPECT_EQ(shown(f.take_events()).size(), c.shown ? 1u : 0u);
        EXPECT_EQ(f.context->video_sources[0].frames.buffered(), c.left);
    }
}

TEST(PlaybackPeriodicStep, TheVideoClockFollowsTheAudio) {
    struct Case {
        // Seconds by which the audio is off the main clock. With 0.3 the video clock becomes 1.0 +
        // 0.3 = 1.3; 0.6 is rejected as too large, so the video clock stays at 1.0 and a warning
        // is logged.
        double delta;
        double due_frame;
        bool warned;
    };
    // Clock 1.0 s, no output latency.
    const Case cases[] = {{0.3, 1.3, false}, {0.6, 1.0, true}};
    for (const auto& c : cases) {
        ContextFixture f(1, 1);
        quenda::testing::LogCapture log;
        f.context->base_time = 1.0;
        // Written under the state's lock straight into the shared channel, so no rendering is
        // needed to produce an offset.
        f.context->audio_sources[0].channel->state().blocking_lock()->sync_delta = c.delta;
        f.videos[0]->push(frame(c.due_frame));
        ASSERT_TRUE(f.tick());
        EXPECT_EQ(shown(f.take_events()), std::vector<double>{c.due_frame});
        EXPECT_EQ(log.contains(Level::Warn, pb::kSessionTarget,
                               "Audio sync delta is too large, using main clock instead: 0.6"),
                  c.warned);
    }
}

TEST(PlaybackPeriodicStep, WithoutAudioFramesFollowTheClockMinusTheOutputLatency) {
    ContextFixture f(1, 0, 20ms);
    // The video clock is 1.0 - 0.02 = 0.98. The frame at 0.98 is due, and the one at 1.0 is 20 ms
    // early and waits.
    f.context->base_time = 1.0;
    f.videos[0]->push(frame(0.98));
    f.videos[0]->push(frame(1.0));
    ASSERT_TRUE(f.tick());
    EXPECT_EQ(shown(f.take_events()), std::vector<double>{0.98});
    // The buffer request carries the latency-corrected 0.98 as well, not the main clock's 1.0.
    EXPECT_EQ(f.videos[0]->calls.requests, std::vector<double>{0.98});
}

TEST(PlaybackPeriodicStep, AnEmptyChannelWhilePlayingFreezesTheClock) {
    ContextFixture f(1, 0);
    f.context->base_time = 2.0;
    f.context->state = pb::state::Playing{f.clock.now()};
    // Brings the clock to 2.1 before the tick finds the channel empty, which is the moment at
    // which it must freeze.
    f.clock.advance(100ms);
    quenda::testing::LogCapture log;
    ASSERT_TRUE(f.tick());
    EXPECT_TRUE(log.contains(Level::Debug, pb::kSessionTarget, "Video source is lagging, waiting for samples... false"));
    // These further 100 ms pass while the context waits, so the time stays at 2.1 instead of
    // reaching 2.2.
    f.clock.advance(100ms);
    ASSERT_TRUE(f.tick());
    EXPECT_TRUE(log.contains(Level::Trace, pb::kSessionTarget, "Waiting for samples..."));
    EXPECT_DOUBLE_EQ(f.context->current_time(), 2.1);
    EXPECT_FALSE(f.context->is_playing());
}

TEST(PlaybackPeriodicStep, VideoRequestsWaitAfterASeekWhilePaused) {
    ContextFixture f(1, 0);
    quenda::testing::LogCapture log;
    // The seek itself reaches the source, but the buffer request that would follow is held back
    // while paused.
    ASSERT_TRUE(f.apply(Cmd::seek(1.0)));
    EXPECT_TRUE(f.videos[0]->calls.requests.empty());
    EXPECT_TRUE(log.contains(Level::Trace, pb::kSessionTarget,
                             "Skipping buffer request for video source video0, as seek is recent"));
    // After 150 ms the seek still counts as recent, so this tick sends no request either.
    f.clock.advance(150ms);
    ASSERT_TRUE(f.tick());
    EXPECT_TRUE(f.videos[0]->calls.requests.empty());
    // About to play: requests go at once.
    ASSERT_TRUE(f.apply(Cmd::play()));
    // Playback has not begun, so the clock still stands at the seek target and the request asks
    // for 1.0.
    ASSERT_TRUE(f.tick());
    EXPECT_EQ(f.videos[0]->calls.requests, std::vector<double>{1.0});
}

TEST(PlaybackPeriodicStep, OnlyTheNewestUrgentFrameIsShown) {
    ContextFixture f(1, 0);
    f.context->base_time = 5.0;
    // All three lie seconds ahead of the clock at 5.0, and the last is shown anyway: urgent frames
    // skip the timing check, and the newest replaces those queued before it.
    for (double t : {7.0, 8.0, 9.0}) f.videos[0]->push_urgent(frame(t));
    ASSERT_TRUE(f.tick());
    EXPECT_EQ(shown(f.take_events()), std::vector<double>{9.0});
    // The urgent frame is sent out without being kept as the entry's current frame.
    EXPECT_FALSE(f.context->video_sources[0].current);
}

TEST(PlaybackPeriodicStep, EndedOnceWhenEverySourceHasEnded) {
    ContextFixture f(2, 1);
    f.videos[0]->push(video_end());
    ASSERT_TRUE(f.tick());
    EXPECT_TRUE(f.context->video_sources[0].ended);
    // One ended source out of three is not enough for the event.
    EXPECT_EQ(count_of<pb::event::Ended>(f.take_events()), 0u);
    f.videos[1]->push(video_end());
    f.audios[0]->push(audio_end());
    ASSERT_TRUE(f.tick());
    // The audio end is read by the render thread's pull.
    f.audios[0]->calls.requests.clear();
    // Takes the place of the render thread: the channel is marked as playing, and the pull below
    // then reads the end message, which a tick alone does not do.
    f.context->audio_sources[0].channel->state().blocking_lock()->playing = true;
    ASSERT_TRUE(f.context->audio_sources[0].channel->next_sample());
    ASSERT_TRUE(f.tick());
    // A further tick after the end must not report it again.
    ASSERT_TRUE(f.tick());
    EXPECT_EQ(count_of<pb::event::Ended>(f.take_events()), 1u);
    EXPECT_TRUE(f.context->ended);
}

// Whole sessions on the null host, driven on a manual clock.
struct SessionFixture {
    // Must stay above the runtime, which is initialised from it.
    rt::ManualClock clock{rt::Instant{} + 1000s};
    rt::Runtime runtime{std::move(*rt::Runtime::current_thread(clock.clock()))};
    // One device with a single configuration, stereo F32 at 48000 Hz, so rendered output can be
    // read back as interleaved floats.
    std::shared_ptr<ao::NullHost> host = std::make_shared<ao::NullHost>(
        std::vector<ao::NullDeviceSpec>{{std::string("Speakers"), true,
                                         std::vector<ao::SupportedStreamConfigRange>{
                                             {2, 48000, 48000, {ao::SupportedBufferSize::Range{0, 4294967295U}},
                                              ao::SampleFormat::F32, 10ms}}}},
        0);

    base::Result<pb::PlaybackSession> create(std::vector<pb::SessionVideoSourceRef> video,
                                             std::vector<pb::SessionAudioSourceRef> audio) {
        // Blocks until creation has finished, including the start of the sources, so a failing
        // source shows up in the returned result.
        return runtime.block_on(pb::PlaybackSession::create(std::move(video), std::move(audio), std::nullopt, host));
    }
    // Lets the session's tasks run for a bounded number of turns without moving the clock. Queued
    // commands are handled, but timers do not come due.
    void drive() { runtime.block_on(yield_times(20)); }
    void step(rt::Duration by = 5ms) {
        // The clock moves first, so that timers due at the new time can fire within the same step.
        clock.advance(by);
        drive();
    }
};

std::vector<pb::PlaybackEvent> drain(rt::mpsc::Receiver<pb::PlaybackEvent>& rx) {
    std::vector<pb::PlaybackEvent> out;
    while (auto got = rx.try_recv()) out.push_back(std::move(*got));
    return out;
}

TEST(PlaybackSession, QueuedCommands) {
    SessionFixture f;
    auto video = std::make_shared<ScriptedVideoSource>("screen");
    auto session = f.create({video}, {});
    ASSERT_TRUE(session) << session.error().detailed();
    auto events = session->take_events();
    ASSERT_TRUE(events);
    auto again = session->take_events();
    // The receiver can be taken once; a second call must return an error and not another receiver.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "events already taken");

    // Play and Pause together: paused, no event.
    session->play();
    session->pause();
    f.drive();
    EXPECT_TRUE(drain(*events).empty());

    // Three seeks together: one applied, one more request id.
    session->seek(1.0);
    session->seek(2.0);
    session->seek(3.0);
    f.drive();
    // Merging happens before request ids are handed out, so the surviving seek has id 1 and not 3.
    EXPECT_EQ(video->calls.seeks, (std::vector<std::pair<double, std::uint32_t>>{{3.0, 1}}));

    quenda::testing::LogCapture log;
    // The runtime is not driven inside this loop, so nothing empties the command queue and it
    // overflows before the fifth seek is through. The overflow is logged and the call does not
    // block.
    for (int i = 0; i < 5; ++i) session->seek(4.0 + i);
    EXPECT_TRUE(log.contains(Level::Error, pb::kSessionTarget, "Playback session channel is full, cannot seek"));
}

TEST(PlaybackSession, WithoutSourcesEndsOnce) {
    SessionFixture f;
    auto session = f.create({}, {});
    ASSERT_TRUE(session) << session.error().detailed();
    auto events = *session->take_events();
    // Keeps stepping for 25 ms of clock time, so a repeated end event would be counted.
    for (int i = 0; i < 5; ++i) f.step();
    EXPECT_EQ(count_of<pb::event::Ended>(drain(events)), 1u);
}

TEST(PlaybackSession, ASourceThatFailsToStartFailsTheSession) {
    SessionFixture f;
    // Listed before the failing source, so it has already started and holds its senders when
    // creation fails.
    auto first = std::make_shared<ScriptedVideoSource>("first");
    auto second = std::make_shared<ScriptedVideoSource>("second");
    second->fail_start = true;
    auto session = f.create({first, second}, {});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "video source failed to start");
    // Creation must drop the receivers it had already connected; the first source sees that as a
    // closed channel.
    EXPECT_TRUE(first->frames_->is_closed());
}

TEST(PlaybackSession, WithoutAnEventReceiverTheLoopEnds) {
    SessionFixture f;
    auto video = std::make_shared<ScriptedVideoSource>("screen");
    auto session = f.create({video}, {});
    ASSERT_TRUE(session);
    { auto dropped = *session->take_events(); }
    // With the receiver gone, the Playing event cannot be delivered, and that ends the session's
    // loop during the drive below.
    session->play();
    f.drive();
    quenda::testing::LogCapture log;
    // The loop has ended, so its command channel is closed and this call reports that through the
    // log.
    session->play();
    EXPECT_TRUE(log.contains(Level::Error, pb::kSessionTarget, "Playback session closed, cannot play"));
}

TEST(PlaybackSession, DroppingTheHandleClosesTheSourcesChannels) {
    SessionFixture f;
    auto video = std::make_shared<ScriptedVideoSource>("screen");
    auto audio_source = std::make_shared<ScriptedAudioSource>("mic");
    {
        auto session = f.create({video}, {audio_source});
        ASSERT_TRUE(session);
        // Gives the running loop a turn before the handle goes away at the end of the scope.
        f.drive();
    }
    // Destroying the handle is not enough by itself: the loop needs turns to notice it and release
    // its receivers.
    f.drive();
    EXPECT_TRUE(video->frames_->is_closed());
    EXPECT_TRUE(audio_source->samples_->is_closed());
}

}  // namespace

namespace {

// Sources that produce 2 s of media on request: frames every 1/30 s, and stereo blocks of
// 1024 frames at 48 kHz whose values count the frames, so gaps and repeats show.
struct GeneratedMedia {
    static constexpr double kLength = 2.0;
    std::shared_ptr<ScriptedVideoSource> video = std::make_shared<ScriptedVideoSource>("screen");
    std::shared_ptr<ScriptedAudioSource> sound = std::make_shared<ScriptedAudioSource>("mic");
    int next_frame = 0;
    std::uint64_t next_audio_frame = 0;
    bool video_ended = false;
    bool audio_ended = false;

    // Yields 1/8000 up to 0.5 and never 0, so a zero in the output can only be silence.
    // Neighbouring frames differ by 1/8000, except at the wrap: frame 3999 gives 0.5 and frame
    // 4000 gives 1/8000 again.
    static float value_of(std::uint64_t frame) { return static_cast<float>(frame % 4000 + 1) / 8000.0F; }

    // The callbacks capture this, so the object must stay at its address for as long as they can
    // be called.
    GeneratedMedia() {
        video->on_request = [this](double) {
            for (;;) {
                if (video_ended) return;
                const double t = next_frame / 30.0;
                auto message = t < kLength ? frame(t) : video_end();
                // A full channel ends the burst before next_frame is raised, so the next request
                // builds the same frame again and none is skipped.
                if (!video->frames_->try_send(std::move(message))) return;
                // Marked after the end message was accepted; a refused one is tried again on the
                // next request. Frames 0 to 59 are media, and 60 / 30 = 2.0 gives the end.
                if (t >= kLength) video_ended = true;
                ++next_frame;
            }
        };
        sound->on_request = [this](double) {
            for (;;) {
                if (audio_ended) return;
                const double t = static_cast<double>(next_audio_frame) / 48000.0;
                pb::AudioSampleMessage message = audio_end();
                // Blocks are sent whole: the one starting at frame 95232 (1.984 s) still
                // qualifies, so 94 blocks or 96256 frames go out, slightly more than 2 s.
                if (t < kLength) {
                    std::vector<float> values(2048);
                    // Left and right carry the same value, so checking one channel of the output
                    // is enough.
                    for (std::uint64_t i = 0; i < 1024; ++i) values[2 * i] = values[2 * i + 1] = value_of(next_audio_frame + i);
                    message = {pb::AudioSampleMessage::Sample{
                        0, std::make_shared<sample::MemoryAudioSample>(std::move(values), sample::ChannelLayout::stereo(),
                                                                       48000, at(t))}};
                }
                if (!sound->samples_->try_send(std::move(message))) return;
                if (t >= kLength) audio_ended = true;
                next_audio_frame += 1024;
            }
        };
    }
};

TEST(PlaybackSession, PlaysGeneratedMediaEndToEnd) {
    for (const double speed : {1.0, 2.0}) {
        SCOPED_TRACE(speed);
        SessionFixture f;
        GeneratedMedia media;
        auto session = f.create({media.video}, {media.sound});
        ASSERT_TRUE(session) << session.error().detailed();
        auto events = *session->take_events();
        auto renderer = f.host->renderer(0);
        ASSERT_TRUE(renderer);
        session->set_playback_speed(speed);
        session->play();

        std::vector<double> frames;
        std::vector<rt::Instant> updates;
        std::optional<rt::Instant> playing_since;
        std::size_t ended = 0;
        std::optional<double> started_at;
        // The limit of 1000 steps is 5 s of clock time, so a session that never ends fails the
        // check on ended instead of hanging.
        for (int step = 0; step < 1000 && ended == 0; ++step) {
            f.step();
            // 240 frames at 48000 Hz are 5 ms, the same as one step, so the device consumes audio
            // at the pace of the clock.
            ASSERT_TRUE(renderer->pump(240));
            for (auto& e : drain(events)) {
                if (std::holds_alternative<pb::event::Ended>(e)) ++ended;
                if (std::holds_alternative<pb::event::TimeUpdate>(e)) updates.push_back(f.clock.now());
                if (const auto* shown_frame = std::get_if<pb::event::VideoFrame>(&e)) {
                    const double t = shown_frame->sample->time().as_seconds();
                    // Frame 0.0 can appear before the clock moves, so measuring starts with the
                    // first later frame.
                    if (!playing_since && t > 0.0) playing_since = f.clock.now();
                    if (playing_since) {
                        if (!started_at) started_at = t;
                        // The session clock since the first moving frame; frames follow the
                        // audio actually played, which sits within a few ms of it.
                        const double clock =
                            *started_at + std::chrono::duration<double>(f.clock.now() - *playing_since).count() * speed;
                        // At speed 2, with a first moving frame at 0.033, a frame shown 100 ms
                        // later should be near 0.033 + 0.2 = 0.233. The tolerance of 0.03 is just
                        // under the 1/30 s between frames.
                        EXPECT_NEAR(t, clock, 0.03) << "frame " << frames.size();
                    }
                    if (!frames.empty()) {
                        // Strictly greater, so a repeated frame fails as well as one out of order.
                        EXPECT_GT(t, frames.back());
                    }
                    frames.push_back(t);
                }
            }
        }
        EXPECT_EQ(ended, 1u);
        // The clip has 60 frames; the lower bounds leave room for some being dropped.
        EXPECT_GT(frames.size(), speed == 1.0 ? 50u : 25u);
        // Starts at 2 to leave out the first gap, since a command such as a speed change sends a
        // time update of its own, outside the periodic spacing.
        for (std::size_t i = 2; i < updates.size(); ++i) EXPECT_GE(updates[i] - updates[i - 1], 50ms);

        // Limited to speed 1, where the samples pass through unchanged; the tempo filter produces
        // new values at other speeds, so counting them would prove nothing.
        if (speed == 1.0) {
            // The audio that reached the device: one run of consecutive blocks.
            const auto bytes = renderer->output();
            std::vector<float> out(bytes.size() / sizeof(float));
            std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
            std::size_t first = 0;
            while (first < out.size() && out[first] == 0.0F) ++first;
            ASSERT_LT(first, out.size());
            // Only the silence at both ends is trimmed. Zeros in the middle stay in and count as
            // jumps.
            std::size_t last = out.size();
            while (last > first && out[last - 1] == 0.0F) --last;
            std::size_t jumps = 0;
            // Steps by two to compare the same channel of neighbouring frames.
            for (std::size_t i = first + 2; i < last; i += 2) {
                const float step_value = out[i] - out[i - 2];
                // A normal step is 0.000125. A missing frame gives 0.00025 and a repeated one 0,
                // both outside the 0.00001 tolerance. The second condition allows the wrap, where
                // the value falls back to 1/8000.
                if (std::fabs(step_value - 1.0F / 8000.0F) > 1e-5F && std::fabs(out[i] - 1.0F / 8000.0F) > 1e-5F) ++jumps;
            }
            EXPECT_EQ(jumps, 0u);
            // Halving turns samples into frames: more than one second of the clip must have
            // reached the device, so an almost empty output cannot pass.
            EXPECT_GT((last - first) / 2, 48000u);
        }
    }
}

}  // namespace
