#include <quenda/recurrent_denoiser/denoiser.hpp>

#include <quenda/base/fatal.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quenda::recurrent_denoiser {

float highpass_sample(std::array<float, 2>& state, float x) {
    // Numerator 1, -2, 1; denominator 1, -1.99599, 0.996; worked in double precision.
    constexpr double kB1 = static_cast<double>(-2.0F);
    constexpr double kB2 = static_cast<double>(1.0F);
    constexpr double kA1 = static_cast<double>(-1.99599F);
    constexpr double kA2 = static_cast<double>(0.996F);
    const double xd = x;
    const double y = xd + static_cast<double>(state[0]);
    state[0] = static_cast<float>(static_cast<double>(state[1]) + (kB1 * xd - kA1 * y));
    state[1] = static_cast<float>(kB2 * xd - kA2 * y);
    return static_cast<float>(y);
}

RecurrentDenoiser::RecurrentDenoiser(RecurrentWeights weights) : network_(std::move(weights)) {}

float RecurrentDenoiser::denoise_frame(std::span<float> output, std::span<const float> input) {
    if (input.size() != kFrameSize) base::fatal("assertion failed: input.len() == FRAME_SIZE");
    if (output.size() < kFrameSize) base::fatal("assertion failed: output.len() >= FRAME_SIZE");

    auto& a = analyser_;
    std::copy(a.history.begin() + kFrameSize, a.history.end(), a.history.begin());
    float* newest = a.history.data() + (kPitchHistorySize - kFrameSize);
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        // A sample that is not a number (or one that overflows the filter) would stay in the
        // filter's state for good and spoil every later frame of the stream: it counts as silence.
        const auto before = a.highpass_state;
        float y = highpass_sample(a.highpass_state, input[i]);
        if (!std::isfinite(y) || !std::isfinite(a.highpass_state[0]) || !std::isfinite(a.highpass_state[1])) {
            a.highpass_state = before;
            y = highpass_sample(a.highpass_state, 0.0F);
        }
        newest[i] = y;
    }

    float voice = 0.0F;
    const bool silent = a.compute_features();
    if (!silent) {
        const auto out = network_.evaluate(a.features);
        voice = out.voice_activity;
        auto gains = out.gains;
        a.apply_pitch_filter(gains);
        // Gains may fall by at most 40% from one frame to the next.
        for (std::size_t i = 0; i < kBandCount; ++i) {
            gains[i] = std::fmax(gains[i], 0.6F * last_gains_[i]);
            last_gains_[i] = gains[i];
        }
        std::array<float, kBinCount> per_bin{};
        interpolate_band_gains(per_bin, gains);
        for (std::size_t k = 0; k < kBinCount; ++k) {
            a.spectrum.bins[k].re *= per_bin[k];
            a.spectrum.bins[k].im *= per_bin[k];
        }
    }
    a.synthesise_frame(output);
    return voice;
}

}  // namespace quenda::recurrent_denoiser
