// Where each layer of a frame goes: rectangles, crops, radii and flags from the layout
// segment at the frame's time, all in 32-bit floats and never rounded to whole pixels.

#include <quenda/base/number_format.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/render/frame_steps.hpp>

#include <algorithm>
#include <cmath>

namespace quenda::render {
namespace {

constexpr std::string_view kTarget = "quenda_render::video::pipeline::transformers::layout::calculate_layout";
constexpr std::string_view kFullscreenTarget =
    "quenda_render::video::pipeline::transformers::layout::calculate_layout::fullscreen";
constexpr std::string_view kCustomTarget = "quenda_render::video::pipeline::transformers::layout::calculate_layout::custom";

using Layouts = base::Result<std::vector<LayerLayout>>;

// A square canvas does not count as landscape, so it takes the portrait branches.
struct Canvas2 {
    float w;
    float h;
    [[nodiscard]] float max() const { return std::max(w, h); }
    [[nodiscard]] float min() const { return std::min(w, h); }
    [[nodiscard]] bool landscape() const { return w > h; }
};

// Null means either that the layout names no layer or that the named one is not in this frame;
// callers that must tell the two apart check the id themselves. With duplicate ids the first wins.
const LayerView* find(const std::vector<LayerView>& layers, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const auto& l : layers)
        if (l.id == *id) return &l;
    return nullptr;
}

// Both lines make the same comparison, so one side is cut and the other kept whole. A 1920 by 1080
// source at aspect 1 gives 1080 by 1080 at x 420; at aspect 2 it gives 1920 by 960 at y 60. The
// source height and the aspect must not be zero.
Box centre_crop(float sw, float sh, float aspect) {
    const float cw = sw / sh > aspect ? sh * aspect : sw;
    const float ch = sw / sh > aspect ? sh : sw / aspect;
    return {(sw - cw) * 0.5F, (sh - ch) * 0.5F, cw, ch};
}

// The whole source, contained in the canvas with a margin unless its shape matches.
LayerLayout padded_contain(const LayerView& l, Canvas2 c) {
    LayerLayout out{std::string(l.id), {0, 0, c.w, c.h}, {0, 0, l.width, l.height}, 0.0F, false, true};
    const float a_s = l.width / l.height;
    const float a_d = c.w / c.h;
    // A source this close to the canvas in shape fills it edge to edge with square corners; the
    // tiny difference in aspect is taken up by stretching.
    if (std::fabs(a_s - a_d) <= 0.01F) return out;
    // On a 1920 by 1080 canvas the margin is 24 and the radius 19.2. A 1440 by 1080 source then
    // fits by height into the inner 1872 by 1032 and becomes 1376 by 1032 at x 272, y 24.
    const float p = c.max() * 0.05F * 0.25F;
    out.border_radius = c.max() * 0.01F;
    const float aw = c.w - 2 * p;
    const float ah = c.h - 2 * p;
    // The comparison is with the inner area and not the canvas, since equal margins on both axes
    // change the shape.
    if (a_s > aw / ah) {
        const float height = aw / a_s;
        out.rect = {p, (ah - height) * 0.5F + p, aw, height};
    } else {
        const float width = a_s * ah;
        out.rect = {(aw - width) * 0.5F + p, p, width, ah};
    }
    return out;
}

std::string debug(const RenderLayoutKind& layout) { return json::debug_text(layout); }

// A camera fills the canvas and loses what sticks out, while other content is shown whole through
// padded_contain.
Layouts fullscreen(const std::vector<LayerView>& layers, const RenderLayoutKind& layout, Canvas2 c) {
    const auto* kind = std::get_if<RenderLayoutFullscreen>(&layout.value);
    const LayerView* named = kind ? find(layers, kind->layer) : nullptr;
    const std::uint8_t content = named ? named->content_kind : kUnknownContent;
    const std::string_view which = content == kCameraContent ? "camera" : content == kScreenContent ? "screen" : "video";
    // A layout that names no layer is an error and fails the frame; a named layer that is merely
    // not loaded gives an empty result below, and the frame goes on.
    if (kind == nullptr || !kind->layer)
        return base::fail("Invalid layout kind for " + std::string(which) + " fullscreen: " + debug(layout));
    if (named == nullptr) {
        QLOG_ERROR(kFullscreenTarget, "Main source not found for {} fullscreen layout", which);
        return std::vector<LayerLayout>{};
    }
    if (content != kCameraContent) return std::vector<LayerLayout>{padded_contain(*named, c)};
    return std::vector<LayerLayout>{LayerLayout{std::string(named->id), {0, 0, c.w, c.h},
                                                centre_crop(named->width, named->height, c.w / c.h), 0.0F, false, false}};
}

// Either layer may be missing from the frame, and the other is then placed as usual. The order of
// the results does not set the stacking: apply_layout finds layers by id and leaves their order
// alone.
Layouts corner(const std::vector<LayerView>& layers, const RenderLayoutKind& layout, Canvas2 c) {
    const auto* kind = std::get_if<RenderLayoutCorner>(&layout.value);
    if (kind == nullptr || !kind->main_layer || !kind->corner_layer)
        return base::fail("Invalid layout kind for corner overlay");
    std::vector<LayerLayout> out;
    if (const auto* main = find(layers, kind->main_layer)) out.push_back(padded_contain(*main, c));
    if (const auto* small = find(layers, kind->corner_layer)) {
        // The overlay is a square sized by the longer canvas side. On 1920 by 1080 it is 288 wide
        // with a margin of 38.4, so the bottom right corner puts it at x 1593.6, y 753.6.
        const float s = 0.15F * c.max();
        const float m = c.max() * 0.08F * 0.25F;
        const bool right = kind->corner == LayoutCorner::TopRight || kind->corner == LayoutCorner::BottomRight;
        const bool bottom = kind->corner == LayoutCorner::BottomLeft || kind->corner == LayoutCorner::BottomRight;
        out.push_back({std::string(small->id),
                       {right ? c.w - s - m : m, bottom ? c.h - s - m : m, s, s},
                       centre_crop(small->width, small->height, 1.0F),
                       c.max() * 0.01F,
                       true,
                       false});
    }
    return out;
}

// Serves the floating side layout and also side, when the main layer leaves too little room.
// Before puts the side layer at the left or top, so the main one is pushed the other way.
Layouts floating_side_of(const std::vector<LayerView>& layers, const std::optional<std::string>& main_id,
                         const std::optional<std::string>& side_id, LayoutSidePosition position, Canvas2 c) {
    const float p = c.max() * 0.01F;
    const bool before = position == LayoutSidePosition::Before;
    std::vector<LayerLayout> out;
    if (const auto* main = find(layers, main_id)) {
        const float a_s = main->width / main->height;
        const float a_d = c.w / c.h;
        // A main layer of the canvas's shape fills it and is not shifted; the side layer simply
        // lies over it.
        if (std::fabs(a_d - a_s) < 0.01F) {
            out.push_back({std::string(main->id), {0, 0, c.w, c.h}, {0, 0, main->width, main->height}, 0.0F, false, true});
        } else {
            // The smaller of the two scales fits the main layer inside the margins. On 1920 by
            // 1080 a 1440 by 1080 source is scaled by about 0.964 to 1388.8 by 1041.6, which
            // centres it at x 265.6.
            const float s = std::fmin((c.w - 2 * p) / main->width, (c.h - 2 * p) / main->height);
            const float width = s * main->width;
            const float height = s * main->height;
            float x = (c.w - 2 * p - width) * 0.5F + p;
            float y = (c.h - 2 * p - height) * 0.5F + p;
            if (c.landscape()) {
                // The shift is half of the quarter that the side layer takes, here 240, and the
                // limits stop it at the margin. In that example Before gives x 505.6, under the
                // limit of 512, and After gives 25.6.
                const float d = c.w * 0.25F * 0.5F;
                x = before ? std::min(x + d, c.w - width - p) : std::max(p, x - d);
            } else {
                const float d = c.h * 0.25F * 0.5F;
                y = before ? std::min(y + d, c.h - height - p) : std::max(p, y - d);
            }
            out.push_back({std::string(main->id), {x, y, width, height},
                           centre_crop(main->width, main->height, width / height), p, false, true});
        }
    }
    if (const auto* side = find(layers, side_id)) {
        Box rect;
        if (c.landscape()) {
            // The side layer has a wider margin of its own, 0.025 of the long axis: on 1920 by
            // 1080 that is 48, for a panel of 480 by 984 at x 48 or 1392.
            const float q = c.w * 0.1F * 0.25F;
            const float width = c.w * 0.25F;
            rect = {before ? q : c.w - q - width, q, width, c.h - 2 * q};
        } else {
            const float q = c.h * 0.1F * 0.25F;
            const float height = c.h * 0.25F;
            rect = {q, before ? q : c.h - q - height, c.w - 2 * q, height};
        }
        out.push_back({std::string(side->id), rect, centre_crop(side->width, side->height, rect.width / rect.height), p,
                       true, false});
    }
    return out;
}

Layouts floating_side(const std::vector<LayerView>& layers, const RenderLayoutKind& layout, Canvas2 c) {
    const auto* kind = std::get_if<RenderLayoutFloatingSide>(&layout.value);
    // Both ids have to be set, but the layers they name need not be loaded.
    if (kind == nullptr || !kind->main_layer || !kind->side_layer)
        return base::fail("Invalid layout kind for floating side");
    return floating_side_of(layers, kind->main_layer, kind->side_layer, kind->side_position, c);
}

// The main layer is shown whole, fitted across the short axis, and the side layer is cropped to
// whatever room is left along the long one.
Layouts side(const std::vector<LayerView>& layers, const RenderLayoutKind& layout, Canvas2 c) {
    const auto* kind = std::get_if<RenderLayoutSide>(&layout.value);
    if (kind == nullptr || !kind->main_layer || !kind->side_layer) return base::fail("Invalid layout kind for side");
    const auto* main = find(layers, kind->main_layer);
    const bool after = kind->side_position == LayoutSidePosition::After;
    if (main != nullptr) {
        const float a = main->width / main->height;
        // This is the length the main layer will take along the long axis. On 1920 by 1080 a 16:9
        // source takes 1851.7 and leaves about 0.006 of the width, so the side layer floats; a 4:3
        // source takes 1388.8 and leaves 0.247, so they stand side by side.
        const float extent = c.landscape() ? (c.h - 0.02F * c.max()) * a : (c.w - 0.02F * c.max()) / a;
        const float l = c.landscape() ? c.w : c.h;
        // Too little room for the side layer: it floats over the main one instead.
        if ((l - extent - 0.03F * c.max()) / l < 0.15F)
            return floating_side_of(layers, kind->main_layer, kind->side_layer, kind->side_position, c);
    }
    const float p = c.max() * 0.01F;
    std::vector<LayerLayout> out;
    const auto* other = find(layers, kind->side_layer);
    if (c.landscape()) {
        const float height = c.h - 2 * p;
        // Without a main layer the side layer gets the whole inner width.
        float rw = c.w - 2 * p;
        if (main != nullptr) {
            const float mw = main->width / main->height * height;
            out.push_back({std::string(main->id), {after ? p : c.w - mw - p, p, mw, height},
                           {0, 0, main->width, main->height}, p, false, true});
            // Three margins: the two outer ones and the gap between the layers. The room test
            // above guarantees at least 0.15 of the canvas here, so the crop aspect below is
            // positive. For the 4:3 source this is 473.6.
            rw = c.w - 3 * p - mw;
        }
        if (other != nullptr)
            out.push_back({std::string(other->id), {after ? c.w - rw - p : p, p, rw, height},
                           centre_crop(other->width, other->height, rw / height), p, true, false});
    } else {
        const float width = c.w - 2 * p;
        float rh = c.h - 2 * p;
        if (main != nullptr) {
            // Same scheme turned by a quarter: the width is fixed and the height follows from the
            // source's aspect.
            const float mh = width / (main->width / main->height);
            out.push_back({std::string(main->id), {p, after ? p : c.h - mh - p, width, mh},
                           {0, 0, main->width, main->height}, p, false, true});
            rh = c.h - 3 * p - mh;
        }
        if (other != nullptr)
            out.push_back({std::string(other->id), {p, after ? c.h - rh - p : p, width, rh},
                           centre_crop(other->width, other->height, width / rh), p, true, false});
    }
    return out;
}

// Places each source by ratios of the canvas and crops it to the shape of its rectangle, so a
// source with a height ratio of zero has no usable aspect. A source that is not loaded is logged
// and skipped, and the others keep their places.
Layouts custom(const std::vector<LayerView>& layers, const RenderLayoutKind& layout, Canvas2 c) {
    const auto* kind = std::get_if<RenderLayoutCustom>(&layout.value);
    if (kind == nullptr) return base::fail("Invalid layout kind for custom: " + debug(layout));
    std::vector<LayerLayout> out;
    for (const auto& source : kind->sources) {
        const auto* layer = find(layers, source.id);
        if (layer == nullptr) {
            QLOG_ERROR(kCustomTarget, "Source '{}' not found when calculating custom layout", source.id);
            continue;
        }
        // On 1920 by 1080 an x ratio of 0.5 and a width ratio of 0.25 give x 960 and width 480.
        // The radius goes by the shorter side instead: a ratio of 0.02 gives 21.6.
        const Box rect{source.x_ratio * c.w, source.y_ratio * c.h, source.width_ratio * c.w, source.height_ratio * c.h};
        out.push_back({source.id, rect, centre_crop(layer->width, layer->height, rect.width / rect.height),
                       source.border_radius_ratio * c.min(), source.hide_on_cursor_overlap, source.lock_aspect_ratio});
    }
    return out;
}

using Calculation = Layouts (*)(const std::vector<LayerView>&, const RenderLayoutKind&, Canvas2);
// By the variant's index: Custom, Fullscreen, Corner, Side, FloatingSide.
constexpr Calculation kCalculations[] = {custom, fullscreen, corner, side, floating_side};
// Checks the count but not the order: if two alternatives changed places this would still compile,
// and the calculation called would find the wrong kind and return an error.
static_assert(std::size(kCalculations) == std::variant_size_v<decltype(RenderLayoutKind::value)>);

}  // namespace

base::Result<std::vector<LayerLayout>> calculate_layout(const std::vector<LayerView>& layers,
                                                        const RenderLayoutKind& layout, float width, float height) {
    return kCalculations[layout.value.index()](layers, layout, Canvas2{width, height});
}

// Without a layout the layers keep the geometry they came with and the frame goes on; a layout
// that cannot be calculated is an error. Layers the result does not mention, such as exiting ones,
// are left as they are.
base::Status apply_layout(const FrameContext& context, FrameState& frame) {
    const auto lookup = context.timeline->layout_segment_at(frame.time);
    if (!lookup.segment) {
        QLOG_WARN(kTarget, "Unable to find layout at time {}", base::format_plain_shortest(frame.time));
        return {};
    }
    if (!lookup.segment->kind) {
        QLOG_WARN(kTarget, "Unable to find layout kind at time {}", base::format_plain_shortest(frame.time));
        return {};
    }
    std::vector<LayerView> views;
    views.reserve(frame.layers.size());
    // The calculation sees the size of the current crop and not of the sample, so a preserved
    // layer is laid out from what it already shows.
    for (const auto& l : frame.layers) views.push_back({l.id, l.content_kind, l.crop.width, l.crop.height});
    auto layouts = calculate_layout(views, *lookup.segment->kind, static_cast<float>(context.render_width),
                                    static_cast<float>(context.render_height));
    if (!layouts) return std::unexpected(std::move(layouts.error()));
    for (const auto& result : *layouts) {
        const auto layer = std::find_if(frame.layers.begin(), frame.layers.end(),
                                        [&](const Layer& l) { return l.id == result.layer_id; });
        if (layer == frame.layers.end()) {
            QLOG_WARN(kTarget, "Layer not found for calculated layout: {}", result.layer_id);
            continue;
        }
        // The new crop is relative to the current one, so the offsets add up. A fresh 1920 by 1080
        // layer cropped to a square gets x 420 and size 1080; when it is preserved, the same
        // square needs no further cut, adds 0 and stays at 420.
        layer->crop = {layer->crop.x + result.crop.x, layer->crop.y + result.crop.y, result.crop.width,
                       result.crop.height};
        // Resetting the effective rectangle also drops a zoom left in a preserved copy;
        // apply_screen_zoom runs afterwards and sets it again if it still applies.
        layer->layout_rect = layer->effective_rect = result.rect;
        layer->layout_radius = layer->effective_radius = result.border_radius;
        layer->hide_on_cursor_overlap = result.hide_on_cursor_overlap;
        layer->lock_aspect_ratio = result.lock_aspect_ratio;
        // The animated values are put straight on their targets. For a layer the previous frame
        // had, animate_layout then steps them from there; a new layer keeps the crop set here.
        layer->crop_x.rest(layer->crop.x);
        layer->crop_y.rest(layer->crop.y);
        layer->crop_width.rest(layer->crop.width);
        layer->crop_height.rest(layer->crop.height);
        layer->x.rest(result.rect.x);
        layer->y.rest(result.rect.y);
        layer->width.rest(result.rect.width);
        layer->height.rest(result.rect.height);
        layer->radius.rest(result.border_radius);
    }
    return {};
}

}  // namespace quenda::render
