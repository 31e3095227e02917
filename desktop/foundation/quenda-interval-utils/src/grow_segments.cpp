/*
 * Pads each interval with saturating arithmetic, then hands the grown spans to mask, which sorts
 * and merges them, so the caller's order does not matter.
 */
#include <quenda/interval_utils/grow_segments.hpp>
#include <quenda/interval_utils/intervals.hpp>

#include <algorithm>
#include <limits>

namespace quenda::interval_utils {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        // Overflow needs a nonzero b, so the sign of b alone tells which bound was crossed.
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace

std::vector<Span> grow_segments(std::span<const Span> intervals, std::int64_t pad) {
    std::vector<Span> grown;
    grown.reserve(intervals.size());
    for (const auto& in : intervals) {
        // Saturation has to come before the clamp: a start that wrapped would turn into a large
        // positive number, and max would keep it.
        grown.push_back({std::max<std::int64_t>(saturating_sub(in.start, pad), 0), saturating_add(in.end, pad)});
    }
    return mask(std::span<const Span>(grown));
}

}  // namespace quenda::interval_utils
