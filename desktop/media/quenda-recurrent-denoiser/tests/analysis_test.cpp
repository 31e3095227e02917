#include <quenda/recurrent_denoiser/analysis.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

using namespace quenda::recurrent_denoiser;

TEST(AnalysisTables, WindowIsPowerComplementary) {
    const auto& t = AnalysisTables::get();
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        EXPECT_NEAR(t.window[i] * t.window[i] + t.window[i + kFrameSize] * t.window[i + kFrameSize], 1.0F, 1e-6F);
        EXPECT_EQ(t.window[i], t.window[kWindowLength - 1 - i]);
    }
    EXPECT_EQ(t.window_norm, 1.0F / 480.0F);
    EXPECT_EQ(&t, &AnalysisTables::get());
}

TEST(BandOperations, DctIsOrthonormal) {
    std::array<float, kBandCount> in{};
    for (std::size_t i = 0; i < kBandCount; ++i) in[i] = std::sin(1.3F * static_cast<float>(i)) + 0.1F * i;
    std::array<float, 30> out{};
    out.fill(-9.0F);
    band_dct(out, in);
    double e_in = 0, e_out = 0;
    for (std::size_t i = 0; i < kBandCount; ++i) {
        e_in += in[i] * in[i];
        e_out += out[i] * out[i];
    }
    EXPECT_NEAR(e_out, e_in, 1e-4 * e_in);
    EXPECT_EQ(out[22], -9.0F);  // only the first 22 places are written
    // A constant goes entirely into the first coefficient.
    std::array<float, kBandCount> ones{};
    ones.fill(1.0F);
    band_dct(out, ones);
    EXPECT_NEAR(out[0], std::sqrt(22.0F), 1e-5F);
    for (std::size_t k = 1; k < kBandCount; ++k) EXPECT_NEAR(out[k], 0.0F, 1e-5F) << k;
}

TEST(BandOperations, CorrelationIgnoresBinsAbove20kHzAndDoublesTheEdgeBands) {
    std::array<Complex, kBinCount> a{};
    for (std::size_t k = 0; k < kBinCount; ++k) a[k] = {1.0F, 0.0F};
    std::array<float, kBandCount> flat{};
    band_correlation(flat, a, a);
    // A flat unit spectrum gives an inner band half the widths of its two slopes; the edge bands
    // have one slope each, doubled.
    EXPECT_FLOAT_EQ(flat[0], 5.0F);    // (4 + 1) / 2, doubled
    EXPECT_FLOAT_EQ(flat[1], 4.0F);    // (4 + 4) / 2
    EXPECT_FLOAT_EQ(flat[12], 12.0F);  // slopes of 8 and 16 bins
    EXPECT_FLOAT_EQ(flat[21], 87.0F);  // (88 - 1) / 2, doubled
    for (std::size_t k = 400; k < kBinCount; ++k) a[k] = {1000.0F, -1000.0F};
    std::array<float, kBandCount> loud_top{};
    band_correlation(loud_top, a, a);
    EXPECT_EQ(loud_top, flat);
}

TEST(BandOperations, InterpolationHitsTheBandPeaksAndClearsTheTop) {
    std::array<float, kBandCount> bands{};
    for (std::size_t i = 0; i < kBandCount; ++i) bands[i] = static_cast<float>(i + 1);
    std::array<float, kBinCount> bins{};
    bins.fill(5.0F);
    interpolate_band_gains(bins, bands);
    for (std::size_t i = 0; i + 1 < kBandCount; ++i) EXPECT_EQ(bins[4 * kBandEdges[i]], bands[i]) << i;
    EXPECT_FLOAT_EQ(bins[2], 1.5F);  // half-way between the first two peaks
    for (std::size_t k = 400; k < kBinCount; ++k) EXPECT_EQ(bins[k], 0.0F) << k;
}

TEST(Transforms, RoundTripIsUnnormalised) {
    std::array<float, kWindowLength> in{};
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01F * i * i) * 100.0F;
    std::array<Complex, kBinCount> spectrum{};
    forward_transform(in, spectrum);
    // Bin 0 is the plain sum; DC and Nyquist carry no imaginary part.
    double sum = 0;
    for (float v : in) sum += v;
    EXPECT_NEAR(spectrum[0].re, sum, 1e-2);
    EXPECT_EQ(spectrum[0].im, 0.0F);
    EXPECT_NEAR(spectrum[480].im, 0.0F, 1e-3F);
    std::array<float, kWindowLength> back{};
    inverse_transform(spectrum, back);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(back[i], 960.0F * in[i], 0.05F) << i;
}

TEST(Transforms, ForwardUsesTheNegativeExponent) {
    // cos - i sin at bin 3 for a pure sine of three cycles: the sine shows as -N/2 imaginary.
    std::array<float, kWindowLength> in{};
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(2 * std::numbers::pi_v<float> * 3 * i / 960.0F);
    std::array<Complex, kBinCount> spectrum{};
    forward_transform(in, spectrum);
    EXPECT_NEAR(spectrum[3].im, -480.0F, 1e-2F);
    EXPECT_NEAR(spectrum[3].re, 0.0F, 1e-2F);
}

TEST(FrameAnalyser, SilenceLeavesTheCepstrumAlone) {
    auto a = std::make_unique<FrameAnalyser>();
    a->cepstrum_history[5] = 3.0F;  // something to keep
    a->features.fill(1.0F);
    EXPECT_TRUE(a->compute_features());
    for (float f : a->features) ASSERT_EQ(f, 0.0F);
    for (float e : a->band_energy) ASSERT_EQ(e, 0.0F);
    EXPECT_EQ(a->cepstrum_index, 0u);
    EXPECT_EQ(a->cepstrum_history[5], 3.0F);
    // The pitch search still ran.
    EXPECT_EQ(a->pitch.last_period(), 766u);
}

TEST(FrameAnalyser, FirstLoudFrameFillsSlotZeroAgainstEmptySlots) {
    auto a = std::make_unique<FrameAnalyser>();
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0F, 3000.0F);
    for (auto& v : a->history) v = noise(rng);
    EXPECT_FALSE(a->compute_features());
    EXPECT_EQ(a->cepstrum_index, 1u);
    const auto& f = a->features;
    double norm = 0;
    for (std::size_t k = 0; k < kBandCount; ++k) {
        const float c0 = a->cepstrum_history[k];
        norm += c0 * c0;
        if (k < kDeltaCoefficients) {
            // With slots 7 and 6 still empty, sums and differences are the cepstrum itself.
            EXPECT_EQ(f[k], c0);
            EXPECT_EQ(f[kBandCount + k], c0);
            EXPECT_EQ(f[kBandCount + kDeltaCoefficients + k], c0);
        } else {
            EXPECT_EQ(f[k], c0);
        }
    }
    // Seven empty slots are each other's nearest neighbours; slot 0's nearest is any of them.
    EXPECT_NEAR(f[41], norm * 0.125 - 2.1, 1e-3 * norm);
    EXPECT_FLOAT_EQ(f[40], 0.01F * (static_cast<float>(a->pitch.last_period()) - 300.0F));
    for (std::size_t i = 0; i < kBandCount; ++i) {
        EXPECT_LE(std::fabs(a->pitch_correlation[i]), 1.0001F);
    }
}

TEST(FrameAnalyser, RingIndexWrapsAfterEightLoudFrames) {
    auto a = std::make_unique<FrameAnalyser>();
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0F, 3000.0F);
    for (int frame = 0; frame < 9; ++frame) {
        for (auto& v : a->history) v = noise(rng);
        ASSERT_FALSE(a->compute_features());
    }
    EXPECT_EQ(a->cepstrum_index, 1u);
}

}  // namespace
