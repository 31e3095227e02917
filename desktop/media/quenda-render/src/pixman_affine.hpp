#pragma once

#include <pixman.h>

namespace quenda::render {

// The pixman transform (x, y) -> (xx · x + xy · y + x0, yx · x + yy · y + y0).
inline pixman_transform_t affine(double xx, double xy, double x0, double yx, double yy, double y0) {
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    t.matrix[0][0] = pixman_double_to_fixed(xx);
    t.matrix[0][1] = pixman_double_to_fixed(xy);
    t.matrix[0][2] = pixman_double_to_fixed(x0);
    t.matrix[1][0] = pixman_double_to_fixed(yx);
    t.matrix[1][1] = pixman_double_to_fixed(yy);
    t.matrix[1][2] = pixman_double_to_fixed(y0);
    return t;
}

}  // namespace quenda::render
