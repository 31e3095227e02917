// The audio meter's measurement rules and the per-source timing adjustments.

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/samples.hpp>
#include <quenda/store/model/services.hpp>

#include <quenda/capture/testing/scripted_sources.hpp>
#include "service/services/local_capture/audio_meter/audio_meter.hpp"
#include "service/services/local_capture/local_capture.hpp"
#include "service/services/local_capture/sync_adjustment/sync_adjustment.hpp"

namespace lc = quenda::service::services::local_capture;
namespace rt = quenda::rt;
namespace store = quenda::store;
using quenda::time::Time;

namespace {

// The meter tests pass the time to tick themselves, as kStart plus steps of about 33 ms, so no
// result depends on how fast the test runs.
const rt::Instant kStart = rt::Instant{} + std::chrono::hours(1);

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// A meter made active by its first tick at kStart.
lc::SourceMeter active_meter(std::uint32_t channels) {
    // The first tick returns no level and throws away the 100 values at 0.5, so they count towards
    // none of the figures a test checks later.
    lc::SourceMeter meter(48000, channels);
    meter.push(constant(100, 0.5F));
    EXPECT_FALSE(meter.tick(kStart));
    return meter;
}

TEST(SourceMeter, TheFirstTickDiscardsWhatWasBuffered) {
    lc::SourceMeter meter(48000, 1);
    meter.push(constant(1000, 0.9F));
    EXPECT_FALSE(meter.tick(kStart));
    EXPECT_EQ(meter.buffered(), 0u);
    EXPECT_EQ(meter.stats().max_peak, 0.0F);
}

// 5000 values are more than 33 ms of sound holds, 1584 values for one channel or 3168 for two. An
// empty buffer afterwards shows that a tick takes what is there, not a share worked out from the
// time passed.
TEST(SourceMeter, AMeasurementTakesEveryValueBufferedSinceTheLast) {
    for (const std::uint32_t channels : {1u, 2u}) {
        auto meter = active_meter(channels);
        meter.push(constant(5000, 0.1F));
        ASSERT_TRUE(meter.tick(kStart + std::chrono::milliseconds(33)));
        EXPECT_EQ(meter.buffered(), 0u) << channels;
    }
}

// A source that hands over 200 ms at once: the click at its end is measured at the next
// tick, not six ticks later behind the values before it.
TEST(SourceMeter, AClickAtTheEndOfABurstIsMeasuredAtTheNextTick) {
    auto meter = active_meter(1);
    // 200 ms at 48 kHz is 9600 values. Taken 1584 at a time, the last one would fall in the
    // seventh block.
    std::vector<float> burst = constant(9600, 0.01F);
    burst.back() = 0.9F;
    meter.push(burst);
    const auto level = meter.tick(kStart + std::chrono::milliseconds(33));
    ASSERT_TRUE(level);
    EXPECT_FLOAT_EQ(level->peak, 0.9F);
    // The burst was used up by the tick before, so this one has nothing to measure and gives no
    // level.
    EXPECT_FALSE(meter.tick(kStart + std::chrono::milliseconds(66)));
}

TEST(SourceMeter, TheBufferKeepsTheNewest24000Values) {
    auto meter = active_meter(1);
    meter.push(constant(30000, 0.1F));
    EXPECT_EQ(meter.buffered(), 24000u);
}

// The block itself is reported at a finite floor of -200 dB, while the overall level stays at
// minus infinity because no block has counted towards it yet.
TEST(SourceMeter, SilenceIsMinus200DecibelsAndNeverPassesTheGate) {
    auto meter = active_meter(1);
    meter.push(constant(1584, 0.0F));
    const auto level = meter.tick(kStart + std::chrono::milliseconds(33));
    ASSERT_TRUE(level);
    EXPECT_FLOAT_EQ(level->lufs_db, -200.0F);
    EXPECT_EQ(meter.stats().overall_lufs_db, -std::numeric_limits<float>::infinity());
}

TEST(SourceMeter, ABlockMoreThanTenDecibelsBelowTheOverallLevelIsLeftOut) {
    auto meter = active_meter(1);
    rt::Instant now = kStart;
    // Pushes 33 ms of a constant value and measures it one step later. A constant's RMS equals its
    // peak, so -20 dB becomes 10^(-20/20) = 0.1 and reads back as -20.
    const auto block = [&](float db) {
        meter.push(constant(1584, std::pow(10.0F, db / 20.0F)));
        now += std::chrono::milliseconds(33);
        return meter.tick(now);
    };
    ASSERT_TRUE(block(-20.0F));
    EXPECT_NEAR(meter.stats().overall_lufs_db, -20.0F, 0.01F);
    const auto quiet = block(-35.0F);
    ASSERT_TRUE(quiet);
    EXPECT_NEAR(quiet->lufs_db, -35.0F, 0.01F);
    // -35 dB is 15 below the overall level, so it is left out. Averaged in by power, it would have
    // pulled the result down to about -22.9 dB.
    EXPECT_NEAR(meter.stats().overall_lufs_db, -20.0F, 0.01F);
    ASSERT_TRUE(block(-25.0F));
    // -25 dB is only 5 below, so it counts: the mean power of 0.01 and 0.00316 is about -21.8 dB.
    // The maxima still come from the first block.
    EXPECT_LT(meter.stats().overall_lufs_db, -20.5F);
    EXPECT_NEAR(meter.stats().max_lufs_db, -20.0F, 0.01F);
    // A peak of 0.1 also shows that the 0.5 values pushed by active_meter were discarded.
    EXPECT_NEAR(meter.stats().max_peak, 0.1F, 1e-6F);
}

// An empty tick does not make the meter start over: the next tick with values measures them
// instead of discarding them as the very first tick does.
TEST(SourceMeter, NothingBufferedMeansNoLevelUntilValuesCome) {
    auto meter = active_meter(1);
    EXPECT_FALSE(meter.tick(kStart + std::chrono::milliseconds(33)));
    meter.push(constant(4000, 0.1F));
    ASSERT_TRUE(meter.tick(kStart + std::chrono::milliseconds(66)));
    EXPECT_EQ(meter.buffered(), 0u);
}

struct Sources {
    quenda::capture::SourceEntry microphone{capture_test::microphone("mic"), quenda::capture::SourceStatus::Connected, true};
};

quenda::sample::AudioSampleRef sample_at(Time time) {
    return quenda::media_testing::audio_sample({0.1F, 0.2F}, 1, 48000, time);
}

TEST(SyncAdjustments, AnAdjustmentIsAddedInTheSamplesOwnTimescale) {
    struct Case {
        std::int32_t ms;
        Time time;
        std::int64_t expected;
    };
    // The milliseconds are converted to the sample's own units: 1234 ms at 48000 per second is
    // 1234 * 48000 / 1000 = 59232, and -150 ms in nanoseconds is -150'000'000.
    const Case cases[] = {
        {1234, {1'000, 48'000}, 1'000 + 59'232},
        {1234, {5'000'000'000, Time::kNanosTimescale}, 5'000'000'000 + 1'234'000'000},
        {-150, {5'000'000'000, Time::kNanosTimescale}, 4'850'000'000},
    };
    const Sources sources;
    for (const auto& c : cases) {
        // A fresh object for each case, so that no earlier registration plays a part.
        lc::SyncAdjustments sync;
        sync.register_adjustment(sources.microphone, c.ms, store::LocalCaptureSyncAdjustmentReason::Explicit);
        const auto adjusted = sync.adjust_audio_sample(*sources.microphone.source, sample_at(c.time));
        // The timescale is compared too: the time moves, but stays in the units it came in.
        EXPECT_EQ(adjusted->time(), (Time{c.expected, c.time.timescale})) << c.ms;
        EXPECT_EQ(adjusted->frame_count(), 2u);
    }
}

TEST(SyncAdjustments, ZeroAndUnknownSourcesKeepTheSampleAndTheLastRegistrationWins) {
    const Sources sources;
    lc::SyncAdjustments sync;
    const auto sample = sample_at({1'000, 48'000});
    EXPECT_EQ(sync.adjust_audio_sample(*sources.microphone.source, sample), sample);
    sync.register_adjustment(sources.microphone, -150, store::LocalCaptureSyncAdjustmentReason::Bluetooth);
    // Registering again replaces the earlier figure. Were the two added up, the sample would still
    // move by -150 ms.
    sync.register_adjustment(sources.microphone, 0, store::LocalCaptureSyncAdjustmentReason::Explicit);
    EXPECT_EQ(sync.adjust_audio_sample(*sources.microphone.source, sample), sample);
    EXPECT_EQ(sync.adjust_audio_sample(*capture_test::microphone("other"), sample), sample);
    const auto listed = sync.list();
    // An adjustment of zero stays listed with its reason, although it changes no sample.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].adjustment_ms, 0);
    EXPECT_EQ(listed[0].reason, store::LocalCaptureSyncAdjustmentReason::Explicit);
    EXPECT_EQ(lc::reason_text(store::LocalCaptureSyncAdjustmentReason::Bluetooth), "Bluetooth");
}

// One second before a time 10 ns above the smallest 64-bit value cannot be represented, so the
// sample comes back as it was instead of with a wrapped time.
TEST(SyncAdjustments, AnOverflowKeepsTheSamplesTime) {
    const Sources sources;
    lc::SyncAdjustments sync;
    sync.register_adjustment(sources.microphone, -1000, store::LocalCaptureSyncAdjustmentReason::Explicit);
    const auto sample = sample_at({std::numeric_limits<std::int64_t>::min() + 10, Time::kNanosTimescale});
    EXPECT_EQ(sync.adjust_audio_sample(*sources.microphone.source, sample), sample);
}

TEST(LocalCaptureCounters, ALagAddsItsPacketsAndOneReportAndTheStatusLineShowsTheShare) {
    lc::LocalCaptureState state;
    // The lag adds 5 to the lagged packets but only one to the total. With the 199 calls below the
    // total is 200, and 5 / 200 gives the 2.50%.
    lc::count_received(state, 5);
    EXPECT_EQ(state.lagged_packets, 5u);
    EXPECT_EQ(state.total_packets, 1u);
    for (int i = 0; i < 199; ++i) lc::count_received(state, 0);
    EXPECT_EQ(lc::status_line(store::LocalCaptureStatus{store::LocalCaptureStatus::Ready{}}, state.lagged_packets,
                              state.total_packets),
              "Local capture status: Ready, lagged packets: 2.50% (lagged: 5, total: 200)");
    // With no packets at all the share is printed as 0.00%, not as the result of dividing by zero.
    EXPECT_EQ(lc::status_line(store::LocalCaptureStatus{store::LocalCaptureStatus::Recording{1.5}}, 0, 0),
              "Local capture status: Recording { time: 1.5 }, lagged packets: 0.00% (lagged: 0, total: 0)");
}

// The counts are given in the order microphones, cameras, screens. A count of zero is taken as
// one, so every queue has room. Balanced gives 50 for each microphone, hence 100 for two, and
// LowMemory gives 3 for each camera and 2 for each screen, hence 9 and 4.
TEST(ChannelCapacities, PerSourceFiguresTimesTheCountOfEachKindAtLeastOne) {
    const auto empty = lc::channel_capacities(store::LocalCaptureQueueConfiguration::HighQuality, 0, 0, 0);
    EXPECT_EQ(empty.microphone, 75u);
    EXPECT_EQ(empty.camera, 8u);
    EXPECT_EQ(empty.screen, 6u);
    const auto balanced = lc::channel_capacities(store::LocalCaptureQueueConfiguration::Balanced, 2, 0, 1);
    EXPECT_EQ(balanced.microphone, 100u);
    EXPECT_EQ(balanced.camera, 6u);
    const auto low = lc::channel_capacities(store::LocalCaptureQueueConfiguration::LowMemory, 1, 3, 2);
    EXPECT_EQ(low.camera, 9u);
    EXPECT_EQ(low.screen, 4u);
}

}  // namespace
