// The renderer handle over its two real renderer threads.

#include "service/services/playback/renderer_handle.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/log_capture.hpp>

#include "segment_builder.hpp"

namespace quenda::service::playback {
namespace {

namespace r = quenda::render;
namespace pb = quenda::playback;
using namespace renderer_request;
using playback_tests::solid_timeline;

// Spins, without sleeping, until `done` holds; false after a generous number of turns.
template <class Done>
bool spin_until(Done done) {
    // The bound turns a message that never comes into a false result, so the test fails instead of
    // hanging.
    for (int spin = 0; spin < 50'000'000; ++spin) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return false;
}

// Waits for the other thread's message.
template <class T>
std::optional<T> next_message(pb::channel::Receiver<T>& receiver) {
    // take() does not wait, so it is polled. If the turns run out, the last empty result is
    // returned, and callers must check it before they dereference it.
    std::optional<T> message;
    spin_until([&] { return (message = receiver.take()).has_value(); });
    return message;
}

bool wait_for_log(const testing::LogCapture& log, std::string_view text) {
    return spin_until([&] { return !log.matching(text).empty(); });
}

// Each pair holds the sender in `first` and the receiver in `second`. With capacity 1, one message
// fills a channel, so the test reads a single chunk and a single frame from the renderers.
struct Channels {
    std::pair<pb::channel::Sender<pb::VideoFrameMessage>, pb::channel::Receiver<pb::VideoFrameMessage>> frames =
        pb::channel::channel<pb::VideoFrameMessage>(1);
    std::pair<pb::channel::Sender<pb::VideoFrameMessage>, pb::channel::Receiver<pb::VideoFrameMessage>> urgent =
        pb::channel::channel<pb::VideoFrameMessage>(1);
    std::pair<pb::channel::Sender<pb::AudioSampleMessage>, pb::channel::Receiver<pb::AudioSampleMessage>> audio =
        pb::channel::channel<pb::AudioSampleMessage>(1);
};

// Registers the sources, then sends both timelines, then seeks, and returns the first failure. The
// order matters: a render request that finds no source is ignored, and one that finds no timeline
// ends in an error. The handle comes in by value, so the coroutine keeps the renderer alive across
// its suspensions.
rt::Task<base::Status> set_up(std::shared_ptr<RendererHandle> handle, pb::channel::Sender<pb::VideoFrameMessage> frames,
                              pb::channel::Sender<pb::VideoFrameMessage> urgent,
                              pb::channel::Sender<pb::AudioSampleMessage> audio) {
    if (auto s = co_await handle->start(frames, urgent); !s) co_return s;
    if (auto s = co_await handle->start(audio); !s) co_return s;
    RendererRequest audio_timeline = SetTimeline{solid_timeline(1.0)};
    RendererRequest video_timeline = SetTimeline{solid_timeline(1.0)};
    auto audio_sent = handle->send_audio(std::move(audio_timeline));
    if (auto s = co_await std::move(audio_sent); !s) co_return s;
    auto video_sent = handle->send_video(std::move(video_timeline));
    if (auto s = co_await std::move(video_sent); !s) co_return s;
    // The kind routes the seek to the audio thread. The video thread gets a timeline but no new
    // generation, which the test below relies on.
    co_return co_await handle->seek(pb::SessionSourceKind::Audio, 0.0, 1);
}

rt::Task<base::Status> render_video(std::shared_ptr<RendererHandle> handle) {
    co_return co_await handle->request_buffer(pb::SessionSourceKind::Video, 0.0);
}

// The release spawns the termination task on this runtime; a few turns let it queue both.
rt::Task<void> release(std::shared_ptr<RendererHandle> handle) {
    // The caller moved its pointer in, so this drops the last reference and starts the
    // termination.
    handle.reset();
    for (int turn = 0; turn < 4; ++turn) co_await rt::yield_now();
}

TEST(RendererHandleTest, SeeksByKindAndTheLastReleaseTerminatesBothThreads) {
    testing::LogCapture log;
    rt::ManualClock clock;
    auto runtime = *rt::Runtime::current_thread();
    r::RendererConfig video{.mode = r::RendererMode::VideoOnly, .fps = 30, .width = 64, .height = 36};
    // Nothing advances this clock during the test, so no time passes for either renderer however
    // slowly the threads run.
    video.clock = clock.clock();
    r::RendererConfig audio{.mode = r::RendererMode::AudioOnly};
    audio.clock = clock.clock();
    auto handle = RendererHandle::start(video, audio);
    ASSERT_TRUE(handle) << handle.error().detailed();
    EXPECT_EQ((*handle)->name(), "renderer");
    Channels channels;
    ASSERT_TRUE(runtime.block_on(
        set_up(*handle, channels.frames.first, channels.urgent.first, channels.audio.first)));

    // The audio seek reached the audio thread only: its chunk carries generation 1, while the
    // video thread still renders generation 0.
    auto chunk = next_message(channels.audio.second);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->request_id(), 1u);
    // The video thread has had no seek, so this explicit request is what makes it draw.
    ASSERT_TRUE(runtime.block_on(render_video(*handle)));
    auto frame = next_message(channels.frames.second);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->request_id(), 0u);

    // Moving out of the result leaves the test without a reference of its own; a copy kept here
    // would stop the release from being the last one. The threads then end in their own time,
    // hence the polling of the log.
    runtime.block_on(release(std::move(*handle)));
    EXPECT_TRUE(wait_for_log(log, "Renderer termination request received, terminating renderer"));
    EXPECT_TRUE(wait_for_log(log, "Video renderer termination request received, terminating renderer"));
}

// Stricter than wait_for_log: level and target must match too, which tells apart two entries with
// the same text.
bool wait_for_entry(const testing::LogCapture& log, log::Level level, std::string_view target, std::string_view text) {
    return spin_until([&] { return log.contains(level, target, text); });
}

TEST(RendererHandleTest, ARendererThatCannotBeBuiltFailsItsThreadAndTheOtherStillTerminates) {
    testing::LogCapture log;
    auto runtime = *rt::Runtime::current_thread();
    r::RendererConfig video{.mode = r::RendererMode::VideoOnly, .fps = 30, .width = 64, .height = 36};
    r::RendererConfig audio{.mode = r::RendererMode::AudioOnly};
    // Stereo is what the audio renderer refuses. start() still succeeds below, because the refusal
    // happens on the audio thread and shows up in the log rather than in the returned result.
    audio.channel_layout = sample::ChannelLayout::stereo();
    auto handle = RendererHandle::start(video, audio);
    ASSERT_TRUE(handle) << handle.error().detailed();

    // The audio thread logs its error, then ends as a failed thread.
    const std::string refused = "AudioRenderer only supports mono audio at the moment";
    EXPECT_TRUE(wait_for_entry(log, log::Level::Error, kRenderTarget, "Audio renderer error: " + refused));
    // The same text is expected a second time under the thread runtime's own target, which shows
    // that the error also left the thread's body.
    EXPECT_TRUE(wait_for_entry(log, log::Level::Error, "quenda::rt::thread", "Audio renderer error: " + refused));

    // Its closed queue is passed over: the video thread still gets its Terminate.
    runtime.block_on(release(std::move(*handle)));
    EXPECT_TRUE(wait_for_log(log, "Video renderer termination request received, terminating renderer"));
}

}  // namespace
}  // namespace quenda::service::playback
