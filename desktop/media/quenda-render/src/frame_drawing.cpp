// The draw steps of a frame: background, layers bottom to top, cursor.

#include <quenda/render/background.hpp>
#include <quenda/render/frame_steps.hpp>
#include <quenda/render/paint.hpp>

#include <optional>
#include <vector>

namespace quenda::render {
namespace {

constexpr DropShadow kLayerShadow{0.0F, 20.0F, 20.0F, 0x64000000U};
constexpr float kFrameMotionBlurZoom = 0.75F;

}  // namespace

base::Result<std::vector<LayerPaint>> layer_paints(const FrameContext& context, const FrameState& frame) {
    const bool effects = !context.effects_disabled;
    std::vector<LayerPaint> paints;
    for (const auto& layer : frame.layers) {
        // A layer faded out entirely (gone, or hidden under the cursor) adds nothing.
        if (!layer.sample || layer.opacity.value <= 0.0F) continue;
        const Box source = effects ? layer.current_crop() : layer.crop;
        const Box destination = effects ? layer.current_rect() : layer.layout_rect;
        const Rect dst = destination.to_rect();
        SampleDrawOptions options;
        options.source_rect = source.to_rect();
        options.destination_rect = dst;
        if (!context.blur_and_shadow_disabled) {
            options.drop_shadow = kLayerShadow;
            if (effects)
                if (const Layer* before = context.previous_layer(layer.id)) {
                    const Rect was = before->current_rect().to_rect();
                    if (moved_beyond_a_pixel(dst, was)) options.motion_blur = MotionBlur{was, kFrameMotionBlurZoom};
                }
        }
        options.opacity = layer.opacity.value;
        options.canvas_size = {static_cast<float>(context.render_width), static_cast<float>(context.render_height)};
        options.mirror = layer.mirrored;
        options.sharpen = layer.content_kind == kScreenContent;
        auto paint = make_sample_paint(layer.sample, options);
        if (!paint) return std::unexpected(std::move(paint.error()));
        paints.push_back({std::move(*paint), dst, layer.radius.value});
    }
    return paints;
}

base::Status draw_frame(const FrameContext& context, const FrameState& frame, Canvas& canvas) {
    // The canvas lives from frame to frame, and undoing the cursor's tilt leaves rounding
    // residue in its transform: left to build up, it turns every later axis-aligned paint
    // into a rotated one (the slow general path) and shifts it by ever more.
    canvas.reset_transform();
    auto paints = layer_paints(context, frame);
    if (!paints) {
        // The background's own error comes first.
        if (auto drawn = render_background(canvas, *context.timeline, frame.time, frame.backgrounds); !drawn) return drawn;
        return std::unexpected(std::move(paints.error()));
    }
    // The lowest layer is made before the background is drawn, and goes over it in the same
    // pass: what it covers (all of it, in a zoom) is never drawn.
    std::optional<PreparedSampleRect> lowest;
    if (!paints->empty()) {
        const LayerPaint& first = paints->front();
        auto made = PreparedSampleRect::prepare(canvas, first.rect, first.paint, first.radius);
        if (!made) return std::unexpected(std::move(made.error()));
        lowest.emplace(std::move(*made));
    }
    if (auto drawn = render_background(canvas, *context.timeline, frame.time, frame.backgrounds, lowest ? &*lowest : nullptr);
        !drawn)
        return drawn;
    for (std::size_t i = 1; i < paints->size(); ++i) {
        const LayerPaint& layer = (*paints)[i];
        if (auto drawn = draw_sample_rect(canvas, layer.rect, layer.paint, layer.radius); !drawn) return drawn;
    }
    return draw_cursor(context, frame, canvas);
}

}  // namespace quenda::render
