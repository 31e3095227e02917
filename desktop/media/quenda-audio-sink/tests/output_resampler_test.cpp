// The output resampler: blocks of 1024 frames, channel matrices, and a block split across
// calls.

#include <gtest/gtest.h>

#include <quenda/audio_sink/output_resampler.hpp>
#include <quenda/testing/log_capture.hpp>

#include "test_sources.hpp"

namespace {

namespace sink = quenda::audio_sink;
using sink_test::ScriptedSource;

TEST(OutputResampler, AnEmptyDestinationLeavesTheSourceAlone) {
    auto source = std::make_shared<ScriptedSource>();
    sink::OutputResampler resampler(48000, 2, source);
    std::vector<float> none;
    EXPECT_EQ(resampler.read(none).value(), 0u);
    EXPECT_EQ(source->reads(), 0u);
}

TEST(OutputResampler, NothingFromTheSourceLeavesItUnconfigured) {
    auto source = std::make_shared<ScriptedSource>();
    sink::OutputResampler resampler(48000, 2, source);
    std::vector<float> out(960);
    EXPECT_EQ(resampler.read(out).value(), 0u);
    EXPECT_FALSE(resampler.configured());
}

TEST(OutputResampler, MonoIntoStereoComesInBlocksOfTwoThousandFortyEightFloats) {
    quenda::testing::LogCapture log;
    auto source = std::make_shared<ScriptedSource>();
    for (int i = 0; i < 3; ++i) source->push(sink_test::tone(480, 1, 48000, 1000, 0.5, 480 * i), 1, 48000);
    sink::OutputResampler resampler(48000, 2, source);
    std::vector<float> out(4096, -9.0F);
    // 1440 frames fed: one whole block is out, the rest waits for a full block.
    EXPECT_EQ(resampler.read(out).value(), 2048u);
    EXPECT_TRUE(resampler.configured());
    EXPECT_TRUE(log.matching("Large channel layout").empty());
    // Both channels carry the signal; same rate, so frame k is near the input's frame k.
    double left = 0, right = 0;
    for (std::size_t k = 0; k < 1024; ++k) {
        left += out[2 * k] * out[2 * k];
        right += out[2 * k + 1] * out[2 * k + 1];
    }
    EXPECT_GT(left, 1.0);
    EXPECT_NEAR(left, right, 1e-3);
    EXPECT_EQ(out[2048], -9.0F);
}

struct MatrixCase {
    std::uint32_t in_channels;
    std::uint16_t out_channels;
    std::string line;
    std::vector<std::uint32_t> carrying;  // output channels with signal
};

// Mono plays on the first two channels, stereo left to the first and right to the second,
// and three channels each on its own; the other output channels stay silent.
TEST(OutputResampler, LargeLayoutsGetACustomMatrix) {
    const MatrixCase cases[] = {
        {1, 6,
         "Large channel layout detected (6 channels), using custom resampler matrix: [1.0, 0.0, 1.0, 0.0, 0.0, 0.0, "
         "0.0, 0.0, 0.0, 0.0, 0.0, 0.0] (stride: 2)",
         {0, 1}},
        {2, 8,
         "Large channel layout detected (8 channels), using custom resampler matrix: [1.0, 0.0, 0.0, 1.0, 0.0, 0.0, "
         "0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0] (stride: 2)",
         {0, 1}},
        {3, 4,
         "Large channel layout detected (4 channels), using custom resampler matrix: [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, "
         "0.0, 0.0, 1.0, 0.0, 0.0, 0.0] (stride: 3)",
         {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        quenda::testing::LogCapture log;
        auto source = std::make_shared<ScriptedSource>();
        auto values = sink_test::tone(2048, c.in_channels, 48000, 1000, 0.5);
        // Each input channel quieter than the one before: 1, 1/2, 1/4 of the level.
        for (std::size_t i = 0; i < 2048; ++i) {
            for (std::uint32_t ch = 1; ch < c.in_channels; ++ch) values[c.in_channels * i + ch] /= static_cast<float>(1U << ch);
        }
        source->push(values, c.in_channels, 48000);
        sink::OutputResampler resampler(48000, c.out_channels, source);
        std::vector<float> out(1024 * c.out_channels);
        ASSERT_EQ(resampler.read(out).value(), out.size());
        EXPECT_TRUE(log.contains(quenda::log::Level::Info, sink::kResamplerTarget, c.line));
        std::vector<double> energy(c.out_channels, 0.0);
        for (std::size_t k = 0; k < 1024; ++k) {
            for (std::uint16_t ch = 0; ch < c.out_channels; ++ch) {
                energy[ch] += out[k * c.out_channels + ch] * out[k * c.out_channels + ch];
            }
        }
        for (std::uint16_t ch = 0; ch < c.out_channels; ++ch) {
            const bool carries = std::find(c.carrying.begin(), c.carrying.end(), ch) != c.carrying.end();
            if (carries) {
                EXPECT_GT(energy[ch], 1.0) << ch;
            } else {
                EXPECT_EQ(energy[ch], 0.0) << ch;
            }
        }
        // Input channel i reached output channel i: its energy is a quarter of the one before.
        for (std::uint32_t ch = 1; ch < c.in_channels; ++ch) EXPECT_NEAR(energy[ch] / energy[ch - 1], 0.25, 0.01) << ch;
    }
}

TEST(OutputResampler, APeriodOfFourHundredFortyOneFramesSplitsABlockAcrossCalls) {
    auto source = std::make_shared<ScriptedSource>();
    source->push(sink_test::tone(1024, 2, 44100, 440, 0.5), 2, 44100);
    sink::OutputResampler whole(44100, 2, source);
    std::vector<float> block(2048);
    ASSERT_EQ(whole.read(block).value(), 2048u);

    auto again = std::make_shared<ScriptedSource>();
    again->push(sink_test::tone(1024, 2, 44100, 440, 0.5), 2, 44100);
    sink::OutputResampler split(44100, 2, again);
    std::vector<float> first(882), second(882);
    ASSERT_EQ(split.read(first).value(), 882u);
    ASSERT_EQ(split.read(second).value(), 882u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), block.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), block.begin() + 882));
}

// Each read of the source is told how much output goes out before the sample it returns:
// what this call has written so far and what the graph still holds short of a block.
TEST(OutputResampler, TellsTheSourceWhatGoesOutBeforeEachSample) {
    auto source = std::make_shared<ScriptedSource>();
    for (int i = 0; i < 3; ++i) source->push(sink_test::tone(1000, 2, 48000, 440, 0.5, 1000 * i), 2, 48000);
    sink::OutputResampler resampler(48000, 2, source);
    std::vector<float> period(882);
    for (int call = 0; call < 3; ++call) ASSERT_EQ(resampler.read(period).value(), 882u) << call;
    // Call 1 reads twice (1000 frames make no block) and keeps 583 frames of the first block;
    // call 2 uses 441 of them; call 3 writes the other 142 and finds 976 in the graph.
    std::vector<long> frames;
    for (const auto ahead : source->aheads()) frames.push_back(std::lround(static_cast<double>(ahead.count()) * 48e-6));
    EXPECT_EQ(frames, (std::vector<long>{0, 1000, 1118}));
}

// With a rate change the resampler keeps some converted audio back; it goes out before the next
// sample too. 480 frames at 48 kHz are 441 at 44.1 kHz, so sample i starts at output frame
// 441 × i: the frames already handed out plus `ahead` must land there.
TEST(OutputResampler, CountsWhatTheRateConversionHoldsBack) {
    auto source = std::make_shared<ScriptedSource>();
    constexpr int kSamples = 12;
    for (int i = 0; i < kSamples; ++i) source->push(sink_test::tone(480, 2, 48000, 440, 0.5, 480 * i), 2, 48000);
    sink::OutputResampler resampler(44100, 2, source);
    std::vector<float> period(2 * 300);
    std::vector<double> starts;
    std::size_t out_frames = 0;
    for (int call = 0; call < 20; ++call) {
        const std::size_t seen = source->aheads().size();
        const auto written = resampler.read(period);
        ASSERT_TRUE(written) << written.error().detailed();
        const auto aheads = source->aheads();
        for (std::size_t k = seen; k < aheads.size(); ++k) {
            starts.push_back(static_cast<double>(out_frames) + static_cast<double>(aheads[k].count()) * 44100e-9);
        }
        out_frames += *written / 2;
    }
    ASSERT_GE(starts.size(), static_cast<std::size_t>(kSamples));
    for (std::size_t i = 0; i < static_cast<std::size_t>(kSamples); ++i) {
        EXPECT_NEAR(starts[i], 441.0 * static_cast<double>(i), 2.0) << i;
    }
}

TEST(OutputResampler, OutputCapacityFollowsTheRatio) {
    EXPECT_EQ(sink::OutputResampler::output_capacity(48000, 44100, 480), 480u);
    EXPECT_EQ(sink::OutputResampler::output_capacity(48000, 96000, 480), 970u);
    EXPECT_EQ(sink::OutputResampler::output_capacity(48000, 48000, 480), 490u);
}

TEST(OutputResampler, AFailingSourceIsReturnedUnchanged) {
    auto source = std::make_shared<ScriptedSource>();
    source->fail_next("tempo filter broke");
    sink::OutputResampler resampler(48000, 2, source);
    std::vector<float> out(16);
    const auto read = resampler.read(out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "tempo filter broke");
}

}  // namespace
