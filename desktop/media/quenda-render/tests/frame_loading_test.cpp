// The load stages of a frame over real sources: layers from generated clips with their
// cursor recordings, preserved and exiting layers, the cursor and the backgrounds.

#include "pipeline_fixture.hpp"

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/render/frame_steps.hpp>
#include <quenda/render/video_source.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace quenda::render {
namespace {

using quenda::log::Level;
using namespace test;

// These two strings are compared whole with the target of a captured log line, so logging from a
// different target fails the tests even when the message is unchanged.
constexpr std::string_view kLoadTarget = "quenda_render::video::pipeline::transformers::load::load_layers";
constexpr std::string_view kBackgroundTarget = "quenda_render::video::pipeline::transformers::load::load_backgrounds";

// GoogleTest builds a new fixture object for each test, so sources opened through the manager in
// one test are not seen by the next. Within one test every context shares the same manager.
class FrameLoading : public ::testing::Test {
protected:
    // The timeline comes by value: a test that passes its local one keeps it and can build several
    // contexts from it, each with its own immutable copy. Leaving out the previous state stands
    // for the first frame, which has nothing to fade from, preserve or reuse.
    FrameContext context(Timeline timeline, std::shared_ptr<const FrameState> previous = {}) {
        FrameContext c;
        c.timeline = std::make_shared<const Timeline>(std::move(timeline));
        c.source_manager = manager;
        c.previous = std::move(previous);
        c.render_width = 64;
        c.render_height = 48;
        return c;
    }
    // Tells two outcomes apart: a load that fails records a test failure here, while a load that
    // succeeds without a layer just gives nullopt. An EXPECT_FALSE on the result therefore still
    // demands that no error was returned. A test that expects an error has to call load_layer
    // itself.
    std::optional<Layer> load(const FrameContext& c, double t, std::string id) {
        auto loaded = rt::block_on(load_layer(c, t, std::move(id)));
        EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().detailed());
        return loaded ? *loaded : std::nullopt;
    }

    media_testing::MediaFixtures media;
    // Declared after the media fixtures and so destroyed before them, as members go in reverse
    // order.
    std::shared_ptr<VideoSourceManager> manager =
        std::make_shared<VideoSourceManager>(VideoSourceManagerConfig{.width = 64, .height = 48});
};

TEST_F(FrameLoading, ALayerOfAScreenRecordingCarriesItsCursor) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 1.0}, false);
    const auto cursor = media.dir() / "screen.cursor";
    // The press at 0.1 s has no release after it, so a load at 0.2 s must still see the button
    // down. Its point (32, 24) in a 64 × 48 recording is the 0.5, 0.5 expected below: positions
    // are fractions of the recording's size, not pixels.
    write_cursor_file(cursor, 64, 48,
                      {{0.0, 16, 12, cursor_records::kCursorMove, cursor_records::shape::kHand},
                       {0.1, 32, 24, cursor_records::kCursorPress, cursor_records::shape::kHand}});
    Timeline timeline;
    timeline.video.push_back(
        video_track("screen", ContentKind::Screen, {segment(clip(file, cursor, true), 0.0, 1.0)}));
    timeline.video.push_back(video_track("plain", std::nullopt, {segment(clip(file), 0.0, 1.0)}));
    const auto layer = load(context(timeline), 0.2, "screen");
    ASSERT_TRUE(layer.has_value());
    EXPECT_EQ(layer->sample->width(), 64U);
    EXPECT_EQ(layer->crop, (Box{0, 0, 64, 48}));
    EXPECT_EQ(layer->content_kind, kScreenContent);
    EXPECT_TRUE(layer->has_cursor);
    ASSERT_TRUE(layer->cursor.has_value());
    EXPECT_TRUE(layer->cursor->pressed);
    EXPECT_EQ(layer->cursor->kind, cursor_records::shape::kHand);
    ASSERT_TRUE(layer->cursor->position.has_value());
    EXPECT_EQ(*layer->cursor->position, (FloatPoint{0.5F, 0.5F}));
    // Without a previous frame the layer starts fully opaque instead of fading in.
    EXPECT_EQ(layer->opacity.value, 1.0F);
    EXPECT_EQ(layer->load_time, 0.2);

    // A track without a content kind is of kind 3; a previous frame without the layer
    // makes it fade in; the zoom carries over by id.
    auto previous = std::make_shared<FrameState>();
    // The previous frame holds this layer alone, so "plain" counts as newly arrived and starts at
    // opacity 0, while "screen" is matched by its id and keeps its zoom flag and zoom time.
    Layer zoomed;
    zoomed.id = "screen";
    zoomed.zoomed = true;
    zoomed.zoom_time = 0.1;
    previous->layers.push_back(zoomed);
    const auto plain = load(context(timeline, previous), 0.2, "plain");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->content_kind, kUnknownContent);
    EXPECT_FALSE(plain->has_cursor);
    EXPECT_FALSE(plain->cursor.has_value());
    EXPECT_EQ(plain->opacity.value, 0.0F);
    const auto again = load(context(timeline, previous), 0.2, "screen");
    EXPECT_TRUE(again->zoomed);
    EXPECT_EQ(again->zoom_time, 0.1);
    EXPECT_EQ(again->opacity.value, 1.0F);
}

TEST_F(FrameLoading, TheMediaTimeIsCountedFromTheSegmentStart) {
    const auto broken = media.garbage("broken.mp4");
    Timeline timeline;
    // The last argument is the clip's own start offset: at timeline time 12 the media time is 12 -
    // 10 + 2.5 = 4.5, the number the warning must show.
    timeline.video.push_back(video_track("screen", ContentKind::Screen, {segment(clip(broken), 10.0, 20.0, 2.5)}));
    testing::LogCapture logs;
    // An unreadable video costs only its layer and a warning; the load itself does not fail.
    EXPECT_FALSE(load(context(timeline), 12.0, "screen").has_value());
    const auto warned = logs.matching("Failed to get sample at time 4.5 for clip VideoSegment {");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].target, kLoadTarget);
}

TEST_F(FrameLoading, AnUnknownLayerWarnsTwice) {
    testing::LogCapture logs;
    EXPECT_FALSE(load(context(Timeline{}), 1.5, "gone").has_value());
    EXPECT_EQ(logs.matching("Layer gone not found").size(), 1U);
    EXPECT_TRUE(logs.contains(Level::Warn, kLoadTarget, "Unable to find clip at time 1.5 for layer gone"));
}

TEST_F(FrameLoading, AnUnreadableCursorRecordingFailsTheLoad) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.5}, false);
    Timeline timeline;
    timeline.video.push_back(
        video_track("screen", ContentKind::Screen, {segment(clip(file, media.garbage("bad.cursor", 100)), 0, 1)}));
    EXPECT_FALSE(rt::block_on(load_layer(context(timeline), 0.0, "screen")).has_value());
}

Layer loaded_at(std::string id, double t) {
    Layer l;
    l.id = std::move(id);
    l.load_time = t;
    return l;
}

// Lists the ids in layer order, with a star after those that are exiting, so one comparison checks
// presence, order and state.
std::vector<std::string> ids(const FrameState& frame) {
    std::vector<std::string> out;
    for (const auto& l : frame.layers) out.push_back(l.id + (l.exiting ? "*" : ""));
    return out;
}

TEST_F(FrameLoading, MissingLayersArePreservedAndLeftOnesExitForHalfASecond) {
    Timeline timeline;
    timeline.layout = layouts({LayoutSegment{
        RenderLayoutKind{RenderLayoutCustom{{{"a", 0, 0, 1, 1, 0, false, false},
                                             {"b", 0, 0, 1, 1, 0, false, false},
                                             {"c", 0, 0, 1, 1, 0, false, false}}}},
        0.0, 10.0, false}});
    auto previous = std::make_shared<FrameState>();
    // Seen from 2.0, x and b are 0.5 s old and y is 0.4 s. Only a, b and c are in the layout, so b
    // can be preserved, whereas x and y can only exit.
    previous->layers = {loaded_at("x", 1.5), loaded_at("a", 2.0), loaded_at("b", 1.5), loaded_at("c", 2.0),
                        loaded_at("y", 1.6)};
    const auto c = context(timeline, previous);

    // At 2.0: b (0.5 s old exactly) is preserved before c; x (0.5 s) is gone, y exits.
    FrameState frame;
    frame.time = 2.0;
    frame.layers = {loaded_at("a", 2.0), loaded_at("c", 2.0)};
    // The two limits differ at exactly 0.5 s: a layer still in the layout is kept at that age, one
    // that has left it is already dropped. The preserved layer takes its place in the layout's
    // order, and the exiting one goes in front of the list.
    preserve_missing_layers(c, frame);
    load_exiting_layers(c, frame);
    EXPECT_EQ(ids(frame), (std::vector<std::string>{"y*", "a", "b", "c"}));
    // An exiting layer is sent towards opacity 0, so it fades out rather than vanishing.
    EXPECT_EQ(frame.layers[0].opacity_target, 0.0F);

    // Just past the edges both are gone.
    FrameState later;
    // Now b is 0.61 s old and y 0.51 s.
    later.time = 2.11;
    later.layers = {loaded_at("a", 2.11), loaded_at("c", 2.11)};
    preserve_missing_layers(c, later);
    load_exiting_layers(c, later);
    EXPECT_EQ(ids(later), (std::vector<std::string>{"a", "c"}));
}

TEST_F(FrameLoading, TheCursorComesFromTheFirstCarrierWithItsPicture) {
    FrameState frame;
    Layer exiting = loaded_at("old", 0);
    exiting.has_cursor = true;
    exiting.cursor = CursorState{};
    exiting.exiting = true;
    Layer screen = loaded_at("screen", 0);
    screen.has_cursor = true;
    screen.cursor = CursorState{};
    frame.layers = {exiting, screen};
    // The search ends at the first layer that has a cursor: as that one is exiting there is no
    // carrier, even though the screen behind it would do.
    EXPECT_EQ(cursor_carrier(frame), nullptr);
    frame.layers.erase(frame.layers.begin());
    // The result points into the frame's own vector, so it must not be used after layers are added
    // or removed.
    EXPECT_EQ(cursor_carrier(frame), &frame.layers[0]);

    const auto c = context(Timeline{});
    // Kind 19 has no picture of its own here and falls back to the arrow.
    for (const auto& [kind, pressed, picture] :
         {std::tuple{std::uint8_t{2}, false, CursorImageKind::MacIBeam},
          std::tuple{std::uint8_t{4}, true, CursorImageKind::MacPointingHand},
          std::tuple{std::uint8_t{19}, false, CursorImageKind::MacArrow}}) {
        // The state has no position, yet a cursor still comes back with its picture and spring.
        const auto cursor = rt::block_on(load_cursor(c, "screen", CursorState{std::nullopt, std::nullopt, pressed, kind}));
        ASSERT_TRUE(cursor.has_value());
        EXPECT_EQ(static_cast<CursorImageKind>(cursor->shape), picture);
        const auto expected = cursor_image(static_cast<std::uint8_t>(picture));
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(cursor->sample->width(), expected->width);
        const auto& spring = std::get<AnimationSpec::Spring>(cursor->position_spec.value);
        // A pressed cursor follows on a stiffer, more strongly damped spring than a released one.
        EXPECT_EQ(spring.stiffness, pressed ? 35.0F : 15.0F);
        EXPECT_EQ(spring.damping, pressed ? 2.2F : 1.8F);
        EXPECT_EQ(cursor->id, "screen");
    }
}

TEST_F(FrameLoading, BackgroundsAreReusedAndAnUnreadableOneIsLoggedOnce) {
    const auto missing = media.dir() / "missing.png";
    Timeline timeline;
    timeline.background = backgrounds({BackgroundSegment{{RenderBackgroundImage{missing}}, 0.0, 10.0}});
    testing::LogCapture logs;
    auto first = std::make_shared<FrameState>();
    // The failed background stays in the list with a null sample. The next frame finds it there
    // and passes it on without trying again, which is why one error is logged over both loads.
    first->backgrounds = rt::block_on(load_backgrounds(context(timeline), 0.0));
    ASSERT_EQ(first->backgrounds.size(), 1U);
    EXPECT_EQ(first->backgrounds[0].sample, nullptr);
    const auto second = rt::block_on(load_backgrounds(context(timeline, first), 1.0 / 30));
    ASSERT_EQ(second.size(), 1U);
    const auto logged = logs.matching("Failed to get source for background image Some(");
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].target, kBackgroundTarget);
    EXPECT_EQ(logged[0].level, Level::Error);

    // A readable image is loaded once and then passed on.
    const auto image = media.image("png", 32, 16);
    Timeline pictured;
    pictured.background = backgrounds({BackgroundSegment{{RenderBackgroundImage{image}}, 0.0, 10.0}});
    auto loaded = std::make_shared<FrameState>();
    loaded->backgrounds = rt::block_on(load_backgrounds(context(pictured), 0.0));
    ASSERT_NE(loaded->backgrounds[0].sample, nullptr);
    const auto reused = rt::block_on(load_backgrounds(context(pictured, loaded), 0.1));
    // Comparing the pointers shows that the sample itself is handed on, not an equal picture
    // decoded again.
    EXPECT_EQ(reused[0].sample, loaded->backgrounds[0].sample);
    // A different kind loads anew.
    Timeline solid;
    solid.background = backgrounds({BackgroundSegment{{RenderBackgroundSolid{{1, 2, 3}}}, 0.0, 10.0}});
    const auto changed = rt::block_on(load_backgrounds(context(solid, loaded), 0.2));
    EXPECT_TRUE(std::holds_alternative<RenderBackgroundSolid>(changed[0].kind.value));
}

}  // namespace
}  // namespace quenda::render
