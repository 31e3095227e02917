/*
 * Feeds short runs of samples with chosen start times through a fresh padder and checks what comes
 * out, the drift that remains and, in places, the logged warning. Most inputs are mono ramps at 48
 * kHz, so expected frames, times and drift can be worked out by hand from the start positions.
 * Where a sample should pass unchanged, the tests compare the references, so an equal copy would
 * not do.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/samples.hpp>
#include <quenda/testing/log_capture.hpp>

#include "../src/shared/audio_padder.hpp"

namespace quenda::encode::shared {
namespace {

using quenda::log::Level;
using quenda::testing::LogCapture;

constexpr std::uint32_t kRate = 48000;
// Has to match the target text in the padder's source, or the log checks fail.
constexpr const char* kTarget = "quenda_encode::shared::audio_padder";

// Mono values v(i) = base + i: every frame can be told apart.
sample::AudioSampleRef ramp(std::int64_t time, std::uint64_t frames, float base = 0, std::int32_t timescale = kRate) {
    // Only the timestamp uses the timescale given; the sample rate stays kRate, so a test can vary
    // one without the other.
    std::vector<float> values(frames);
    for (std::uint64_t i = 0; i < frames; ++i) values[i] = base + static_cast<float>(i);
    return media_testing::audio_sample(std::move(values), 1, kRate, {time, timescale});
}

std::vector<float> values_of(const sample::AudioSampleRef& s) {
    const auto data = s->data();
    const auto v = data->samples();
    return {v.begin(), v.end()};
}

TEST(AudioPadder, SamplesInStepPassUnchangedWhateverTheirTimescale) {
    struct Case {
        std::int32_t timescale;
        std::int64_t step;
    };
    // Each step is 10 ms, which is 480 frames at 48 kHz: 480 / 48000, 10 / 1000 and 100000 /
    // 10000000. Every sample therefore starts exactly where the one before ended.
    for (const Case c : {Case{kRate, 480}, Case{1000, 10}, Case{10'000'000, 100'000}}) {
        SCOPED_TRACE(c.timescale);
        AudioPadder padder;
        LogCapture log;
        for (int i = 0; i < 50; ++i) {
            const auto s = ramp(1000 * c.step + i * c.step, 480, 0, c.timescale);
            const auto out = padder.process(s);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], s);
        }
        EXPECT_EQ(padder.drift(), 0);
        EXPECT_TRUE(log.matching("Drift detected").empty());
    }
}

// A stream may start at any time: with no earlier sample to measure from, the large start value
// must not count as a gap.
TEST(AudioPadder, FirstSampleNeverPads) {
    AudioPadder padder;
    const auto s = ramp(123'456'789, 480);
    const auto out = padder.process(s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], s);
    EXPECT_EQ(padder.drift(), 0);
}

TEST(AudioPadder, AMissingSampleIsFilledWithARampBetweenItsNeighbours) {
    AudioPadder padder;
    LogCapture log;
    padder.process(ramp(0, 480, 0));
    padder.process(ramp(480, 480, 1000));  // last value 1479
    // The sample before ended at 480 + 480 = 960, so a start at 1440 makes the drift 480, and that
    // is also the length of the padding.
    const auto next = ramp(1440, 480, -500);  // first value -500; the sample at 960 is missing
    const auto out = padder.process(next);

    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], next);
    const auto& pad = out[0];
    EXPECT_EQ(pad->frame_count(), 480u);
    EXPECT_EQ(pad->time(), (time::Time{(480 + 1440) / 2, kRate}));
    EXPECT_EQ(pad->sample_rate(), kRate);
    EXPECT_EQ(pad->channel_layout(), sample::ChannelLayout::mono());
    const auto v = values_of(pad);
    ASSERT_EQ(v.size(), 480u);
    // The ramp begins on the last value heard, not one step after it.
    EXPECT_EQ(v[0], 1479.0f);
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_FLOAT_EQ(v[i], 1479.0f + (-500.0f - 1479.0f) * (static_cast<float>(i) / 480.0f)) << i;
    EXPECT_EQ(padder.drift(), 0);
    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Drift detected in audio stream 480, padding with 480 samples (0.01s)"));

    // Back in step afterwards.
    const auto after = ramp(1920, 480);
    EXPECT_EQ(padder.process(after), std::vector<sample::AudioSampleRef>{after});
}

TEST(AudioPadder, DriftAccumulatesUntilItPassesTheThreshold) {
    AudioPadder padder;
    LogCapture log;
    padder.process(ramp(0, 480));
    // Each sample starts one frame later than the previous one ended.
    for (std::int64_t k = 1; k <= 200; ++k) {
        // Sample k starts at 481k and the one before ended at 481k - 1, so each adds one frame of
        // drift. At k = 200 the sum equals the threshold and still passes.
        const auto s = ramp(k * 480 + k, 480);
        const auto out = padder.process(s);
        ASSERT_EQ(out.size(), 1u) << k;
        EXPECT_EQ(out[0], s);
        EXPECT_EQ(padder.drift(), k);
    }
    // The 201st late frame takes the sum past the threshold, and the padding makes up all 201
    // frames at once, not just the newest one.
    const auto out = padder.process(ramp(201 * 480 + 201, 480));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->frame_count(), 201u);
    EXPECT_EQ(padder.drift(), 0);
    EXPECT_EQ(log.matching("Drift detected").size(), 1u);
}

TEST(AudioPadder, AnOverlapIsCroppedFromTheFrontWithACrossfade) {
    AudioPadder padder;
    LogCapture log;
    padder.process(ramp(0, 480));
    // The drift is 180 - 480 = -300, but only half of the 480 frames may go, so 240 are cropped
    // and the start moves from 180 to 420.
    const auto s = ramp(180, 480, 0);  // starts 300 frames before the previous one ended
    const auto out = padder.process(s);

    ASSERT_EQ(out.size(), 1u);
    const auto& cropped = out[0];
    EXPECT_NE(cropped, s);
    EXPECT_EQ(cropped->frame_count(), 240u);
    EXPECT_EQ(cropped->time(), (time::Time{180 + 240, kRate}));
    const auto v = values_of(cropped);
    ASSERT_EQ(v.size(), 240u);
    // Kept frame i (value 240 + i) fades in over removed frame i (value i).
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float a = static_cast<float>(i) / 240.0f;
        EXPECT_FLOAT_EQ(v[i], (240.0f + static_cast<float>(i)) * a + static_cast<float>(i) * (1.0f - a)) << i;
    }
    // The 60 frames of overlap beyond the limit stay in the drift: -300 + 240.
    EXPECT_EQ(padder.drift(), -60);
    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Drift detected in audio stream -300, cropping with 240 samples (0.005s)"));
}

TEST(AudioPadder, CroppingTakesAtMostHalfOfASample) {
    AudioPadder padder;
    padder.process(ramp(0, 480));
    // Drift is 0 - 480 = -480; cropping 240 frames leaves -240 for the samples to come.
    const auto out = padder.process(ramp(0, 480));  // overlaps by the whole previous sample
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->frame_count(), 240u);
    EXPECT_EQ(padder.drift(), -240);
}

TEST(AudioPadder, ASingleFrameSampleCannotBeCropped) {
    AudioPadder padder;
    LogCapture log;
    padder.process(ramp(0, 480));
    // Half of one frame rounds down to zero, so nothing is removed and the full drift of -480
    // remains, yet the warning is logged with a count of 0.
    const auto s = ramp(0, 1);
    const auto out = padder.process(s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], s);
    EXPECT_EQ(padder.drift(), -480);
    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Drift detected in audio stream -480, cropping with 0 samples (0s)"));
}

TEST(AudioPadder, DriftOfExactlyTheThresholdIsCarriedOn) {
    // The second sample starts at 680 or 280 against an end of 480. Both comparisons in the padder
    // are strict, so a drift of 200 either way is kept without padding or cropping.
    for (const std::int64_t offset : {200, -200}) {
        AudioPadder padder;
        padder.process(ramp(0, 480));
        const auto s = ramp(480 + offset, 480);
        EXPECT_EQ(padder.process(s), std::vector<sample::AudioSampleRef>{s});
        EXPECT_EQ(padder.drift(), offset);
    }
}

TEST(AudioPadder, StereoPaddingRampsEachChannel) {
    AudioPadder padder;
    padder.process(media_testing::audio_sample({0, 0, 1, -1}, 2, kRate, {0, kRate}));
    // The first sample holds two frames and ends at 2, so a start at 302 leaves a gap of 300
    // frames. Left has to go from 1 to 3 and right from -1 to 5.
    const auto out = padder.process(media_testing::audio_sample({3, 5, 3, 5}, 2, kRate, {2 + 300, kRate}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->channel_layout(), sample::ChannelLayout::stereo());
    ASSERT_EQ(out[0]->frame_count(), 300u);
    const auto v = values_of(out[0]);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], -1.0f);
    // Frame 150 of 300 is the halfway point, where both channels reach 2; values are interleaved,
    // hence the index 2 * 150.
    EXPECT_FLOAT_EQ(v[2 * 150], 1.0f + 2.0f * 0.5f);
    EXPECT_FLOAT_EQ(v[2 * 150 + 1], -1.0f + 6.0f * 0.5f);
}

TEST(AudioPadder, SamplesOutsideItsArithmeticPassUntouched) {
    AudioPadder padder;
    padder.process(ramp(0, 480));
    // No frames, and no timescale: passed on, the count not disturbed.
    const auto empty = ramp(10'000, 0);
    EXPECT_EQ(padder.process(empty), std::vector<sample::AudioSampleRef>{empty});
    const auto no_timescale = ramp(10'000, 480, 0, 0);
    EXPECT_EQ(padder.process(no_timescale), std::vector<sample::AudioSampleRef>{no_timescale});
    EXPECT_EQ(padder.drift(), 0);
    // This continues the very first sample, which ended at 480. Had the empty sample at 10000 been
    // remembered, the drift would be -9520 and this one would be cropped.
    const auto next = ramp(480, 480);
    EXPECT_EQ(padder.process(next), std::vector<sample::AudioSampleRef>{next});
}

TEST(AudioPadder, FrameValuesOfASampleWithoutFramesAreAnError) {
    const auto empty = ramp(0, 0);
    EXPECT_EQ(first_frame_values(*empty).error().message(), "audio sample has no samples, can't get first sample values");
    EXPECT_EQ(last_frame_values(*empty).error().message(), "audio sample has no samples, can't get last sample values");
    // Six values in two channels make three frames, so the last frame starts at index 4.
    const auto s = media_testing::audio_sample({1, 2, 3, 4, 5, 6}, 2, kRate, {0, kRate});
    EXPECT_EQ(*first_frame_values(*s), (std::vector<float>{1, 2}));
    EXPECT_EQ(*last_frame_values(*s), (std::vector<float>{5, 6}));
}

}  // namespace
}  // namespace quenda::encode::shared
