// The renderer: frame times and jumps, the end of the timeline, seeks, layer boxes, the
// interleaving of both sides, failed frames, and the boxes' JSON.

#include "pipeline_fixture.hpp"

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenda::render {
namespace {

using quenda::log::Level;
using namespace test;

// Gives null after a recorded failure. The tests use the pointer unchecked, so a failed creation
// ends in a null dereference.
std::unique_ptr<Renderer> make_renderer(RendererMode mode = RendererMode::VideoOnly, std::uint32_t fps = 30) {
    auto made = Renderer::create({.mode = mode, .fps = fps, .width = 64, .height = 36});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().detailed());
    return made ? std::move(*made) : nullptr;
}

// A timeline of `seconds` with a solid background and no layout.
Timeline empty_timeline(double seconds) {
    Timeline timeline;
    // The path doesn't exist, and the tests still expect frames from this timeline, so a clip that
    // no layout shows must not make rendering fail.
    timeline.video.push_back(video_track("none", std::nullopt, {segment(clip("/nonexistent.mp4"), 0.0, seconds)}));
    timeline.background = backgrounds({BackgroundSegment{{RenderBackgroundSolid{{10, 20, 30}}}, 0.0, seconds}});
    return timeline;
}

time::Time frame_time(Renderer& r, std::optional<double> requested = std::nullopt) {
    auto rendered = rt::block_on(r.render_video_frame_with_metadata(requested));
    EXPECT_TRUE(rendered.has_value()) << (rendered ? "" : rendered.error().detailed());
    // Errors and the end of the timeline both give -1/1, a time no rendered frame has, so the
    // caller's comparison fails without an empty optional being read.
    if (!rendered || !*rendered) return {-1, 1};
    return (*rendered)->frame->time();
}

TEST(Renderer, FramesCountUpJumpForwardOnlyAndEndWithTheTimeline) {
    testing::LogCapture logs;
    auto r = make_renderer();
    r->set_timeline(empty_timeline(10.0));
    EXPECT_EQ(r->duration(), 10.0);
    EXPECT_EQ(frame_time(*r), (time::Time{0, 30}));
    EXPECT_EQ(frame_time(*r), (time::Time{1, 30}));
    // Time times the 30 fps gives the index, here 10.
    r->seek(10.0 / 30);
    // The requested 0.2 s lies before the current 10/30 s, so it is ignored: a request never moves
    // the renderer back.
    EXPECT_EQ(frame_time(*r, 0.2), (time::Time{10, 30}));
    // Has to be checked before the next request, which does log a jump.
    EXPECT_TRUE(logs.matching("Jumping").empty());
    r->seek(10.0 / 30);
    // 2.0 s is ahead of 10/30 s, so the renderer skips to frame 2.0 × 30 = 60 and warns.
    EXPECT_EQ(frame_time(*r, 2.0), (time::Time{60, 30}));
    EXPECT_TRUE(logs.contains(Level::Warn, "quenda_render::video",
                              "Requested video samples after time 2, but current time is 0.3333333333333333. Jumping"));
    // Frame 299 is the last one: frame 300 would start at 10.0 s, which is already the end.
    r->seek(299.0 / 30);
    EXPECT_EQ(frame_time(*r), (time::Time{299, 30}));
    // The end is a success holding nothing, not an error, and the index stays at 300 however often
    // a frame is asked for. The plain call reports the same end as a null frame.
    EXPECT_EQ(*rt::block_on(r->render_video_frame_with_metadata(std::nullopt)), std::nullopt);
    EXPECT_EQ(r->frame_index(), 300U);
    EXPECT_EQ(*rt::block_on(r->render_video_frame()), nullptr);

    // Reaching the end is not final: a seek back to 2.5 s resumes at frame 75.
    r->seek(2.5);
    EXPECT_EQ(frame_time(*r), (time::Time{75, 30}));
    EXPECT_EQ(frame_time(*r), (time::Time{76, 30}));
    // 1e12 s × 30 is far beyond 32 bits, so the index stops at the largest value instead of
    // wrapping round.
    r->seek(1e12);
    EXPECT_EQ(r->frame_index(), 4294967295U);
}

// One seek reaches both the video and the audio side, and each logs its own warning under its own
// target. Both positions are 0 afterwards.
TEST(Renderer, ANegativeSeekWarnsForEachSide) {
    testing::LogCapture logs;
    auto r = make_renderer(RendererMode::VideoAndAudio);
    r->seek(-1.0);
    EXPECT_TRUE(logs.contains(Level::Warn, "quenda_render::video", "Time must be >= 0 for rendering, but received -1"));
    EXPECT_TRUE(
        logs.contains(Level::Warn, "quenda_render::audio", "Time must be >= 0 for audio decoding, but received -1"));
    EXPECT_EQ(r->frame_index(), 0U);
    EXPECT_EQ(r->audio()->position(), 0U);
}

// Neither renderer is given a timeline, yet the side that is switched off reports that it is not
// enabled. That check therefore comes before the one for a timeline, and only the enabled side
// complains about the timeline.
TEST(Renderer, MissingSidesAndTimelines) {
    auto audio_only = make_renderer(RendererMode::AudioOnly);
    auto video = rt::block_on(audio_only->render_video_frame_with_metadata(std::nullopt));
    ASSERT_FALSE(video.has_value());
    EXPECT_EQ(video.error().message(), "Video renderer is not enabled");
    EXPECT_EQ(audio_only->render_audio(std::nullopt).error().message(), "Unable to render audio without a timeline");
    auto video_only = make_renderer();
    EXPECT_EQ(rt::block_on(video_only->render_video_frame()).error().message(),
              "Unable to render video without a timeline");
    EXPECT_EQ(video_only->render_audio(std::nullopt).error().message(), "Audio renderer is not enabled");
}

TEST(Renderer, LayerBoxesAreFractionsOfTheRenderSize) {
    FrameState frame;
    Layer layer;
    layer.id = "camera";
    layer.layout_rect = {480, 270, 960, 540};
    layer.layout_radius = 54;
    layer.hide_on_cursor_overlap = true;
    frame.layers.push_back(layer);
    const auto boxes = layer_bounding_boxes(frame, 1920, 1080);
    ASSERT_EQ(boxes.size(), 1U);
    // x and width are divided by 1920, y and height by 1080: 480/1920 = 0.25 and 540/1080 = 0.5.
    // The radius is a fraction of the height, 54/1080 = 0.05; by the width it would be about
    // 0.028.
    EXPECT_EQ(boxes[0], (LayerBoundingBox{"camera", 0.25F, 0.25F, 0.5F, 0.5F, 0.05F, true, false}));
    EXPECT_EQ(render_dimension(1920, 2.0F), 960);
    // Converting NaN to an integer is undefined in C++, so the function has to settle on 0 itself.
    EXPECT_EQ(render_dimension(1080, std::numeric_limits<float>::quiet_NaN()), 0);
}

// The side whose next output starts earlier goes first. Both start at 0, where video wins the tie;
// the next audio blocks start at 0 and 1024/48000 = 0.021 s, both before the second video frame at
// 0.033 s. Hence "vaa".
TEST(Renderer, RenderNextInterleavesWithVideoOnTies) {
    auto r = make_renderer(RendererMode::VideoAndAudio);
    r->set_timeline(empty_timeline(0.05));
    std::vector<char> order;
    for (;;) {
        auto next = rt::block_on(r->render_next());
        ASSERT_TRUE(next.has_value()) << next.error().detailed();
        const bool video = std::holds_alternative<sample::VideoSampleRef>(*next);
        // A null pointer in either alternative means that side has ended, and the loop stops at
        // the first one.
        const bool ended = video ? std::get<0>(*next) == nullptr : std::get<1>(*next) == nullptr;
        if (ended) break;
        order.push_back(video ? 'v' : 'a');
    }
    // 0.05 s: video frames at 0 and 1/30; audio blocks of 1024, 1024, 352 frames at 48 kHz.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 'v');
    EXPECT_EQ(std::string(order.begin(), order.begin() + 3), "vaa");
}

TEST(Renderer, AudioOfATinyTimelineIsOneBlockThenNone) {
    media_testing::MediaFixtures media;
    auto r = make_renderer(RendererMode::AudioOnly);
    Timeline timeline;
    AudioTrack track{"mic", {}};
    track.segments.emplace_back(AudioSegment{std::nullopt, 0.0, 0.0, 0.01, {}, std::nullopt});
    timeline.audio.emplace_back(std::move(track));
    r->set_timeline(std::move(timeline));
    auto block = r->render_audio(std::nullopt);
    ASSERT_TRUE(block.has_value()) << block.error().detailed();
    ASSERT_NE(*block, nullptr);
    // 0.01 s at 48 kHz is 480 frames, less than a full block of 1024, so the block is cut to the
    // timeline's length rather than padded.
    EXPECT_EQ((*block)->frame_count(), 480U);
    EXPECT_EQ(*r->render_audio(std::nullopt), nullptr);
}

// Cursor data that can't be read makes the frame fail while its video is fine. The index must stay
// put on failure, so that a caller can try again or replace the timeline without losing a frame.
TEST(Renderer, AFailedFrameIsRetriedAtTheSameIndex) {
    media_testing::MediaFixtures media;
    const auto file = media.h264("mp4", {.width = 64, .height = 36, .seconds = 0.5}, false);
    Timeline timeline;
    timeline.video.push_back(
        video_track("screen", ContentKind::Screen, {segment(clip(file, media.garbage("bad.cursor", 100)), 0, 1)}));
    timeline.layout = layouts({LayoutSegment{RenderLayoutKind{RenderLayoutFullscreen{"screen"}}, 0, 1, false}});
    auto r = make_renderer();
    r->set_timeline(timeline);
    // 0.1 s × 30 is frame 3, the index expected after each failure.
    r->seek(0.1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failed = rt::block_on(r->render_video_frame());
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "Failed to render video frame");
        // The outer message is general; the time of the failing frame is in the first cause.
        // Skipping, further down, puts the time in its own message.
        EXPECT_EQ(failed.error().causes().front(), "Failed to run render transformations at time 0.1");
        EXPECT_EQ(r->frame_index(), 3U);
    }
    auto skipped = rt::block_on(r->skip_video_frame());
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().message(), "Failed to run skip transformations at time 0.1");

    // The same clip with its picture only renders.
    timeline.video[0] = video_track("screen", ContentKind::Screen, {segment(clip(file), 0, 1)});
    // A new timeline keeps the position: the next frame is still 3, which also shows that the
    // failed skip didn't advance it.
    r->set_timeline(timeline);
    auto rendered = rt::block_on(r->render_video_frame_with_metadata(std::nullopt));
    ASSERT_TRUE(rendered.has_value()) << rendered.error().detailed();
    ASSERT_TRUE(rendered->has_value());
    EXPECT_EQ((*rendered)->frame->time(), (time::Time{3, 30}));
    EXPECT_EQ((*rendered)->frame->width(), 64U);
    ASSERT_EQ((*rendered)->layers.size(), 1U);
    EXPECT_EQ((*rendered)->layers[0].layer, "screen");
    EXPECT_EQ((*rendered)->layers[0].width_ratio, 1.0F);
    ASSERT_TRUE(rt::block_on(r->skip_video_frame()).has_value());
    // The rendered frame moved the index from 3 to 4 and the successful skip from 4 to 5.
    EXPECT_EQ(r->frame_index(), 5U);
}

}  // namespace
}  // namespace quenda::render
