#pragma once

// The sample paint: a video sample's pixels mapped from a source rectangle onto a
// destination rectangle of the canvas (mirrored, sharpened, motion-blurred, shadowed).
// Everything the pipeline draws from a sample goes through it.

#include <quenda/base/error.hpp>
#include <quenda/render/canvas.hpp>
#include <quenda/render/filters.hpp>
#include <quenda/sample/video.hpp>

#include <pixman.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::render {

struct DropShadow {
    float dx = 0.0F;
    float dy = 0.0F;
    float sigma = 0.0F;
    std::uint32_t color = 0;  // ARGB
};

struct MotionBlur {
    Rect previous_rect;
    float zoom_factor = 0.0F;
};

struct SampleDrawOptions {
    std::optional<Rect> source_rect;       // sample pixels; the whole sample when absent
    std::optional<Rect> destination_rect;  // canvas pixels; (0, 0, sample size) when absent
    std::optional<DropShadow> drop_shadow;
    std::optional<MotionBlur> motion_blur;
    std::pair<float, float> canvas_size{0.0F, 0.0F};  // used by the motion blur only
    float opacity = 1.0F;
    bool mirror = false;
    bool sharpen = false;
};

// canvas = (sx · x + tx, sy · y + ty) for a sample pixel position (x, y).
struct LocalMatrix {
    float sx = 1.0F;
    float sy = 1.0F;
    float tx = 0.0F;
    float ty = 0.0F;
    bool operator==(const LocalMatrix&) const = default;
};

enum class Sampling : std::uint8_t { Linear, CatmullRom };

using PaintFilter = std::variant<UnsharpParams, MotionBlurParams, DropShadowParams>;

// What draw_sample_rect needs: the sample's pixels (held, never copied), the mapping, the
// sampling and the filter chain, first filter first.
class SamplePaint {
public:
    [[nodiscard]] const LocalMatrix& matrix() const { return matrix_; }
    [[nodiscard]] Sampling sampling() const { return sampling_; }
    [[nodiscard]] float opacity() const { return opacity_; }
    [[nodiscard]] const std::vector<PaintFilter>& filters() const { return filters_; }
    [[nodiscard]] const std::vector<sample::VideoSamplePlane>& planes() const { return planes_; }

private:
    friend base::Result<SamplePaint> make_sample_paint(sample::VideoSampleRef sample,
                                                       const SampleDrawOptions& options);
    friend class PreparedSampleRect;

    sample::VideoSampleRef sample_;
    std::shared_ptr<const sample::VideoSampleData> data_;
    std::vector<sample::VideoSamplePlane> planes_;
    pixman_format_code_t format_ = PIXMAN_a8r8g8b8;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    LocalMatrix matrix_;
    Sampling sampling_ = Sampling::Linear;
    float opacity_ = 1.0F;
    std::vector<PaintFilter> filters_;
};

base::Result<SamplePaint> make_sample_paint(sample::VideoSampleRef sample, const SampleDrawOptions& options);

class PreparedSampleRect;

// Draws `rect` (user space of the canvas: its transform and clip apply), with corners of
// `radius`, with the paint; the filters see the rounded shape. Then `then` (prepared on this
// canvas) over it, as its composite would draw it.
base::Result<void> draw_sample_rect(Canvas& canvas, const Rect& rect, const SamplePaint& paint, double radius = 0.0,
                                    PreparedSampleRect* then = nullptr);

// draw_sample_rect in two steps: prepare makes the paint's pixels (sampled and filtered),
// composite puts them on the canvas. The paint outlives it, and the canvas's transform and
// clip are the same at both.
class PreparedSampleRect {
public:
    static base::Result<PreparedSampleRect> prepare(Canvas& canvas, const Rect& rect, const SamplePaint& paint,
                                                    double radius = 0.0);
    PreparedSampleRect(PreparedSampleRect&&) noexcept = default;
    PreparedSampleRect& operator=(PreparedSampleRect&&) = delete;
    ~PreparedSampleRect();

    // Draws it, once; then `then` (prepared on this canvas) over it. Where both are
    // composited over the canvas at full opacity in a clip of whole pixels, they are drawn in
    // one pass over the rows, and what `then` covers with opaque pixels is not drawn under it.
    base::Result<void> composite(Canvas& canvas, PreparedSampleRect* then = nullptr);

private:
    PreparedSampleRect(const SamplePaint& paint, const Rect& rect, double radius) : paint_(&paint), rect_(rect), radius_(radius) {}
    // The filtered pixels when they are composited at full opacity.
    [[nodiscard]] const PixelLayer* full_opacity_layer() const;
    // Each draws the paint, and `next` over it where it can (drew_next tells).
    [[nodiscard]] base::Result<void> draw_unfiltered(Canvas& canvas, const PixelLayer* next, bool& drew_next) const;
    [[nodiscard]] base::Result<void> composite_filtered(Canvas& canvas, const PixelLayer* next, bool& drew_next);
    void release();

    const SamplePaint* paint_;
    Rect rect_;
    double radius_;
    // The filtered pixels, in device pixels; a paint without filters is drawn by composite.
    std::optional<PixelLayer> layer_;
    bool drawn_ = false;
};

// The Catmull-Rom (B = 0, C = 0.5) weights in pixman's separable-convolution parameter
// layout: width and height 4, `subsample_bits` in both directions, then 2^bits phases of
// four weights for x and the same for y.
std::vector<pixman_fixed_t> catmull_rom_filter_params(int subsample_bits);

}  // namespace quenda::render
