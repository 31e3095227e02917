// Which configurations a camera offers and which one a session takes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/log_capture.hpp>

#include "camera/camera_configuration.hpp"

namespace {

using namespace quenda::capture::camera;
using quenda::sample::VideoSampleFormat;

// The four characters are stored from the lowest byte up: 0x59 'Y', 0x55 'U', 0x59 'Y', 0x56 'V'.
constexpr Subtype kYuyv = 0x56595559;  // "YUYV"
constexpr Subtype kMjpg = 0x47504A4D;  // "MJPG"

// The subtype defaults to NV12, so cases that are only about size and rate can leave it out.
CameraConfiguration cfg(std::uint32_t w, std::uint32_t h, float rate, Subtype subtype = kNv12Subtype) {
    return {subtype, w, h, rate};
}

using Resolution = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The numbers in the case names are penalties, and the lowest wins. A rate 30 off the target costs
// 300 and one 15 off costs 150, so ten for each frame per second; the other size costs 1000, more
// than any rate difference here. Without a request the target is 1920x1080 at 30.
TEST(CameraConfiguration, RankingPrefersTheClosestAndTheEarliest) {
    struct Case {
        const char* what;
        std::vector<CameraConfiguration> configs;
        Resolution resolution;
        std::optional<float> rate;
        CameraConfiguration expected;
    };
    // In the first three cases the winner stands last, so a ranking that simply took the first
    // entry would fail them. The fourth has two entries that differ only in subtype, and there the
    // first must win.
    const std::vector<Case> cases = {
        {"no request: 1920x1080@30 (0) over @60 (300), @15 (150) and 1280x720@30 (1000)",
         {cfg(1280, 720, 30), cfg(1920, 1080, 60), cfg(1920, 1080, 15), cfg(1920, 1080, 30)}, std::nullopt,
         std::nullopt, cfg(1920, 1080, 30)},
        {"no request: @15 (150) over @60 (300) and 1280x720@30 (1000)",
         {cfg(1280, 720, 30), cfg(1920, 1080, 60), cfg(1920, 1080, 15)}, std::nullopt, std::nullopt,
         cfg(1920, 1080, 15)},
        {"1280x720@60 requested: 1280x720@30 (300) over 1920x1080@60 (1000)",
         {cfg(1920, 1080, 60), cfg(1280, 720, 30)}, std::pair<std::uint32_t, std::uint32_t>{1280, 720}, 60.0F,
         cfg(1280, 720, 30)},
        {"equal scores go to the earliest", {cfg(1920, 1080, 30, kYuyv), cfg(1920, 1080, 30, kNv12Subtype)},
         std::nullopt, std::nullopt, cfg(1920, 1080, 30, kYuyv)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto best = rank_camera_configurations(c.configs, c.resolution, c.rate);
        ASSERT_TRUE(best) << best.error().message();
        EXPECT_EQ(*best, c.expected);
    }
    // An empty list is an error and not a default configuration.
    const auto none = rank_camera_configurations({}, std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No configurations available");
}

// A choice has two halves: the type read from the camera (`native`) and the type delivered
// (`output`). They differ only when frames must be converted.
TEST(CameraConfiguration, ChoiceFollowsThePreferredFormats) {
    using F = VideoSampleFormat;
    struct Case {
        const char* what;
        std::vector<CameraConfiguration> natives;
        std::vector<F> preferred;
        std::optional<CameraConfiguration> expected;  // none: "No compatible format found"
        std::optional<CameraConfiguration> native;    // none: the same as expected
    };
    // In the first case the YUYV type has the better size, 1920x1080 at 30, yet the smaller NV12
    // type wins because it is in a preferred format already. In the second neither type is BGRA,
    // so the ranking picks among the natives: MJPG at 1920x1080 costs 0 against 1000 for 1280x720,
    // and the output keeps that size and rate. RGBA alone finds nothing even though the camera has
    // a usable YUYV type.
    const std::vector<Case> cases = {
        {"a native NV12 type is taken unchanged",
         {cfg(1920, 1080, 30, kYuyv), cfg(1280, 720, 30, kNv12Subtype)}, {F::NV12, F::BGRA, F::RGBA},
         cfg(1280, 720, 30, kNv12Subtype), std::nullopt},
        {"BGRA from a YUYV and MJPEG camera: the best native size, converted",
         {cfg(1280, 720, 30, kYuyv), cfg(1920, 1080, 30, kMjpg)}, {F::BGRA}, cfg(1920, 1080, 30, kArgb32Subtype),
         cfg(1920, 1080, 30, kMjpg)},
        {"RGBA alone", {cfg(1920, 1080, 30, kYuyv)}, {F::RGBA}, std::nullopt, std::nullopt},
        {"no native type at all", {}, {F::NV12, F::BGRA}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = choose_camera_configuration(c.natives, c.preferred, std::nullopt, std::nullopt);
        if (c.expected) {
            ASSERT_TRUE(chosen) << chosen.error().message();
            EXPECT_EQ(chosen->output, *c.expected);
            // A case without `native` expects no conversion, so both halves must be equal.
            EXPECT_EQ(chosen->native, c.native.value_or(*c.expected));
        } else {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().message(), "No compatible format found");
        }
    }
}

// Whole rates print without decimals and 29.97 without float noise. The ARGB32 subtype is shown as
// BGRA, the name of its sample format. A bare subtype prints as a GUID whose first group is the
// subtype's value in hex.
TEST(CameraConfiguration, TextForms) {
    EXPECT_EQ(configuration_text(cfg(1280, 720, 30)), "1280x720@30 NV12");
    EXPECT_EQ(configuration_text(cfg(1920, 1080, 29.97F, kArgb32Subtype)), "1920x1080@29.97 BGRA");
    EXPECT_EQ(subtype_text(kYuyv), "56595559-0000-0010-8000-00AA00389B71");
}

quenda::capture::SupportedSourceConfiguration camera(std::int32_t w, std::int32_t h, double rate) {
    return quenda::capture::SupportedSourceConfiguration::Camera{w, h, rate};
}

// The three rates of a type are the range's maximum, the nominal rate and the range's minimum.
// Each may be missing, and each one present is a candidate of its own.
TEST(CameraConfiguration, SupportedConfigurationsOfRecordedTypes) {
    struct Case {
        const char* what;
        std::vector<NativeVideoType> types;
        std::vector<quenda::capture::SupportedSourceConfiguration> expected;
    };
    const RateFraction r30{30, 1};
    // In the first case 30 appears twice and is listed once, while the minimum of 5 falls below
    // the limit of 24. The result holds no subtype, which is why 30 in MJPG merges with 30 in
    // NV12. In the last case one type fails by its height of 480 and the other by its rate of 15.
    const std::vector<Case> cases = {
        {"range 5-30 with nominal 30 gives one entry", {{kYuyv, 1280, 720, r30, r30, RateFraction{5, 1}}},
         {camera(1280, 720, 30)}},
        {"a type without rates gives nothing", {{kYuyv, 1280, 720, std::nullopt, std::nullopt, std::nullopt}}, {}},
        {"a zero denominator keeps the other rates",
         {{kNv12Subtype, 1920, 1080, RateFraction{60, 0}, RateFraction{60, 1}, std::nullopt}},
         {camera(1920, 1080, 60)}},
        {"30 and 60, and 30 again in another format",
         {{kNv12Subtype, 1920, 1080, std::nullopt, r30, std::nullopt},
          {kNv12Subtype, 1920, 1080, std::nullopt, RateFraction{60, 1}, std::nullopt},
          {kMjpg, 1920, 1080, std::nullopt, r30, std::nullopt}},
         {camera(1920, 1080, 30), camera(1920, 1080, 60)}},
        {"all below 720 or 24",
         {{kYuyv, 640, 480, std::nullopt, r30, std::nullopt},
          {kYuyv, 1920, 1080, std::nullopt, RateFraction{15, 1}, std::nullopt}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(supported_configurations(c.types), c.expected);
    }
}

// A zero denominator is skipped with a warning naming its rate, in the words of the listing
// (for the offered configurations) or of the session's own walk.
TEST(CameraConfiguration, ZeroDenominatorWarnings) {
    // The maximum is missing and not zero, so it must draw no warning. The other two rates can't
    // be used, which leaves both results empty.
    const std::vector<NativeVideoType> types = {
        {kYuyv, 1280, 720, std::nullopt, RateFraction{30, 0}, RateFraction{25, 0}}};
    // The capture must exist before the two calls below, or their warnings would be missed.
    quenda::testing::LogCapture log;
    EXPECT_TRUE(supported_configurations(types).empty());
    EXPECT_TRUE(native_configurations(types).empty());
    std::vector<std::pair<quenda::log::Level, std::string>> warnings;
    for (const auto& entry : log.matching("Denominator is 0")) warnings.emplace_back(entry.level, entry.text);
    const auto warn = quenda::log::Level::Warn;
    // The comparison covers order as well as text: two warnings from the listing, then two from
    // the session's walk, each time the nominal rate before the minimum. Swapping the two calls
    // above would fail it.
    EXPECT_EQ(warnings, (std::vector<std::pair<quenda::log::Level, std::string>>{
                            {warn, "Denominator is 0 for MF_MT_FRAME_RATE during source initialization"},
                            {warn, "Denominator is 0 for MF_MT_FRAME_RATE_RANGE_MIN during source initialization"},
                            {warn, "Denominator is 0 for MF_MT_FRAME_RATE"},
                            {warn, "Denominator is 0 for MF_MT_FRAME_RATE_RANGE_MIN"},
                        }));
}

}  // namespace
