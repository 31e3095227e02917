// Animated values: linear fades, springs, eased timed curves with restarts, the easing
// itself, and the cursor's first frame.

#include <quenda/render/frame_steps.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace quenda::render {
namespace {

using State = AnimatedValue::State;

// The values of `frames` successive steps from a value settled at `from`.
std::vector<AnimatedValue> run(float from, const std::vector<float>& targets, const AnimationSpec& motion) {
    // Each step gets a fresh value resting at `from`, so progress can come only through
    // `previous`, the result of the step before. The first step's `previous` rests at `from` too.
    // Carrying `v` itself across the loop would hide a step that ignores its `previous` argument.
    std::vector<AnimatedValue> out;
    AnimatedValue previous = AnimatedValue::at_rest(from);
    for (float target : targets) {
        AnimatedValue v = AnimatedValue::at_rest(from);
        v.step(target, motion, previous, 30.0F);
        out.push_back(v);
        previous = v;
    }
    return out;
}

// The fade moves one ninth per step: index 0 is 1/9, index 7 is 8/9 and index 8 is the target. The
// exact comparison at index 8 matters, because adding rounded ninths need not give exactly 1, so
// the step has to land on the target itself. The later steps check that it then stays there.
TEST(AnimatedValue, LinearReachesExactlyItsTargetOnTheNinthFrame) {
    const auto up = run(0.0F, std::vector<float>(12, 1.0F), kFadeSpec);
    EXPECT_NEAR(up[0].value, 0.1111111F, 1e-6F);
    EXPECT_NEAR(up[1].value, 0.2222222F, 1e-6F);
    EXPECT_NEAR(up[7].value, 0.8888889F, 1e-6F);
    EXPECT_LT(up[7].value, 1.0F);
    EXPECT_EQ(up[8].value, 1.0F);
    EXPECT_EQ(up[11].value, 1.0F);
    // A linear fade reports Settled even while it is still moving, so this state alone does not
    // tell that a value has arrived.
    EXPECT_EQ(up[0].state, State::Settled);
    const auto down = run(1.0F, std::vector<float>(12, 0.0F), kFadeSpec);
    for (const auto& v : down) EXPECT_GE(v.value, 0.0F);
    EXPECT_EQ(down[11].value, 0.0F);
}

// The velocity is updated first and the new velocity then moves the value, at 30 steps a second.
// Step one gives velocity 500 and value 500 / 30 = 16.6667; step two gives 600 and 16.6667 + 600 /
// 30 = 36.6667. Moving by the old velocity would leave the first value at 0.
TEST(AnimatedValue, SpringFollowsSemiImplicitEuler) {
    const auto v = run(0.0F, std::vector<float>(30, 100.0F), kLayerGeometrySpec);
    EXPECT_NEAR(v[0].value, 16.6667F, 1e-3F);
    EXPECT_NEAR(v[0].velocity, 500.0F, 1e-3F);
    EXPECT_NEAR(v[1].value, 36.6667F, 1e-3F);
    EXPECT_NEAR(v[1].velocity, 600.0F, 1e-3F);
    EXPECT_NEAR(v[2].value, 54.5556F, 1e-3F);
    EXPECT_LT(v[11].value, 99.5F);
    EXPECT_GT(v[12].value, 99.5F);
    for (std::size_t i = 18; i < v.size(); ++i) EXPECT_NEAR(v[i].value, 100.0F, 0.01F) << i;
    // Closeness does not settle a spring: at index 29 it is within 0.01 of the target and still
    // reports Spring.
    EXPECT_EQ(v[29].state, State::Spring);
}

TEST(AnimatedValue, TimedCurveEndsSettledAndRestartsWhenTheTargetMoves) {
    // The first entry is 0 because the frame on which a curve starts is its time zero and still
    // shows the starting value. The curve then takes 15 more steps, half a second at 30 steps a
    // second, so index 15 is the first to equal the target and to be Settled.
    const std::vector<float> expected{0,     5.02F,  15.24F, 29.52F, 44.48F, 57.59F, 68.25F, 76.72F,
                                      83.36F, 88.52F, 92.48F, 95.44F, 97.56F, 98.97F, 99.75F};
    const auto v = run(0.0F, std::vector<float>(17, 100.0F), kZoomSpec);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(v[i].value, expected[i], 0.01F) << i;
        EXPECT_EQ(v[i].state, State::Timed) << i;
    }
    EXPECT_EQ(v[15].value, 100.0F);
    EXPECT_EQ(v[15].state, State::Settled);

    // The target moves by 0.5 on the eighth frame: it starts again from where it stands.
    std::vector<float> targets(7, 100.0F);
    // Indices 0 to 6 aim at 100 and those from 7 on at 100.5. Index 7 is time zero of a new curve,
    // so it repeats the value of index 6, and the end moves to 7 + 15 = 22. Even half a unit of
    // change costs a full new run.
    targets.resize(24, 100.5F);
    const auto moved = run(0.0F, targets, kZoomSpec);
    EXPECT_EQ(moved[7].value, moved[6].value);
    EXPECT_LT(moved[21].value, 100.5F);
    EXPECT_EQ(moved[22].value, 100.5F);
    EXPECT_EQ(moved[22].state, State::Settled);
}

TEST(AnimatedValue, WithoutAPreviousValueEveryKindStartsFromItsInitial) {
    for (const AnimationSpec& motion : {kFadeSpec, kLayerGeometrySpec, kZoomSpec}) {
        AnimatedValue v = AnimatedValue::at_rest(40.0F);
        v.step(40.0F, motion, kNoPrevious, 30.0F);
        EXPECT_EQ(v.value, 40.0F);
    }
    AnimatedValue timed = AnimatedValue::at_rest(40.0F);
    // The target differs from the initial value here, but the first timed frame still shows the
    // start of the curve, which is the value's own 40.
    timed.step(100.0F, kZoomSpec, kNoPrevious, 30.0F);
    EXPECT_EQ(timed.value, 40.0F);  // not 0
    AnimatedValue jump = AnimatedValue::at_rest(0.0F);
    // The None kind takes the target at once: neither the value's own 0 nor the previous 3 has a
    // part in the result.
    jump.step(7.0F, AnimationSpec{AnimationSpec::None{}}, AnimatedValue::at_rest(3.0F), 30.0F);
    EXPECT_EQ(jump.value, 7.0F);
}

TEST(CubicBezierEase, KnownPoints) {
    EXPECT_NEAR(cubic_bezier_ease(0.25F, 0.1F, 0.25F, 1.0F, 0.5F), 0.8024034F, 1e-6F);
    EXPECT_EQ(cubic_bezier_ease(0.25F, 0.1F, 0.25F, 1.0F, 0.0F), 0.0F);
    EXPECT_EQ(cubic_bezier_ease(0.25F, 0.1F, 0.25F, 1.0F, 1.0F), 1.0F);
    // With control heights of -0.5 and 1.5 the raw curve dips below 0 near the start and rises
    // above 1 near the end, so these two points show that the result is clamped to [0, 1]. The
    // curve is symmetric about its centre, which is why 0.5 maps to 0.5.
    EXPECT_EQ(cubic_bezier_ease(0.5F, -0.5F, 0.5F, 1.5F, 0.1F), 0.0F);
    EXPECT_EQ(cubic_bezier_ease(0.5F, -0.5F, 0.5F, 1.5F, 0.9F), 1.0F);
    EXPECT_NEAR(cubic_bezier_ease(0.5F, -0.5F, 0.5F, 1.5F, 0.5F), 0.5F, 1e-6F);
}

TEST(AnimateCursor, AFirstCursorStandsAtItsPlacement) {
    FrameContext context;
    FrameState frame;
    CursorLayer cursor;
    cursor.position_spec = AnimationSpec{AnimationSpec::Spring{15.0F, 1.8F, 0.1F}};
    cursor.placed = {100, 50, 20, 30};
    // The animated fields rest exactly on the placement, so the first call, which has no previous
    // frame in its context, must leave the rectangle unchanged.
    cursor.x.rest(100);
    cursor.y.rest(50);
    cursor.width.rest(20);
    cursor.height.rest(30);
    frame.cursor = cursor;
    animate_cursor(context, frame);
    EXPECT_EQ(frame.cursor->current_rect(), (Box{100, 50, 20, 30}));
    EXPECT_EQ(frame.cursor->rotation.value, 0.0F);
    EXPECT_EQ(frame.cursor->opacity.value, 1.0F);

    // With a previous cursor it springs from there.
    auto previous = std::make_shared<FrameState>();
    previous->cursor = frame.cursor;
    // Only x is moved away from the placement. The new cursor again rests at 100, so a result
    // strictly between 0 and 100 shows that the spring started from the previous frame's 0 and
    // took one partial step.
    previous->cursor->x.rest(0);
    context.previous = previous;
    FrameState next;
    next.cursor = cursor;
    animate_cursor(context, next);
    EXPECT_GT(next.cursor->x.value, 0.0F);
    EXPECT_LT(next.cursor->x.value, 100.0F);
}

}  // namespace
}  // namespace quenda::render
