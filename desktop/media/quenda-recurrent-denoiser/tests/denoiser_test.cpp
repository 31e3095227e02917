/*
 * Feeds seeded noise, frame by frame, to a denoiser built from made-up weights and checks what
 * comes out and what state stays behind. Each call to denoise_frame takes one frame of input,
 * fills one frame of output that lags by a frame, and returns a voice value. Because the denoiser
 * carries filter, overlap and network state between calls, frames must be passed in order and each
 * test builds its own instance. The expected values come from the high-pass filter alone, from a
 * twin denoiser, or from limits on the gains.
 */
#include <quenda/recurrent_denoiser/denoiser.hpp>
#include <quenda/recurrent_denoiser_testing/weights_file.hpp>

#include <quenda/base/fatal.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace quenda::recurrent_denoiser;
using namespace quenda::recurrent_denoiser_testing;

// The same seed gives the same samples on each run, in one contiguous block that the tests cut
// into frames with subspan.
std::vector<float> noise_frames(std::size_t frames, float sigma, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0F, sigma);
    std::vector<float> v(frames * kFrameSize);
    for (auto& x : v) x = dist(rng);
    return v;
}

TEST(RecurrentDenoiser, SilentFramesComeOutHighPassedOneFrameLate) {
    auto d = std::make_unique<RecurrentDenoiser>(random_weights(1));
    const std::size_t frames = 12;
    // Far below the silence threshold in the 16-bit range.
    const auto input = noise_frames(frames, 0.05F, 9);
    std::vector<float> expected(input.size());
    // One filter state runs over the whole input without a reset at frame borders, as the denoiser
    // must do to match.
    std::array<float, 2> hp{};
    for (std::size_t i = 0; i < input.size(); ++i) expected[i] = highpass_sample(hp, input[i]);

    std::vector<float> out(kFrameSize);
    for (std::size_t f = 0; f < frames; ++f) {
        const float voice = d->denoise_frame(out, std::span(input).subspan(f * kFrameSize, kFrameSize));
        EXPECT_EQ(voice, 0.0F);
        for (std::size_t i = 0; i < kFrameSize; ++i) {
            // Frame 0 has nothing before it and gives zeros. After that, frame 3 sample 10 must
            // equal filtered sample 2 * 480 + 10 = 970.
            const float want = f == 0 ? 0.0F : expected[(f - 1) * kFrameSize + i];
            ASSERT_NEAR(out[i], want, 1e-5F) << "frame " << f << " sample " << i;
        }
    }
    for (float g : d->last_gains()) EXPECT_EQ(g, 0.0F);
    // The weights are random, biases included, so a single run of the network would leave a
    // non-zero state here. Zeros show that silent frames skip it.
    for (float s : d->network().gain_state()) EXPECT_EQ(s, 0.0F);
}

TEST(RecurrentDenoiser, LoudFramesLoseEverythingAbove20kHz) {
    auto d = std::make_unique<RecurrentDenoiser>(random_weights(2));
    const auto input = noise_frames(6, 3000.0F, 5);
    std::vector<float> out(kFrameSize);
    for (std::size_t f = 0; f < 6; ++f) {
        const float voice = d->denoise_frame(out, std::span(input).subspan(f * kFrameSize, kFrameSize));
        EXPECT_GE(voice, 0.0F);
        EXPECT_LE(voice, 1.0F);
        // Bins are 48000 / 960 = 50 Hz apart, so bin 400 sits at 20 kHz. The comparison is exact
        // because the gains for these bins are set to zero, not merely made small.
        for (std::size_t k = 400; k < kBinCount; ++k) {
            ASSERT_EQ(d->analyser().spectrum.bins[k].re, 0.0F);
            ASSERT_EQ(d->analyser().spectrum.bins[k].im, 0.0F);
        }
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
    // Gains never fall below 60% of the previous frame's.
    for (float g : d->last_gains()) EXPECT_GT(g, 0.0F);
}

TEST(RecurrentDenoiser, ZeroGainsSilenceTheOutputAfterTheFloorDecays) {
    // Zero weights with a tanh gain layer: every band gain is 0 from the first loud frame, so
    // the output dies away (the floor starts from zero gains).
    NetworkShape shape;
    // tanh(0) is 0, whereas the default sigmoid would turn zero weights into gains of 0.5 and only
    // halve the sound.
    shape.gain_output_activation = LayerActivation::Tanh;
    auto d = std::make_unique<RecurrentDenoiser>(zero_weights(shape));
    const auto input = noise_frames(4, 3000.0F, 6);
    std::vector<float> out(kFrameSize);
    for (std::size_t f = 0; f < 4; ++f) d->denoise_frame(out, std::span(input).subspan(f * kFrameSize, kFrameSize));
    // Frames 2 and 3 were both zeroed in the spectrum, so the last output is silent.
    for (float v : out) ASSERT_NEAR(v, 0.0F, 1e-3F);
}

TEST(RecurrentDenoiser, WritesExactlyOneFrame) {
    auto d = std::make_unique<RecurrentDenoiser>(random_weights(3));
    const auto input = noise_frames(1, 1000.0F, 7);
    // The 20 extra samples act as a guard: a longer output span is accepted, and its tail must
    // keep the value 123.
    std::vector<float> out(kFrameSize + 20, 123.0F);
    d->denoise_frame(out, input);
    for (std::size_t i = kFrameSize; i < out.size(); ++i) EXPECT_EQ(out[i], 123.0F);
}

TEST(RecurrentDenoiser, WrongInputLengthStopsBeforeTouchingTheState) {
    auto d = std::make_unique<RecurrentDenoiser>(random_weights(4));
    const auto input = noise_frames(1, 1000.0F, 8);
    std::vector<float> out(kFrameSize);
    // With this scope in place the failed assertion arrives as a FatalError that the test can
    // catch.
    quenda::base::ThreadFatalScope scope;
    try {
        d->denoise_frame(out, std::span(input).first(479));
        FAIL() << "expected a fatal error";
    } catch (const quenda::base::FatalError& e) {
        EXPECT_EQ(e.message(), "assertion failed: input.len() == FRAME_SIZE");
    }
    // The history is still all zeros, so the length check has to come before any sample is stored.
    for (float v : d->analyser().history) ASSERT_EQ(v, 0.0F);
}

TEST(RecurrentDenoiser, SampleThatIsNotANumberCountsAsSilenceAndDoesNotStick) {
    const auto clean = noise_frames(8, 2000.0F, 11);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        auto with_bad = clean;
        // Sample 700 is sample 220 of frame 1. Frame 0 is therefore unaffected, and frames 2 to 7
        // show whether the bad value lingers in any state.
        with_bad[700] = bad;
        auto with_zero = clean;
        with_zero[700] = 0.0F;
        // Equal seeds give both denoisers equal weights, so their outputs can be compared bit for
        // bit. A NaN in either output would also fail, as NaN never equals itself.
        auto a = std::make_unique<RecurrentDenoiser>(random_weights(12));
        auto b = std::make_unique<RecurrentDenoiser>(random_weights(12));
        std::vector<float> out_a(kFrameSize), out_b(kFrameSize);
        for (std::size_t f = 0; f < 8; ++f) {
            a->denoise_frame(out_a, std::span(with_bad).subspan(f * kFrameSize, kFrameSize));
            b->denoise_frame(out_b, std::span(with_zero).subspan(f * kFrameSize, kFrameSize));
            ASSERT_EQ(out_a, out_b) << "frame " << f;
        }
        for (float v : out_a) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(HighPass, RemovesDirectCurrent) {
    std::array<float, 2> state{};
    float last = 0;
    // 48000 samples are one second at 48 kHz, by which time a constant of 1000 must have decayed
    // to within 1 of zero.
    for (int i = 0; i < 48000; ++i) last = highpass_sample(state, 1000.0F);
    EXPECT_NEAR(last, 0.0F, 1.0F);
    // The first sample goes straight through.
    std::array<float, 2> fresh{};
    EXPECT_EQ(highpass_sample(fresh, 0.75F), 0.75F);
}

}  // namespace
