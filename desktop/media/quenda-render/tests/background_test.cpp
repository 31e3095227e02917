// Backgrounds as pixels.

#include "helpers.hpp"

#include <quenda/render/background.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace quenda::render {
namespace {

// Paints backgrounds onto in-memory canvases and reads single pixels back. Each test wraps a kind
// in a one-segment timeline, passes it to render_background with a list of loaded backgrounds (a
// kind and its picture, null for colours), and checks the result. The time selects the segment and
// equality of kinds selects the loaded entry, so the tests cover both lookups as well as the
// painting. Expected colours are computed from the geometry instead of being compared with stored
// images.
Timeline with_background(RenderBackgroundKind kind, double start = 0, double end = 10) {
    Timeline t;
    t.background = BackgroundTrack{{BackgroundSegment{std::move(kind), start, end}}};
    return t;
}

TEST(Background, SolidFillsEveryPixel) {
    const RenderBackgroundKind kind{RenderBackgroundSolid{{255, 128, 0}}};
    test::TestCanvas c(64, 36);
    ASSERT_TRUE(render_background(c.canvas, with_background(kind), 1.0, {{kind, nullptr}}).has_value());
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(c.at(x, y), 0xFFFF8000U) << x << "," << y;
}

TEST(Background, GradientRunsAlongTheDiagonal) {
    const RenderBackgroundKind kind{RenderBackgroundGradient{{0, 0, 0}, {255, 255, 255}}};
    test::TestCanvas c(1920, 1080);
    ASSERT_TRUE(render_background(c.canvas, with_background(kind), 0.0, {{kind, nullptr}}).has_value());
    // The ramp spans corner to corner, so the first and last pixel lie within one step of the end
    // colours and the middle is about 127.5, here 0x80.
    EXPECT_TRUE(test::near_argb(c.at(0, 0), 0xFF000000U, 1));
    EXPECT_TRUE(test::near_argb(c.at(1919, 1079), 0xFFFFFFFFU, 1));
    EXPECT_TRUE(test::near_argb(c.at(960, 540), 0xFF808080U, 1));
    // Lines of equal colour are perpendicular to the diagonal (direction (1920, 1080)).
    EXPECT_TRUE(test::near_argb(c.at(960 - 108, 540 + 192), c.at(960, 540), 1));
    // Equal colour needs an equal projection on (1920, 1080): 1079 * 1080 / 1920 is about 606.9,
    // so the bottom left pixel matches column 607 of the top row.
    EXPECT_TRUE(test::near_argb(c.at(0, 1079), c.at(607, 0), 2));
}

// A wallpaper whose red channel rises left to right and green top to bottom.
sample::VideoSampleRef ramp_wallpaper(std::uint32_t w, std::uint32_t h) {
    // Each channel encodes one source coordinate, so a canvas pixel tells which wallpaper column
    // and row it came from. Both sizes must be at least 2, because the divisors are w - 1 and h -
    // 1.
    return test::make_sample(w, h, [w, h](std::uint32_t x, std::uint32_t y) {
        const auto r = static_cast<std::uint32_t>(std::lround(x * 255.0 / (w - 1)));
        const auto g = static_cast<std::uint32_t>(std::lround(y * 255.0 / (h - 1)));
        return 0xFF000000U | r << 16 | g << 8;
    });
}

TEST(Background, WallpapersAreCroppedToCoverTheCanvas) {
    // Covering takes the larger of the two scales. Here that is 1, so 1080 of the 1200 rows stay
    // and (1200 - 1080) / 2 = 60 go at the top and at the bottom. The parentheses keep the macro
    // from splitting the Rect at its commas.
    EXPECT_EQ(cover_crop(1920, 1200, 1920, 1080), (Rect{0, 60, 1920, 1140}));
    // The height decides here: the scale is 1920 / 1200 = 1.6, the visible width is 1080 / 1.6 =
    // 675, and the left edge is (1920 - 675) / 2 = 622.5.
    EXPECT_EQ(cover_crop(1920, 1200, 1080, 1920), (Rect{622.5F, 0, 622.5F + 675, 1200}));

    const RenderBackgroundKind kind{RenderBackgroundImage{"/w/dunes.jpg"}};
    const auto wallpaper = ramp_wallpaper(1920, 1200);
    // The channel value expected at a source position. The position may be fractional, since
    // blending neighbours of a linear ramp stays on the ramp.
    const auto ramp = [](double position, double size) { return position * 255.0 / (size - 1); };
    {
        test::TestCanvas c(1920, 1080);
        ASSERT_TRUE(render_background(c.canvas, with_background(kind), 0.0, {{kind, wallpaper}}).has_value());
        // Canvas row y shows wallpaper row y + 60.
        EXPECT_NEAR(test::channel(c.at(500, 0), 8), ramp(60, 1200), 1.0);
        EXPECT_NEAR(test::channel(c.at(500, 1079), 8), ramp(1139, 1200), 1.0);
        EXPECT_NEAR(test::channel(c.at(1000, 500), 16), ramp(1000, 1920), 1.0);
    }
    {
        test::TestCanvas c(1080, 1920);
        ASSERT_TRUE(render_background(c.canvas, with_background(kind), 0.0, {{kind, wallpaper}}).has_value());
        // 675 wallpaper columns from 622.5 over 1080 canvas columns.
        const auto source_x = [](int x) { return 622.5 + (x + 0.5) * 675.0 / 1080.0 - 0.5; };
        // Pixel centres are what map onto each other: canvas column 0 samples wallpaper position
        // 622.5 + 0.3125 - 0.5 = 622.3125, a red of about 82.7.
        for (int x : {0, 540, 1079}) EXPECT_NEAR(test::channel(c.at(x, 960), 16), ramp(source_x(x), 1920), 1.0) << x;
        EXPECT_NEAR(test::channel(c.at(540, 960), 8), ramp(960.5 * 1200 / 1920.0 - 0.5, 1200), 1.0);
    }
}

TEST(Background, BlackWhenNothingMatchesAndWarnedWhenThePictureIsMissing) {
    const RenderBackgroundKind solid{RenderBackgroundSolid{{1, 2, 3}}};
    const RenderBackgroundKind image{RenderBackgroundImage{std::nullopt}};
    testing::LogCapture log;
    struct Case {
        Timeline timeline;
        double time;
        std::vector<LoadedBackground> loaded;
        bool warned;
    };
    const std::vector<Case> cases{
        {Timeline{}, 0.0, {{solid, nullptr}}, false},                   // no segment
        {with_background(solid, 0, 1), 1.0, {{solid, nullptr}}, false},  // the segment's end is outside it
        {with_background(solid), 0.0, {{RenderBackgroundKind{RenderBackgroundSolid{{1, 2, 4}}}, nullptr}}, false},
        {with_background(image), 0.0, {{image, nullptr}}, true},  // absent paths match; no picture
    };
    for (const auto& c : cases) {
        log.clear();
        test::TestCanvas canvas(8, 8);
        // Starting from white shows that the black found below was painted and not left over from
        // a fresh canvas.
        canvas.canvas.clear(0xFFFFFFFF, CAIRO_OPERATOR_SOURCE);
        ASSERT_TRUE(render_background(canvas.canvas, c.timeline, c.time, c.loaded).has_value());
        // Black is expected in all four cases; they differ only in whether a warning goes with it.
        EXPECT_EQ(canvas.at(3, 3), 0xFF000000U);
        const bool warned = log.contains(quenda::log::Level::Warn,
                                         "quenda_render::video::pipeline::transformers::render::render_background",
                                         "No sample found for background image when rendering");
        EXPECT_EQ(warned, c.warned);
    }
}

TEST(Background, ImagePathsMatchComponentByComponent) {
    const auto kind = [](std::optional<std::filesystem::path> p) { return RenderBackgroundKind{RenderBackgroundImage{p}}; };
    // The standard path comparison keeps these two apart, as a trailing slash adds an empty last
    // element, so the equality of kinds has to ignore that element.
    EXPECT_EQ(kind("/w/dunes.jpg/"), kind("/w/dunes.jpg"));
    EXPECT_EQ(kind("/w//dunes.jpg"), kind("/w/dunes.jpg"));
    EXPECT_EQ(kind(std::nullopt), kind(std::nullopt));
    EXPECT_NE(kind(std::nullopt), kind("/w/dunes.jpg"));
    EXPECT_NE(kind("/w/dunes.jpg"), kind("/w/dunes.png"));
    EXPECT_NE(kind("/w/dunes.jpg"), (RenderBackgroundKind{RenderBackgroundSolid{}}));

    const auto red = test::make_sample(4, 4, [](auto, auto) { return 0xFFFF0000U; });
    test::TestCanvas c(8, 8);
    // The first entry is another picture without a sample. Taking entries by position would paint
    // black, so red shows that the lookup went by path and got past the trailing slash.
    ASSERT_TRUE(render_background(c.canvas, with_background(kind("/w/dunes.jpg/")), 0.0,
                                  {{kind("/w/other.jpg"), nullptr}, {kind("/w/dunes.jpg"), red}})
                    .has_value());
    EXPECT_EQ(c.at(4, 4), 0xFFFF0000U);
}

TEST(Background, SamplePaintErrorsEndTheStep) {
    const RenderBackgroundKind kind{RenderBackgroundImage{"/w/nv12.raw"}};
    const auto nv12 = test::make_sample(4, 4, [](auto, auto) { return 0U; }, sample::VideoSampleFormat::NV12);
    test::TestCanvas c(8, 8);
    // The kind matches and a picture is present, so the failure comes from painting the sample,
    // and it reaches the caller instead of turning into a black background.
    const auto result = render_background(c.canvas, with_background(kind), 0.0, {{kind, nv12}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "NV12 format is not supported");
}

}  // namespace
}  // namespace quenda::render
