#pragma once

// Pitch period search over the input history: whitened half-rate signal, coarse search at
// quarter rate, fine search at half rate, and a correction of octave errors that favours the
// previous frame's period.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quenda::recurrent_denoiser {

inline constexpr std::size_t kPitchHistorySize = 1728;
inline constexpr std::size_t kMaxPitchPeriod = 768;
inline constexpr std::size_t kMinPitchPeriod = 60;

// out[i] = Σ over j < x.size() of x[j]·y[i + j], for i below out.size().
void cross_correlate(std::span<const float> x, std::span<const float> y, std::span<float> out);

class PitchAnalyser {
public:
    static constexpr std::size_t kHalfRateSize = kPitchHistorySize / 2;  // 864
    static constexpr std::size_t kLagCount = 294;                         // half-rate lags searched finely

    // Returns the period in full-rate samples, 60 to 768.
    std::size_t analyse(std::span<const float, kPitchHistorySize> history);

    std::size_t last_period() const { return last_period_; }
    float last_gain() const { return last_gain_; }
    std::span<const float> half_rate() const { return half_rate_; }
    std::span<const float> lag_correlation() const { return lag_correlation_; }

private:
    std::array<float, kHalfRateSize> half_rate_{};
    std::array<float, 769> quarter_reference_{};
    std::array<float, 240> quarter_target_{};
    std::array<float, kLagCount> lag_correlation_{};
    std::size_t last_period_ = 0;
    float last_gain_ = 0.0F;
};

}  // namespace quenda::recurrent_denoiser
