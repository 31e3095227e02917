/*
 * Paints the background for a given time, followed by an optional further layer. The timeline's
 * segment is matched by kind to a loaded background, then drawn as a solid, a gradient or an image
 * cropped to cover the canvas, with black where no match or image sample exists. The plain fills
 * composite `then` themselves, while the image path hands it to draw_sample_rect.
 */
#include <quenda/render/background.hpp>

#include <quenda/log/log.hpp>
#include <quenda/render/paint.hpp>

namespace quenda::render {
namespace {

constexpr std::string_view kBackgroundTarget = "quenda_render::video::pipeline::transformers::render::render_background";
constexpr std::uint32_t kBlack = 0xFF000000U;

}  // namespace

// Gives the largest centred part of an iw by ih image that has the aspect ratio of w by h. A
// 1920x1080 image for a square target keeps its full height and yields {420, 0, 1500, 1080}. The
// heights are divisors and must not be zero.
Rect cover_crop(float iw, float ih, float w, float h) {
    const float a_s = iw / ih;
    const float a_d = w / h;
    const float cw = a_s > a_d ? ih * a_d : iw;
    const float ch = a_s > a_d ? ih : iw / a_d;
    const float left = (iw - cw) * 0.5F;
    const float top = (ih - ch) * 0.5F;
    return {left, top, left + cw, top + ch};
}

base::Result<void> render_background(Canvas& canvas, const Timeline& timeline, double time,
                                     const std::vector<LoadedBackground>& loaded, PreparedSampleRect* then) {
    const auto then_over = [&] { return then != nullptr ? then->composite(canvas) : base::Result<void>{}; };
    const auto segment = timeline.background_segment_at(time);
    const LoadedBackground* found = nullptr;
    if (segment)
        for (const auto& l : loaded)
            if (l.kind == segment->kind) {
                found = &l;
                break;
            }
    // `found` is set only when a segment exists, so past this point `segment` can be dereferenced.
    if (found == nullptr) {
        canvas.clear(kBlack, CAIRO_OPERATOR_SOURCE);
        return then_over();
    }
    const auto w = static_cast<float>(canvas.width());
    const auto h = static_cast<float>(canvas.height());
    const Rect whole{0, 0, w, h};
    if (const auto* solid = std::get_if<RenderBackgroundSolid>(&segment->kind.value)) {
        // The SOURCE operator replaces the old pixels instead of blending over them.
        canvas.clear(opaque_argb(solid->color.r, solid->color.g, solid->color.b), CAIRO_OPERATOR_SOURCE);
        return then_over();
    }
    if (const auto* gradient = std::get_if<RenderBackgroundGradient>(&segment->kind.value)) {
        const Color& s = gradient->start;
        const Color& e = gradient->end;
        // The gradient runs diagonally, from the top left corner to the bottom right.
        canvas.fill_linear_gradient(whole, 0, 0, w, h, opaque_argb(s.r, s.g, s.b), opaque_argb(e.r, e.g, e.b));
        return then_over();
    }
    if (!found->sample) {
        canvas.clear(kBlack, CAIRO_OPERATOR_SOURCE);
        QLOG_WARN(kBackgroundTarget, "No sample found for background image when rendering");
        return then_over();
    }
    SampleDrawOptions options;
    options.source_rect = cover_crop(static_cast<float>(found->sample->width()),
                                     static_cast<float>(found->sample->height()), w, h);
    options.destination_rect = whole;
    options.canvas_size = {w, h};
    auto paint = make_sample_paint(found->sample, options);
    if (!paint) return std::unexpected(std::move(paint.error()));
    return draw_sample_rect(canvas, whole, *paint, 0.0, then);
}

}  // namespace quenda::render
