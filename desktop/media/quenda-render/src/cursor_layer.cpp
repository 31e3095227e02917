// The recorded pointer, drawn afresh over its layer: placed through the layer's crop and
// rectangle, sized to the output, tilted as it moves, then animated and painted.

#include <quenda/render/frame_steps.hpp>
#include <quenda/render/paint.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace quenda::render {
namespace {

// Where the pointer sits in each picture, as fractions of its width and height.
constexpr std::array<FloatPoint, 3> kHotspots{{
    {0.2647059F, 0.1608696F},
    {0.6428571F, 0.5974843F},
    {0.3297297F, 0.1912568F},
}};

constexpr DropShadow kDropShadow{0.0F, 20.0F, 20.0F, 0x64000000U};
constexpr float kMotionBlurZoom = 0.75F;

}  // namespace

// Any code without a case, such as 0 or 3, gives the arrow, so an unknown code still has a shape.
CursorShape cursor_shape_for(std::uint8_t kind) {
    switch (kind) {
        case 2:
            return CursorShape::TextBeam;
        case 1:  // the hand's old code
        case 4:  // the hand code capture writes
            return CursorShape::PointingHand;
        default:
            return CursorShape::Arrow;
    }
}

// All four edges are compared, so a change of size counts as well as a shift. A difference of
// exactly 1.0 does not count.
bool moved_beyond_a_pixel(const Rect& a, const Rect& b) {
    return std::fabs(a.left - b.left) > 1.0F || std::fabs(a.top - b.top) > 1.0F || std::fabs(a.right - b.right) > 1.0F ||
           std::fabs(a.bottom - b.bottom) > 1.0F;
}

// Sets the targets (placed, tilt, opacity_target) that animate_cursor steps towards, so it runs
// first. Returns without touching the cursor when its layer, its position or either picture is
// absent.
void place_cursor(const FrameContext& context, FrameState& frame) {
    if (!frame.cursor || frame.layers.empty()) return;
    CursorLayer& cursor = *frame.cursor;
    const auto layer = std::find_if(frame.layers.begin(), frame.layers.end(),
                                    [&](const Layer& l) { return l.id == cursor.id; });
    if (layer == frame.layers.end() || !cursor.state.position || !layer->sample || !cursor.sample) return;
    // The recorded position is a fraction of the layer's picture; the crop is in that picture's
    // pixels, so the position is brought to pixels first.
    const FloatPoint pointer{cursor.state.position->x * static_cast<float>(layer->sample->width()),
                             cursor.state.position->y * static_cast<float>(layer->sample->height())};
    if (layer->crop.width == 0.0F || layer->crop.height == 0.0F) return;
    // With x = 960 in a crop that starts at 480 and is 960 wide, n.x is 0.5; on a layer at 100 and
    // 800 wide that lands at 500. A pointer outside the crop gives a fraction below 0 or above 1
    // and is still placed, beyond the layer's edge.
    const FloatPoint n{(pointer.x - layer->crop.x) / layer->crop.width, (pointer.y - layer->crop.y) / layer->crop.height};
    const FloatPoint on_canvas{layer->x.value + n.x * layer->width.value, layer->y.value + n.y * layer->height.value};
    const float longest = static_cast<float>(std::max(context.render_width, context.render_height));
    // For a 1920 by 1080 output the height is 1920 / 35, about 54.9, and about 38.4 while pressed.
    // The last factor makes the pointer grow and shrink with its layer.
    const float height = longest / 35.0F * (cursor.pressed ? 0.7F : 1.0F) *
                         (layer->effective_rect.width / layer->layout_rect.width);
    const float width = height * static_cast<float>(cursor.sample->width()) / static_cast<float>(cursor.sample->height());
    // The shape's numeric value is the index, so the order of kHotspots must follow that of
    // CursorShape.
    const FloatPoint hotspot = kHotspots[static_cast<std::size_t>(cursor.shape)];
    // Shifts the picture so that its hotspot, not its corner, falls on the point: a 40 wide arrow
    // pointing at x = 500 starts at about 489.4.
    cursor.placed = {on_canvas.x - hotspot.x * width, on_canvas.y - hotspot.y * height, width, height};
    cursor.opacity_target = 1.0F;
    cursor.tilt = 0.0F;
    // The tilt follows the horizontal move between the two frames' placed positions: 50 pixels to
    // the right give 15 degrees, and from 100 pixels on it stays at 30. Without a previous cursor
    // it is 0.
    if (context.previous && context.previous->cursor)
        cursor.tilt = std::clamp((cursor.placed.x - context.previous->cursor->placed.x) * 0.3F, -30.0F, 30.0F);
    cursor.x.rest(cursor.placed.x);
    cursor.y.rest(cursor.placed.y);
    cursor.width.rest(cursor.placed.width);
    cursor.height.rest(cursor.placed.height);
    cursor.rotation.rest(cursor.tilt);
    cursor.opacity.rest(1.0F);
}

void animate_cursor(const FrameContext& context, FrameState& frame) {
    if (!frame.cursor) return;
    CursorLayer& c = *frame.cursor;
    const CursorLayer* p = context.previous && context.previous->cursor ? &*context.previous->cursor : nullptr;
    // Picks the same member from the previous frame's cursor, or kNoPrevious when there was none,
    // so each value continues from its own past.
    const auto prev = [&](AnimatedValue CursorLayer::*v) -> const AnimatedValue& { return p ? p->*v : kNoPrevious; };
    const float fps = context.step_fps();
    c.x.step(c.placed.x, c.position_spec, prev(&CursorLayer::x), fps);
    c.y.step(c.placed.y, c.position_spec, prev(&CursorLayer::y), fps);
    c.width.step(c.placed.width, c.size_spec, prev(&CursorLayer::width), fps);
    c.height.step(c.placed.height, c.size_spec, prev(&CursorLayer::height), fps);
    c.rotation.step(c.tilt, c.rotation_spec, prev(&CursorLayer::rotation), fps);
    c.opacity.step(c.opacity_target, c.opacity_spec, prev(&CursorLayer::opacity), fps);
}

// A frame without a cursor or its picture is a success that paints nothing. A paint that cannot be
// made returns before the canvas is turned, so there is nothing to undo.
base::Status draw_cursor(const FrameContext& context, const FrameState& frame, Canvas& canvas) {
    if (!frame.cursor || !frame.cursor->sample) return {};
    const CursorLayer& c = *frame.cursor;
    const Rect rect = c.current_rect().to_rect();
    SampleDrawOptions options;
    options.destination_rect = rect;
    if (!context.blur_and_shadow_disabled) {
        options.drop_shadow = kDropShadow;
        if (context.previous && context.previous->cursor) {
            // Both rectangles come from current_rect, so the blur follows the pointer as drawn and
            // not its placed target.
            const Rect before = context.previous->cursor->current_rect().to_rect();
            if (moved_beyond_a_pixel(rect, before)) options.motion_blur = MotionBlur{before, kMotionBlurZoom};
        }
    }
    options.opacity = c.opacity.value;
    options.canvas_size = {static_cast<float>(context.render_width), static_cast<float>(context.render_height)};
    auto paint = make_sample_paint(c.sample, options);
    if (!paint) return std::unexpected(std::move(paint.error()));
    const float degrees = c.rotation.value;
    canvas.rotate_about(degrees, rect.left, rect.top);
    auto drawn = draw_sample_rect(canvas, rect, *paint);
    // The inverse rotation restores the canvas; no saved state is kept.
    canvas.rotate_about(-degrees, rect.left, rect.top);
    // Returned only after the inverse rotation, so a failed draw does not leave the canvas turned
    // for whatever is painted next.
    return drawn;
}

}  // namespace quenda::render
