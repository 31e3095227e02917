#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <quenda/avbridge/color.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/avbridge/limits.hpp>
#include <quenda/base/error.hpp>

namespace quenda::decode::detail {

// Truncates toward zero and saturates; NaN gives 0.
inline std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

inline std::uint32_t saturating_u32(float v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// a × b, saturated to the signed 64-bit range.
inline std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

// a + b and a - b, saturated to the signed 64-bit range: timestamps come from files and may
// be anything.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

// Sets the scaler to read a YUV frame into RGB the way the frame's colour tags say (untagged:
// BT.601 below 720 lines, BT.709 from 720).
inline avbridge::Status follow_frame_colours(avbridge::Scaler& scaler, const avbridge::VideoFrame& frame) {
    const avbridge::ColorDescription color = frame.color();
    return scaler.set_yuv_input(avbridge::yuv_matrix(color, frame.height()),
                                avbridge::is_full_range(color, frame.raw_format()));
}

// FFmpeg's guards for untrusted files, the same as while the input's streams were read.
inline constexpr std::int64_t kMaxPixels = avbridge::kMaxDecodePixels;
inline constexpr std::int64_t kMaxSamples = avbridge::kMaxDecodeSamples;

}  // namespace quenda::decode::detail
