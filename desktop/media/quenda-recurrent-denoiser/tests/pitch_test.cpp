/*
 * Runs the pitch search over synthetic histories with a known answer, or with none, and checks
 * cross_correlate against a plain double loop. A PitchAnalyser remembers its last period and gain,
 * so tests that call it repeatedly feed it successive frames, while a new instance starts each
 * case afresh.
 */
#include <quenda/recurrent_denoiser/pitch.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace quenda::recurrent_denoiser;

using History = std::array<float, kPitchHistorySize>;

// A glottal-like pulse train of the given period (in samples) with a little noise.
History pulses(double period, double phase_samples = 0.0) {
    History h{};
    // The fixed seed repeats the same noise in each call, so only the pulses move with
    // phase_samples.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0F, 20.0F);
    for (std::size_t i = 0; i < h.size(); ++i) {
        // t climbs from 0 to 1 within each period. Each pulse is three sine cycles that decay by a
        // factor of exp(-30) before the next one starts.
        const double t = std::fmod(static_cast<double>(i) + phase_samples, period) / period;
        h[i] = static_cast<float>(8000.0 * std::exp(-30.0 * t) * std::sin(2 * std::numbers::pi * 3 * t)) + noise(rng);
    }
    return h;
}

TEST(CrossCorrelate, MatchesTheDefinition) {
    // The last lag is 9 and the last x index 22, so y is read up to index 31 and needs 23 + 10 - 1
    // = 32 values.
    std::vector<float> x(23), y(23 + 10 - 1);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::sin(static_cast<float>(i));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.7F * static_cast<float>(i));
    std::vector<float> out(10);
    cross_correlate(x, y, out);
    for (std::size_t lag = 0; lag < out.size(); ++lag) {
        double want = 0;
        for (std::size_t j = 0; j < x.size(); ++j) want += x[j] * y[lag + j];
        EXPECT_NEAR(out[lag], want, 1e-4) << lag;
    }
}

TEST(PitchAnalyser, ZerosGiveTheLongestPeriodWithNoGain) {
    PitchAnalyser p;
    History zeros{};
    // The silence test of FrameAnalyser expects the same 766, so a change to this result shows up
    // in both.
    EXPECT_EQ(p.analyse(zeros), 766u);
    EXPECT_EQ(p.last_period(), 766u);
    EXPECT_EQ(p.last_gain(), 0.0F);
    for (float c : p.lag_correlation()) ASSERT_EQ(c, 0.0F);
}

TEST(PitchAnalyser, FindsThePeriodOfAPulseTrain) {
    for (double period : {96.0, 150.0, 200.0, 300.0, 420.0}) {
        SCOPED_TRACE(period);
        PitchAnalyser p;
        std::size_t found = 0;
        // Each frame moves the pulse train on by 480 samples, as if the history had slid by one
        // frame. The last estimate is the one checked, and a tolerance of 2 rules out half or
        // double the period.
        for (int frame = 0; frame < 4; ++frame) found = p.analyse(pulses(period, frame * 480.0));
        EXPECT_NEAR(static_cast<double>(found), period, 2.0);
        EXPECT_GT(p.last_gain(), 0.5F);
    }
}

TEST(PitchAnalyser, FineSearchLooksOnlyNearTheTwoCoarseCandidates) {
    PitchAnalyser p;
    p.analyse(pulses(233.0));
    std::vector<std::size_t> touched;
    const auto lags = p.lag_correlation();
    for (std::size_t i = 0; i < lags.size(); ++i) {
        // Lags that the fine search skips stay at exactly zero, so a non-zero entry marks a lag
        // that was evaluated.
        if (lags[i] != 0.0F) touched.push_back(i);
    }
    ASSERT_FALSE(touched.empty());
    ASSERT_LE(touched.size(), 10u);
    // Two windows of five lags at most (they may merge when the candidates are neighbours).
    std::size_t runs = 1;
    std::size_t run_length = 1;
    for (std::size_t k = 1; k < touched.size(); ++k) {
        if (touched[k] != touched[k - 1] + 1) {
            ++runs;
            // Zero here becomes 1 at the increment below, which counts the lag that opens the new
            // run. Touched lags 10, 11, 12 and 30 give two runs, of lengths 3 and 1.
            run_length = 0;
        }
        ++run_length;
        EXPECT_LE(run_length, 7u);
    }
    EXPECT_LE(runs, 2u);
}

TEST(PitchAnalyser, NeverBelowTheShortestPeriod) {
    // A 2 kHz tone repeats every 24 samples, far below what the search considers.
    History h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = 5000.0F * std::sin(2 * std::numbers::pi_v<float> * i / 24.0F);
    PitchAnalyser p;
    for (int frame = 0; frame < 3; ++frame) EXPECT_GE(p.analyse(h), kMinPitchPeriod);
}

TEST(PitchAnalyser, NoiseGivesAPeriodInRange) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0F, 1000.0F);
    PitchAnalyser p;
    for (int frame = 0; frame < 10; ++frame) {
        History h{};
        // The generator lives outside the loop, so each frame is new noise. With no true period to
        // find, only the range can be checked.
        for (auto& v : h) v = noise(rng);
        const auto period = p.analyse(h);
        EXPECT_GE(period, kMinPitchPeriod);
        EXPECT_LE(period, kMaxPitchPeriod);
        EXPECT_LE(p.last_gain(), 1.0F);
    }
}

}  // namespace
