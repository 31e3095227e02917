// The Catmull-Rom resampler against pixman's separable convolution run as two one-axis
// passes with the same weights: the same pixels, exactly.

#include "resample_fixture.hpp"

#include <quenda/render/cubic_resample.hpp>
#include <quenda/render/paint.hpp>

#include <gtest/gtest.h>

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quenda::render {
namespace {

using test::random_pixels;
using test::scale_translate;

// Weights for one axis only: four taps along it, a single tap of weight one across it.
std::vector<pixman_fixed_t> one_axis(bool horizontal) {
    const auto full = catmull_rom_filter_params(4);
    const std::vector<pixman_fixed_t> weights(full.begin() + 4, full.begin() + 4 + 64);
    std::vector<pixman_fixed_t> p;
    if (horizontal) {
        p = {pixman_int_to_fixed(4), pixman_int_to_fixed(1), pixman_int_to_fixed(4), 0};
        p.insert(p.end(), weights.begin(), weights.end());
        p.push_back(pixman_fixed_1);
    } else {
        p = {pixman_int_to_fixed(1), pixman_int_to_fixed(4), 0, pixman_int_to_fixed(4)};
        p.push_back(pixman_fixed_1);
        p.insert(p.end(), weights.begin(), weights.end());
    }
    return p;
}

// pixman samples the BGRA pixels through `t` into `out` (pixel (i, j) = device (ox + i, oy + j)).
void pixman_pass(int w, int h, const std::uint8_t* bits, int stride,
                 const pixman_transform_t& t, const std::vector<pixman_fixed_t>& params, std::vector<std::uint32_t>& out,
                 int ow, int oh, int ox, int oy) {
    pixman_image_t* in = pixman_image_create_bits_no_clear(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(bits)), stride);
    pixman_image_t* dst = pixman_image_create_bits_no_clear(PIXMAN_a8r8g8b8, ow, oh, out.data(), ow * 4);
    pixman_image_set_transform(in, &t);
    pixman_image_set_repeat(in, PIXMAN_REPEAT_NONE);
    pixman_image_set_filter(in, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(), static_cast<int>(params.size()));
    pixman_image_composite32(PIXMAN_OP_SRC, in, nullptr, dst, ox, oy, 0, 0, 0, 0, ow, oh);
    pixman_image_unref(in);
    pixman_image_unref(dst);
}

using Case = test::ResampleCase;

TEST(CubicResample, MatchesPixmansTwoOneAxisPassesExactly) {
    const Case cases[] = {
        {"zoom 2x from a quarter", 48, 32, {0.5, 12, 0.5, 8}, 0, 0, 48, 32, false},
        {"zoom past the edges", 20, 14, {0.37, -3.3, 0.41, -2.7}, -4, -6, 70, 50, false},
        {"mirrored across", 30, 20, {-0.5, 29.75, 0.5, 0}, 2, 0, 60, 40, false},
        {"flipped down", 30, 20, {0.5, 0, -0.5, 19.5}, 0, 3, 60, 40, false},
        {"downscale", 64, 40, {1.7, 0.4, 1.3, -0.2}, 0, 0, 37, 31, false},
        {"odd ratio", 33, 27, {0.6180339, 1.25, 0.7071, 0.6}, 1, 2, 50, 35, false},
        {"narrower than the kernel", 2, 9, {0.25, 0, 0.5, 0}, -2, 0, 12, 18, false},
        {"one pixel", 1, 1, {0.125, 0, 0.125, 0}, -3, -3, 14, 14, false},
        {"rgba bytes", 24, 16, {0.5, 3, 0.5, 2}, 0, 0, 40, 28, true},
        {"far outside", 16, 16, {0.5, 100, 0.5, 0}, 0, 0, 8, 8, false},
        // Outputs narrower than four pixels, and a group of four and a rest, at the source's last columns.
        {"three wide", 6, 5, {0.5, 3.2, 0.5, 0}, 0, 0, 3, 10, false},
        {"seven wide at the right edge", 5, 5, {0.5, 1.1, 0.5, 0}, 2, 0, 7, 10, true},
        {"five wide from three", 3, 4, {0.5, -0.4, 0.5, 0}, 0, 0, 5, 8, false},
    };
    RowWorkers workers(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = random_pixels(c.w, c.h, static_cast<std::uint32_t>(c.w * 131 + c.h));
        const int stride = c.w * 4;
        // RGBA is the same picture with red and blue swapped. (pixman's own RGBA path is no
        // reference: it sums in unsigned integers, so a cubic undershoot below zero comes
        // out as full intensity.)
        auto bgra = bytes;
        if (c.rgba)
            for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);

        // The reference, as the paint used to run it: rows across, then down.
        const double ya = c.mapping.yy * (c.oy + 0.5) + c.mapping.y0;
        const double yb = c.mapping.yy * (c.oy + c.oh - 0.5) + c.mapping.y0;
        const int r0 = std::max(0, static_cast<int>(std::floor(std::min(ya, yb))) - 3);
        const int r1 = std::min(c.h, static_cast<int>(std::ceil(std::max(ya, yb))) + 3);
        std::vector<std::uint32_t> expected(static_cast<std::size_t>(c.ow) * static_cast<std::size_t>(c.oh), 0U);
        if (r1 > r0) {
            std::vector<std::uint32_t> across(static_cast<std::size_t>(c.ow) * static_cast<std::size_t>(r1 - r0), 0U);
            pixman_pass(c.w, c.h, bgra.data(), stride, scale_translate(c.mapping.xx, c.mapping.x0, 1, r0),
                        one_axis(true), across, c.ow, r1 - r0, c.ox, 0);
            pixman_pass(c.ow, r1 - r0, reinterpret_cast<const std::uint8_t*>(across.data()), c.ow * 4,
                        scale_translate(1, -c.ox, c.mapping.yy, c.mapping.y0 - r0), one_axis(false), expected, c.ow, c.oh,
                        c.ox, c.oy);
        }

        PixelLayer out = PixelLayer::transparent(c.ox, c.oy, c.ow, c.oh);
        std::fill(out.pixels.begin(), out.pixels.end(), 0xDEADBEEFU);  // every pixel is written
        resample_catmull_rom(SourcePixels{bytes.data(), c.w, c.h, stride, c.rgba}, c.mapping, out, workers);
        int differing = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (out.pixels[i] != expected[i] && differing++ < 5)
                ADD_FAILURE() << "pixel " << i % static_cast<std::size_t>(c.ow) << "," << i / static_cast<std::size_t>(c.ow)
                              << std::hex << ": 0x" << out.pixels[i] << " instead of 0x" << expected[i];
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
}  // namespace quenda::render
