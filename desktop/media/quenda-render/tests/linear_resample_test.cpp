// The linear resampler against the bilinear sum worked out pixel by pixel, and against
// pixman's bilinear filter, which the paint used before.

#include "resample_fixture.hpp"

#include <quenda/render/linear_resample.hpp>

#include <gtest/gtest.h>

#include <pixman.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace quenda::render {
namespace {

using test::random_pixels;

// Device pixel (x, y) from the four pixel centres around its sample position, weights
// rounded to 1/256, transparent outside; the channels in ARGB order whatever the bytes'.
std::uint32_t bilinear(const std::vector<std::uint8_t>& bytes, int w, int h, bool rgba, const AxisMapping& m, int x, int y) {
    // Pixel i has its centre at i + 0.5, so taking off a half makes whole numbers fall on centres.
    // Position 2.75 gives first 2 and fraction 0.25. The floor matters left of the image: position
    // 0.25 gives first -1 and fraction 0.75, where a plain cast would give 0.
    const auto split = [](double position, int& first, double& fraction) {
        const double f = position - 0.5;
        first = static_cast<int>(std::floor(f));
        fraction = std::round((f - std::floor(f)) * 256) / 256;
    };
    int x0 = 0, y0 = 0;
    double tx = 0, ty = 0;
    // The mapping runs from device to source and is applied at the device pixel's centre. In the
    // mirrored case, x = 2 gives -0.5 × 2.5 + 29.75 = 28.5, exactly the centre of source pixel 28.
    split(m.xx * (x + 0.5) + m.x0, x0, tx);
    split(m.yy * (y + 0.5) + m.y0, y0, ty);
    std::uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {  // b, g, r, a
        // The channel c is placed at bit 8 × c, blue lowest. BGRA bytes already lie in that order;
        // RGBA swaps the outer two, so blue (c = 0) is read from byte 2, and alpha stays at byte
        // 3.
        const int byte = c == 3 ? 3 : rgba ? 2 - c : c;
        const auto at = [&](int px, int py) -> double {
            // Colour and alpha both count as zero outside, so samples that straddle an edge fade
            // out instead of repeating the border pixel.
            if (px < 0 || py < 0 || px >= w || py >= h) return 0;
            return bytes[(static_cast<std::size_t>(py) * static_cast<std::size_t>(w) + static_cast<std::size_t>(px)) * 4 + static_cast<std::size_t>(byte)];
        };
        // The weights are multiples of 1/256 and nothing is rounded between the axes, so the sum
        // is exact in a double and only the final rounding, halves upwards, decides the value. The
        // weights add up to one, which keeps it within 255 and out of the next channel's bits.
        const double v = (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
                         (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
        out |= static_cast<std::uint32_t>(std::floor(v + 0.5)) << (8 * c);
    }
    return out;
}

using Case = test::ResampleCase;

// Each row gives the source size, the mapping (scale and offset across, then down), the output's
// origin and size in device pixels, and whether the bytes are RGBA. A scale below one enlarges:
// 0.5 spreads a source pixel over two device pixels.
const Case kCases[] = {
    {"downscale into a corner", 64, 40, {1.16, -10.3, 1.16, -4.1}, 8, 3, 50, 30, false},
    {"zoom past the edges", 20, 14, {0.37, -3.3, 0.41, -2.7}, -4, -6, 70, 50, false},
    {"mirrored across", 30, 20, {-0.5, 29.75, 0.5, 0}, 2, 0, 60, 40, false},
    {"flipped down", 30, 20, {0.5, 0, -0.5, 19.5}, 0, 3, 60, 40, false},
    {"odd ratio", 33, 27, {0.6180339, 1.25, 0.7071, 0.6}, 1, 2, 50, 35, false},
    {"one pixel", 1, 1, {0.125, 0, 0.125, 0}, -3, -3, 14, 14, false},
    {"rgba bytes", 24, 16, {0.8, 3, 0.8, 2}, 0, 0, 40, 28, true},
    {"whole pixels", 16, 12, {1, 0, 1, 0}, 0, 0, 16, 12, true},
    {"whole pixels moved, rows past the edges", 16, 12, {1, 3, 1, -2}, 0, 0, 10, 16, false},
    {"far outside", 16, 16, {0.5, 1e6, 0.5, -1e6}, 0, 0, 8, 8, false},
};

TEST(LinearResample, EveryPixelIsItsBilinearSum) {
    RowWorkers workers(3);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = random_pixels(c.w, c.h, static_cast<std::uint32_t>(c.w * 131 + c.h));
        PixelLayer out = PixelLayer::transparent(c.ox, c.oy, c.ow, c.oh);
        // Transparent is the right answer for pixels outside the source, so without this fill the
        // far outside case would pass even if nothing were written.
        std::fill(out.pixels.begin(), out.pixels.end(), 0xDEADBEEFU);  // every pixel is written
        resample_linear(SourcePixels{bytes.data(), c.w, c.h, c.w * 4, c.rgba}, c.mapping, out, workers);
        int differing = 0;
        for (int j = 0; j < c.oh; ++j)
            for (int i = 0; i < c.ow; ++i) {
                // Indices in the layer start at zero, while the mapping expects device positions,
                // hence the origin added here.
                const std::uint32_t expected = bilinear(bytes, c.w, c.h, c.rgba, c.mapping, c.ox + i, c.oy + j);
                const std::uint32_t actual = out.pixels[static_cast<std::size_t>(j * c.ow + i)];
                // The count goes up for each mismatch, but only the first five are printed; the
                // check after the loops still fails on the total.
                if (actual != expected && differing++ < 5)
                    ADD_FAILURE() << "pixel " << i << "," << j << std::hex << ": 0x" << actual << " instead of 0x" << expected;
            }
        EXPECT_EQ(differing, 0);
    }
}

// pixman steps positions in 16.16 fixed point, cuts them to weights of 1/128 and truncates
// its sums: between random pixels, whose neighbours differ by up to 255, that is up to four
// levels, never a pixel apart.
TEST(LinearResample, AgreesWithPixmansBilinearFilter) {
    RowWorkers workers(2);
    for (const auto& c : kCases) {
        if (c.rgba) continue;  // pixman is the reference for BGRA
        SCOPED_TRACE(c.name);
        const auto bytes = random_pixels(c.w, c.h, static_cast<std::uint32_t>(c.w * 17 + c.h));
        std::vector<std::uint32_t> expected(static_cast<std::size_t>(c.ow) * static_cast<std::size_t>(c.oh), 0U);
        // Pixman works directly on the caller's memory, so both vectors must outlive the images.
        // The source is only read, and the const_cast is there because the function takes a
        // non-const pointer.
        pixman_image_t* in = pixman_image_create_bits_no_clear(
            PIXMAN_a8r8g8b8, c.w, c.h, reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(bytes.data())), c.w * 4);
        pixman_image_t* dst = pixman_image_create_bits_no_clear(PIXMAN_a8r8g8b8, c.ow, c.oh, expected.data(), c.ow * 4);
        const pixman_transform_t t = test::scale_translate(c.mapping.xx, c.mapping.x0, c.mapping.yy, c.mapping.y0);
        pixman_image_set_transform(in, &t);
        // Without repeat, pixman reads transparent outside the source, as the resampler does.
        pixman_image_set_repeat(in, PIXMAN_REPEAT_NONE);
        pixman_image_set_filter(in, PIXMAN_FILTER_BILINEAR, nullptr, 0);
        // The source offset is applied before the transform, so output pixel (0, 0) samples device
        // pixel (ox, oy), matching the layer's origin.
        pixman_image_composite32(PIXMAN_OP_SRC, in, nullptr, dst, c.ox, c.oy, 0, 0, 0, 0, c.ow, c.oh);
        pixman_image_unref(in);
        pixman_image_unref(dst);

        PixelLayer out = PixelLayer::transparent(c.ox, c.oy, c.ow, c.oh);
        resample_linear(SourcePixels{bytes.data(), c.w, c.h, c.w * 4, false}, c.mapping, out, workers);
        int far = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            for (int shift : {0, 8, 16, 24}) {
                const int a = static_cast<int>((out.pixels[i] >> shift) & 0xFF);
                const int b = static_cast<int>((expected[i] >> shift) & 0xFF);
                if (std::abs(a - b) > 4 && far++ < 5) ADD_FAILURE() << "pixel " << i << std::hex << ": 0x" << out.pixels[i] << " against 0x" << expected[i];
            }
        EXPECT_EQ(far, 0);
    }
}

}  // namespace
}  // namespace quenda::render
