// Layout calculation: the geometry of each layout kind, the side fallback, the errors of
// invalid layouts and the logs of missing layers.

#include "pipeline_fixture.hpp"

#include <quenda/render/frame_steps.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace quenda::render {
namespace {

using quenda::log::Level;

// Radii and positions such as 19.2 have no exact float form, so values compared singly are allowed
// a thousandth of a pixel.
constexpr float kEps = 1e-3F;

using test::expect_box;

// Unwraps the result for tests that expect success. A failure is recorded with its detailed error
// and becomes an empty list, since gtest's ASSERT macros cannot be used in a function that returns
// a value. Callers that assert the size first stop before indexing into that empty list.
std::vector<LayerLayout> layout(const std::vector<LayerView>& views, RenderLayoutKind kind, float w, float h) {
    auto got = calculate_layout(views, kind, w, h);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().detailed());
    return got ? *got : std::vector<LayerLayout>{};
}

// The three screens share one id and differ in shape (16:10, 16:9 and 4:3), so a test chooses its
// geometry by the screen it passes in.
const LayerView kScreen1440{"screen", kScreenContent, 1440, 900};
const LayerView kScreen169{"screen", kScreenContent, 1920, 1080};
const LayerView kScreen43{"screen", kScreenContent, 1440, 1080};
const LayerView kCamera{"camera", kCameraContent, 1280, 720};

TEST(Layout, Fullscreen) {
    const auto screen = layout({kScreen1440}, {RenderLayoutFullscreen{"screen"}}, 1920, 1080);
    ASSERT_EQ(screen.size(), 1U);
    // The height leaves 24 above and below, 1080 - 48 = 1032. The width follows from 16:10, 1032 ×
    // 1.6 = 1651.2, and is centred: (1920 - 1651.2) / 2 = 134.4.
    expect_box(screen[0].rect, {134.4F, 24, 1651.2F, 1032});
    EXPECT_NEAR(screen[0].border_radius, 19.2F, kEps);
    expect_box(screen[0].crop, {0, 0, 1440, 900});
    EXPECT_TRUE(screen[0].lock_aspect_ratio);

    // A screen of the canvas's own shape gets neither margin nor rounding.
    const auto matching = layout({kScreen169}, {RenderLayoutFullscreen{"screen"}}, 1920, 1080);
    expect_box(matching[0].rect, {0, 0, 1920, 1080});
    EXPECT_EQ(matching[0].border_radius, 0.0F);

    const auto camera = layout({kCamera}, {RenderLayoutFullscreen{"camera"}}, 1080, 1920);
    expect_box(camera[0].rect, {0, 0, 1080, 1920});
    // The camera fills the canvas and loses its sides: 720 × 1080 / 1920 = 405 source pixels
    // across, taken from the middle at (1280 - 405) / 2 = 437.5.
    expect_box(camera[0].crop, {437.5F, 0, 405, 720});
    EXPECT_FALSE(camera[0].lock_aspect_ratio);
}

TEST(Layout, FullscreenWithoutALayerIdFailsAndAMissingLayerIsLogged) {
    const auto failed = calculate_layout({kScreen169}, {RenderLayoutFullscreen{std::nullopt}}, 1920, 1080);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Invalid layout kind for video fullscreen: Fullscreen { layer: None }");

    testing::LogCapture logs;
    // An id that matches no view still counts as success: the list is empty and only the log
    // tells.
    EXPECT_TRUE(layout({kScreen169}, {RenderLayoutFullscreen{"gone"}}, 1920, 1080).empty());
    EXPECT_TRUE(logs.contains(Level::Error,
                              "quenda_render::video::pipeline::transformers::layout::calculate_layout::fullscreen",
                              "Main source not found for video fullscreen layout"));
}

TEST(Layout, CornerSquareWithACentralCrop) {
    const auto out =
        layout({kScreen169, kCamera}, {RenderLayoutCorner{"screen", "camera", LayoutCorner::BottomRight}}, 1920, 1080);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[1].layer_id, "camera");
    // A square of 288 lies 38.4 in from the right and bottom edges: 1920 - 288 - 38.4 = 1593.6 and
    // 1080 - 288 - 38.4 = 753.6.
    expect_box(out[1].rect, {1593.6F, 753.6F, 288, 288});
    expect_box(out[1].crop, {280, 0, 720, 720});
    EXPECT_NEAR(out[1].border_radius, 19.2F, kEps);
    EXPECT_TRUE(out[1].hide_on_cursor_overlap);
    const auto top_left =
        layout({kScreen169, kCamera}, {RenderLayoutCorner{"screen", "camera", LayoutCorner::TopLeft}}, 1920, 1080);
    expect_box(top_left[1].rect, {38.4F, 38.4F, 288, 288});
    EXPECT_FALSE(calculate_layout({kCamera}, {RenderLayoutCorner{"screen", std::nullopt, {}}}, 1920, 1080).has_value());
}

TEST(Layout, SideFallsBackToFloatingForAWideScreen) {
    const RenderLayoutKind side{RenderLayoutSide{"screen", "camera", LayoutSidePosition::Before}};
    const RenderLayoutKind floating{RenderLayoutFloatingSide{"screen", "camera", LayoutSidePosition::Before}};
    const auto a = layout({kScreen169, kCamera}, side, 1920, 1080);
    const auto b = layout({kScreen169, kCamera}, floating, 1920, 1080);
    ASSERT_EQ(a.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) expect_box(a[i].rect, b[i].rect);
    // The floating strip, and the main layer filling the canvas.
    expect_box(b[1].rect, {48, 48, 480, 984});
    expect_box(b[0].rect, {0, 0, 1920, 1080});
}

TEST(Layout, SideWithAFourByThreeScreen) {
    const auto after =
        layout({kScreen43, kCamera}, {RenderLayoutSide{"screen", "camera", LayoutSidePosition::After}}, 1920, 1080);
    ASSERT_EQ(after.size(), 2U);
    // The screen keeps 4:3 inside a 19.2 margin: 1080 - 38.4 = 1041.6 high, and 1041.6 × 4 / 3 =
    // 1388.8 wide.
    expect_box(after[0].rect, {19.2F, 19.2F, 1388.8F, 1041.6F});
    // The camera takes what is left after one more gap: it starts at 19.2 + 1388.8 + 19.2 = 1427.2
    // and is 1920 - 1427.2 - 19.2 = 473.6 wide.
    expect_box(after[1].rect, {1427.2F, 19.2F, 473.6F, 1041.6F});
    const auto before =
        layout({kScreen43, kCamera}, {RenderLayoutSide{"screen", "camera", LayoutSidePosition::Before}}, 1920, 1080);
    EXPECT_NEAR(before[1].rect.x, 19.2F, kEps);
    // With the camera first, the screen starts at 19.2 + 473.6 + 19.2 = 512.
    EXPECT_NEAR(before[0].rect.x, 512.0F, kEps);
}

TEST(Layout, CustomPlacesWhatItFindsAndLogsTheRest) {
    testing::LogCapture logs;
    const RenderLayoutKind kind{RenderLayoutCustom{{
        CustomLayoutSource{"gone", 0, 0, 0.5F, 0.5F, 0, false, false},
        CustomLayoutSource{"camera", 0.5F, 0.5F, 0.25F, 0.25F, 0.1F, true, true},
    }}};
    const auto out = layout({kCamera}, kind, 1920, 1080);
    // The missing source leaves no gap in the list, so the camera, second in the layout, comes out
    // at index 0.
    ASSERT_EQ(out.size(), 1U);
    expect_box(out[0].rect, {960, 540, 480, 270});
    // The radius is 0.1 of the canvas's 1080, not of the box's own 480 × 270.
    EXPECT_NEAR(out[0].border_radius, 108.0F, kEps);
    EXPECT_TRUE(out[0].hide_on_cursor_overlap);
    EXPECT_EQ(logs.matching("Source 'gone' not found when calculating custom layout").size(), 1U);
}

}  // namespace
}  // namespace quenda::render
