/*
 * Classifies how a range overlaps one item, and lists the stretches of a range that a mask leaves
 * open. Both use strict comparisons on half-open bounds, so ends that merely touch count as no
 * overlap.
 */
#include <quenda/interval_utils/intervals.hpp>

namespace quenda::interval_utils {

std::optional<RangeOverlap> check_overlap_range(std::int64_t item_start, std::int64_t item_end,
                                                std::int64_t range_start, std::int64_t range_end) {
    if (!(item_start < range_end && range_start < item_end)) return std::nullopt;
    if (item_start < range_start || range_end < item_end) {
        // At least one item edge sticks out of the range here. If the start does not, the end
        // must: item [5, 10) with range [0, 7) gives Head{2}.
        if (item_start >= range_start) return RangeOverlap{RangeOverlap::Head{range_end - item_start}};
        if (item_end <= range_end) return RangeOverlap{RangeOverlap::Tail{item_end - range_start}};
        return RangeOverlap{RangeOverlap::Middle{range_start - item_start, item_end - range_end}};
    }
    return RangeOverlap{RangeOverlap::Whole{}};
}

std::vector<Span> mask_gaps_in_range(std::span<const Span> mask, std::int64_t range_start, std::int64_t range_end) {
    if (mask.empty()) return {Span{range_start, range_end}};
    std::vector<Span> out;
    // Everything before cursor is settled. Mask [2, 4), [6, 8) on range [3, 7) moves it from 3 to
    // 4, emits [4, 6), then moves it to 8, past the range, so no tail follows.
    std::int64_t cursor = range_start;
    for (const Span& span : mask) {
        if (span.end <= range_start) continue;
        if (span.start >= range_end) break;
        if (cursor < span.start) out.push_back({std::max(cursor, range_start), span.start});
        cursor = span.end;
    }
    if (cursor < range_end) out.push_back({cursor, range_end});
    return out;
}

}  // namespace quenda::interval_utils
