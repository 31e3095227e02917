#include <quenda/interval_utils/grow_segments.hpp>

#include <algorithm>
#include <limits>

namespace quenda::interval_utils {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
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

std::vector<Interval> grow_segments(std::span<const Interval> intervals, std::int64_t pad) {
    std::vector<Interval> grown;
    if (intervals.empty()) return grown;
    grown.reserve(intervals.size());
    for (const auto& in : intervals) {
        grown.push_back({std::max<std::int64_t>(saturating_sub(in.start, pad), 0), saturating_add(in.end, pad)});
    }
    std::stable_sort(grown.begin(), grown.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });

    std::vector<Interval> merged;
    Interval current = grown.front();
    for (std::size_t i = 1; i < grown.size(); ++i) {
        if (grown[i].start <= current.end) {
            current.end = std::max(current.end, grown[i].end);
        } else {
            merged.push_back(current);
            current = grown[i];
        }
    }
    merged.push_back(current);
    return merged;
}

}  // namespace quenda::interval_utils
