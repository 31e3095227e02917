#pragma once

#include <cstdint>
#include <string>

namespace quenda::avbridge {

// The same record as FFmpeg's AVRational.
struct Rational {
    std::int32_t num = 0;
    std::int32_t den = 1;

    // "1/48000".
    [[nodiscard]] std::string text() const;
    // "Rational(1/48000)".
    [[nodiscard]] std::string debug_text() const;
    // num / den as a double; 0/0 gives NaN, as in FFmpeg.
    [[nodiscard]] double to_double() const { return static_cast<double>(num) / den; }

    friend constexpr bool operator==(const Rational&, const Rational&) = default;
};

// FFmpeg's "no timestamp" value (AV_NOPTS_VALUE).
inline constexpr std::int64_t kNoPts = static_cast<std::int64_t>(UINT64_C(0x8000000000000000));
// Ticks per second of container-level times (AV_TIME_BASE).
inline constexpr std::int64_t kTimeBase = 1'000'000;

enum class Rounding : int { Zero = 0, Inf = 1, Down = 2, Up = 3, NearInf = 5 };

// value × from ÷ to with the given rounding (av_rescale_q_rnd).
std::int64_t rescale(std::int64_t value, Rational from, Rational to, Rounding rounding = Rounding::NearInf);

}  // namespace quenda::avbridge
