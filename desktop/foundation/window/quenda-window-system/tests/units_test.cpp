/*
 * Checks the window system's plain value helpers: size clamping, pixel rounding, scale factors,
 * icon buffers, error texts, resize edges and window flags. No window or event loop is created,
 * and the tests share no state, so they run in any order. The conversion tests go through tables
 * whose rows are independent of one another.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <quenda/window_system/dpi.hpp>
#include <quenda/window_system/error.hpp>
#include <quenda/window_system/icon.hpp>
#include <quenda/window_system/window.hpp>

namespace quenda::window_system {
namespace {

struct ClampCase {
    std::string name;
    // The rows below fill this in the order minimum width, minimum height, maximum width, maximum
    // height; empty braces leave a bound unset.
    WindowSizeConstraints constraints;
    Size desired;
    double scale;
    PhysicalSize expected;
};

TEST(Conversions, ClampingTable) {
    // Units are converted at the row's scale before bounds are compared. 100.5 x 20.25 at 2.0 is
    // 201 x 40.5, and the half rounds up to 41. A logical minimum of 400 at 1.5 is 600 and lifts
    // 500. With a minimum of 500 and a maximum of 300, a desired 400 ends at 500, so the minimum
    // has the last word.
    const std::vector<ClampCase> cases{
        {"no constraints, logical desired", {}, LogicalSize{100.5, 20.25}, 2.0, {201, 41}},
        {"logical minimum at 1.5 raises 500 to 600", {LogicalPixels{400}, {}, {}, {}}, PhysicalSize{500, 80}, 1.5, {600, 80}},
        {"0 x 0 with a minimum of 200 x 100", {PhysicalPixels{200}, PhysicalPixels{100}, {}, {}}, PhysicalSize{0, 0}, 1.0, {200, 100}},
        {"logical maximum scaled first", {{}, {}, LogicalPixels{300}, LogicalPixels{200}}, PhysicalSize{900, 900}, 2.0, {600, 400}},
        {"a minimum above the maximum wins", {PhysicalPixels{500}, {}, PhysicalPixels{300}, {}}, PhysicalSize{400, 10}, 1.0, {500, 10}},
        {"a negative physical minimum is 0", {PhysicalPixels{-50}, {}, {}, {}}, PhysicalSize{0, 0}, 1.0, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.constraints.clamp(c.desired, c.scale), c.expected) << c.name;
}

TEST(Conversions, RoundingAndSaturation) {
    // One input is checked against both integer conversions. Halves go away from zero, so 2.5
    // gives 3 and not the even 2. Values out of range stop at the type's limit, negative ones give
    // 0 when unsigned, and NaN gives 0; a bare cast of such values would be undefined behaviour in
    // C++.
    struct Case {
        double value;
        std::uint32_t u32;
        std::int32_t i32;
    };
    const Case cases[] = {
        {0.5, 1, 1},
        {-0.5, 0, -1},
        {2.5, 3, 3},
        {-2.5, 0, -3},
        {1e300, std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int32_t>::max()},
        {-1e300, 0, std::numeric_limits<std::int32_t>::min()},
        {std::nan(""), 0, 0},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_to_u32(c.value), c.u32) << c.value;
        EXPECT_EQ(round_to_i32(c.value), c.i32) << c.value;
    }
    EXPECT_EQ(to_physical(LogicalPosition{-1.5, 2.5}, 1.0), (PhysicalPosition{-2, 3}));
    // NaN affects its own dimension alone: the width becomes 0 and the height stays 3.
    EXPECT_EQ(to_physical(LogicalSize{std::nan(""), 3}, 1.0), (PhysicalSize{0, 3}));
    // Sizes are unsigned but PhysicalPixels holds a signed 32-bit number, so 4000000000 stops at
    // 2147483647 instead of turning negative.
    EXPECT_EQ(size_units(PhysicalSize{4000000000u, 5}),
              (std::pair<PixelUnit, PixelUnit>{PhysicalPixels{std::numeric_limits<std::int32_t>::max()}, PhysicalPixels{5}}));
    // 96 dpi counts as scale 1, so 144 / 96 is 1.5.
    EXPECT_EQ(dpi_to_scale_factor(144), 1.5);
}

TEST(Conversions, ScaleFactorsMustBePositiveAndNormal) {
    // The smallest denormal is above zero and still refused, so a plain "greater than 0" test
    // would not be enough.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_FALSE(is_valid_scale_factor(bad)) << bad;
    EXPECT_TRUE(is_valid_scale_factor(1.25));
    base::ThreadFatalScope scope;
    // A bad factor is a fatal error and not an empty result; the cast to void drops the value, as
    // only the throw counts.
    EXPECT_THROW((void)to_physical(LogicalSize{1, 1}, 0.0), base::FatalError);
    // A physical value needs no factor.
    EXPECT_EQ(to_physical(PhysicalSize{3, 4}, 0.0), (PhysicalSize{3, 4}));
}

TEST(Icons, BadBuffersAreRefused) {
    // Five bytes hold one whole pixel, which would match 1 x 1 after integer division, so the
    // left-over byte has to be checked for on its own.
    auto uneven = Icon::from_rgba(std::vector<std::uint8_t>(5), 1, 1);
    ASSERT_FALSE(uneven);
    EXPECT_EQ(uneven.error(), (IconError{icon_errors::ByteCountNotDivisibleBy4{5}}));
    EXPECT_EQ(uneven.error().debug_text(), "ByteCountNotDivisibleBy4 { byte_count: 5 }");

    auto mismatched = Icon::from_rgba(std::vector<std::uint8_t>(8), 1, 1);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error(), (IconError{icon_errors::DimensionsVsPixelCount{1, 1, 1, 2}}));
    EXPECT_EQ(mismatched.error().debug_text(),
              "DimensionsVsPixelCount { width: 1, height: 1, width_x_height: 1, pixel_count: 2 }");

    // The product is taken in 64 bits: no wrap-around lets a huge size pass.
    auto huge = Icon::from_rgba(std::vector<std::uint8_t>(4), 65536, 65536);
    ASSERT_FALSE(huge);
    // The error carries the full product, 65536 x 65536 = 4294967296; in 32 bits it would read 0.
    // Four bytes make the pixel count 1.
    EXPECT_EQ(huge.error(), (IconError{icon_errors::DimensionsVsPixelCount{65536, 65536, 4294967296ull, 1}}));

    auto good = Icon::from_rgba(std::vector<std::uint8_t>(16, 7), 2, 2);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->width(), 2u);
    EXPECT_EQ(good->rgba().size(), 16u);
}

TEST(OsErrors, DisplayAndDebugTexts) {
    const OsError creation{42, "window.cpp", CreationError{"cannot open the X display"}};
    EXPECT_EQ(creation.to_string(), "os error at window.cpp:42: cannot open the X display");
    EXPECT_EQ(creation.debug_text(),
              "OsError { line: 42, file: \"window.cpp\", error: CreationError(\"cannot open the X display\") }");
    // An IoError holds only the system's error number; the words come from the system's message
    // for it, and code 2 is ENOENT.
    const OsError io{7, "monitor.cpp", IoError{2}};
    EXPECT_EQ(io.to_string(), "os error at monitor.cpp:7: No such file or directory (os error 2)");
    EXPECT_EQ(io.debug_text(),
              "OsError { line: 7, file: \"monitor.cpp\", error: IoError(Os { code: 2, message: \"No such file or directory\" }) }");
    // The place recorded is that of this call, with the file name stripped of its directories. The
    // line is only checked to be above zero, so edits to this file do not break the test.
    const OsError here = os_error(CreationError{"x"});
    EXPECT_EQ(here.file, "units_test.cpp");
    EXPECT_GT(here.line, 0u);
    EXPECT_EQ(NotSupportedError::to_string(), "the requested operation is not supported by Orvo");
}

TEST(ResizeEdges, TheBandsAndTheirCorners) {
    // The arguments are the point, then the band widths across and down. With bands of 5 in a 100
    // x 100 rectangle, x = 97 is in the right band and x = 50 in neither; a point in a side band
    // and a top or bottom band gives the corner.
    const Rect r{0, 0, 100, 100};
    EXPECT_EQ(resize_edge_at(r, 2, 2, 5, 5), ResizeEdge::TopLeft);
    EXPECT_EQ(resize_edge_at(r, 97, 50, 5, 5), ResizeEdge::Right);
    EXPECT_EQ(resize_edge_at(r, 97, 97, 5, 5), ResizeEdge::BottomRight);
    EXPECT_EQ(resize_edge_at(r, 2, 97, 5, 5), ResizeEdge::BottomLeft);
    EXPECT_EQ(resize_edge_at(r, 50, 98, 5, 5), ResizeEdge::Bottom);
    EXPECT_EQ(resize_edge_at(r, 50, 1, 5, 5), ResizeEdge::Top);
    EXPECT_EQ(resize_edge_at(r, 1, 50, 5, 5), ResizeEdge::Left);
    EXPECT_EQ(resize_edge_at(r, 50, 50, 5, 5), std::nullopt);
    // Inside both the left and right bands of a narrow window: no edge.
    EXPECT_EQ(resize_edge_at(Rect{0, 0, 6, 100}, 3, 50, 5, 5), std::nullopt);
}

TEST(Flags, ExclusiveFullscreenImpliesOnTop) {
    EXPECT_EQ(masked_flags(EXCLUSIVE_FULLSCREEN), EXCLUSIVE_FULLSCREEN | ALWAYS_ON_TOP);
    // Setting the on-top flag as well changes nothing while exclusive fullscreen is set, because
    // the mask already adds it.
    EXPECT_EQ(masked_flags(EXCLUSIVE_FULLSCREEN | ALWAYS_ON_TOP), masked_flags(EXCLUSIVE_FULLSCREEN));
    EXPECT_EQ(masked_flags(BORDERLESS_FULLSCREEN), BORDERLESS_FULLSCREEN);
}

}  // namespace
}  // namespace quenda::window_system
