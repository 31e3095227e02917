// The luminance unsharp mask against the filter's arithmetic worked pixel by pixel, and
// paints whose layers reuse storage left by earlier paints.

#include "helpers.hpp"

#include <quenda/render/filters.hpp>
#include <quenda/render/paint.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace quenda::render {
namespace {

// Premultiplied pixels over a few flat patches with noise, some transparent, some not
// opaque: edges, flat areas and holes all occur.
PixelLayer patchy_layer(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    PixelLayer l = PixelLayer::transparent(3, -2, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned patch = static_cast<unsigned>((x / 5) * 7 + (y / 4) * 3);
            const std::uint32_t a = patch % 5 == 0 ? 0 : patch % 5 == 1 ? 255 : 96 + rng() % 160;
            const auto c = [&](unsigned base) { return a == 0 ? 0 : std::min<std::uint32_t>(a, base * a / 255 + static_cast<std::uint32_t>(rng() % 24)); };
            l.pixels[static_cast<std::size_t>(y * w + x)] = a << 24 | c(patch * 37 % 256) << 16 | c(patch * 91 % 256) << 8 | c(patch * 13 % 256);
        }
    return l;
}

// The filter for one pixel, in double precision: 13 taps of unpremultiplied luminance,
// the difference added back where it passes the threshold, the colour scaled by the
// luminance ratio, clamped and premultiplied again.
std::uint32_t reference_pixel(const PixelLayer& in, int x, int y, const UnsharpParams& p) {
    const double r = std::max(static_cast<double>(p.radius), 0.0001);
    const auto weight = [&](double d) { return std::exp(-0.5 * (d / r) * (d / r)); };
    const auto luma = [&](int tx, int ty) {
        if (tx < 0 || ty < 0 || tx >= in.width || ty >= in.height) return 0.0;
        const std::uint32_t px = in.pixels[static_cast<std::size_t>(ty * in.width + tx)];
        const double a = (px >> 24) / 255.0;
        const double k = a > 1e-6 ? 1.0 / (255.0 * a) : 1.0 / 255.0;
        return (0.2126 * ((px >> 16) & 0xFF) + 0.7152 * ((px >> 8) & 0xFF) + 0.0722 * (px & 0xFF)) * k;
    };
    const struct {
        int dx, dy;
        double d;
    } taps[] = {{0, 0, 0},  {1, 0, 1},  {-1, 0, 1},  {0, 1, 1},  {0, -1, 1}, {1, 1, std::sqrt(2.0)}, {-1, 1, std::sqrt(2.0)},
                {1, -1, std::sqrt(2.0)}, {-1, -1, std::sqrt(2.0)}, {2, 0, 2}, {-2, 0, 2}, {0, 2, 2}, {0, -2, 2}};
    double sum = 0, total = 0;
    for (const auto& t : taps) {
        sum += weight(t.d) * luma(x + t.dx, y + t.dy);
        total += weight(t.d);
    }
    const std::uint32_t px = in.pixels[static_cast<std::size_t>(y * in.width + x)];
    const double a = px >> 24;
    if (a == 0) return 0;
    const double l_src = luma(x, y);
    const double l_diff = l_src - sum / total;
    const double gain = std::abs(l_diff) > p.threshold ? p.amount : 0.0;
    const double scale = l_src > 1e-6 ? (l_src + gain * l_diff) / l_src : 1.0;
    const auto channel = [&](int shift) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(((px >> shift) & 0xFF) * scale, 0.0, a)));
    };
    return static_cast<std::uint32_t>(a) << 24 | channel(16) << 16 | channel(8) << 8 | channel(0);
}

TEST(UnsharpRows, LuminanceSharpeningFollowsTheArithmeticOnEveryBandSplit) {
    const PixelLayer in = patchy_layer(41, 29, 7);
    for (const UnsharpParams params : {UnsharpParams{1.8F, 0.4F, 0.0F, true}, UnsharpParams{1.0F, 1.5F, 0.02F, true}}) {
        SCOPED_TRACE(params.radius);
        RowWorkers one(1);
        const PixelLayer whole = unsharp(in, params, one);
        EXPECT_EQ(whole.x, 3);
        EXPECT_EQ(whole.y, -2);
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x)
                ASSERT_TRUE(test::near_argb(whole.pixels[static_cast<std::size_t>(y * in.width + x)],
                                            reference_pixel(in, x, y, params), 1))
                    << x << "," << y;
        // Bands of a few rows each: every band reads the rows around it for itself.
        for (const std::size_t threads : {2U, 5U, 13U}) {
            RowWorkers workers(threads);
            EXPECT_EQ(unsharp(in, params, workers).pixels, whole.pixels) << threads;
        }
    }
}

TEST(UnsharpRows, PaintsOnStorageLeftByOtherPaintsGiveTheSamePicture) {
    const auto sample = test::make_sample(40, 30, [](auto x, auto y) {
        const std::uint32_t v = (x * 13 + y * 7) % 256;
        return 0xFF000000U | v << 16 | (255 - v) << 8 | (x * y) % 256;
    });
    SampleDrawOptions zoom;
    zoom.source_rect = Rect{10, 5, 30, 25};
    zoom.destination_rect = Rect{0, 0, 64, 48};
    zoom.sharpen = true;
    zoom.drop_shadow = DropShadow{2, 2, 3, 0x80000000};
    zoom.canvas_size = {64, 48};
    SampleDrawOptions other = zoom;  // bright pixels where the first paint's layers are
    other.source_rect = Rect{0, 0, 40, 30};
    other.destination_rect = Rect{0, 0, 64, 48};
    other.mirror = true;

    // Nothing of the sample shows: the source rectangle lies below it.
    SampleDrawOptions off_sample = zoom;
    off_sample.source_rect = Rect{10, 40, 30, 60};

    const auto paint_once = [&](const SampleDrawOptions& o) {
        test::TestCanvas c(64, 48);
        c.canvas.clear(0xFF202020, CAIRO_OPERATOR_SOURCE);
        EXPECT_TRUE(draw_sample_rect(c.canvas, *o.destination_rect, *make_sample_paint(sample, o)).has_value());
        std::vector<std::uint32_t> pixels;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) pixels.push_back(c.at(x, y));
        return pixels;
    };
    for (const auto& o : {zoom, off_sample}) {
        const auto first = paint_once(o);
        const auto between = paint_once(other);
        EXPECT_NE(between, first);
        EXPECT_EQ(paint_once(o), first);
    }
    EXPECT_EQ(paint_once(off_sample), std::vector<std::uint32_t>(64 * 48, 0xFF202020U));
}

}  // namespace
}  // namespace quenda::render
