/*
 * Works out one frame's animated values from those of the frame before. AnimatedValue::step keeps
 * no history of its own: what carries over, such as position, spring speed or elapsed time, is
 * read from `previous`, so frames must be stepped in order. FrameContext::previous_layer finds a
 * layer of the earlier frame by id.
 */
#include <quenda/render/frame_state.hpp>

#include <algorithm>
#include <cmath>

namespace quenda::render {
namespace {

using State = AnimatedValue::State;

// Merges the lambdas of step into one visitor, so a motion alternative without a handler fails to
// compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// Solves x(s) = p for s, then returns y(s), on a curve fixed at (0, 0) and (1, 1). With x1 = 1/3
// and x2 = 2/3, bx and ax come to about 0 and x(s) is s.
float cubic_bezier_ease(float x1, float y1, float x2, float y2, float p) {
    const float cx = 3.0F * x1;
    const float bx = 3.0F * x2 - 6.0F * x1;
    const float ax = (1.0F - cx) - bx;
    const float cy = 3.0F * y1;
    const float by = 3.0F * y2 - 6.0F * y1;
    const float ay = (1.0F - cy) - by;
    const auto x_at = [&](float s) { return ((ax * s + bx) * s + cx) * s; };
    const auto y_at = [&](float s) { return ((ay * s + by) * s + cy) * s; };
    float s = std::clamp(p, 0.0F, 1.0F);
    // A fixed, small amount of work: five Newton steps at most, no convergence loop.
    for (int i = 0; i < 5; ++i) {
        const float d = 2.0F * bx * s + 3.0F * ax * s * s + cx;
        // A flat slope would make the division blow up. With x1 = 0 and p = 0 the slope at s = 0
        // is 0, and the result is y(0) = 0.
        if (std::fabs(d) < 1e-6F) break;
        s = std::clamp(s - (x_at(s) - p) / d, 0.0F, 1.0F);
    }
    // Curves that overshoot are cut off at 0 and 1.
    return std::clamp(y_at(s), 0.0F, 1.0F);
}

// `velocity` has two meanings, told apart by `state`: speed for Spring, seconds elapsed for Timed.
// fps must be above zero.
void AnimatedValue::step(float to, const AnimationSpec& motion, const AnimatedValue& previous, float fps) {
    const float dt = 1.0F / fps;
    const bool none = previous.state == State::None;
    std::visit(Overloaded{
                   [&](const AnimationSpec::None&) {
                       value = to;
                       state = State::Settled;
                   },
                   [&](const AnimationSpec::Linear& linear) {
                       const float u = none ? initial : previous.value;
                       const float s = linear.speed * dt;
                       if (u < to) {
                           const float d = u + s;
                           // Stops at the target instead of passing it: at speed 2 and 10 fps a
                           // step is 0.2, so 0.9 heading for 1 gives 1, not 1.1.
                           value = d < to ? d : to;
                       } else {
                           const float d = u - s;
                           value = d > to ? d : to;
                       }
                       state = State::Settled;
                   },
                   [&](const AnimationSpec::Spring& spring) {
                       const float x = none ? initial : previous.value;
                       // A spring taking over from a timed or settled value starts at rest.
                       const float v = previous.state == State::Spring ? previous.velocity : 0.0F;
                       const float a = (-spring.damping * v - (x - to) * spring.stiffness) / spring.mass;
                       // The new speed, not the old one, moves the position. From rest at 0
                       // towards 1, with stiffness 100, mass 1 and 100 fps: a = 100, v2 = 1, value
                       // = 0.01.
                       const float v2 = a * dt + v;
                       value = dt * v2 + x;
                       velocity = v2;
                       state = State::Spring;
                   },
                   [&](const AnimationSpec::Timed& timed) {
                       float from = 0.0F;
                       float end = to;
                       float elapsed = 0.0F;
                       // An unchanged target continues the run; a moved one restarts it from the
                       // current value with elapsed at 0.
                       if (previous.state == State::Timed && std::fabs(previous.target - to) < 1e-6F) {
                           from = previous.start;
                           end = previous.target;
                           elapsed = previous.velocity + dt;
                       } else {
                           from = none ? initial : previous.value;
                       }
                       // With a zero duration, 0/0 is NaN, which this argument order turns into 0;
                       // the next frame then reaches 1 and settles.
                       const float p = std::min(1.0F, std::max(0.0F, elapsed / timed.duration));
                       if (p >= 0.999999F) {
                           value = to;
                           state = State::Settled;
                           return;
                       }
                       value = (end - from) * cubic_bezier_ease(timed.x1, timed.y1, timed.x2, timed.y2, p) + from;
                       state = State::Timed;
                       velocity = elapsed;
                       start = from;
                       target = end;
                   },
               },
               motion.value);
}

// Null without a previous frame or a match. The pointer refers into the previous frame's layers
// and lives no longer than they do.
const Layer* FrameContext::previous_layer(std::string_view id) const {
    if (!previous) return nullptr;
    for (const auto& layer : previous->layers)
        if (layer.id == id) return &layer;
    return nullptr;
}

}  // namespace quenda::render
