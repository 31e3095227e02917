#pragma once

// Per-frame analysis of the noise model: the band layout and its operations, the spectra of
// the current window and of the window one pitch period earlier, and the 42 features.

#include <quenda/recurrent_denoiser/network.hpp>
#include <quenda/recurrent_denoiser/pitch.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quenda::recurrent_denoiser {

inline constexpr std::size_t kFrameSize = 480;
inline constexpr std::size_t kWindowLength = 960;
inline constexpr std::size_t kBinCount = 481;
inline constexpr std::size_t kCepstrumHistory = 8;
inline constexpr std::size_t kDeltaCoefficients = 6;

// Band edges in units of 4 bins (200 Hz); bins 400 to 480 belong to no band.
inline constexpr std::array<std::size_t, kBandCount> kBandEdges = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                                   14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

struct Complex {
    float re = 0.0F;
    float im = 0.0F;
};

// The non-redundant half of the transform of a real signal.
struct HalfSpectrum {
    std::array<Complex, kBinCount> bins{};
    std::uint64_t source_length = kWindowLength;
};

// Process-wide read-only tables, built once on first use.
struct AnalysisTables {
    std::array<float, kWindowLength> window{};
    std::array<float, kBandCount * kBandCount> dct_table{};
    float window_norm = 0.0F;

    static const AnalysisTables& get();
};

void band_correlation(std::span<float, kBandCount> out, std::span<const Complex> a, std::span<const Complex> b);
void interpolate_band_gains(std::span<float, kBinCount> out, std::span<const float, kBandCount> bands);
// Writes 22 coefficients into the first places of `out`.
void band_dct(std::span<float> out, std::span<const float, kBandCount> input);

// Unnormalised real transforms of 960 points (negative exponent forward), with plans kept per
// thread.
void forward_transform(std::span<const float, kWindowLength> input, std::span<Complex, kBinCount> output);
void inverse_transform(std::span<const Complex, kBinCount> input, std::span<float, kWindowLength> output);

struct FrameAnalyser {
    PitchAnalyser pitch;
    HalfSpectrum spectrum;        // X: the current window
    HalfSpectrum pitch_spectrum;  // P: the window one pitch period earlier
    std::array<float, kPitchHistorySize> history{};  // high-passed input, newest frame last
    std::array<float, kCepstrumHistory * kBandCount> cepstrum_history{};
    std::size_t cepstrum_index = 0;
    std::array<float, 2> highpass_state{};
    std::array<float, kFrameSize> overlap{};
    std::array<float, kWindowLength> scratch{};
    std::array<float, kBandCount> band_energy{};
    std::array<float, kBandCount> pitch_band_energy{};
    std::array<float, kBandCount> pitch_correlation{};
    std::array<float, kFeatureCount> features{};

    // Fills the spectra, band arrays and features from `history`; true for a silent frame.
    bool compute_features();
    void apply_pitch_filter(std::span<const float, kBandCount> gains);
    // Writes exactly 480 samples: the frame before the newest, completed.
    void synthesise_frame(std::span<float> output);

private:
    void transform_segment(std::size_t start, HalfSpectrum& out);
};

}  // namespace quenda::recurrent_denoiser
