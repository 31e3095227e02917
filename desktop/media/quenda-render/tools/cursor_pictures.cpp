// Draws the three built-in cursor pictures (arrow, I-beam, pointing hand) as PNG files in
// the given folder. Run once by hand; the pictures are committed under assets/ and
// embedded in the binary at build time.
//
//   render_cursor_pictures desktop/media/quenda-render/assets

#include <cairo.h>

#include <cstdio>
#include <string>

namespace {

struct Picture {
    const char* file;
    int width;
    int height;
    // Called with a fresh context, so its coordinates are pixels of a width by height surface that
    // starts out fully transparent.
    void (*draw)(cairo_t*);
};

// The current path as a black shape with a white outline of `outline` (user units).
void black_with_white_outline(cairo_t* cr, double outline) {
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, outline);
    // A stroke is centred on the path, so half its width falls inside the shape. The black fill
    // that follows covers that half, which is why it must come second and why the path is
    // preserved here. Only outline / 2 stays visible.
    cairo_stroke_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_fill(cr);
}

void arrow(cairo_t* cr) {
    cairo_translate(cr, 60, 40);
    // The scale applies to the outline as well: 1.9 units make a stroke of 58.9 pixels, of which
    // about 29 show outside the shape. The tip at (60, 40) leaves room for them.
    cairo_scale(cr, 31, 31);
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, 0, 17);
    cairo_line_to(cr, 4, 13.2);
    cairo_line_to(cr, 6.8, 19.4);
    cairo_line_to(cr, 9.6, 18.2);
    cairo_line_to(cr, 6.9, 12.2);
    cairo_line_to(cr, 12.2, 12.2);
    cairo_close_path(cr);
    black_with_white_outline(cr, 1.9);
}

void i_beam(cairo_t* cr) {
    const double pts[][2] = {{70, 40},   {200, 40},  {200, 90},  {160, 90},  {160, 450}, {200, 450},
                             {200, 500}, {70, 500},  {70, 450},  {110, 450}, {110, 90},  {70, 90}};
    cairo_move_to(cr, pts[0][0], pts[0][1]);
    for (const auto& p : pts) cairo_line_to(cr, p[0], p[1]);
    cairo_close_path(cr);
    black_with_white_outline(cr, 36);
}

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    // Without a new sub-path, the first arc would be joined by a line to the end of whatever was
    // drawn before.
    cairo_new_sub_path(cr);
    // The arcs run clockwise from the top right corner, and cairo adds the straight sides between
    // them. A radius of half the width, such as 38 for 76, gives a fully round end.
    cairo_arc(cr, x + w - r, y + r, r, -1.5707963, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, 1.5707963);
    cairo_arc(cr, x + r, y + h - r, r, 1.5707963, 3.1415926);
    cairo_arc(cr, x + r, y + r, r, 3.1415926, 4.712389);
    cairo_close_path(cr);
}

void hand_shape(cairo_t* cr) {
    rounded(cr, 200, 40, 76, 320, 38);   // index finger
    rounded(cr, 270, 200, 74, 150, 37);  // middle finger
    rounded(cr, 338, 218, 70, 140, 35);  // ring finger
    rounded(cr, 402, 240, 66, 130, 33);  // little finger
    rounded(cr, 150, 270, 318, 230, 70);  // palm
    // Save and restore bring back the matrix but not the path, so the rotated thumb stays part of
    // the shape.
    cairo_save(cr);
    cairo_translate(cr, 150, 350);
    cairo_rotate(cr, 0.7);
    rounded(cr, -120, -36, 150, 72, 36);  // thumb
    cairo_restore(cr);
}

void pointing_hand(cairo_t* cr) {
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The shape is built twice because cairo_stroke clears the path. The stroke also draws the
    // edges where parts overlap; the white fill then hides these and the inner half of the rim,
    // leaving 14 of its 28 pixels.
    hand_shape(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 28);
    cairo_stroke(cr);
    hand_shape(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    // Lines between the fingers.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 10);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    const double lines[][4] = {{272, 250, 272, 340}, {340, 262, 340, 345}, {404, 280, 404, 350}};
    for (const auto& l : lines) {
        cairo_move_to(cr, l[0], l[1]);
        cairo_line_to(cr, l[2], l[3]);
    }
    cairo_stroke(cr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const Picture pictures[] = {{"cursor_arrow.png", 510, 690, arrow},
                                {"cursor_ibeam.png", 270, 540, i_beam},
                                {"cursor_pointing_hand.png", 555, 549, pointing_hand}};
    for (const auto& p : pictures) {
        // If creation fails, cairo returns a surface in an error state, and the PNG write below
        // reports that status.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
        cairo_t* cr = cairo_create(surface);
        p.draw(cr);
        cairo_destroy(cr);
        const std::string path = std::string(argv[1]) + "/" + p.file;
        const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), cairo_status_to_string(status));
            // Stops at the first failure; pictures already written stay in the folder.
            return 1;
        }
    }
    return 0;
}
