// The steps that move layers and the cursor: zoom, transitions, hiding under the cursor,
// cursor placement.


#include "helpers.hpp"
#include "pipeline_fixture.hpp"

#include <quenda/render/cursor_images.hpp>
#include <quenda/render/frame.hpp>
#include <quenda/render/frame_steps.hpp>
#include <quenda/render/video_source.hpp>

#include <gtest/gtest.h>

namespace quenda::render {
namespace {

// The allowed error for geometry that has been through float arithmetic. Values that are passed on
// unchanged are compared exactly instead.
constexpr float kMotionEps = 1e-3F;

using test::expect_box;

sample::VideoSampleRef picture(std::uint32_t w, std::uint32_t h) {
    return std::make_shared<const ImageVideoFrame>(black_frame(w, h), w, h, w * 4, sample::VideoSampleFormat::BGRA);
}

// A screen layer laid out at `rect`, everything at rest.
Layer laid_out(std::string id, Box rect, std::uint8_t kind = kScreenContent, std::uint32_t sw = 1920,
               std::uint32_t sh = 1080) {
    Layer l;
    l.id = std::move(id);
    l.content_kind = kind;
    l.sample = picture(sw, sh);
    // The crop covers the whole source picture, in source pixels. Tests that want a smaller crop
    // set it afterwards.
    l.crop = {0, 0, static_cast<float>(sw), static_cast<float>(sh)};
    // The layout and effective rectangles start out equal, as they are without zoom. The animated
    // values below rest on the same numbers, so a layer used as the previous frame gives a settled
    // starting point.
    l.layout_rect = l.effective_rect = rect;
    l.crop_x.rest(0);
    l.crop_y.rest(0);
    l.crop_width.rest(l.crop.width);
    l.crop_height.rest(l.crop.height);
    l.x.rest(rect.x);
    l.y.rest(rect.y);
    l.width.rest(rect.width);
    l.height.rest(rect.height);
    l.radius.rest(0);
    l.opacity.rest(1);
    return l;
}

std::shared_ptr<Timeline> zoom_timeline(float z, std::optional<FocusPoint> focus = std::nullopt, double start = 0.0,
                                        double end = 100.0) {
    auto timeline = std::make_shared<Timeline>();
    ScreenZoomTrack track;
    // One segment is enough for these tests. Without a focus point the zoom has to take its focus
    // from the layer's cursor; the default span of 0 to 100 s includes the 1 s at which
    // zoomed_frame runs by default.
    track.segments.emplace_back(ScreenZoomSegment{start, end, z, focus});
    timeline->screen_zoom = json::Shared<ScreenZoomTrack>(std::move(track));
    return timeline;
}

FrameContext context_over(std::shared_ptr<const Timeline> timeline, std::shared_ptr<const FrameState> previous = {}) {
    FrameContext c;
    c.timeline = std::move(timeline);
    // An empty `previous` stands for the first frame or a seek, where there is nothing to animate
    // from.
    c.previous = std::move(previous);
    c.render_width = 1920;
    c.render_height = 1080;
    return c;
}

FrameState zoomed_frame(const FrameContext& context, Layer layer, double t = 1.0) {
    FrameState frame;
    frame.time = t;
    frame.layers.push_back(std::move(layer));
    apply_screen_zoom(context, frame);
    return frame;
}

TEST(Zoom, ManualFocusCentresAndClamps) {
    struct Case {
        float z;
        FocusPoint focus;
        Box layout;
        Box expected;
    };
    // The focus point is brought to the middle of the layout box, then the picture is held so that
    // it still covers the box. In the second case x would be 960 - 0.1 * 3840 = 576 and is held at
    // 0, while y would be 540 - 0.9 * 2160 = -1404 and is held at 1080 - 2160 = -1080. The last
    // case turns about its own box's centre (740, 410), not the canvas centre.
    const Case cases[] = {
        {2, {0.5F, 0.5F}, {0, 0, 1920, 1080}, {-960, -540, 3840, 2160}},
        {2, {0.1F, 0.9F}, {0, 0, 1920, 1080}, {0, -1080, 3840, 2160}},
        {1.5F, {0.9F, 0.2F}, {0, 0, 1920, 1080}, {-960, 0, 2880, 1620}},
        {2, {0.5F, 0.5F}, {100, 50, 1280, 720}, {-540, -310, 2560, 1440}},
    };
    for (const auto& c : cases) {
        const auto context = context_over(zoom_timeline(c.z, c.focus));
        Layer layer = laid_out("screen", c.layout);
        // The corner radius has to grow with the picture: at zoom 2 the 19.2 becomes 38.4.
        layer.layout_radius = 19.2F;
        const auto frame = zoomed_frame(context, std::move(layer));
        const Layer& l = frame.layers[0];
        expect_box(l.effective_rect, c.expected);
        EXPECT_NEAR(l.effective_radius, 19.2F * c.z, kMotionEps);
        EXPECT_TRUE(l.zoomed);
        // The first frame after a seek shows the zoom at once.
        expect_box(l.current_rect(), c.expected);
    }
}

TEST(Zoom, DeadZoneKeepsSmallCursorMoves) {
    const auto timeline = zoom_timeline(2);
    auto previous = std::make_shared<FrameState>();
    Layer before = laid_out("screen", {0, 0, 1920, 1080});
    // The dead zone is measured from the focus that the previous frame used, so it has to be
    // stored on the previous layer; the new layer starts without one.
    before.zoom_focus = FloatPoint{0.5F, 0.5F};
    previous->layers.push_back(before);
    const auto context = context_over(timeline, previous);
    // A cursor 0.1 away from the old focus leaves it in place, while one 0.2 away moves it. The
    // focus then goes all the way to the cursor, to 0.7, and not just far enough to bring the
    // cursor back inside the zone.
    const std::pair<FloatPoint, FloatPoint> cases[] = {
        {{0.6F, 0.55F}, {0.5F, 0.5F}},
        {{0.6F, 0.5F}, {0.5F, 0.5F}},
        {{0.7F, 0.5F}, {0.7F, 0.5F}},
    };
    for (const auto& [cursor, expected] : cases) {
        Layer layer = laid_out("screen", {0, 0, 1920, 1080});
        layer.cursor = CursorState{cursor, std::nullopt, false, 19};
        const auto frame = zoomed_frame(context, std::move(layer));
        ASSERT_TRUE(frame.layers[0].zoom_focus.has_value());
        EXPECT_EQ(*frame.layers[0].zoom_focus, expected);
    }
    // Without a focus and without a manual point nothing changes, not even the geometry animation.
    const auto frame = zoomed_frame(context, laid_out("screen", {0, 0, 1920, 1080}));
    // The previous layer still has a focus in this context, but this layer has no cursor; the old
    // focus alone must not keep the zoom going.
    EXPECT_FALSE(frame.layers[0].zoomed);
    EXPECT_TRUE(std::holds_alternative<AnimationSpec::Spring>(frame.layers[0].geometry_spec.value));
}

TEST(Zoom, FactorToleranceAndTheZoomOutWindow) {
    const FocusPoint centre{0.5F, 0.5F};
    // A factor 0.00005 above 1 counts as no zoom and one 0.0002 above does, so rounding noise
    // around 1 does not start a zoom.
    EXPECT_FALSE(zoomed_frame(context_over(zoom_timeline(1.00005F, centre)), laid_out("s", {0, 0, 1920, 1080}))
                     .layers[0]
                     .zoomed);
    EXPECT_TRUE(zoomed_frame(context_over(zoom_timeline(1.0002F, centre)), laid_out("s", {0, 0, 1920, 1080}))
                    .layers[0]
                    .zoomed);

    // The last zoomed frame was at 10.0 s; the segment ended there.
    const auto context = context_over(zoom_timeline(2, centre, 0.0, 10.0 + 1.0 / 60));
    for (const auto& [t, timed] : {std::pair{10.9667, true}, std::pair{11.0, false}}) {
        Layer layer = laid_out("s", {0, 0, 1920, 1080});
        // The state left by an earlier zoomed frame is set by hand here. At 10.9667 s, 0.9667 s
        // after zoom_time, the way back still uses the timed animation; at 11.0 s, a full second
        // after it, the geometry no longer does.
        layer.zoomed = true;
        layer.zoom_time = 10.0;
        const auto frame = zoomed_frame(context, std::move(layer), t);
        EXPECT_EQ(std::holds_alternative<AnimationSpec::Timed>(frame.layers[0].geometry_spec.value), timed) << t;
    }
}

TEST(Zoom, PicksTheScreenLayerThenTheFirstWithACursor) {
    const auto context = context_over(zoom_timeline(2, FocusPoint{0.5F, 0.5F}));
    FrameState frame;
    frame.time = 1;
    // The camera comes first in the list, so taking simply the first layer would zoom the wrong
    // one.
    frame.layers.push_back(laid_out("camera", {0, 0, 100, 100}, kCameraContent));
    frame.layers.push_back(laid_out("screen", {0, 0, 1920, 1080}));
    apply_screen_zoom(context, frame);
    EXPECT_FALSE(frame.layers[0].zoomed);
    EXPECT_TRUE(frame.layers[1].zoomed);

    FrameContext disabled = context;
    // The copy keeps the same timeline, so only the flag can explain why the rectangle stays as
    // laid out.
    disabled.effects_disabled = true;
    FrameState off;
    off.layers.push_back(laid_out("screen", {0, 0, 1920, 1080}));
    apply_screen_zoom(disabled, off);
    expect_box(off.layers[0].effective_rect, {0, 0, 1920, 1080});
}

TEST(Transitions, NoPreviousFrameMeansEveryValueAtItsTarget) {
    const auto context = context_over(std::make_shared<Timeline>());
    FrameState frame;
    Layer l = laid_out("screen", {10, 20, 300, 200});
    // The crop's target and its animated values must be set together, as must the two radius
    // values, because laid_out has already rested the animated ones on the full picture and a
    // radius of zero.
    l.crop = {5, 6, 70, 80};
    l.crop_x.rest(5);
    l.crop_y.rest(6);
    l.crop_width.rest(70);
    l.crop_height.rest(80);
    l.effective_radius = 12;
    l.radius.rest(12);
    frame.layers.push_back(l);
    animate_layout(context, frame);
    expect_box(frame.layers[0].current_rect(), {10, 20, 300, 200});
    expect_box(frame.layers[0].current_crop(), {5, 6, 70, 80});
    EXPECT_EQ(frame.layers[0].radius.value, 12.0F);
}

TEST(Transitions, ANewSourceSizeMakesTheCropJumpWhileTheRectangleGlides) {
    auto previous = std::make_shared<FrameState>();
    // The previous source is 1920x1080 and the new one 1280x720. A crop is in source pixels, so
    // gliding from the old one would ask for up to 1920 columns of a picture that has 1280; the
    // crop therefore jumps, while the rectangle, in canvas pixels, can glide.
    previous->layers.push_back(laid_out("screen", {0, 0, 1920, 1080}));
    const auto context = context_over(std::make_shared<Timeline>(), previous);

    FrameState frame;
    Layer bigger = laid_out("screen", {100, 100, 1280, 720}, kScreenContent, 1280, 720);
    frame.layers.push_back(bigger);
    animate_layout(context, frame);
    const Layer& l = frame.layers[0];
    expect_box(l.current_crop(), {0, 0, 1280, 720});
    // Strictly between the old 0 and the new 100: the rectangle has set off but not arrived after
    // one frame.
    EXPECT_GT(l.x.value, 0.0F);
    EXPECT_LT(l.x.value, 100.0F);

    // Same size: the crop glides too, cut to the rectangle's shape.
    FrameState same;
    Layer square = laid_out("screen", {0, 0, 1080, 1080});
    // The middle square of the source, since (1920 - 1080) / 2 = 420.
    square.crop = {420, 0, 1080, 1080};
    same.layers.push_back(square);
    animate_layout(context, same);
    const Layer& s = same.layers[0];
    // While the rectangle moves from 16:9 to a square, the crop must have the same shape at each
    // moment, or the picture would look stretched on the way. The ratios are compared because
    // neither has reached its target yet.
    EXPECT_NEAR(s.crop_width.value / s.crop_height.value, s.width.value / s.height.value, 1e-3F);
}

TEST(HideUnderCursor, AnEdgeSharingCursorHidesABubble) {
    FrameState frame;
    Layer bubble = laid_out("camera", {100, 100, 200, 200}, kCameraContent);
    // Hiding is asked for by each layer. The screen layer added below lies under the cursor too
    // but lacks this flag, so it must stay visible.
    bubble.hide_on_cursor_overlap = true;
    frame.layers.push_back(bubble);
    frame.layers.push_back(laid_out("screen", {0, 0, 1920, 1080}));
    CursorLayer cursor;
    // The bubble spans 100 to 300 in both directions and the cursor covers 150 to 180 down, so the
    // two touch only along x = 300. That still counts as an overlap.
    cursor.x.rest(300);  // its left edge on the bubble's right edge
    cursor.y.rest(150);
    cursor.width.rest(20);
    cursor.height.rest(30);
    frame.cursor = cursor;

    auto context = context_over(std::make_shared<Timeline>());
    // Each case works on its own copy, because hide_under_cursor changes the opacity of the layers
    // it is given.
    FrameState hidden = frame;
    hide_under_cursor(context, hidden);
    EXPECT_EQ(hidden.layers[0].opacity_target, 0.0F);
    EXPECT_EQ(hidden.layers[0].opacity.value, 0.0F);  // at once, without a previous frame
    EXPECT_EQ(hidden.layers[1].opacity_target, 1.0F);

    context.effects_disabled = true;
    FrameState shown = frame;
    hide_under_cursor(context, shown);
    EXPECT_EQ(shown.layers[0].opacity_target, 1.0F);

    // Half a pixel further right the boxes no longer touch. `frame` itself may be changed now, as
    // the earlier cases have taken their copies.
    frame.cursor->x.rest(300.5F);
    context.effects_disabled = false;
    hide_under_cursor(context, frame);
    EXPECT_EQ(frame.layers[0].opacity_target, 1.0F);
}

CursorLayer cursor_on(std::string id, FloatPoint position, bool pressed = false) {
    CursorLayer c;
    // The id must name the layer that the cursor belongs to, since its position is a fraction of
    // that layer. The 24x32 picture gives the cursor its 3:4 shape.
    c.id = std::move(id);
    c.sample = picture(24, 32);
    c.state.position = position;
    c.pressed = pressed;
    return c;
}

TEST(CursorPlacement, SizePositionAndTilt) {
    auto context = context_over(std::make_shared<Timeline>());
    FrameState frame;
    frame.layers.push_back(laid_out("screen", {100, 50, 1280, 720}));
    frame.cursor = cursor_on("screen", {0.5F, 0.5F});
    place_cursor(context, frame);
    const Box placed = frame.cursor->placed;
    // The width follows from the picture's shape: 54.857 * 24 / 32 = 41.143.
    EXPECT_NEAR(placed.height, 54.857F, kMotionEps);
    EXPECT_NEAR(placed.width, 41.143F, kMotionEps);
    // Half of the layer is 100 + 640 = 740 across and 50 + 360 = 410 down. The picture is moved
    // back by a fixed share of its own size, so that its active point and not its corner lies
    // there: 0.2647 * 41.143 = 10.89 puts x near 729.11.
    EXPECT_NEAR(placed.x, 740 - 0.2647059F * placed.width, kMotionEps);
    EXPECT_NEAR(placed.y, 410 - 0.1608696F * placed.height, kMotionEps);
    EXPECT_EQ(frame.cursor->tilt, 0.0F);

    FrameState pressed;
    pressed.layers = frame.layers;
    pressed.cursor = cursor_on("screen", {0.5F, 0.5F}, true);
    place_cursor(context, pressed);
    // A pressed cursor is drawn at 0.7 of its size: 54.857 * 0.7 = 38.4.
    EXPECT_NEAR(pressed.cursor->placed.height, 38.4F, kMotionEps);

    // A zoom doubling the layer's width doubles the cursor.
    FrameState zoomed;
    zoomed.layers = frame.layers;
    // Only the width is doubled, yet the cursor's height doubles as well, so its scale is taken
    // from the layer's width.
    zoomed.layers[0].effective_rect.width *= 2;
    zoomed.cursor = cursor_on("screen", {0.5F, 0.5F});
    place_cursor(context, zoomed);
    EXPECT_NEAR(zoomed.cursor->placed.height, 2 * 54.857F, kMotionEps);

    // Moving right tilts clockwise, by 0.3 degrees a pixel, at most 30.
    for (const auto& [dx, tilt] : {std::pair{50.0F, 15.0F}, std::pair{200.0F, 30.0F}, std::pair{-200.0F, -30.0F}}) {
        auto previous = std::make_shared<FrameState>(frame);
        // Moving the earlier box left by dx makes the cursor seem to have gone right by dx. This
        // needs the box that the first place_cursor call stored in `frame`. A move of 50 pixels
        // gives 50 * 0.3 = 15 degrees; 200 would give 60 and is held at 30, with the same limit
        // the other way.
        previous->cursor->placed.x -= dx;
        FrameState next;
        next.layers = frame.layers;
        next.cursor = cursor_on("screen", {0.5F, 0.5F});
        place_cursor(context_over(std::make_shared<Timeline>(), previous), next);
        EXPECT_NEAR(next.cursor->tilt, tilt, kMotionEps);
    }
}

TEST(CursorPlacement, AZeroWidthCropLeavesItUnplaced) {
    const auto context = context_over(std::make_shared<Timeline>());
    FrameState frame;
    frame.layers.push_back(laid_out("screen", {0, 0, 1920, 1080}));
    frame.layers[0].crop.width = 0;
    frame.cursor = cursor_on("screen", {0.5F, 0.5F});
    place_cursor(context, frame);
    // The box must keep its default value exactly, with no infinite or undefined coordinates from
    // a crop that has no width.
    EXPECT_EQ(frame.cursor->placed, Box{});
}

TEST(CursorDrawing, MotionBlurOnlyBeyondOnePixel) {
    // One pixel right and one down is about 1.41 along the diagonal, yet it does not count, so
    // each coordinate is judged by itself and exactly one pixel is still too little. The last case
    // moves only the bottom edge, which shows that a change of size counts too.
    EXPECT_FALSE(moved_beyond_a_pixel(Rect{0, 0, 10, 10}, Rect{1, 1, 11, 11}));
    EXPECT_TRUE(moved_beyond_a_pixel(Rect{0, 0, 10, 10}, Rect{1.5F, 0, 11.5F, 10}));
    EXPECT_TRUE(moved_beyond_a_pixel(Rect{0, 0, 10, 10}, Rect{0, 0, 10, 11.5F}));
}

// The canvas outlives the frame, and undoing a tilt is not exact: each frame starts from
// canvas pixels again, so a frame drawn after a tilted cursor is the frame drawn afresh.
TEST(CursorDrawing, ATiltedCursorLeavesNoTransformToTheNextFrame) {
    auto context = context_over(std::make_shared<Timeline>());
    context.render_width = 160;
    context.render_height = 90;
    FrameState frame;
    // The fractional position and scale mean that edges and pixels are blended, so even a tiny
    // leftover in the transform can change the result.
    frame.layers.push_back(laid_out("screen", {10.25F, 5.5F, 120, 67.5F}, kScreenContent, 64, 36));
    frame.layers[0].sample = test::make_sample(64, 36, [](std::uint32_t x, std::uint32_t y) {
        // The factors keep each channel in range: 63 * 4 = 252 for red and 35 * 7 = 245 for green.
        // Neighbouring pixels differ, so a small shift of the picture is visible.
        return 0xFF000000U | (x * 4) << 16 | (y * 7) << 8 | ((x ^ y) * 5 & 0xFF);
    });
    FrameState tilted = frame;
    tilted.cursor = cursor_on("screen", {0.5F, 0.5F});
    // The drawing reads the animated values, so they are rested by hand and place_cursor is not
    // needed.
    for (auto* value : {&tilted.cursor->x, &tilted.cursor->y}) value->rest(40.0F);
    tilted.cursor->width.rest(12.0F);
    tilted.cursor->height.rest(16.0F);
    tilted.cursor->rotation.rest(17.3F);
    tilted.cursor->opacity.rest(1.0F);

    test::TestCanvas after_tilt(160, 90);
    ASSERT_TRUE(draw_frame(context, tilted, after_tilt.canvas).has_value());
    // The plain frame goes onto the canvas that has just drawn the tilted one; `fresh` draws only
    // the plain one. The order matters, as the tilt must come first to leave anything behind.
    ASSERT_TRUE(draw_frame(context, frame, after_tilt.canvas).has_value());
    test::TestCanvas fresh(160, 90);
    ASSERT_TRUE(draw_frame(context, frame, fresh.canvas).has_value());
    cairo_matrix_t m;
    cairo_get_matrix(after_tilt.canvas.cairo(), &m);
    // Compared exactly on purpose: rotating by 17.3 degrees and back can leave a matrix that is
    // almost the identity, and a tolerance would let that through.
    EXPECT_TRUE(m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && m.x0 == 0 && m.y0 == 0);
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 160; ++x) ASSERT_EQ(after_tilt.at(x, y), fresh.at(x, y)) << x << "," << y;
}

TEST(CursorShapes, RecordedKindsPickPictures) {
    EXPECT_EQ(cursor_shape_for(2), CursorShape::TextBeam);
    EXPECT_EQ(cursor_shape_for(4), CursorShape::PointingHand);
    EXPECT_EQ(cursor_shape_for(1), CursorShape::PointingHand);
    // Kinds without a picture of their own, such as 19 and 0, fall back to the arrow.
    EXPECT_EQ(cursor_shape_for(19), CursorShape::Arrow);
    EXPECT_EQ(cursor_shape_for(0), CursorShape::Arrow);
    // The shapes are turned into image kinds by a plain cast, so these entries must keep equal
    // numbers in both enums. Reordering either one would quietly pick another picture.
    EXPECT_EQ(static_cast<CursorImageKind>(CursorShape::TextBeam), CursorImageKind::MacIBeam);
    EXPECT_EQ(static_cast<CursorImageKind>(CursorShape::PointingHand), CursorImageKind::MacPointingHand);
}

}  // namespace
}  // namespace quenda::render
