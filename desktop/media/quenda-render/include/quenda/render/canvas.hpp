#pragma once

// The raster canvas: a Cairo context over an image surface of premultiplied BGRA pixels
// (CAIRO_FORMAT_ARGB32 in memory on this platform), rows W × 4 bytes apart.

#include <quenda/row_workers/row_workers.hpp>

#include <cairo.h>

#include <cstdint>

namespace quenda::render {

using row_workers::RowWorkers;

// Left, top, right, bottom, in pixels.
struct Rect {
    float left = 0.0F;
    float top = 0.0F;
    float right = 0.0F;
    float bottom = 0.0F;
    [[nodiscard]] float width() const { return right - left; }
    [[nodiscard]] float height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

class Canvas {
public:
    // Draws on `surface` (an ARGB32 image surface), keeping a reference to it.
    Canvas(cairo_surface_t* surface, RowWorkers& workers);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    // The Cairo context: paths, clips, transforms, saves and restores.
    [[nodiscard]] cairo_t* cairo() { return cr_; }
    [[nodiscard]] cairo_surface_t* surface() { return surface_; }
    [[nodiscard]] RowWorkers& workers() { return *workers_; }

    // Paints the whole canvas (inside the clip) with a 32-bit ARGB colour in `op`.
    void clear(std::uint32_t argb, cairo_operator_t op);
    // The rectangle with a linear gradient from (x0, y0) to (x1, y1), padded beyond its
    // ends, without anti-aliasing.
    void fill_linear_gradient(const Rect& rect, double x0, double y0, double x1, double y1, std::uint32_t start_argb,
                              std::uint32_t end_argb);
    // Rotation by `degrees` about (cx, cy), added to the current transform.
    void rotate_about(double degrees, double cx, double cy);
    // Back to drawing in canvas pixels.
    void reset_transform() { cairo_identity_matrix(cr_); }
    void clip_rect(const Rect& rect);
    void clip_rounded_rect(const Rect& rect, double radius);
    void fill_rounded_rect(const Rect& rect, double radius, std::uint32_t argb);
    void save() { cairo_save(cr_); }
    void restore() { cairo_restore(cr_); }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
    RowWorkers* workers_;
    int width_;
    int height_;
};

// Adds the rectangle with corners of `radius` (at most half a side) to the current path.
void rounded_rect_path(cairo_t* cr, const Rect& rect, double radius);

// 0xFF000000 | r << 16 | g << 8 | b.
constexpr std::uint32_t opaque_argb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 0xFF000000U | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | std::uint32_t{b};
}

}  // namespace quenda::render
