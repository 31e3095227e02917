#pragma once

// Source pixels and pixman transforms for the resampler tests.

#include <quenda/render/cubic_resample.hpp>

#include <pixman.h>

#include <cstdint>
#include <random>
#include <vector>

namespace quenda::render::test {

// Premultiplied pixels with every kind of edge: random colours and alphas, some opaque,
// some transparent.
inline std::vector<std::uint8_t> random_pixels(int w, int h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const int kind = static_cast<int>(rng() % 4);
        const int a = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<int>(rng() % 256);
        for (int c = 0; c < 3; ++c) bytes[i + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(a == 0 ? 0 : rng() % static_cast<unsigned>(a + 1));
        bytes[i + 3] = static_cast<std::uint8_t>(a);
    }
    return bytes;
}

// Device pixel (x, y) -> (xx · x + x0, yy · y + y0).
inline pixman_transform_t scale_translate(double xx, double x0, double yy, double y0) {
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    t.matrix[0][0] = pixman_double_to_fixed(xx);
    t.matrix[0][2] = pixman_double_to_fixed(x0);
    t.matrix[1][1] = pixman_double_to_fixed(yy);
    t.matrix[1][2] = pixman_double_to_fixed(y0);
    return t;
}

// A source of w × h pixels mapped into device pixels [ox, ox + ow) × [oy, oy + oh).
struct ResampleCase {
    const char* name;
    int w, h;
    AxisMapping mapping;
    int ox, oy, ow, oh;
    bool rgba;
};

}  // namespace quenda::render::test
