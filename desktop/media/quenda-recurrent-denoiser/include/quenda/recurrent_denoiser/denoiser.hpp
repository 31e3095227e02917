#pragma once

#include <quenda/recurrent_denoiser/analysis.hpp>
#include <quenda/recurrent_denoiser/network.hpp>

#include <array>
#include <span>

namespace quenda::recurrent_denoiser {

// The whole state of the noise suppressor for one mono 48 kHz stream. Frames of 480 samples
// in the 16-bit range go in; the output lags the input by exactly one frame. Large: keep it in
// its own heap allocation.
class RecurrentDenoiser {
public:
    explicit RecurrentDenoiser(RecurrentWeights weights);

    // Denoises one frame: `input` must hold exactly 480 samples, `output` at least 480, of
    // which exactly 480 are written. Returns the voice probability (0 for a silent frame).
    float denoise_frame(std::span<float> output, std::span<const float> input);

    const RecurrentState& network() const { return network_; }
    const FrameAnalyser& analyser() const { return analyser_; }
    const std::array<float, kBandCount>& last_gains() const { return last_gains_; }

private:
    RecurrentState network_;
    FrameAnalyser analyser_;
    std::array<float, kBandCount> last_gains_{};
};

// The input high-pass filter, one sample at a time over the two-value state.
float highpass_sample(std::array<float, 2>& state, float x);

}  // namespace quenda::recurrent_denoiser
