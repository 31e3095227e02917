// The built-in cursor pictures, and a composed frame against a reviewed picture.

#include "helpers.hpp"

#include <quenda/render/background.hpp>
#include <quenda/render/cursor_images.hpp>
#include <quenda/render/paint.hpp>
#include <quenda/thumbnail/image.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quenda::render {
namespace {

// Checks the built-in cursor pictures as decoded bytes, then composes a whole frame and compares
// it with a stored PNG. The decoded pictures have straight alpha, so cursor_sample premultiplies
// them before they are painted. The frame is built from the back to the front: gradient, enlarged
// screen picture with its shadow, cursor. The comparison allows small differences in each channel,
// and an environment variable switches that test to writing the picture instead.
TEST(CursorImages, DecodeToTheirSizesWithTransparentCorners) {
    struct Case {
        CursorImageKind kind;
        std::uint32_t width, height;
    };
    for (const Case c : {Case{CursorImageKind::MacArrow, 510, 690}, Case{CursorImageKind::MacIBeam, 270, 540},
                         Case{CursorImageKind::MacPointingHand, 555, 549}}) {
        const auto image = cursor_image(static_cast<std::uint8_t>(c.kind));
        ASSERT_TRUE(image.has_value()) << image.error().message();
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        // Rows are tightly packed with four bytes a pixel. This assertion also guards the
        // unchecked indexing below.
        ASSERT_EQ(image->pixels->size(), std::size_t{c.width} * c.height * 4);
        const auto alpha = [&](std::uint32_t x, std::uint32_t y) { return (*image->pixels)[(y * c.width + x) * 4 + 3]; };
        EXPECT_EQ(alpha(0, 0), 0);
        EXPECT_EQ(alpha(c.width - 1, 0), 0);
        EXPECT_EQ(alpha(0, c.height - 1), 0);
        EXPECT_EQ(alpha(c.width - 1, c.height - 1), 0);
        // Something is drawn: black and white pixels both occur.
        bool black = false, white = false;
        for (std::size_t i = 0; i < image->pixels->size(); i += 4) {
            // Only fully opaque pixels count, since a transparent one often holds zeros and would
            // pass for black.
            if ((*image->pixels)[i + 3] != 255) continue;
            black = black || (*image->pixels)[i] == 0;
            white = white || (*image->pixels)[i] == 255;
        }
        EXPECT_TRUE(black && white);
    }
}

TEST(CursorImages, TheFileAndMemoryPathsDecodeAlikeAndBadBytesGiveTheDecodersError) {
    const auto from_file = thumbnail::decode_rgba_image(std::filesystem::path(QUENDA_TEST_SOURCE_DIR) /
                                                        "../assets/cursor_ibeam.png");
    ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
    // Index 1 is the I-beam, the same picture as the file read above.
    EXPECT_EQ(from_file->pixels, *cursor_image(1)->pixels);
    // 64 bytes keep the PNG signature but cut the data short, so this fails inside the decoder,
    // while the four bytes below fail for want of a known format.
    std::vector<std::uint8_t> broken(cursor_png(0).begin(), cursor_png(0).begin() + 64);
    EXPECT_FALSE(thumbnail::decode_rgba_image(std::span<const std::uint8_t>(broken)).has_value());
    const std::vector<std::uint8_t> unknown{'G', 'I', 'F', '8'};
    EXPECT_FALSE(thumbnail::decode_rgba_image(std::span<const std::uint8_t>(unknown)).has_value());
}

// The cursor as a premultiplied RGBA sample (decoded pictures are straight alpha).
sample::VideoSampleRef cursor_sample(std::uint8_t index) {
    const auto image = *cursor_image(index);
    // Premultiplying happens on a copy, so the decoded picture behind the pointer keeps its
    // straight alpha.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(*image.pixels);
    // Adding 127 before the division rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255
    // = 100. The alpha byte itself stays as it is.
    for (std::size_t i = 0; i < pixels->size(); i += 4)
        for (int k = 0; k < 3; ++k) (*pixels)[i + k] = static_cast<std::uint8_t>(((*pixels)[i + k] * (*pixels)[i + 3] + 127) / 255);
    return std::make_shared<const ImageVideoFrame>(std::move(pixels), image.width, image.height, image.width * 4,
                                                   sample::VideoSampleFormat::RGBA);
}

// A small screen-like picture: light background, dark "text" strokes, a coloured block.
sample::VideoSampleRef screen_sample() {
    return test::make_sample(120, 68, [](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        if (x >= 80 && x < 110 && y >= 40 && y < 60) return 0xFF2060D0;
        // Strokes fill rows 3 and 4 of every ten, and each column divisible by 7 is left light,
        // which gives the scaler and the sharpening fine edges to work on.
        if (y % 10 >= 3 && y % 10 < 5 && x >= 8 && x < 72 && x % 7 != 0) return 0xFF202020;
        return 0xFFF0F0F0;
    });
}

// Later draws cover earlier ones, so the order of the steps is part of the picture. The function
// returns void because the ASSERT macros leave it with a plain return.
void draw_composed_frame(Canvas& canvas) {
    Timeline t;
    const RenderBackgroundKind gradient{RenderBackgroundGradient{{30, 30, 60}, {200, 120, 40}}};
    t.background = BackgroundTrack{{BackgroundSegment{gradient, 0, 1}}};
    ASSERT_TRUE(render_background(canvas, t, 0.5, {{gradient, nullptr}}).has_value());
    SampleDrawOptions layer;
    layer.source_rect = Rect{0, 0, 120, 68};
    // 240 by 136 is exactly twice the source on both axes, centred with margins of 40 and 22.
    layer.destination_rect = Rect{40, 22, 280, 158};
    layer.sharpen = true;
    layer.drop_shadow = DropShadow{4, 6, 6, 0x99000000};
    layer.canvas_size = {320, 180};
    ASSERT_TRUE(draw_sample_rect(canvas, *layer.destination_rect, *make_sample_paint(screen_sample(), layer)).has_value());
    SampleDrawOptions cursor;
    // One fifteenth of the 510 by 690 picture, 34 by 46 pixels, so the arrow keeps its proportions
    // and lies wholly on the screen layer.
    cursor.destination_rect = Rect{200, 100, 200 + 510 / 15.0F, 100 + 690 / 15.0F};
    ASSERT_TRUE(draw_sample_rect(canvas, *cursor.destination_rect, *make_sample_paint(cursor_sample(0), cursor)).has_value());
}

TEST(ComposedFrame, MatchesTheReviewedPicture) {
    test::TestCanvas c(320, 180);
    draw_composed_frame(c.canvas);
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(c.surface.get());
    const std::string golden = std::string(QUENDA_TEST_SOURCE_DIR) + "/data/composed_frame.png";
    if (const char* out = std::getenv("QUENDA_RENDER_WRITE_GOLDEN")) {
        ASSERT_EQ(cairo_surface_write_to_png(c.surface.get(), out), CAIRO_STATUS_SUCCESS);
        // Skipping keeps a run that only wrote the picture from counting as a successful
        // comparison.
        GTEST_SKIP() << "wrote " << out;
    }
    cairo_surface_t* expected = cairo_image_surface_create_from_png(golden.c_str());
    // Cairo reports a missing or unreadable file through the status of the surface it returns, not
    // through a null pointer.
    ASSERT_EQ(cairo_surface_status(expected), CAIRO_STATUS_SUCCESS) << golden;
    ASSERT_EQ(cairo_image_surface_get_width(expected), 320);
    ASSERT_EQ(cairo_image_surface_get_height(expected), 180);
    const unsigned char* want = cairo_image_surface_get_data(expected);
    const int stride = cairo_image_surface_get_stride(expected);
    int worst = 0;
    long total = 0;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 320; ++x) {
            // Rows are found through the stride in bytes, which cairo may make larger than width *
            // 4.
            const std::uint32_t e = *reinterpret_cast<const std::uint32_t*>(want + y * stride + x * 4);
            const std::uint32_t a = c.at(x, y);
            for (int shift : {0, 8, 16, 24}) {
                const int d = std::abs(test::channel(a, shift) - test::channel(e, shift));
                worst = std::max(worst, d);
                total += d;
            }
        }
    cairo_surface_destroy(expected);
    EXPECT_LE(worst, 3);
    // The two limits catch different changes. A shift of 1 in every channel passes the limit of 3
    // but gives a mean of 1; over 230400 channel values the differences may add up to 11520 at
    // most.
    EXPECT_LE(static_cast<double>(total) / (320.0 * 180 * 4), 0.05);
}

}  // namespace
}  // namespace quenda::render
