// A whole timeline rendered end to end (a generated screen recording with its cursor
// recording, a camera clip, an image background, a corner layout changing to fullscreen,
// a zoom following the cursor) against reviewed pictures, at render factors 1 and 2.
//
// To review new pictures: QUENDA_RENDER_WRITE_GOLDEN_DIR=<dir> writes them there instead.

#include "pipeline_fixture.hpp"

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/runtime.hpp>

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace quenda::render {
namespace {

using namespace test;

constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 90;

Timeline fixture_timeline(media_testing::MediaFixtures& media) {
    // A 16:10 screen (so the layout adds margins) and a 16:9 camera, both with moving content.
    const auto screen = media.make("screen.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x100:rate=30:duration=2",
                                                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"});
    const auto camera = media.make("camera.mp4", {"-f", "lavfi", "-i", "smptebars=size=96x54:rate=30:duration=2",
                                                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"});
    const auto cursor = media.dir() / "screen.cursor";
    write_cursor_file(cursor, 160, 100,
                      {{0.0, 30, 25},
                       {0.3, 60, 40},
                       {0.6, 120, 75, cursor_records::kCursorPress, cursor_records::shape::kHand},
                       {0.65, 120, 75, cursor_records::kCursorRelease, cursor_records::shape::kHand},
                       {1.2, 100, 50, cursor_records::kCursorMove, cursor_records::shape::kIBeam},
                       {1.5, 50, 30}});
    Timeline timeline;
    timeline.video.push_back(video_track("screen", ContentKind::Screen, {segment(clip(screen, cursor, true), 0, 2)}));
    timeline.video.push_back(video_track("camera", ContentKind::Camera, {segment(clip(camera), 0, 2)}));
    timeline.layout = layouts({
        LayoutSegment{RenderLayoutKind{RenderLayoutCorner{"screen", "camera", LayoutCorner::BottomRight}}, 0.0, 1.0, false},
        LayoutSegment{RenderLayoutKind{RenderLayoutFullscreen{"screen"}}, 1.0, 2.0, false},
    });
    timeline.background = backgrounds({BackgroundSegment{{RenderBackgroundImage{media.image("png", 32, 18)}}, 0.0, 2.0}});
    timeline.screen_zoom = zooms({ScreenZoomSegment{0.4, 1.2, 2.0F, std::nullopt}});
    return timeline;
}

// Rendered pixels as a Cairo surface over the frame's own buffer (kept alive by `frame`).
cairo_surface_t* surface_of(const sample::VideoSampleRef& frame, std::unique_ptr<sample::VideoSampleData>& data) {
    data = frame->data();
    const auto planes = data->planes();
    return cairo_image_surface_create_for_data(const_cast<unsigned char*>(planes.planes[0].data.data()),
                                               CAIRO_FORMAT_ARGB32, static_cast<int>(frame->width()),
                                               static_cast<int>(frame->height()),
                                               static_cast<int>(planes.planes[0].bytes_per_row));
}

void compare_with_golden(const sample::VideoSampleRef& frame, const std::string& name) {
    std::unique_ptr<sample::VideoSampleData> data;
    cairo_surface_t* actual = surface_of(frame, data);
    if (const char* dir = std::getenv("QUENDA_RENDER_WRITE_GOLDEN_DIR")) {
        EXPECT_EQ(cairo_surface_write_to_png(actual, (std::string(dir) + "/" + name).c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(actual);
        return;
    }
    const std::string golden = std::string(QUENDA_TEST_SOURCE_DIR) + "/data/" + name;
    cairo_surface_t* expected = cairo_image_surface_create_from_png(golden.c_str());
    ASSERT_EQ(cairo_surface_status(expected), CAIRO_STATUS_SUCCESS) << golden;
    const int w = cairo_image_surface_get_width(actual);
    const int h = cairo_image_surface_get_height(actual);
    ASSERT_EQ(cairo_image_surface_get_width(expected), w);
    ASSERT_EQ(cairo_image_surface_get_height(expected), h);
    const unsigned char* want = cairo_image_surface_get_data(expected);
    const unsigned char* got = cairo_image_surface_get_data(actual);
    const int want_stride = cairo_image_surface_get_stride(expected);
    const int got_stride = cairo_image_surface_get_stride(actual);
    long total = 0;
    long far = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 4; ++x) {
            const int d = std::abs(int{want[y * want_stride + x]} - int{got[y * got_stride + x]});
            total += d;
            far += d > 24 ? 1 : 0;
        }
    cairo_surface_destroy(expected);
    cairo_surface_destroy(actual);
    // Decoders and scalers of other builds may round differently: small differences only.
    EXPECT_LE(static_cast<double>(total) / (w * h * 4.0), 1.0) << name;
    EXPECT_LE(static_cast<double>(far) / (w * h * 4.0), 0.002) << name;
}

class FixtureRender : public ::testing::TestWithParam<float> {};

TEST_P(FixtureRender, FramesMatchTheReviewedPictures) {
    media_testing::MediaFixtures media;
    const float factor = GetParam();
    auto made = Renderer::create(
        {.mode = RendererMode::VideoOnly, .fps = 10, .width = kWidth, .height = kHeight, .render_factor = factor});
    ASSERT_TRUE(made.has_value()) << made.error().detailed();
    auto& renderer = **made;
    renderer.set_timeline(fixture_timeline(media));
    // Corner without zoom; corner zoomed onto the click; fullscreen after the zoom.
    // Ten frames a second keep the test cheap; the animations step by 0.1 s.
    const std::map<std::uint32_t, std::string> checked{{2, "corner"}, {8, "corner_zoomed"}, {17, "fullscreen"}};
    const std::string suffix = factor == 1.0F ? "_x1.png" : "_x2.png";
    for (std::uint32_t index = 0; index <= 17; ++index) {
        auto rendered = rt::block_on(renderer.render_video_frame_with_metadata(std::nullopt));
        ASSERT_TRUE(rendered.has_value()) << rendered.error().detailed();
        ASSERT_TRUE(rendered->has_value());
        const auto& frame = (*rendered)->frame;
        ASSERT_EQ(frame->width(), static_cast<std::uint32_t>(kWidth / factor));
        // The camera leaves the layout at 1 s and fades out for half a second.
        if (index < 10) {
            EXPECT_EQ((*rendered)->layers.size(), 2U) << index;
        } else if (index > 15) {
            EXPECT_EQ((*rendered)->layers.size(), 1U) << index;
        }
        // The cursor is drawn from the recording: the hand after the click.
        ASSERT_TRUE(renderer.video()->previous->cursor.has_value()) << index;
        if (index == 8) {
            EXPECT_EQ(renderer.video()->previous->cursor->shape, CursorShape::PointingHand);
        }
        if (const auto it = checked.find(index); it != checked.end()) compare_with_golden(frame, "render_" + it->second + suffix);
    }
}

INSTANTIATE_TEST_SUITE_P(RenderFactors, FixtureRender, ::testing::Values(1.0F, 2.0F));

}  // namespace
}  // namespace quenda::render
