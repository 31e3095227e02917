// The steps that move layers: the screen zoom, the glide of rectangles and crops towards
// their targets, the fade of layers the cursor covers, and the opacity fades.

#include <quenda/render/frame_steps.hpp>

#include <algorithm>
#include <cmath>

namespace quenda::render {
namespace {

constexpr float kZoomTolerance = 1e-4F;
constexpr float kDeadZone = 0.3F;
constexpr double kZoomOutWindow = 1.0;

// Screen content comes before a layer that merely has a cursor; within either group the lowest
// layer wins.
Layer* zoom_target(FrameState& frame) {
    for (auto& l : frame.layers)
        if (l.content_kind == kScreenContent) return &l;
    for (auto& l : frame.layers)
        if (l.cursor) return &l;
    return nullptr;
}

// The end is exclusive: where one segment ends at 5 and the next starts at 5, time 5 belongs to
// the next. Where segments overlap, the first in the list wins.
const ScreenZoomSegment* zoom_segment_at(const Timeline& timeline, double t) {
    for (const auto& s : timeline.screen_zoom->segments)
        if (s->segment_start_time <= t && t < s->segment_end_time) return &*s;
    return nullptr;
}

}  // namespace

// Works from the rectangles apply_layout has just set and writes the zoom to the effective ones,
// which animate_layout then glides towards; layout_rect stays untouched as the base.
void apply_screen_zoom(const FrameContext& context, FrameState& frame) {
    if (context.effects_disabled || frame.layers.empty()) return;
    Layer* layer = zoom_target(frame);
    if (layer == nullptr) return;
    const Layer* previous = context.previous_layer(layer->id);
    const double t = frame.time;
    const ScreenZoomSegment* segment = zoom_segment_at(*context.timeline, t);
    // zoom_time is not refreshed on this path, so the window for the way out runs from the last
    // zoomed frame.
    if (segment == nullptr || std::fabs(segment->zoom_factor - 1.0F) < kZoomTolerance) {
        // The way back out follows the same curve as the way in.
        if (layer->zoomed && t - layer->zoom_time < kZoomOutWindow) layer->geometry_spec = kZoomSpec;
        return;
    }
    const float z = segment->zoom_factor;
    FloatPoint focus;
    if (segment->manual_focus_point) {
        focus = {segment->manual_focus_point->x_ratio, segment->manual_focus_point->y_ratio};
    } else {
        if (!layer->cursor || !layer->cursor->focus) return;
        focus = *layer->cursor->focus;
        // Small moves of the cursor do not move the zoom.
        if (previous != nullptr && previous->zoom_focus) {
            // This is the focus the zoom last settled on, not the last cursor position, so slow
            // drift adds up and in the end gets through. At zoom 2 a distance of 0.1 counts as 0.2
            // and is ignored, while 0.2 counts as 0.4 and moves the zoom.
            const FloatPoint p = *previous->zoom_focus;
            if (std::sqrt((focus.x - p.x) * (focus.x - p.x) + (focus.y - p.y) * (focus.y - p.y)) * z < kDeadZone)
                focus = p;
        }
    }
    // Stored before the clamping below; the next frame's dead zone is measured from it.
    layer->zoom_focus = focus;
    // This is half the visible share of the layer, and the clamp keeps that window inside the
    // picture: at zoom 2 it is 0.25, so a focus at 0.9 is pulled back to 0.75.
    const float h = 0.5F / z;
    const float cx = std::min(1.0F - h, std::max(h, focus.x));
    const float cy = std::min(1.0F - h, std::max(h, focus.y));
    const Box& r = layer->layout_rect;
    layer->effective_radius = z * layer->layout_radius;
    // The clamped focus lands at the centre of the layout rectangle: with r from 0 to 1000, cx
    // 0.75 and z 2, x is -1000 and the width 2000, so the right edge stays at 1000.
    layer->effective_rect = {r.x + r.width * (0.5F - cx * z), r.y + r.height * (0.5F - cy * z), r.width * z,
                             r.height * z};
    layer->geometry_spec = kZoomSpec;
    layer->zoomed = true;
    layer->zoom_time = t;
    if (!context.previous) {
        // The first frame (or the first after a seek) shows the zoom at once.
        layer->x.rest(layer->effective_rect.x);
        layer->y.rest(layer->effective_rect.y);
        layer->width.rest(layer->effective_rect.width);
        layer->height.rest(layer->effective_rect.height);
        layer->radius.rest(layer->effective_radius);
    }
}

void animate_layout(const FrameContext& context, FrameState& frame) {
    const float fps = context.step_fps();
    for (auto& layer : frame.layers) {
        const Layer* p = context.previous_layer(layer.id);
        const auto prev = [&](AnimatedValue Layer::*v) -> const AnimatedValue& { return p ? p->*v : kNoPrevious; };
        const AnimationSpec& motion = layer.geometry_spec;
        layer.x.step(layer.effective_rect.x, motion, prev(&Layer::x), fps);
        layer.y.step(layer.effective_rect.y, motion, prev(&Layer::y), fps);
        layer.width.step(layer.effective_rect.width, motion, prev(&Layer::width), fps);
        layer.height.step(layer.effective_rect.height, motion, prev(&Layer::height), fps);
        // A layer new to this frame skips the crop glide and keeps the crop that apply_layout put
        // at rest.
        if (p != nullptr) {
            const bool same_size = p->sample && layer.sample && p->sample->width() == layer.sample->width() &&
                                   p->sample->height() == layer.sample->height();
            if (same_size) {
                layer.crop_x.step(layer.crop.x, motion, p->crop_x, fps);
                layer.crop_y.step(layer.crop.y, motion, p->crop_y, fps);
                layer.crop_width.step(layer.crop.width, motion, p->crop_width, fps);
                layer.crop_height.step(layer.crop.height, motion, p->crop_height, fps);
                // Never stretch the picture while the rectangle and the crop move at
                // different paces: cut the crop to the rectangle's shape.
                const float cw = layer.crop_width.value;
                const float ch = layer.crop_height.value;
                const float a_c = cw / ch;
                const float a_r = layer.width.value / layer.height.value;
                // One side is cut and the other kept: a 1600 by 900 crop in a 1200 by 900
                // rectangle becomes 1200 by 900, moved in by 200. The next frame's step gets these
                // cut values as its previous ones.
                const float nw = a_r > a_c ? cw : a_r * ch;
                const float nh = a_r > a_c ? cw / a_r : ch;
                layer.crop_x.value += (cw - nw) * 0.5F;
                layer.crop_y.value += (ch - nh) * 0.5F;
                layer.crop_width.value = nw;
                layer.crop_height.value = nh;
            } else {
                // Another source (a new clip): its crop cannot glide from the old one.
                layer.crop_x.rest(layer.crop.x);
                layer.crop_y.rest(layer.crop.y);
                layer.crop_width.rest(layer.crop.width);
                layer.crop_height.rest(layer.crop.height);
            }
        }
        layer.radius.step(layer.effective_radius, motion, prev(&Layer::radius), fps);
    }
}

// Compares the current rectangles of cursor and layers, so animate_layout, place_cursor and
// animate_cursor must have run.
void hide_under_cursor(const FrameContext& context, FrameState& frame) {
    if (context.effects_disabled || !frame.cursor || frame.layers.empty()) return;
    const Rect cursor = frame.cursor->current_rect().to_rect();
    for (auto& layer : frame.layers) {
        if (!layer.hide_on_cursor_overlap) continue;
        const Rect r = layer.current_rect().to_rect();
        // Touching edges count as overlapping.
        const bool apart = cursor.top > r.bottom || r.top > cursor.bottom || r.left > cursor.right || cursor.left > r.right;
        if (apart) continue;
        // The fade is left to animate_layer_opacity; without a previous frame there is nothing to
        // fade from, and the layer is hidden at once.
        layer.opacity_target = 0.0F;
        if (!context.previous) layer.opacity.rest(0.0F);
    }
}

// Runs last because load_exiting_layers and hide_under_cursor may have changed the target.
void animate_layer_opacity(const FrameContext& context, FrameState& frame) {
    for (auto& layer : frame.layers) {
        const Layer* p = context.previous_layer(layer.id);
        layer.opacity.step(layer.opacity_target, layer.opacity_spec, p ? p->opacity : kNoPrevious, context.step_fps());
    }
}

// Layout sets the targets, the zoom replaces them, and the glide moves towards them before the
// cursor is placed. A layout error stops here before anything moves, while a missing layout is
// just logged and the steps go on with the rectangles the layers came with.
base::Status transform_frame(const FrameContext& context, FrameState& frame) {
    if (auto laid = apply_layout(context, frame); !laid) return laid;
    apply_screen_zoom(context, frame);
    animate_layout(context, frame);
    place_cursor(context, frame);
    animate_cursor(context, frame);
    hide_under_cursor(context, frame);
    animate_layer_opacity(context, frame);
    return {};
}

}  // namespace quenda::render
