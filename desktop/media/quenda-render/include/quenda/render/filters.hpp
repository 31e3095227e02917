#pragma once

// The compositing filters: unsharp mask, zoom motion blur and drop shadow, on layers of
// premultiplied 32-bit ARGB pixels (BGRA in memory). Pixels outside a layer are
// transparent. Rows are split across the given workers.

#include <quenda/render/canvas.hpp>
#include <quenda/row_workers/row_workers.hpp>
#include <quenda/render/uninitialized.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace quenda::render {

using row_workers::RowWorkers;

// Premultiplied ARGB pixels; `Pixels(n)` and `resize` leave the new ones unset.
using Pixels = std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>>;

// A block of pixels placed at (x, y) on the canvas.
struct PixelLayer {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    Pixels pixels;  // rows of `width`, premultiplied ARGB

    static PixelLayer transparent(int x, int y, int width, int height);
    // The pixel at canvas position (cx, cy); transparent outside the layer.
    [[nodiscard]] std::uint32_t at(int cx, int cy) const;
};

// Canvas pixels [x0, x1) × [y0, y1).
struct PixelBounds {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
};

struct UnsharpParams {
    float amount = 0.0F;
    float radius = 0.0F;
    float threshold = 0.0F;
    bool luma_only = false;
};

struct MotionBlurParams {
    Rect current;
    Rect previous;
    float image_width = 0.0F;   // the canvas size: samples stay one pixel inside it
    float image_height = 0.0F;
    float zoom_factor = 0.0F;
};

struct DropShadowParams {
    float dx = 0.0F;
    float dy = 0.0F;
    float sigma = 0.0F;
    std::uint32_t color = 0;  // ARGB, not premultiplied
};

// 13 Gaussian taps of the unpremultiplied colours; the difference from the blur is added
// back (to the luminance only when luma_only) where it exceeds the threshold.
PixelLayer unsharp(const PixelLayer& in, UnsharpParams params, RowWorkers& workers);
// 20 bilinear samples along the path the content moved from the previous rectangle to the
// current one; the result covers the part of the image (canvas) whose samples can reach
// the content, transparent elsewhere.
PixelLayer motion_blur(const PixelLayer& in, const MotionBlurParams& params, RowWorkers& workers);
// The content over its shadow: its alpha blurred (three box blurs approximating the
// Gaussian of sigma), tinted with the colour and offset by (dx, dy). The result covers the
// content and its shadow, within `limit` when given (the part that can be seen). The
// blurred alphas of the last few contents are kept by the calling thread, so a layer that
// keeps its shape from frame to frame is blurred once.
PixelLayer drop_shadow(PixelLayer in, const DropShadowParams& params, RowWorkers& workers,
                       std::optional<PixelBounds> limit = std::nullopt);

}  // namespace quenda::render
