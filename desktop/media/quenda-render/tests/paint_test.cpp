// The sample paint: mapping, sampling choice, filter chain, refused samples.

#include "helpers.hpp"

#include <quenda/render/paint.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

namespace quenda::render {
namespace {

using sample::VideoSampleFormat;

TEST(SamplePaintTest, MirrorMapsTheSampleOntoTheDestinationFlipped) {
    // Left half red, right half blue.
    const auto s = test::make_sample(640, 360, [](auto x, auto) { return x < 320 ? 0xFFFF0000U : 0xFF0000FFU; });
    SampleDrawOptions o;
    o.destination_rect = Rect{100, 50, 420, 230};
    o.mirror = true;
    const auto paint = make_sample_paint(s, o);
    ASSERT_TRUE(paint.has_value()) << paint.error().message();
    EXPECT_EQ(paint->matrix(), (LocalMatrix{-0.5F, 0.5F, 420.0F, 50.0F}));
    EXPECT_EQ(paint->sampling(), Sampling::Linear);
    test::TestCanvas c(480, 270);
    c.canvas.clear(0xFF000000, CAIRO_OPERATOR_SOURCE);
    ASSERT_TRUE(draw_sample_rect(c.canvas, *o.destination_rect, *paint).has_value());
    EXPECT_EQ(c.at(110, 100), 0xFF0000FFU);  // the sample's right half now on the left
    EXPECT_EQ(c.at(410, 100), 0xFFFF0000U);
    EXPECT_EQ(c.at(99, 100), 0xFF000000U);   // nothing outside the destination
    EXPECT_EQ(c.at(420, 100), 0xFF000000U);
    EXPECT_EQ(c.at(200, 49), 0xFF000000U);
    EXPECT_EQ(c.at(200, 230), 0xFF000000U);

    o.mirror = false;
    const auto plain = *make_sample_paint(s, o);
    EXPECT_EQ(plain.matrix(), (LocalMatrix{0.5F, 0.5F, 100.0F, 50.0F}));
}

TEST(SamplePaintTest, CubicSamplingExactlyWhenSharpeningAHorizontalUpscale) {
    const auto s = test::make_sample(100, 100, [](auto, auto) { return 0xFF808080U; });
    struct Case {
        Rect destination;
        bool sharpen;
        Sampling expected;
    };
    for (const Case c : {Case{{0, 0, 200, 100}, true, Sampling::CatmullRom}, Case{{0, 0, 100, 200}, true, Sampling::Linear},
                         Case{{0, 0, 200, 100}, false, Sampling::Linear}, Case{{0, 0, 50, 50}, true, Sampling::Linear}}) {
        SampleDrawOptions o;
        o.source_rect = Rect{0, 0, 100, 100};
        o.destination_rect = c.destination;
        o.sharpen = c.sharpen;
        EXPECT_EQ(make_sample_paint(s, o)->sampling(), c.expected) << c.destination.right << " " << c.sharpen;
    }
}

TEST(SamplePaintTest, FilterChainIsUnsharpThenMotionBlurThenDropShadow) {
    const auto s = test::make_sample(16, 16, [](auto, auto) { return 0xFFFFFFFFU; });
    SampleDrawOptions o;
    o.destination_rect = Rect{10, 20, 42, 52};
    o.sharpen = true;
    o.motion_blur = MotionBlur{Rect{0, 0, 32, 32}, 0.5F};
    o.drop_shadow = DropShadow{2, 3, 4, 0x80000000};
    o.canvas_size = {64, 64};
    const auto paint = *make_sample_paint(s, o);
    ASSERT_EQ(paint.filters().size(), 3U);
    const auto& unsharp = std::get<UnsharpParams>(paint.filters()[0]);
    EXPECT_EQ(unsharp.amount, 1.8F);
    EXPECT_EQ(unsharp.radius, 0.4F);
    EXPECT_EQ(unsharp.threshold, 0.0F);
    EXPECT_TRUE(unsharp.luma_only);
    const auto& blur = std::get<MotionBlurParams>(paint.filters()[1]);
    EXPECT_EQ(blur.current, (Rect{10, 20, 42, 52}));
    EXPECT_EQ(blur.previous, (Rect{0, 0, 32, 32}));
    EXPECT_EQ(blur.image_width, 64.0F);
    EXPECT_EQ(blur.zoom_factor, 0.5F);
    const auto& shadow = std::get<DropShadowParams>(paint.filters()[2]);
    EXPECT_EQ(shadow.dx, 2.0F);
    EXPECT_EQ(shadow.sigma, 4.0F);
    EXPECT_EQ(shadow.color, 0x80000000U);
    test::TestCanvas c(64, 64);
    c.canvas.clear(0xFF000000, CAIRO_OPERATOR_SOURCE);
    ASSERT_TRUE(draw_sample_rect(c.canvas, *o.destination_rect, paint).has_value());
    EXPECT_EQ(c.at(0, 63), 0xFF000000U);
}

TEST(SamplePaintTest, OpacityAndFiltersCompositeOverTheCanvas) {
    const auto s = test::make_sample(8, 8, [](auto, auto) { return 0xFFFFFFFFU; });
    for (const bool shadow : {false, true}) {
        SampleDrawOptions o;
        o.destination_rect = Rect{4, 4, 12, 12};
        o.opacity = 0.5F;
        if (shadow) o.drop_shadow = DropShadow{0, 0, 0.0F, 0x00000000};
        test::TestCanvas c(16, 16);
        c.canvas.clear(0xFF000000, CAIRO_OPERATOR_SOURCE);
        ASSERT_TRUE(draw_sample_rect(c.canvas, *o.destination_rect, *make_sample_paint(s, o)).has_value());
        EXPECT_TRUE(test::near_argb(c.at(8, 8), 0xFF808080U, 1)) << shadow;
        EXPECT_EQ(c.at(2, 2), 0xFF000000U) << shadow;
    }
}

// A sample whose data view has no planes.
class PlanelessSample : public sample::NativeVideoSample {
public:
    std::uint32_t width() const override { return 4; }
    std::uint32_t height() const override { return 4; }
    time::Time time() const override { return {0, 1}; }
    std::unique_ptr<sample::VideoSampleData> data() const override {
        struct Data : sample::VideoSampleData {
            sample::VideoSamplePlanes planes() const override { return {}; }
            std::optional<sample::SharedSampleData> shared_data() const override { return std::nullopt; }
        };
        return std::make_unique<Data>();
    }
};

TEST(SamplePaintTest, RefusedSamples) {
    EXPECT_EQ(make_sample_paint(std::make_shared<const PlanelessSample>(), {}).error().message(),
              "No sample planes found");
    const auto nv12 = test::make_sample(4, 4, [](auto, auto) { return 0U; }, VideoSampleFormat::NV12);
    EXPECT_EQ(make_sample_paint(nv12, {}).error().message(), "NV12 format is not supported");
    // A plane shorter than its rows claim is refused, never read.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(4 * 4 * 4 - 1);
    const auto short_plane = std::make_shared<const ImageVideoFrame>(pixels, 4, 4, 16, VideoSampleFormat::BGRA);
    EXPECT_EQ(make_sample_paint(short_plane, {}).error().message(), "Unable to create image from data");
    // The last row needs only width × 4 bytes, whatever the stride.
    auto padded = std::make_shared<std::vector<std::uint8_t>>(32 * 3 + 16);
    EXPECT_TRUE(make_sample_paint(std::make_shared<const ImageVideoFrame>(padded, 4, 4, 32, VideoSampleFormat::BGRA), {})
                    .has_value());
    const auto narrow = std::make_shared<const ImageVideoFrame>(padded, 4, 4, 12, VideoSampleFormat::RGBA);
    EXPECT_EQ(make_sample_paint(narrow, {}).error().message(), "Unable to create image from data");
    // A row distance past the signed 32-bit range would be stepped backwards.
    const auto far_rows = std::make_shared<const ImageVideoFrame>(padded, 1, 1, 0x80000000U, VideoSampleFormat::BGRA);
    EXPECT_EQ(make_sample_paint(far_rows, {}).error().message(), "Unable to create image from data");
}

TEST(SamplePaintTest, RgbaSamplesKeepTheirChannels) {
    // Memory order R, G, B, A = 0x11, 0x22, 0x33, 0xFF.
    const auto s = test::make_sample(4, 4, [](auto, auto) { return 0xFF112233U; }, VideoSampleFormat::RGBA);
    test::TestCanvas c(4, 4);
    ASSERT_TRUE(draw_sample_rect(c.canvas, Rect{0, 0, 4, 4}, *make_sample_paint(s, {})).has_value());
    // make_sample wrote the bytes 0x33, 0x22, 0x11, 0xFF: as RGBA that is red 0x33, blue 0x11.
    EXPECT_EQ(c.at(1, 1), 0xFF332211U);
}

TEST(SamplePaintTest, TheCanvasTransformAndClipApply) {
    // A ramp upscaled with cubic sampling, drawn plain and rotated by 180 degrees about the
    // canvas centre: the second is the first turned round.
    const auto s = test::make_sample(24, 12, [](auto x, auto y) {
        const std::uint32_t v = 20 + x * 8 + y * 2;
        return 0xFF000000U | v << 16 | (255 - v) << 8 | 0x40;
    });
    SampleDrawOptions o;
    o.destination_rect = Rect{8, 4, 56, 28};
    o.sharpen = true;
    const auto paint = *make_sample_paint(s, o);
    test::TestCanvas plain(64, 32), turned(64, 32);
    ASSERT_TRUE(draw_sample_rect(plain.canvas, *o.destination_rect, paint).has_value());
    turned.canvas.rotate_about(180, 32, 16);
    ASSERT_TRUE(draw_sample_rect(turned.canvas, *o.destination_rect, paint).has_value());
    for (int y = 5; y < 27; ++y)
        for (int x = 9; x < 55; ++x) ASSERT_TRUE(test::near_argb(turned.at(63 - x, 31 - y), plain.at(x, y), 3)) << x << "," << y;

    // A clip keeps the paint inside it.
    test::TestCanvas clipped(64, 32);
    clipped.canvas.clip_rounded_rect(Rect{16, 8, 48, 24}, 4);
    ASSERT_TRUE(draw_sample_rect(clipped.canvas, *o.destination_rect, paint).has_value());
    EXPECT_EQ(clipped.at(10, 6), 0U);
    EXPECT_EQ(clipped.at(16, 8), 0U);  // the rounded corner
    EXPECT_EQ(clipped.at(30, 16), plain.at(30, 16));
}

// Compositing runs in bands of rows on the drawing threads: however many there are, every
// pixel is the one a single context gives, clip, transform, rounded corners and all.
// The content both band tests draw: a gradient in every channel, opaque.
sample::VideoSampleRef gradient_sample() {
    return test::make_sample(96, 54, [](std::uint32_t x, std::uint32_t y) {
        return 0xFF000000U | (x * 2) << 16 | (y * 4) << 8 | ((x + y) * 3 & 0xFF);
    });
}

// A paint at 80 % with a soft shadow below it, on a canvas of 160 × 100.
SampleDrawOptions shadowed_layer(Rect destination) {
    SampleDrawOptions layer;
    layer.destination_rect = destination;
    layer.drop_shadow = DropShadow{0, 6, 4, 0x64000000U};
    layer.canvas_size = {160, 100};
    layer.opacity = 0.8F;
    return layer;
}

TEST(SamplePaintTest, TheSamePixelsOnAnyNumberOfDrawingThreads) {
    const auto s = gradient_sample();
    const auto draw = [&](std::size_t threads) {
        test::TestCanvas t(160, 100, threads);
        t.canvas.clear(0xFF204060U, CAIRO_OPERATOR_SOURCE);
        t.canvas.clip_rect(Rect{3.5F, 2.25F, 150.0F, 97.0F});
        SampleDrawOptions background;
        background.destination_rect = Rect{0, 0, 160, 100};
        EXPECT_TRUE(draw_sample_rect(t.canvas, Rect{0, 0, 160, 100}, *make_sample_paint(s, background)).has_value());
        SampleDrawOptions layer = shadowed_layer(Rect{20.3F, 10.6F, 120.7F, 80.2F});
        layer.motion_blur = MotionBlur{Rect{14.0F, 8.0F, 118.0F, 76.0F}, 0.75F};
        layer.sharpen = true;
        EXPECT_TRUE(draw_sample_rect(t.canvas, *layer.destination_rect, *make_sample_paint(s, layer), 9.5).has_value());
        return test::surface_bytes(t.surface.get());
    };
    const auto one = draw(1);
    for (std::size_t threads : {2U, 3U, 7U}) EXPECT_EQ(draw(threads), one) << threads << " threads";
}

// Bands draw what the canvas's own context draws: a clip that is no set of rectangles (a
// circle far larger than the canvas, which covers every pixel whole) keeps the drawing on
// that context, so the two canvases differ only in how they were drawn.
TEST(SamplePaintTest, BandsDrawWhatTheCanvasContextDraws) {
    const auto s = gradient_sample();
    const auto draw = [&](double degrees, bool own_context) {
        test::TestCanvas t(160, 100, 3);
        t.canvas.clear(0xFF204060U, CAIRO_OPERATOR_SOURCE);
        t.canvas.clip_rect(Rect{3, 2, 150, 97});
        if (own_context) {
            cairo_arc(t.canvas.cairo(), 80, 50, 5000, 0, 2 * std::numbers::pi);
            cairo_clip(t.canvas.cairo());
        }
        t.canvas.rotate_about(degrees, 80, 50);
        SampleDrawOptions plain;
        plain.destination_rect = Rect{10.5F, 8.25F, 90.0F, 60.0F};
        plain.opacity = 0.9F;
        EXPECT_TRUE(draw_sample_rect(t.canvas, *plain.destination_rect, *make_sample_paint(s, plain), 7).has_value());
        const SampleDrawOptions layer = shadowed_layer(Rect{40.3F, 30.6F, 140.7F, 90.2F});
        EXPECT_TRUE(draw_sample_rect(t.canvas, *layer.destination_rect, *make_sample_paint(s, layer), 9.5).has_value());
        return test::surface_bytes(t.surface.get());
    };
    for (double degrees : {0.0, 17.3}) EXPECT_EQ(draw(degrees, false), draw(degrees, true)) << degrees << " degrees";
}

// Premultiplied pixels of every kind: opaque, transparent and in between, channels up to
// their alpha.
std::uint32_t mixed_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t h = (x * 73856093U) ^ (y * 19349663U) ^ (seed * 83492791U);
    h ^= h >> 13;
    h *= 0x5bd1e995U;
    h ^= h >> 15;
    const std::uint32_t kind = h % 4;
    const std::uint32_t a = kind == 0 ? 0xFF : kind == 1 ? 0 : (h >> 8) & 0xFF;
    const auto c = [&](int shift) { return a == 0 ? 0U : ((h >> shift) & 0xFF) % (a + 1); };
    return a << 24 | c(3) << 16 | c(11) << 8 | c(19);
}

// Whole-pixel paints at full opacity are composited by our own code, an unfiltered one and
// a filtered one: the pixels must be exactly those Cairo paints, clipped or not.
TEST(SamplePaintTest, WholePixelPaintsCompositeExactlyAsCairo) {
    // Rows of every kind of pixel mixed, then rows wholly opaque, then wholly transparent.
    const auto sample_pixel = [](std::uint32_t x, std::uint32_t y) {
        return y < 10 ? mixed_pixel(x, y, 1) : y < 20 ? mixed_pixel(x, y, 1) | 0xFF000000U : 0U;
    };
    const auto s = test::make_sample(40, 30, sample_pixel);
    const auto canvas_pixel = [](auto x, auto y) { return mixed_pixel(x, y, 2); };
    struct Case {
        const char* name;
        bool filtered;
        std::optional<Rect> clip;
        std::pair<int, int> moved{0, 0};  // the canvas's translation, in whole pixels
        bool tilted = false;              // the canvas turned and turned back first, as for the cursor
    };
    for (const Case& c : {Case{"plain", false, std::nullopt}, Case{"plain, clipped", false, Rect{12, 9, 33, 41}},
                         Case{"shadowed", true, std::nullopt}, Case{"shadowed, clipped", true, Rect{12, 9, 50, 41}},
                         Case{"plain, clip of part pixels", false, Rect{12.5F, 9, 33, 41}},
                         Case{"plain, moved partly off the canvas", false, Rect{12, 9, 33, 41}, {-15, -9}},
                         Case{"shadowed, moved partly off the canvas", true, std::nullopt, {30, 20}},
                         Case{"plain, after a tilt undone", false, std::nullopt, {0, 0}, true},
                         Case{"shadowed, after a tilt undone", true, std::nullopt, {0, 0}, true}}) {
        const auto draw = [&](bool ours) {
            test::TestCanvas t(64, 48);
            test::fill_surface(t.surface.get(), canvas_pixel);
            if (c.tilted) {
                for (const double degrees : {7.3, 14.6}) {
                    t.canvas.rotate_about(degrees, 20, 10);
                    t.canvas.rotate_about(-degrees, 20, 10);
                }
                t.canvas.reset_transform();
                // Cairo gives the clip back a hair off whole pixels: the rounding residue of the
                // turns, left in its inverse transform.
                cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(t.canvas.cairo());
                EXPECT_EQ(list->num_rectangles, 1);
                if (list->num_rectangles == 1) {
                    EXPECT_NE(list->rectangles[0].y, 0.0) << c.name;
                }
                cairo_rectangle_list_destroy(list);
            }
            cairo_translate(t.canvas.cairo(), c.moved.first, c.moved.second);
            if (c.clip) t.canvas.clip_rect(*c.clip);
            SampleDrawOptions o;
            o.destination_rect = Rect{10, 7, 50, 37};
            if (c.filtered) {
                o.drop_shadow = DropShadow{0, 2, 0.5F, 0x64000000U};
                o.canvas_size = {64, 48};
            }
            const auto paint = make_sample_paint(s, o);
            if (ours) {
                EXPECT_TRUE(draw_sample_rect(t.canvas, *o.destination_rect, *paint).has_value());
            } else if (!c.filtered) {
                // Cairo itself: the sample's pixels painted at (10, 7).
                cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 30);
                test::fill_surface(image, sample_pixel);
                cairo_set_source_surface(t.canvas.cairo(), image, 10, 7);
                cairo_paint(t.canvas.cairo());
                cairo_surface_destroy(image);
            } else {
                // The same paint at an opacity just short of one takes Cairo's own path;
                // its 16-bit alpha still rounds to a full 8-bit one.
                SampleDrawOptions nearly = o;
                nearly.opacity = 0.99999F;
                EXPECT_TRUE(draw_sample_rect(t.canvas, *o.destination_rect, *make_sample_paint(s, nearly)).has_value());
            }
            return test::surface_bytes(t.surface.get());
        };
        EXPECT_EQ(draw(true), draw(false)) << c.name;
    }
}

// A layer prepared before the background and composited over it in the same pass leaves
// undrawn what it covers with opaque pixels: the canvas must be exactly the background drawn
// and then the layer, whether the layer covers it all or part, has a transparent pixel or an
// opacity short of one, lies off the grid of whole pixels, is clipped or drawn turned, reaches
// past the layer under it or holds it inside.
TEST(SamplePaintTest, ALayerDrawnWithTheBackgroundIsTheTwoDrawnInTurn) {
    // An opaque picture but for a band of every kind of pixel, over a canvas of every kind.
    const auto background = test::make_sample(64, 48, [](auto x, auto y) {
        return y >= 20 && y < 26 ? mixed_pixel(x, y, 4) : mixed_pixel(x, y, 4) | 0xFF000000U;
    });
    const auto canvas_pixel = [](auto x, auto y) { return mixed_pixel(x, y, 5); };
    struct Case {
        const char* name;
        Rect cover;
        double radius = 0.0;
        float opacity = 1.0F;
        bool hole = false;     // one transparent pixel in the cover
        bool filtered = true;  // a shadowed cover (else drawn as it is)
        std::optional<Rect> clip = std::nullopt;
        double turn = 0.0;  // degrees the canvas is turned by
        Rect under{0, 0, 64, 48};  // where the layer under the cover is drawn
    };
    const Rect all{-8, -6, 72, 54};
    for (const Case& c : {Case{"covered", all}, Case{"partly covered", {10, 7, 50, 37}, 6.0},
                         Case{"a cover with one transparent pixel", all, 0.0, 1.0F, true},
                         Case{"a cover at 0.99 opacity", all, 0.0, 0.99F},
                         Case{"a cover off the whole-pixel grid", {-0.5F, 0.25F, 64.3F, 47.6F}},
                         Case{"a cover partly off the canvas", {30.5F, 20, 90, 70}, 4.0},
                         Case{"an unfiltered cover", all, 0.0, 1.0F, false, false},
                         Case{"a clip of whole pixels", all, 0.0, 1.0F, false, true, Rect{5, 3, 60, 40}},
                         Case{"a clip of part pixels", all, 0.0, 1.0F, false, true, Rect{5.5F, 3, 60, 40}},
                         Case{"a turned canvas", all, 0.0, 1.0F, false, true, std::nullopt, 10.0},
                         Case{"a cover reaching past the layer under it", {-5, -5, 30, 25}, 0.0, 1.0F, false, true,
                              std::nullopt, 0.0, {20, 15, 64, 48}},
                         Case{"a layer under lying inside its cover", all, 0.0, 1.0F, false, true, std::nullopt, 0.0,
                              {10, 10, 50, 40}}}) {
        const auto cover = test::make_sample(32, 24, [&](auto x, auto y) {
            return c.hole && x == 17 && y == 9 ? 0U : mixed_pixel(x, y, 6) | 0xFF000000U;
        });
        const auto draw = [&](bool together) {
            test::TestCanvas t(64, 48);
            test::fill_surface(t.surface.get(), canvas_pixel);
            if (c.turn != 0.0) t.canvas.rotate_about(c.turn, 32, 24);
            if (c.clip) t.canvas.clip_rect(*c.clip);
            SampleDrawOptions under;
            under.destination_rect = c.under;
            const auto under_paint = make_sample_paint(background, under);
            SampleDrawOptions over;
            over.destination_rect = c.cover;
            over.opacity = c.opacity;
            if (c.filtered) {
                over.drop_shadow = DropShadow{0, 2, 1.5F, 0x64000000U};
                over.canvas_size = {64, 48};
            }
            const auto over_paint = make_sample_paint(cover, over);
            auto prepared = PreparedSampleRect::prepare(t.canvas, c.cover, *over_paint, c.radius);
            EXPECT_TRUE(prepared.has_value());
            if (together) {
                EXPECT_TRUE(draw_sample_rect(t.canvas, *under.destination_rect, *under_paint, 0.0, &*prepared).has_value());
            } else {
                EXPECT_TRUE(draw_sample_rect(t.canvas, *under.destination_rect, *under_paint).has_value());
                EXPECT_TRUE(prepared->composite(t.canvas).has_value());
            }
            return test::surface_bytes(t.surface.get());
        };
        EXPECT_EQ(draw(true), draw(false)) << c.name;
    }
}

// A filtered layer of a rounded or part-pixel rectangle takes the pixels it covers whole
// straight from its content and has Cairo draw only its edges and corners: with a shadow that
// adds nothing, it must be exactly what Cairo paints of the unfiltered sample, for corners of
// every size, a scaled canvas, a layer partly off the canvas and one too small to have an inside.
TEST(SamplePaintTest, FilteredRoundedLayersAreExactlyWhatCairoPaints) {
    const auto s = test::make_sample(96, 64, [](auto x, auto y) { return mixed_pixel(x, y, 3); });
    struct Case {
        const char* name;
        Rect destination;
        double radius;
        double scale = 1.0;
    };
    for (const Case& c : {Case{"part pixels, square corners", {10.3F, 7.6F, 150.2F, 91.1F}, 0.0},
                         Case{"rounded", {10.3F, 7.6F, 150.2F, 91.1F}, 9.5},
                         Case{"a pill", {20.5F, 30.25F, 140.75F, 70.5F}, 1000.0},
                         Case{"a scaled canvas", {8.4F, 5.2F, 100.6F, 60.9F}, 6.25, 1.5},
                         Case{"partly off the canvas", {-30.7F, -12.2F, 90.4F, 50.8F}, 12.0},
                         Case{"too small for an inside", {40.2F, 40.7F, 42.9F, 43.1F}, 1.0}}) {
        const auto draw = [&](bool filtered) {
            test::TestCanvas t(170, 110, 3);
            t.canvas.clear(0, CAIRO_OPERATOR_SOURCE);
            cairo_scale(t.canvas.cairo(), c.scale, c.scale);
            SampleDrawOptions o;
            o.destination_rect = c.destination;
            if (filtered) {
                o.drop_shadow = DropShadow{0, 0, 0.5F, 0x00000000U};
                o.canvas_size = {170, 110};
            }
            EXPECT_TRUE(draw_sample_rect(t.canvas, c.destination, *make_sample_paint(s, o), c.radius).has_value());
            return test::surface_bytes(t.surface.get());
        };
        EXPECT_EQ(draw(true), draw(false)) << c.name;
    }
}

// An unfiltered paint is kept for the next frame: another sample drawn at the same place
// must show, and the first one again after it.
TEST(SamplePaintTest, AKeptPaintNeverShowsAnotherSample) {
    test::TestCanvas t(32, 24);
    SampleDrawOptions o;
    o.destination_rect = Rect{0, 0, 32, 24};
    for (std::uint32_t colour : {0xFF102030U, 0xFF405060U, 0xFF102030U}) {
        const auto s = test::make_sample(32, 24, [colour](auto, auto) { return colour; });
        ASSERT_TRUE(draw_sample_rect(t.canvas, *o.destination_rect, *make_sample_paint(s, o)).has_value());
        EXPECT_EQ(t.at(5, 5), colour);
        EXPECT_EQ(t.at(31, 23), colour);
    }
}

// The same sample under the same mapping within a smaller rectangle (a crop) covers that
// rectangle alone, though the whole one was kept before it.
TEST(SamplePaintTest, AKeptPaintCoversOnlyTheRectangleDrawnNow) {
    const auto s = test::make_sample(32, 24, [](auto, auto) { return 0xFF102030U; });
    for (const Rect r : {Rect{0, 0, 32, 24}, Rect{8, 6, 20, 16}}) {
        test::TestCanvas t(32, 24);
        SampleDrawOptions o;
        o.source_rect = r;
        o.destination_rect = r;
        ASSERT_TRUE(draw_sample_rect(t.canvas, r, *make_sample_paint(s, o)).has_value());
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 32; ++x) {
                const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
                ASSERT_EQ(t.at(x, y), inside ? 0xFF102030U : 0U) << x << "," << y;
            }
    }
}

TEST(CanvasTest, RoundedRectanglesLeaveTheirCornersOut) {
    test::TestCanvas c(40, 40);
    c.canvas.fill_rounded_rect(Rect{0, 0, 40, 40}, 10, 0xFF336699);
    EXPECT_EQ(c.at(0, 0), 0U);
    EXPECT_EQ(c.at(20, 20), 0xFF336699U);
    EXPECT_EQ(c.at(20, 0), 0xFF336699U);
}

TEST(CatmullRomWeights, MatchTheClosedFormAtEveryPhase) {
    const auto params = catmull_rom_filter_params(4);
    ASSERT_EQ(params.size(), 4U + 2 * 16 * 4);
    EXPECT_EQ(params[0], pixman_int_to_fixed(4));
    EXPECT_EQ(params[2], pixman_int_to_fixed(4));
    for (int phase : {0, 3, 7, 8, 12, 15}) {
        const double frac = (phase + 0.5) / 16;
        // t: the sample point's distance past the centre of the second of the four pixels.
        const double t = frac < 0.5 ? frac + 0.5 : frac - 0.5;
        const double expected[4] = {(-t * t * t + 2 * t * t - t) / 2, (3 * t * t * t - 5 * t * t + 2) / 2,
                                    (-3 * t * t * t + 4 * t * t + t) / 2, (t * t * t - t * t) / 2};
        pixman_fixed_t sum = 0;
        for (int i = 0; i < 4; ++i) {
            const pixman_fixed_t x = params[4 + phase * 4 + i];
            const pixman_fixed_t y = params[4 + 64 + phase * 4 + i];
            EXPECT_NEAR(pixman_fixed_to_double(x), expected[i], 2.0 / 65536) << phase << " " << i;
            EXPECT_EQ(x, y);
            sum += x;
        }
        EXPECT_EQ(sum, pixman_fixed_1) << phase;
    }
}

TEST(CatmullRomWeights, UpscalingReproducesStraightRampsAndFlatAreas) {
    // Catmull-Rom reproduces linear functions exactly: a 2x upscale of a ramp is a ramp.
    const auto s = test::make_sample(32, 4, [](auto x, auto) {
        const std::uint32_t v = 40 + x * 5;
        return 0xFF000000U | v << 16 | v << 8 | v;
    });
    SampleDrawOptions o;
    o.destination_rect = Rect{0, 0, 64, 8};
    o.sharpen = true;
    auto paint = *make_sample_paint(s, o);
    ASSERT_EQ(paint.sampling(), Sampling::CatmullRom);
    test::TestCanvas c(64, 8);
    // The unsharp mask leaves a straight ramp as it is (its blur equals the centre).
    ASSERT_TRUE(draw_sample_rect(c.canvas, Rect{0, 0, 64, 8}, paint).has_value());
    for (int x = 8; x < 56; ++x) {
        const double src = (x + 0.5) / 2 - 0.5;  // source position of the pixel centre
        const int expected = static_cast<int>(std::lround(40 + src * 5));
        EXPECT_NEAR(test::channel(c.at(x, 4), 0), expected, 3) << x;
    }
}

}  // namespace
}  // namespace quenda::render
