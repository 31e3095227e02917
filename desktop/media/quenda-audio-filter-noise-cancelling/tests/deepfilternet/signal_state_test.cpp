/*
 * Checks the signal processing around the networks: the transform into 481 frequency bins and
 * back, the grouping into ERB bands, the running means and the post filter. The states are built
 * for 48 kHz, a 960-sample window and a 480-sample hop, and the bin count follows as 960 / 2 + 1.
 * A DfSignalState carries its overlap from call to call, so hops must be fed in order and a
 * side-by-side comparison needs separate objects.
 */
#include <quenda/audio_filter_noise_cancelling/deepfilternet/signal_state.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace quenda::audio_filter_noise_cancelling::deepfilternet;

TEST(DfSignalState, AnalysisThenSynthesisDelaysTheInputByTheOverlap) {
    DfSignalState state(48000, 960, 480, 32, 2);
    std::vector<float> input(480 * 6);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.05F) * 0.5F;
    std::vector<float> output(input.size());
    std::vector<Complex> spectrum(481);
    // The spectrum goes from analysis to synthesis unchanged, one hop at a time. The output lags
    // by the overlap, 960 - 480 = 480 samples, so the first hop is silent and output[480] matches
    // input[0].
    for (std::size_t hop = 0; hop < 6; ++hop) {
        state.analysis(std::span(input).subspan(hop * 480, 480), spectrum);
        state.synthesis(spectrum, std::span(output).subspan(hop * 480, 480));
    }
    for (std::size_t i = 0; i < 480; ++i) EXPECT_NEAR(output[i], 0.0F, 1e-6F);
    for (std::size_t i = 480; i < output.size(); ++i) ASSERT_NEAR(output[i], input[i - 480], 1e-5F) << i;
}

TEST(DfSignalState, ErbWidthsFollowTheWorkedExamples) {
    // The widths add up to 481. With a minimum of 2 the first 13 bands take 26 bins; the head for
    // a minimum of 1 also adds up to 26, so the 19 bands after it stay the same.
    const std::vector<std::size_t> two{2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                       7,  8,  10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    EXPECT_EQ(erb_band_widths(48000, 960, 32, 2), two);
    auto one = two;
    const std::vector<std::size_t> head{1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4};
    std::copy(head.begin(), head.end(), one.begin());
    EXPECT_EQ(erb_band_widths(48000, 960, 32, 1), one);
    // A wrong sum would leave bins without a band or run past the end of the spectrum.
    for (std::size_t bands : {1U, 7U, 30U, 32U, 64U}) {
        std::size_t sum = 0;
        for (auto w : erb_band_widths(48000, 960, bands, 2)) sum += w;
        EXPECT_EQ(sum, 481U) << bands;
    }
}

TEST(DfSignalState, SilentBandIsMinusOneHundredDecibels) {
    DfSignalState state(48000, 960, 480, 32, 2);
    std::vector<Complex> spectrum(481);
    std::vector<float> features(32);
    // Zero power has no finite logarithm; the floor of -100 dB, a power of 1e-10, keeps the
    // features finite.
    state.erb_features(spectrum, 0.99F, features);  // no running mean yet: the raw dB values
    for (float f : features) EXPECT_FLOAT_EQ(f, -100.0F);
}

TEST(DfSignalState, NormalisationRampsAndTheirSingleEntryCase) {
    DfSignalState state(48000, 960, 480, 32, 2);
    state.init_band_energy_mean();
    state.init_bin_magnitude_mean(96);
    EXPECT_FLOAT_EQ(state.band_energy_mean().front(), -60.0F);
    EXPECT_NEAR(state.band_energy_mean().back(), -90.0F, 1e-4F);
    EXPECT_FLOAT_EQ(state.bin_magnitude_mean().front(), 0.001F);
    EXPECT_NEAR(state.bin_magnitude_mean().back(), 0.0001F, 1e-7F);
    // A ramp of one entry has no step, and dividing by count - 1 would divide by zero, so the
    // entry takes the start value.
    DfSignalState single(48000, 960, 480, 1, 2);
    single.init_band_energy_mean();
    single.init_bin_magnitude_mean(1);
    EXPECT_EQ(std::vector<float>(single.band_energy_mean().begin(), single.band_energy_mean().end()),
              std::vector<float>{-60.0F});
    EXPECT_EQ(std::vector<float>(single.bin_magnitude_mean().begin(), single.bin_magnitude_mean().end()),
              std::vector<float>{0.001F});
}

TEST(DfSignalState, PostFilterLeavesTheLastIncompleteGroup) {
    std::vector<Complex> noisy(481, Complex(1.0F, 0.0F));
    std::vector<Complex> enhanced(481, Complex(0.5F, 0.0F));
    // At index 0 the enhanced bin is already half the noisy one, and the filter lowers it further.
    // Index 480 is the one left over after the whole groups.
    apply_post_filter(noisy, enhanced, 0.02F);
    EXPECT_EQ(enhanced[480], Complex(0.5F, 0.0F));
    EXPECT_NE(enhanced[479], Complex(0.5F, 0.0F));
    EXPECT_LT(enhanced[0].real(), 0.5F);
}

TEST(DfSignalState, NormAlphaFromTau) {
    // The value is exp(-hop / rate / tau), rounded: exp(-0.01) = 0.99005 becomes 0.99. For tau =
    // 100, three decimals would round 0.99990 up to 1, so a fourth is kept. An infinite tau gives
    // 1 at any precision, and the largest float below 1 is returned instead.
    EXPECT_FLOAT_EQ(norm_alpha_from_tau(480, 48000, 1.0F), 0.99F);
    const float long_tau = norm_alpha_from_tau(480, 48000, 100.0F);  // 0.9999 at four decimals
    EXPECT_LT(long_tau, 1.0F);
    EXPECT_FLOAT_EQ(long_tau, 0.9999F);
    EXPECT_EQ(norm_alpha_from_tau(480, 48000, INFINITY), std::nextafter(1.0F, 0.0F));
}

TEST(DfSignalState, EdgeImaginaryPartsAreIgnored) {
    DfSignalState a(48000, 960, 480, 32, 2);
    // Copied before either state has run, so both start with the same overlap and can be compared
    // bit for bit.
    DfSignalState b(a);
    std::vector<Complex> clean(481);
    for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = Complex(std::cos(static_cast<float>(i)), 0.0F);
    for (std::size_t i = 1; i < 480; ++i) clean[i].imag(std::sin(static_cast<float>(i)));
    auto dirty = clean;
    // The first and last bins of a real signal's spectrum are purely real, so an imaginary part
    // there must not reach the output.
    dirty[0].imag(3.0F);
    dirty[480].imag(-2.0F);
    std::vector<float> out_a(480);
    std::vector<float> out_b(480);
    a.synthesis(clean, out_a);
    b.synthesis(dirty, out_b);
    EXPECT_EQ(out_a, out_b);
}

TEST(DfSignalState, BandGainsScaleBandAfterBand) {
    DfSignalState state(48000, 960, 480, 32, 2);
    std::vector<Complex> spectrum(481, Complex(1.0F, 1.0F));
    std::vector<float> gains(32, 1.0F);
    gains[0] = 0.5F;
    gains[31] = 0.0F;
    state.apply_band_gains(spectrum, gains);
    EXPECT_EQ(spectrum[0], Complex(0.5F, 0.5F));
    EXPECT_EQ(spectrum[1], Complex(0.5F, 0.5F));
    EXPECT_EQ(spectrum[2], Complex(1.0F, 1.0F));
    // The last band is 67 bins wide and spans 414 to 480, so bin 413 belongs to the band before it
    // and keeps its gain of 1. The first band covers only bins 0 and 1.
    EXPECT_EQ(spectrum[480 - 66], Complex(0.0F, 0.0F));
    EXPECT_EQ(spectrum[480 - 67], Complex(1.0F, 1.0F));
}

}  // namespace
