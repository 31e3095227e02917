// The video renderer thread over a real renderer drawing a small solid-background timeline.
// The burst budget runs on a manual clock that never moves, so a burst ends only when the
// frame channel is full or the timeline ends.

#include "service/services/playback/renderer_request.hpp"

#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/rt/clock.hpp>
#include <quenda/testing/log_capture.hpp>

#include "segment_builder.hpp"

namespace quenda::service::playback {
namespace {

namespace r = quenda::render;
using quenda::playback::VideoFrameMessage;
using namespace renderer_request;
using playback_tests::solid_timeline;

// What one channel received: "g<generation>@<index>" per frame (at 30 fps) or chunk (at its
// first sample of 48,000 Hz), "g<generation>:end". Every frame carries its layer boxes.
template <class Message>
std::vector<std::string> drain(quenda::playback::channel::Receiver<Message>& receiver, std::int64_t rate) {
    std::vector<std::string> out;
    while (auto message = receiver.take()) {
        if (const auto* sample = std::get_if<typename Message::Sample>(&message->value)) {
            if constexpr (std::is_same_v<Message, VideoFrameMessage>) {
                EXPECT_NE(sample->metadata, nullptr);
            }
            const auto time = sample->sample->time();
            out.push_back("g" + std::to_string(sample->request_id) + "@" +
                          std::to_string(time.value * rate / time.timescale));
        } else {
            out.push_back("g" + std::to_string(message->request_id()) + ":end");
        }
    }
    return out;
}

// Runs the thread over `requests` (after registering the channels unless told not to) and
// returns once the queue has closed and the thread has ended.
struct VideoRun {
    std::size_t capacity = 30;
    bool register_source = true;
    rt::ManualClock clock;
    std::vector<std::string> frames;
    std::vector<std::string> urgent;
    base::Status outcome;

    void run(std::vector<RendererRequest> requests) {
        auto [frame_tx, frame_rx] = quenda::playback::channel::channel<VideoFrameMessage>(capacity);
        auto [urgent_tx, urgent_rx] = quenda::playback::channel::channel<VideoFrameMessage>(30);
        auto [tx, rx] = rt::mpsc::channel<RendererRequest>(64);
        r::RendererConfig config{.mode = r::RendererMode::VideoOnly, .fps = 30, .width = 64, .height = 36};
        config.clock = clock.clock();
        std::thread thread([&, rx = std::move(rx), config]() mutable {
            outcome = run_video_renderer(config, std::move(rx));
        });
        if (register_source) (void)tx.blocking_send(RegisterVideoSource{frame_tx, urgent_tx});
        for (auto& request : requests) (void)tx.blocking_send(std::move(request));
        { auto closed = std::move(tx); }
        thread.join();
        frames = drain(frame_rx, 30);
        urgent = drain(urgent_rx, 30);
    }
};

std::vector<std::string> frames_from(std::uint32_t generation, int first, int count, int step = 1) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("g" + std::to_string(generation) + "@" + std::to_string(first + i * step));
    return out;
}

TEST(VideoRendererThread, IgnoredSeeksAndAMissingSource) {
    testing::LogCapture log;
    VideoRun run;
    run.register_source = false;
    run.run({SetTimeline{solid_timeline(2.0)}, Seek{1.0, 0}, Seek{1.0, 3}, Render{1.0}});
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(log.matching("No video source registered, ignoring render request").size(), 2u);

    VideoRun repeated;
    repeated.capacity = 2;
    repeated.run({SetTimeline{solid_timeline(2.0)}, Seek{0.5, 0}, Seek{1.0, 4}, Seek{0.0, 4}});
    // Generation 0 is the initial one and the second seek repeats generation 4: one burst.
    EXPECT_EQ(repeated.frames, frames_from(4, 30, 2));
    EXPECT_EQ(repeated.urgent, frames_from(4, 30, 1));
}

TEST(VideoRendererThread, OnlyAFrameNearTheSeekIsUrgent) {
    VideoRun run;
    run.capacity = 3;
    // The renderer sits at 0.5 s when the second generation asks for 0.5: the first frame is
    // within 0.1 s and goes to both channels.
    run.run({SetTimeline{solid_timeline(2.0)}, Seek{0.5, 1}});
    EXPECT_EQ(run.frames, frames_from(1, 15, 3));
    EXPECT_EQ(run.urgent, frames_from(1, 15, 1));
}

TEST(VideoRendererThread, RenderFactorFourDrawsEveryFourthIteration) {
    VideoRun run;
    run.capacity = 3;
    run.run({SetTimeline{solid_timeline(2.0)}, SetRenderFactor{4}, Seek{0.0, 1}});
    EXPECT_EQ(run.frames, frames_from(1, 0, 3, 4));
}

TEST(VideoRendererThread, OneEndPerRenderAtTheEndAndAFullChannelRendersNothing) {
    VideoRun run;
    run.capacity = 5;
    // 0.1 s is three frames; the burst sends them, then End; each later Render sends one End.
    run.run({SetTimeline{solid_timeline(0.1)}, Seek{0.0, 2}, Render{0.1}});
    auto expected = frames_from(2, 0, 3);
    expected.push_back("g2:end");
    expected.push_back("g2:end");
    EXPECT_EQ(run.frames, expected);

    VideoRun full;
    full.capacity = 2;
    full.run({SetTimeline{solid_timeline(2.0)}, Seek{0.0, 1}, Render{0.1}, Render{0.2}});
    EXPECT_EQ(full.frames, frames_from(1, 0, 2));
}

TEST(VideoRendererThread, AFailedFrameSendsEndAndTheThreadStays) {
    testing::LogCapture log;
    VideoRun run;
    run.capacity = 4;
    // No timeline yet: the frame fails, End goes out, and the next generation renders.
    run.run({Seek{0.0, 1}, SetTimeline{solid_timeline(2.0)}, Seek{0.0, 2}});
    auto expected = std::vector<std::string>{"g1:end"};
    for (auto& frame : frames_from(2, 0, 3)) expected.push_back(frame);
    EXPECT_EQ(run.frames, expected);
    EXPECT_EQ(log.matching("Video renderer error: Unable to render video without a timeline").size(), 1u);
    ASSERT_TRUE(run.outcome);
}

TEST(VideoRendererThread, RegistrationsAndParameters) {
    testing::LogCapture log;
    VideoRun run;
    run.capacity = 1;
    auto [other_tx, other_rx] = quenda::playback::channel::channel<VideoFrameMessage>(1);
    auto [audio_tx, audio_rx] = quenda::playback::channel::channel<quenda::playback::AudioSampleMessage>(1);
    run.run({RegisterVideoSource{other_tx, std::nullopt}, RegisterAudioSource{audio_tx},
             SetParameter{"skip_transitions", "True"}, SetTimeline{solid_timeline(1.0)}, Seek{0.0, 1}, Terminate{},
             Render{0.5}});
    EXPECT_TRUE(log.contains(log::Level::Warn, kRenderTarget, "Video source already registered, ignoring new registration"));
    EXPECT_TRUE(log.contains(log::Level::Warn, kRenderTarget,
                             "Audio source registration request received in video renderer, ignoring"));
    EXPECT_TRUE(log.contains(log::Level::Debug, kRenderTarget,
                             "Video renderer termination request received, terminating renderer"));
    // The first registration stays; nothing after Terminate is handled.
    EXPECT_EQ(run.frames, frames_from(1, 0, 1));
    EXPECT_FALSE(other_rx.take());
}

using quenda::playback::AudioSampleMessage;

struct AudioRun {
    std::size_t capacity = 15;
    rt::ManualClock clock;
    std::vector<std::string> chunks;
    base::Status outcome;

    void run(std::vector<RendererRequest> requests) {
        auto [chunk_tx, chunk_rx] = quenda::playback::channel::channel<AudioSampleMessage>(capacity);
        auto [tx, rx] = rt::mpsc::channel<RendererRequest>(64);
        r::RendererConfig config{.mode = r::RendererMode::AudioOnly};
        config.sample_rate = 48000;
        config.clock = clock.clock();
        std::thread thread([&, rx = std::move(rx), config]() mutable {
            outcome = run_audio_renderer(config, std::move(rx));
        });
        (void)tx.blocking_send(RegisterAudioSource{chunk_tx});
        for (auto& request : requests) (void)tx.blocking_send(std::move(request));
        { auto closed = std::move(tx); }
        thread.join();
        chunks = drain(chunk_rx, 48000);
    }
};

TEST(AudioRendererThread, ChunksThenOneEndPerRender) {
    AudioRun run;
    // 0.05 s: chunks at samples 0, 1024 and 2048, then End; a later Render sends one End.
    run.run({SetTimeline{solid_timeline(0.05)}, Seek{0.0, 0}, SetParameter{"skip_transitions", "true"},
             SetRenderFactor{4}, Seek{0.0, 1}, Seek{0.01, 1}, Render{0.05}});
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.chunks, (std::vector<std::string>{"g1@0", "g1@1024", "g1@2048", "g1:end", "g1:end"}));
}

TEST(AudioRendererThread, AChunkBeforeTheTargetIsDropped) {
    testing::LogCapture log;
    AudioRun run;
    run.capacity = 2;
    // The seek lands between samples: the chunk at sample 1440 begins before the target.
    run.run({SetTimeline{solid_timeline(0.2)}, Seek{0.0300001, 2}});
    EXPECT_EQ(run.chunks, (std::vector<std::string>{"g2@2464", "g2@3488"}));
    EXPECT_EQ(log.matching("Skipping audio sample with time 0.03").size(), 1u);
}

TEST(AudioRendererThread, AFailedChunkSendsEndAndTheThreadStays) {
    testing::LogCapture log;
    AudioRun run;
    run.capacity = 2;
    run.run({Seek{0.0, 1}, SetTimeline{solid_timeline(0.2)}, Seek{0.0, 2}, RegisterVideoSource{
                 quenda::playback::channel::channel<VideoFrameMessage>(1).first, std::nullopt}});
    EXPECT_EQ(run.chunks, (std::vector<std::string>{"g1:end", "g2@0"}));
    EXPECT_EQ(log.matching("Audio renderer error: Unable to render audio without a timeline").size(), 1u);
    EXPECT_TRUE(log.contains(log::Level::Warn, kRenderTarget,
                             "Video source registration request received in audio renderer, ignoring"));
    ASSERT_TRUE(run.outcome);
}

}  // namespace
}  // namespace quenda::service::playback
