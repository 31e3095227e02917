#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quenda::interval_utils {

// A half-open stretch of time [start, end), in whatever unit the caller counts (ticks).
struct Interval {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const Interval&, const Interval&) = default;
};

// Widens every interval by `pad` on both sides (starts stop at 0), then merges those that
// overlap or touch. The result is sorted by start, pairwise disjoint and never touching.
// Arithmetic saturates at the 64-bit bounds instead of wrapping.
std::vector<Interval> grow_segments(std::span<const Interval> intervals, std::int64_t pad);

}  // namespace quenda::interval_utils
