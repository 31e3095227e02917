#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/waveform/waveform.hpp>

namespace quenda::waveform {
namespace {

using Bytes = std::vector<std::uint8_t>;


// Values alternating between +a and -a.
std::vector<float> alternating(std::size_t n, float a) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 == 0 ? a : -a;
    return v;
}

Bytes repeat(std::size_t points, std::uint8_t lo, std::uint8_t hi) {
    Bytes out;
    for (std::size_t i = 0; i < points; ++i) {
        out.push_back(lo);
        out.push_back(hi);
    }
    return out;
}

Bytes waveform_of(const std::filesystem::path& path, float pps, bool normalize = false) {
    const auto r = generate_waveform({path, pps, normalize});
    EXPECT_TRUE(r) << (r ? "" : r.error().detailed());
    return r ? *r : Bytes{};
}

TEST(Waveform, HalfScaleWindowsAndSilence) {
    media_testing::MediaFixtures fx;
    // (0.5)³ − 1 = −0.875 → 15.9; 1 − (0.5)³ = 0.875 → 239.06.
    EXPECT_EQ(waveform_of(fx.float_wav("half.wav", alternating(16000, 0.5f), 16000), 100), repeat(100, 15, 239));
    EXPECT_EQ(waveform_of(fx.float_wav("silence.wav", std::vector<float>(16000, 0.0f), 16000), 100), repeat(100, 127, 127));
    // Quiet passages are lifted: ±0.1 is drawn at ±0.271.
    EXPECT_EQ(waveform_of(fx.float_wav("tenth.wav", alternating(1600, 0.1f), 16000), 10), repeat(1, 92, 162));
}

TEST(Waveform, TheLastWindowMayBeShortButNeverEmpty) {
    media_testing::MediaFixtures fx;
    // 1.005 s: 100 windows of 160 values and one of 80.
    EXPECT_EQ(waveform_of(fx.float_wav("long.wav", alternating(16080, 0.5f), 16000), 100).size(), 2u * 101);
    // Exactly 1 s: no extra point.
    EXPECT_EQ(waveform_of(fx.float_wav("exact.wav", alternating(16000, 0.5f), 16000), 100).size(), 2u * 100);
}

TEST(Waveform, ThePointRateSetsTheWindow) {
    media_testing::MediaFixtures fx;
    std::vector<float> v(16000, 0.0f);
    v[3] = 0.5f;       // in the first of two windows at pps 2
    v[12000] = -0.5f;  // in the second
    const auto path = fx.float_wav("two.wav", v, 16000);
    EXPECT_EQ(waveform_of(path, 2), (Bytes{127, 239, 15, 127}));
    // Above 16000 points per second a window holds no value: nothing.
    EXPECT_TRUE(waveform_of(path, 16001).empty());
    // At 0 one window covers the whole file.
    EXPECT_EQ(waveform_of(path, 0), (Bytes{15, 239}));
}

TEST(Waveform, NormalizingScalesTheLoudestValueToFullScale) {
    media_testing::MediaFixtures fx;
    const auto quarter = fx.float_wav("quarter.wav", alternating(1600, 0.25f), 16000);
    // 1 − 0.75³ = 0.578 → 201.2; its mirror → 53.8.
    EXPECT_EQ(waveform_of(quarter, 10), repeat(1, 53, 201));
    EXPECT_EQ(waveform_of(quarter, 10, true), repeat(1, 0, 255));
    // Silence stays silence.
    EXPECT_EQ(waveform_of(fx.float_wav("silence.wav", std::vector<float>(1600, 0.0f), 16000), 10, true),
              repeat(1, 127, 127));
}

TEST(Waveform, AFileWithoutAudioHasAnEmptyWaveform) {
    media_testing::MediaFixtures fx;
    EXPECT_TRUE(waveform_of(fx.h264("mp4", {.width = 32, .height = 32, .seconds = 0.5}, false), 100).empty());
}

TEST(Waveform, AFileThatCannotBeOpenedIsAnError) {
    media_testing::MediaFixtures fx;
    const auto garbage = fx.garbage("noise.mp3");
    for (const bool normalize : {false, true}) {
        const auto r = generate_waveform({garbage, 100, normalize});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unable to open decoder");
    }
}

}  // namespace
}  // namespace quenda::waveform
