#pragma once

// Mono test audio for the noise filters: a slow tone under Gaussian noise, neither silent nor
// clipping, the same for the same seed.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quenda::audio_filter_testing {

inline std::vector<float> noisy_tone(std::size_t frames, std::uint32_t seed, float noise_sigma) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0F, noise_sigma);
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] = dist(rng) + 0.3F * std::sin(0.02F * static_cast<float>(i));
    return v;
}

}  // namespace quenda::audio_filter_testing
