// The compositing filters' arithmetic on small layers.

#include "helpers.hpp"

#include <quenda/render/filters.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <thread>

namespace quenda::render {
namespace {

// Random premultiplied pixels (each colour at most its alpha), some fully transparent.
PixelLayer random_layer(int x, int y, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    PixelLayer l = PixelLayer::transparent(x, y, w, h);
    for (auto& p : l.pixels) {
        const std::uint32_t a = rng() % 4 == 0 ? 0 : 64 + rng() % 192;
        const auto c = [&] { return a == 0 ? 0 : rng() % (a + 1); };
        p = a << 24 | c() << 16 | c() << 8 | c();
    }
    return l;
}

TEST(UnsharpFilter, ReturnsTheInputWithoutAmountOrRadius) {
    RowWorkers workers(3);
    const PixelLayer in = random_layer(5, 7, 23, 17, 1);
    for (const UnsharpParams params : {UnsharpParams{0.0F, 0.4F, 0.0F, true}, UnsharpParams{0.0F, 2.0F, 0.0F, false},
                                       UnsharpParams{1.8F, 0.0F, 0.0F, true}, UnsharpParams{3.0F, -1.0F, 0.0F, false}}) {
        const PixelLayer out = unsharp(in, params, workers);
        EXPECT_EQ(out.pixels, in.pixels) << params.amount << " " << params.radius;
        EXPECT_EQ(out.x, 5);
        EXPECT_EQ(out.y, 7);
    }
}

TEST(UnsharpFilter, FlatRegionsAndTransparentPixelsStayAsTheyAre) {
    RowWorkers workers(2);
    PixelLayer in = PixelLayer::transparent(0, 0, 12, 12);
    for (auto& p : in.pixels) p = 0xC0603010;
    in.pixels[5 * 12 + 5] = 0;  // a transparent hole
    const PixelLayer out = unsharp(in, UnsharpParams{1.8F, 0.4F, 0.0F, true}, workers);
    EXPECT_EQ(out.pixels[5 * 12 + 5], 0U);
    // Two pixels away from the hole and the layer's edges the region is flat.
    for (int y = 2; y < 10; ++y)
        for (int x = 2; x < 10; ++x)
            if (std::abs(x - 5) > 2 || std::abs(y - 5) > 2) {
                EXPECT_EQ(out.pixels[y * 12 + x], 0xC0603010U) << x << "," << y;
            }
    // A threshold above every difference also leaves the input.
    const PixelLayer gated = unsharp(in, UnsharpParams{1.8F, 0.4F, 1.0F, false}, workers);
    EXPECT_EQ(gated.pixels, in.pixels);
}

TEST(UnsharpFilter, SharpensAnEdgeByTheLuminanceDifference) {
    RowWorkers workers(1);
    PixelLayer in = PixelLayer::transparent(0, 0, 8, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 8; ++x) in.pixels[y * 8 + x] = x < 4 ? 0xFF404040 : 0xFFC0C0C0;
    const PixelLayer out = unsharp(in, UnsharpParams{1.0F, 1.0F, 0.0F, true}, workers);
    // Away from the layer's border, the dark side of the edge gets darker, the light side lighter.
    EXPECT_LT(out.pixels[4 * 8 + 3] & 0xFF, 0x40U);
    EXPECT_GT(out.pixels[4 * 8 + 4] & 0xFF, 0xC0U);
    EXPECT_EQ(out.pixels[4 * 8 + 3] >> 24, 0xFFU);
}

TEST(MotionBlurFilter, EqualRectanglesReturnTheInputInsideTheCanvas) {
    RowWorkers workers(3);
    const PixelLayer in = random_layer(0, 0, 40, 30, 2);
    const Rect r{10, 5, 30, 25};
    const PixelLayer out = motion_blur(in, MotionBlurParams{r, r, 40, 30, 1.0F}, workers);
    for (int y = 1; y < 29; ++y)
        for (int x = 1; x < 39; ++x) EXPECT_EQ(out.at(x, y), in.at(x, y)) << x << "," << y;
}

TEST(MotionBlurFilter, ZoomFactorZeroShiftsByTheWholeMotionVector) {
    RowWorkers workers(2);
    const PixelLayer in = random_layer(0, 0, 64, 32, 3);
    // The content moved by (4, 2) since the previous frame: samples come from c + (4, 2).
    const MotionBlurParams params{Rect{10, 10, 30, 30}, Rect{6, 8, 26, 28}, 64, 32, 0.0F};
    const PixelLayer out = motion_blur(in, params, workers);
    for (int y = 0; y < 28; ++y)
        for (int x = 0; x < 58; ++x) EXPECT_TRUE(test::near_argb(out.at(x, y), in.at(x + 4, y + 2), 1)) << x << "," << y;
    // Past the right edge the samples clamp to x = 63: halfway between the last two pixels.
    for (int y = 0; y < 28; ++y) {
        const std::uint32_t a = in.at(62, y + 2), b = in.at(63, y + 2);
        const std::uint32_t mid = (((a >> 24) + (b >> 24)) / 2) << 24 | (((a >> 16 & 0xFF) + (b >> 16 & 0xFF)) / 2) << 16 |
                                  (((a >> 8 & 0xFF) + (b >> 8 & 0xFF)) / 2) << 8 | ((a & 0xFF) + (b & 0xFF)) / 2;
        EXPECT_TRUE(test::near_argb(out.at(63, y), mid, 1)) << y;
    }
}

TEST(MotionBlurFilter, ZoomFactorOneAveragesAlongThePath) {
    RowWorkers workers(1);
    PixelLayer in = PixelLayer::transparent(0, 0, 64, 4);
    in.pixels[1 * 64 + 40] = 0xFFFFFFFF;
    // Motion vector (20, 0): pixel 20's samples run from 40 to 21 (c + v·f, f = 1 … 0.05).
    const PixelLayer out = motion_blur(in, MotionBlurParams{Rect{20, 0, 40, 4}, Rect{0, 0, 20, 4}, 64, 4, 1.0F}, workers);
    EXPECT_TRUE(test::near_argb(out.at(20, 1), 0x0C0C0C0C, 1));  // one sample in twenty
    EXPECT_EQ(out.at(19, 1), 0U);
}

TEST(MotionBlurFilter, ASmallMovingLayerGivesASmallResult) {
    RowWorkers workers(2);
    // A 10 × 10 layer moved by (8, 4) on a 400 × 300 canvas: pixel c samples from c + 8
    // down to c + 2.3 across, so only the box from about 191 to 209 (and likewise down) is
    // produced, not the whole canvas.
    const PixelLayer in = random_layer(200, 100, 10, 10, 4);
    const MotionBlurParams params{Rect{200, 100, 210, 110}, Rect{192, 96, 202, 106}, 400, 300, 0.75F};
    const PixelLayer out = motion_blur(in, params, workers);
    EXPECT_LE(out.width, 24);
    EXPECT_LE(out.height, 20);
    EXPECT_GE(out.x, 188);
    EXPECT_LE(out.x + out.width, 212);
    EXPECT_NE(out.at(200, 100), 0U);
    // A layer swept entirely off the canvas leaves nothing.
    const PixelLayer gone = motion_blur(in, MotionBlurParams{Rect{0, 0, 10, 10}, Rect{0, 0, 10, 10}, 40, 30, 0.75F}, workers);
    EXPECT_EQ(gone.width * gone.height, 0);
}

// One output pixel of the motion blur worked out sample by sample: twenty bilinear taps
// (one without motion) along the path, averaged.
std::uint32_t blurred_pixel(const PixelLayer& in, const MotionBlurParams& p, int x, int y) {
    const auto channel = [](std::uint32_t v, int shift) { return static_cast<float>((v >> shift) & 0xFF); };
    const int samples = p.current == p.previous ? 1 : 20;
    const float cx = static_cast<float>(x) + 0.5F;
    const float cy = static_cast<float>(y) + 0.5F;
    const float vx = cx - ((cx - p.current.left) / p.current.width() * p.previous.width() + p.previous.left);
    const float vy = cy - ((cy - p.current.top) / p.current.height() * p.previous.height() + p.previous.top);
    std::array<float, 4> sum{};
    for (int i = 0; i < samples; ++i) {
        const float f = 1.0F - p.zoom_factor * static_cast<float>(i) / 20;
        const float fx = std::clamp(cx + vx * f, 1.0F, p.image_width - 1.0F) - 0.5F;
        const float fy = std::clamp(cy + vy * f, 1.0F, p.image_height - 1.0F) - 0.5F;
        const float tx = fx - std::floor(fx);
        const float ty = fy - std::floor(fy);
        const int x0 = static_cast<int>(std::floor(fx));
        const int y0 = static_cast<int>(std::floor(fy));
        // Down each of the two columns first, then across.
        for (int k = 0; k < 4; ++k) {
            const int shift = (k == 3) ? 24 : 16 - 8 * k;
            const float left = channel(in.at(x0, y0), shift) * (1 - ty) + channel(in.at(x0, y0 + 1), shift) * ty;
            const float right = channel(in.at(x0 + 1, y0), shift) * (1 - ty) + channel(in.at(x0 + 1, y0 + 1), shift) * ty;
            sum[static_cast<std::size_t>(k)] += left * (1 - tx) + right * tx;
        }
    }
    const float k = 1.0F / static_cast<float>(samples);
    const auto to8 = [&](float v) { return static_cast<std::uint32_t>(std::clamp(v * k, 0.0F, 255.0F) + 0.5F); };
    return to8(sum[3]) << 24 | to8(sum[0]) << 16 | to8(sum[1]) << 8 | to8(sum[2]);
}

// The filter sums in 16-bit fixed point: each pixel within one level per channel of the
// float average of its samples, across motions that move, scale up and down, by fractions
// of a pixel and by far more than the layer's size.
TEST(MotionBlurFilter, EveryPixelIsTheAverageOfItsSamples) {
    RowWorkers workers(3);
    struct Case {
        const char* name;
        PixelLayer in;
        MotionBlurParams params;
    };
    // 101 columns: whole groups of four columns and a rest.
    const PixelLayer small = random_layer(30, 20, 40, 30, 5);
    const PixelLayer wide = random_layer(3, 5, 101, 67, 6);
    // Full bytes, whose twenty samples sum past the signed 16-bit range, beside empty ones,
    // and colours above their alpha (not premultiplied), which must not wrap either.
    PixelLayer extreme = PixelLayer::transparent(10, 8, 37, 23);
    {
        const std::uint32_t kinds[] = {0xFFFFFFFFU, 0U, 0x00FFFFFFU, 0x10FF80FFU, 0xFF000000U, 0xFFFFFFFFU};
        std::mt19937 rng(7);
        for (auto& px : extreme.pixels) px = kinds[rng() % std::size(kinds)];
    }
    PixelLayer full = PixelLayer::transparent(10, 8, 37, 23);
    std::fill(full.pixels.begin(), full.pixels.end(), 0xFFFFFFFFU);
    const Case cases[] = {
        {"moved", small, {Rect{30, 20, 70, 50}, Rect{22, 16, 62, 46}, 120, 80, 0.75F}},
        {"grew", small, {Rect{30, 20, 70, 50}, Rect{40, 25, 60, 45}, 120, 80, 0.75F}},
        {"from past the canvas edge", small, {Rect{30, 20, 70, 50}, Rect{-20, -10, 20, 20}, 120, 80, 1.0F}},
        {"still", small, {Rect{30, 20, 70, 50}, Rect{30, 20, 70, 50}, 120, 80, 0.75F}},
        {"towards the clamped edge", small, {Rect{30, 20, 70, 50}, Rect{80, 60, 130, 100}, 100, 60, 0.5F}},
        {"sub-pixel move", wide, {Rect{3.3F, 5.6F, 104.3F, 72.6F}, Rect{2.55F, 5.15F, 103.55F, 72.15F}, 130, 90, 0.75F}},
        {"zoom-like move", wide, {Rect{-50, -33, 152, 101}, Rect{-57.5F, -36.25F, 153.5F, 103.5F}, 130, 90, 0.75F}},
        {"scaled up twice", wide, {Rect{3, 5, 104, 72}, Rect{28, 22, 78.5F, 55.5F}, 130, 90, 0.75F}},
        {"scaled down to a third", wide, {Rect{37, 27, 70, 49}, Rect{3, 5, 104, 72}, 130, 90, 1.0F}},
        {"far", wide, {Rect{3, 5, 104, 72}, Rect{-160, -140, -59, -73}, 130, 90, 0.75F}},
        {"full and garbage bytes", extreme, {Rect{10, 8, 47, 31}, Rect{6.5F, 5.25F, 49.5F, 33.25F}, 60, 40, 0.75F}},
        {"full bytes", full, {Rect{10, 8, 47, 31}, Rect{12.25F, 9.5F, 44.25F, 29.5F}, 60, 40, 1.0F}},
        // Layers one to seven pixels wide: fewer columns than one group of four, or a group and a rest.
        {"1 wide", random_layer(9, 4, 1, 6, 11), {Rect{9, 4, 10, 10}, Rect{7.5F, 3, 8.5F, 9}, 20, 14, 0.75F}},
        {"2 wide", random_layer(9, 4, 2, 6, 12), {Rect{9, 4, 11, 10}, Rect{10.25F, 5, 12.25F, 11}, 20, 14, 1.0F}},
        {"3 wide", random_layer(9, 4, 3, 6, 13), {Rect{9, 4, 12, 10}, Rect{8, 3.5F, 12, 11.5F}, 20, 14, 0.75F}},
        {"5 wide", random_layer(9, 4, 5, 6, 14), {Rect{9, 4, 14, 10}, Rect{6.5F, 4, 11.5F, 10}, 20, 14, 0.75F}},
        {"7 wide", random_layer(9, 4, 7, 6, 15), {Rect{9, 4, 16, 10}, Rect{10, 2, 16, 8}, 20, 14, 0.5F}},
        // Rows are worked in chunks of columns: three here, the last with a rest, the layer
        // wider than the canvas and scaled, so that some columns of four do not start at
        // consecutive pixels.
        {"across column chunks", random_layer(-7, 3, 633, 9, 16), {Rect{-7, 3, 626, 12}, Rect{-19.5F, 1.75F, 631.5F, 12.25F}, 603, 16, 0.75F}},
    };
    int largest = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelLayer out = motion_blur(c.in, c.params, workers);
        // The result holds exactly these pixels, and nothing outside it differs from transparent.
        int differing = 0;
        for (int y = 0; y < static_cast<int>(c.params.image_height); ++y)
            for (int x = 0; x < static_cast<int>(c.params.image_width); ++x) {
                const std::uint32_t got = out.at(x, y);
                const std::uint32_t want = blurred_pixel(c.in, c.params, x, y);
                for (int shift : {0, 8, 16, 24})
                    largest = std::max(largest, std::abs(test::channel(got, shift) - test::channel(want, shift)));
                if (!test::near_argb(got, want, 1) && differing++ < 5)
                    ADD_FAILURE() << x << "," << y << std::hex << ": 0x" << got << " instead of 0x" << want;
            }
    }
    RecordProperty("largest_difference", largest);
    EXPECT_LE(largest, 1);
}

// Shadows are the same whether this thread has blurred other shapes of the same size before
// (kept blurs are found by the whole shape, not by size) or nothing at all; the shapes are
// compared band by band, and shapes that differ in one row alone (the first, the last) count
// as other shapes too.
TEST(DropShadowFilter, KeptBlursNeverStandInForAnotherShape) {
    struct Hole {
        int column;
        int row;  // -1: in every row
    };
    const auto shape = [](Hole hole) {
        PixelLayer in = PixelLayer::transparent(10, 10, 24, 16);
        for (std::size_t i = 0; i < in.pixels.size(); ++i) {
            const bool in_hole = static_cast<int>(i) % 24 == hole.column && (hole.row < 0 || static_cast<int>(i) / 24 == hole.row);
            in.pixels[i] = in_hole ? 0x40202020U : 0xFF808080U;
        }
        return in;
    };
    const DropShadowParams shadow{2, 3, 2.0F, 0xC0000000};
    const auto fresh = [&](Hole hole) {  // on a thread that has kept nothing
        PixelLayer out;
        std::thread([&] {
            RowWorkers workers(1);
            out = drop_shadow(shape(hole), shadow, workers);
        }).join();
        return out;
    };
    RowWorkers workers(4);
    for (const Hole hole : {Hole{3, -1}, Hole{7, -1}, Hole{3, -1}, Hole{11, -1}, Hole{7, -1}, Hole{3, -1}, Hole{5, 15},
                            Hole{5, 0}, Hole{5, 15}, Hole{6, 15}, Hole{5, 0}}) {
        const PixelLayer out = drop_shadow(shape(hole), shadow, workers);
        const PixelLayer expected = fresh(hole);
        EXPECT_EQ(out.x, expected.x);
        EXPECT_EQ(out.width, expected.width);
        EXPECT_EQ(out.pixels, expected.pixels) << hole.column << "," << hole.row;
    }
}

// A layer and its shadow wholly off the canvas (a layer sliding in) leave nothing to draw.
TEST(DropShadowFilter, NothingWithinTheLimitGivesAnEmptyResult) {
    RowWorkers workers(2);
    PixelLayer in = PixelLayer::transparent(300, 200, 10, 10);
    for (auto& p : in.pixels) p = 0x80404040U;
    const PixelLayer out = drop_shadow(in, DropShadowParams{0, 20, 20, 0x64000000}, workers, PixelBounds{0, 0, 50, 40});
    EXPECT_EQ(out.width, 0);
    EXPECT_EQ(out.height, 0);
    EXPECT_TRUE(out.pixels.empty());
}

TEST(DropShadowFilter, ShadowLiesUnderTheOffsetContentAndTheContentStaysOnTop) {
    RowWorkers workers(2);
    PixelLayer in = PixelLayer::transparent(20, 20, 20, 20);
    for (auto& p : in.pixels) p = 0xFFFFFFFF;
    const PixelLayer out = drop_shadow(in, DropShadowParams{10, 10, 2.0F, 0xFF000000}, workers);
    EXPECT_EQ(out.at(30, 30), 0xFFFFFFFFU);            // content
    EXPECT_TRUE(test::near_argb(out.at(45, 45), 0xFF000000U, 6));  // well inside the shadow
    EXPECT_EQ(out.at(10, 10), 0U);                                 // nowhere near
    const auto alpha_at = [&](int x) { return static_cast<int>(out.at(x, 45) >> 24); };
    // The shadow's edge at x = 50 is half covered: the pixels on either side straddle 128.
    EXPECT_GT(alpha_at(49), 128);
    EXPECT_LT(alpha_at(50), 128);
    EXPECT_GT(alpha_at(50), 60);
    for (int x = 46; x < 56; ++x) EXPECT_GE(alpha_at(x), alpha_at(x + 1)) << x;  // falls off smoothly
    EXPECT_GT(alpha_at(52), 0);
    EXPECT_LT(alpha_at(48), 255);
}

// Opaque content that covers all of the visible output hides its shadow completely: the
// output is the visible content, cropped to the limit; one transparent pixel lets the
// shadow show through there and nowhere else changes.
TEST(DropShadowFilter, OpaqueContentCoveringTheVisibleOutputIsItsOwnResult) {
    RowWorkers workers(3);
    PixelLayer in = PixelLayer::transparent(0, 0, 32, 24);
    for (std::size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = 0xFF000000U | static_cast<std::uint32_t>(i * 2654435761U & 0xFFFFFF);
    const DropShadowParams shadow{3, 4, 2.0F, 0xC0102030};
    for (const PixelBounds limit : {PixelBounds{0, 0, 32, 24}, PixelBounds{2, 3, 30, 20}}) {
        const PixelLayer out = drop_shadow(in, shadow, workers, limit);
        ASSERT_EQ(out.x, limit.x0);
        ASSERT_EQ(out.y, limit.y0);
        ASSERT_EQ(out.width, limit.x1 - limit.x0);
        ASSERT_EQ(out.height, limit.y1 - limit.y0);
        for (int y = limit.y0; y < limit.y1; ++y)
            for (int x = limit.x0; x < limit.x1; ++x) ASSERT_EQ(out.at(x, y), in.at(x, y)) << x << "," << y;
    }
    PixelLayer holed = in;
    holed.pixels[10 * 32 + 12] = 0;
    const PixelLayer out = drop_shadow(holed, shadow, workers, PixelBounds{0, 0, 32, 24});
    EXPECT_GT(out.at(12, 10) >> 24, 0U);  // the shadow under the hole
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) {
            if (x == 12 && y == 10) continue;
            ASSERT_EQ(out.at(x, y), in.at(x, y)) << x << "," << y;
        }
}

// Around holes at every distance from each other, each opaque pixel of the content is in
// the output as it is and each hole under the offset content shows the shadow. A result's
// storage may be an earlier layer's, left unset: the layers' colours differ, so a pixel
// left unwritten shows.
TEST(DropShadowFilter, EveryOpaquePixelAroundHolesIsTheContentItself) {
    RowWorkers workers(2);
    const DropShadowParams shadow{3, 4, 2.0F, 0xC0102030};
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
        PixelLayer in = PixelLayer::transparent(0, 0, 32, 24);
        int gap = 0;
        for (std::size_t i = 0, next_hole = 3; i < in.pixels.size(); ++i) {
            if (i == next_hole) {
                next_hole += static_cast<std::size_t>(gap++ % 17) + 1;  // 1 to 17 pixels apart
                continue;
            }
            in.pixels[i] = 0xFF000000U | ((static_cast<std::uint32_t>(i) + seed * 7919U) * 2654435761U & 0xFFFFFF);
        }
        const PixelLayer out = drop_shadow(in, shadow, workers, PixelBounds{0, 0, 32, 24});
        ASSERT_EQ(out.width, 32);
        ASSERT_EQ(out.height, 24);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 32; ++x) {
                if (in.at(x, y) != 0) {
                    ASSERT_EQ(out.at(x, y), in.at(x, y)) << x << "," << y << " seed " << seed;
                } else if (x >= 3 && y >= 4) {  // the offset shadow of the content lies there
                    ASSERT_GT(out.at(x, y) >> 24, 0U) << x << "," << y << " seed " << seed;
                }
            }
    }
}

// A layer opaque but for a few rows at its top (a zoomed picture's first row of samples)
// shows its shadow only there; blurring just the rows those read gives the pixels that the
// whole blur gives, and a kept blur of fewer rows never stands in where more are read.
TEST(DropShadowFilter, ShadowReadAtTheTopRowsIsTheWholeBlurs) {
    const DropShadowParams shadow{0, 5, 4.0F, 0xC0102030};
    PixelLayer in = PixelLayer::transparent(0, 0, 40, 60);
    for (std::size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = 0xFF000000U | (static_cast<std::uint32_t>(i) * 2654435761U & 0xFFFFFF);
    for (int x = 0; x < 40; ++x) in.pixels[static_cast<std::size_t>(x)] = 0x80402010U;  // the top row half covered
    in.pixels[40 + 17] = 0;                                                              // and a hole below it
    const PixelBounds inside{0, 0, 40, 60};
    const PixelBounds wider{-20, -20, 60, 80};  // every row of the output then shows some shadow
    const auto on_fresh_thread = [&](const PixelBounds& limit) {
        PixelLayer out;
        std::thread([&] {
            RowWorkers workers(2);
            out = drop_shadow(in, shadow, workers, limit);
        }).join();
        return out;
    };
    const PixelLayer whole = on_fresh_thread(wider);
    const PixelLayer top = on_fresh_thread(inside);
    ASSERT_EQ(top.width, 40);
    ASSERT_EQ(top.height, 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(top.at(x, y), whole.at(x, y)) << x << "," << y;
    EXPECT_NE(top.at(5, 0), in.at(5, 0));  // the shadow shows through the top row
    // On one thread: the blur of the top rows is kept, then the whole one is needed.
    RowWorkers workers(2);
    EXPECT_EQ(drop_shadow(in, shadow, workers, inside).pixels, top.pixels);
    const PixelLayer again = drop_shadow(in, shadow, workers, wider);
    EXPECT_EQ(again.x, whole.x);
    EXPECT_EQ(again.pixels, whole.pixels);
}

}  // namespace
}  // namespace quenda::render
