// The row loops written in AVX2 intrinsics give the bytes of their portable versions: each
// filter is run both ways on the same input (where this processor runs AVX2), across row
// widths that leave tails of every length.

#include <quenda/render/cubic_resample.hpp>
#include <quenda/render/filters.hpp>
#include <quenda/render/linear_resample.hpp>
#include <quenda/render/paint.hpp>
#include <quenda/render/surface.hpp>
#include <quenda/row_workers/simd_clones.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.hpp"

namespace quenda::render {
namespace {

// Premultiplied pixels: random colours in runs of 1-20 pixels that are all transparent, all
// opaque or of random alphas, so that every branch of the loops (eight opaque pixels at once
// included) is taken at every offset.
PixelLayer mixed_layer(int x, int y, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    PixelLayer l = PixelLayer::transparent(x, y, w, h);
    unsigned kind = 0;
    unsigned left = 0;
    for (auto& p : l.pixels) {
        if (left == 0) {
            kind = rng() % 3;
            left = 1 + rng() % 20;
        }
        --left;
        const std::uint32_t a = kind == 0 ? 0 : kind == 1 ? 255 : rng() % 256;
        const auto c = [&] { return a == 0 ? 0 : static_cast<std::uint32_t>(rng() % (a + 1)); };
        p = a << 24 | c() << 16 | c() << 8 | c();
    }
    return l;
}

// What `run` gives with the AVX2 loops and with the portable ones, each on a thread of its
// own (filters keep per-thread results that would otherwise be shared between the runs).
template <class Run>
auto both_ways(Run run) {
    const auto on_own_thread = [&](bool portable) {
        decltype(run()) result;
        std::thread([&] {
            row_workers::use_portable_loops(portable);
            result = run();
            row_workers::use_portable_loops(false);
        }).join();
        return result;
    };
    auto avx2 = on_own_thread(false);
    auto portable = on_own_thread(true);
    return std::pair(std::move(avx2), std::move(portable));
}

class PortableRows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2 loops to compare";
    }
};

const int kWidths[] = {1, 7, 8, 9, 31, 33, 70};

TEST_F(PortableRows, Unsharp) {
    for (const int w : kWidths)
        for (const bool luma_only : {true, false}) {
            const PixelLayer in = mixed_layer(2, -1, w, 13, static_cast<unsigned>(w));
            const auto [avx2, portable] = both_ways([&] {
                RowWorkers workers(2);
                return unsharp(in, UnsharpParams{1.6F, 1.2F, 0.01F, luma_only}, workers).pixels;
            });
            EXPECT_EQ(avx2, portable) << w << " luma only " << luma_only;
        }
}

// Opaque content that is flat, then changes by a level every few pixels, then has edges:
// most of the sharpened pixels come out as they went in, some by a hair and some not.
PixelLayer smooth_layer(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    PixelLayer l = PixelLayer::transparent(0, 0, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto ramp = static_cast<std::uint32_t>(40 + x / 5 + y / 3);
            std::uint32_t c = y < h / 3 ? 0x80U : y < 2 * h / 3 ? ramp : (x / 4 + y / 2) % 3 == 0 ? 0xF0U : 0x20U;
            if (rng() % 97 == 0) c = rng() % 256;
            std::uint32_t a = 255;
            if (rng() % 89 == 0) a = rng() % 256;  // a few pixels not opaque (their colour within alpha)
            c = std::min(c, a);
            l.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
                a << 24 | c << 16 | (c ^ 0x11U) % (a + 1) << 8 | c / 2;
        }
    return l;
}

// The screen layer's parameters (no threshold), on content where eight pixels at a time
// are often left as they are.
TEST_F(PortableRows, UnsharpSmooth) {
    for (const int w : kWidths) {
        const PixelLayer in = smooth_layer(w + 64, 24, static_cast<unsigned>(w));
        for (const UnsharpParams params : {UnsharpParams{1.8F, 0.4F, 0.0F, true}, UnsharpParams{0.3F, 1.0F, 0.0F, true}}) {
            const auto [avx2, portable] = both_ways([&] {
                RowWorkers workers(2);
                return unsharp(in, params, workers).pixels;
            });
            EXPECT_EQ(avx2, portable) << w << " amount " << params.amount;
        }
    }
}

TEST_F(PortableRows, MotionBlur) {
    // Beside the narrow layers, one whose rows span several of the chunks of columns the
    // filter works in.
    std::vector<int> widths(std::begin(kWidths), std::end(kWidths));
    widths.push_back(633);
    for (const int w : widths)
        for (const float zoom : {0.0F, 0.5F, 1.0F}) {
            const PixelLayer in = mixed_layer(20, 10, w, 11, static_cast<unsigned>(w) + 100);
            MotionBlurParams params;
            params.current = Rect{20.0F, 10.0F, 20.0F + static_cast<float>(w), 21.0F};
            params.previous = Rect{14.5F, 7.25F, 14.5F + 1.3F * static_cast<float>(w), 21.25F};
            params.image_width = std::max(160.0F, static_cast<float>(w) + 60.0F);
            params.image_height = 60;
            params.zoom_factor = zoom;
            const auto [avx2, portable] = both_ways([&] {
                RowWorkers workers(2);
                return motion_blur(in, params, workers).pixels;
            });
            EXPECT_EQ(avx2, portable) << w << " zoom " << zoom;
        }
}

TEST_F(PortableRows, DropShadow) {
    for (const int w : kWidths) {
        const PixelLayer in = mixed_layer(5, 6, w, 9, static_cast<unsigned>(w) + 200);
        const auto [avx2, portable] = both_ways([&] {
            RowWorkers workers(2);
            return drop_shadow(in, DropShadowParams{2.5F, 3.0F, 2.0F, 0x80203040}, workers).pixels;
        });
        EXPECT_EQ(avx2, portable) << w;
    }
}

// `resample` run both ways from a source of mixed pixels, in either byte order, across the
// widths, upscaled and downscaled, flipped and not.
template <class Resample>
void expect_same_resample(Resample resample, unsigned seed) {
    for (const int w : kWidths)
        for (const bool rgba : {false, true}) {
            const PixelLayer source = mixed_layer(0, 0, 23, 17, static_cast<unsigned>(w) + seed);
            const SourcePixels src{reinterpret_cast<const std::uint8_t*>(source.pixels.data()), 23, 17, 23 * 4, rgba};
            for (const AxisMapping mapping : {AxisMapping{0.37, 1.2, 0.41, -0.7}, AxisMapping{1.9, -3.0, -1.3, 16.5}}) {
                const auto [avx2, portable] = both_ways([&] {
                    RowWorkers workers(2);
                    PixelLayer out = PixelLayer::transparent(-2, 1, w, 12);
                    resample(src, mapping, out, workers);
                    return out.pixels;
                });
                EXPECT_EQ(avx2, portable) << w << " rgba " << rgba << " scale " << mapping.xx;
            }
        }
}

TEST_F(PortableRows, CatmullRomResample) { expect_same_resample(resample_catmull_rom, 300); }

TEST_F(PortableRows, LinearResample) { expect_same_resample(resample_linear, 400); }

// A shadowed layer over a background in one pass, both of every kind of pixel, over a
// canvas of every kind, on canvases of every tail's width.
TEST_F(PortableRows, LayerOverBackground) {
    for (const int w : kWidths) {
        const int h = 12;
        const auto sample_of = [](const PixelLayer& l) {
            return test::make_sample(static_cast<std::uint32_t>(l.width), static_cast<std::uint32_t>(l.height),
                                     [&](std::uint32_t x, std::uint32_t y) { return l.pixels[y * static_cast<std::uint32_t>(l.width) + x]; });
        };
        const auto under = sample_of(mixed_layer(0, 0, w, h, 30 + static_cast<unsigned>(w)));
        const auto cover = sample_of(mixed_layer(0, 0, w, h, 40 + static_cast<unsigned>(w)));
        const PixelLayer canvas_pixels = mixed_layer(0, 0, w, h, 50 + static_cast<unsigned>(w));
        const auto [avx2, portable] = both_ways([&] {
            test::TestCanvas t(w, h, 1);
            test::fill_surface(t.surface.get(),
                               [&](std::uint32_t x, std::uint32_t y) { return canvas_pixels.at(static_cast<int>(x), static_cast<int>(y)); });
            const Rect whole{0, 0, static_cast<float>(w), static_cast<float>(h)};
            SampleDrawOptions o;
            o.destination_rect = whole;
            const auto under_paint = make_sample_paint(under, o);
            o.drop_shadow = DropShadow{1, 1, 0.5F, 0x64000000U};
            o.canvas_size = {static_cast<float>(w), static_cast<float>(h)};
            const auto cover_paint = make_sample_paint(cover, o);
            auto prepared = PreparedSampleRect::prepare(t.canvas, whole, *cover_paint);
            EXPECT_TRUE(draw_sample_rect(t.canvas, whole, *under_paint, 0.0, &*prepared).has_value());
            return test::surface_bytes(t.surface.get());
        });
        EXPECT_EQ(avx2, portable) << w;
    }
}

TEST_F(PortableRows, Nv12) {
    for (const int w : {2, 16, 30, 34, 62, 66, 130}) {
        const std::uint32_t width = static_cast<std::uint32_t>(w), height = 6;
        const std::size_t stride = width * 4 + 12;
        std::mt19937 rng(static_cast<unsigned>(w));
        std::vector<std::uint8_t> bgra(stride * height);
        for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
        const auto [avx2, portable] = both_ways([&] {
            std::vector<std::uint8_t> nv12(width * height * 3 / 2);
            bgra_to_nv12(bgra.data(), stride, width, height, nv12.data());
            return nv12;
        });
        EXPECT_EQ(avx2, portable) << w;
    }
}

}  // namespace
}  // namespace quenda::render
