/*
 * Draws on a cairo image surface through a context of its own. Colours arrive as 32-bit ARGB with
 * unpremultiplied alpha and are split into cairo's 0 to 1 components. Fills save and restore the
 * cairo state, whereas clips and rotations stay in force for later drawing.
 */
#include <quenda/render/canvas.hpp>

#include <numbers>

namespace quenda::render {
namespace {

void set_source_argb(cairo_t* cr, std::uint32_t argb) {
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          (argb >> 24) / 255.0);
}

void add_stop(cairo_pattern_t* p, double offset, std::uint32_t argb) {
    cairo_pattern_add_color_stop_rgba(p, offset, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                                      (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
}

}  // namespace

void rounded_rect_path(cairo_t* cr, const Rect& r, double radius) {
    const double w = r.width();
    const double h = r.height();
    // Capping at half the shorter side keeps neighbouring corners from overlapping: a 100x40
    // rectangle asked for radius 30 gets 20.
    radius = std::min({radius, w / 2, h / 2});
    if (radius <= 0) {
        cairo_rectangle(cr, r.left, r.top, w, h);
        return;
    }
    constexpr double pi = std::numbers::pi;
    // Without a new sub-path, cairo would draw a line from any current point to the first arc. The
    // arcs run clockwise from the top right, and cairo joins them with the straight edges.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.right - radius, r.top + radius, radius, -pi / 2, 0);
    cairo_arc(cr, r.right - radius, r.bottom - radius, radius, 0, pi / 2);
    cairo_arc(cr, r.left + radius, r.bottom - radius, radius, pi / 2, pi);
    cairo_arc(cr, r.left + radius, r.top + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// Takes its own reference to the surface, which the destructor releases. The workers are kept by
// pointer and must outlive the canvas.
Canvas::Canvas(cairo_surface_t* surface, RowWorkers& workers)
    : surface_(cairo_surface_reference(surface)), cr_(cairo_create(surface)), workers_(&workers),
      width_(cairo_image_surface_get_width(surface)), height_(cairo_image_surface_get_height(surface)) {}

Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

void Canvas::clear(std::uint32_t argb, cairo_operator_t op) {
    cairo_save(cr_);
    cairo_set_operator(cr_, op);
    set_source_argb(cr_, argb);
    // Painting is limited by the current clip, so under a clip the rest of the surface keeps its
    // pixels.
    cairo_paint(cr_);
    cairo_restore(cr_);
}

void Canvas::fill_linear_gradient(const Rect& rect, double x0, double y0, double x1, double y1,
                                  std::uint32_t start_argb, std::uint32_t end_argb) {
    cairo_pattern_t* p = cairo_pattern_create_linear(x0, y0, x1, y1);
    add_stop(p, 0.0, start_argb);
    add_stop(p, 1.0, end_argb);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_save(cr_);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    cairo_set_source(cr_, p);
    cairo_rectangle(cr_, rect.left, rect.top, rect.width(), rect.height());
    cairo_fill(cr_);
    cairo_restore(cr_);
    // The context took its own reference in cairo_set_source, so this one has to be released here.
    cairo_pattern_destroy(p);
}

void Canvas::rotate_about(double degrees, double cx, double cy) {
    // Cairo applies the last transform to coordinates first: a point is shifted by (-cx, -cy),
    // rotated, then shifted back, which leaves (cx, cy) fixed.
    cairo_translate(cr_, cx, cy);
    cairo_rotate(cr_, degrees * std::numbers::pi / 180.0);
    cairo_translate(cr_, -cx, -cy);
}

void Canvas::clip_rect(const Rect& rect) {
    cairo_rectangle(cr_, rect.left, rect.top, rect.width(), rect.height());
    // Intersects with the clip already set, so repeated clips can only shrink the area.
    cairo_clip(cr_);
}

void Canvas::clip_rounded_rect(const Rect& rect, double radius) {
    rounded_rect_path(cr_, rect, radius);
    cairo_clip(cr_);
}

void Canvas::fill_rounded_rect(const Rect& rect, double radius, std::uint32_t argb) {
    cairo_save(cr_);
    set_source_argb(cr_, argb);
    rounded_rect_path(cr_, rect, radius);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

}  // namespace quenda::render
