#pragma once

// Pure functions over half-open time intervals [start, end) on the timeline. Intervals that
// only touch do not overlap.
//
// The generic functions take any item type that tells its bounds through the free
// functions interval_start(item) and interval_end(item) (found by argument-dependent
// lookup) and copies itself with new bounds through item.with_range(start, end), every
// other field unchanged.

#include <quenda/interval_utils/span.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::interval_utils {

template <class T>
concept IntervalItem = requires(const T& item, std::int64_t s, std::int64_t e) {
    { interval_start(item) } -> std::convertible_to<std::int64_t>;
    { interval_end(item) } -> std::convertible_to<std::int64_t>;
    { item.with_range(s, e) } -> std::same_as<T>;
};

// How a range overlaps one item; every length is positive when they overlap.
struct RangeOverlap {
    // The range covers the whole item.
    struct Whole {
        friend bool operator==(const Whole&, const Whole&) = default;
    };
    // The range lies strictly inside the item: `before` of it is left before the range,
    // `after` after it.
    struct Middle {
        std::int64_t before = 0;
        std::int64_t after = 0;
        friend bool operator==(const Middle&, const Middle&) = default;
    };
    // The range covers the item's beginning but not its end.
    struct Head {
        std::int64_t covered = 0;
        friend bool operator==(const Head&, const Head&) = default;
    };
    // The range covers the item's end but not its beginning.
    struct Tail {
        std::int64_t covered = 0;
        friend bool operator==(const Tail&, const Tail&) = default;
    };
    std::variant<Whole, Middle, Head, Tail> value;

    friend bool operator==(const RangeOverlap&, const RangeOverlap&) = default;
};

// Absent when the item [item_start, item_end) and the range [range_start, range_end) do
// not overlap.
[[nodiscard]] std::optional<RangeOverlap> check_overlap_range(std::int64_t item_start, std::int64_t item_end,
                                                              std::int64_t range_start, std::int64_t range_end);

// The parts of [range_start, range_end) that the mask (sorted by start, disjoint, as `mask`
// makes it) leaves uncovered. An empty mask gives the range itself, whatever its bounds.
[[nodiscard]] std::vector<Span> mask_gaps_in_range(std::span<const Span> mask, std::int64_t range_start,
                                                   std::int64_t range_end);

// The time the items cover, as spans sorted by start, pairwise disjoint and not touching
// (touching and overlapping items merge). No items, no spans.
template <IntervalItem T>
[[nodiscard]] std::vector<Span> mask(std::span<const T> items) {
    std::vector<Span> pairs;
    pairs.reserve(items.size());
    for (const T& item : items) pairs.push_back({interval_start(item), interval_end(item)});
    std::stable_sort(pairs.begin(), pairs.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Span> out;
    if (pairs.empty()) return out;
    Span open = pairs.front();
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i].start <= open.end) {
            open.end = std::max(open.end, pairs[i].end);
        } else {
            out.push_back(open);
            open = pairs[i];
        }
    }
    out.push_back(open);
    return out;
}

// The parts of the item that no span covers, as copies in time order; never a piece of
// length zero. Spans that only touch the item cut nothing.
template <IntervalItem T>
[[nodiscard]] std::vector<T> subtract_mask(const T& item, std::span<const Span> spans) {
    std::vector<Span> sorted(spans.begin(), spans.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    const std::int64_t item_end = interval_end(item);
    std::int64_t cursor = interval_start(item);
    std::vector<T> out;
    for (const Span& span : sorted) {
        if (span.end <= cursor) continue;
        if (span.start >= item_end) break;
        if (cursor < span.start) out.push_back(item.with_range(cursor, span.start));
        cursor = span.end;
    }
    if (cursor < item_end) out.push_back(item.with_range(cursor, item_end));
    return out;
}

// Top items win wherever they lie, whole (even where they overlap one another); base items
// show through the gaps. Sorted by start, stably: a top item comes before a base piece with
// the same start. With one side empty the other is returned as given, unsorted.
template <IntervalItem T>
[[nodiscard]] std::vector<T> overlap_segments(std::span<const T> base, std::span<const T> top) {
    if (base.empty()) return std::vector<T>(top.begin(), top.end());
    if (top.empty()) return std::vector<T>(base.begin(), base.end());
    const std::vector<Span> m = mask(top);
    std::vector<T> out(top.begin(), top.end());
    for (const T& item : base) {
        for (T& piece : subtract_mask(item, std::span<const Span>(m))) out.push_back(std::move(piece));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const T& a, const T& b) { return interval_start(a) < interval_start(b); });
    return out;
}

// One elementary region of a set of groups and, per group that covers it, the first item
// of that group (in the group's order) that does.
template <class T>
struct OverlapRegion {
    struct Entry {
        std::size_t group = 0;
        const T* item = nullptr;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    std::vector<Entry> items;  // in group order, at most one per group
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The regions between consecutive distinct boundaries (every item's start and end), in
// time order, each with its covering items; a region no group covers is still listed.
// An item whose start equals its end covers nothing.
template <class T>
[[nodiscard]] std::vector<OverlapRegion<T>> overlap_change_regions(std::span<const std::vector<const T*>> groups) {
    std::vector<std::int64_t> bounds;
    for (const auto& group : groups) {
        for (const T* item : group) {
            bounds.push_back(interval_start(*item));
            bounds.push_back(interval_end(*item));
        }
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<OverlapRegion<T>> out;
    if (bounds.size() < 2) return out;

    // A sweep per group: an item covers the region [p, q) when start <= p < end (every end
    // is a boundary, so end > p means end >= q). Active items are kept by their position in
    // the group, so the first one is the group's first covering item.
    struct Sweep {
        std::vector<std::size_t> by_start;  // positions in the group, by start
        std::size_t next = 0;
        std::set<std::size_t> active;
        std::priority_queue<std::pair<std::int64_t, std::size_t>, std::vector<std::pair<std::int64_t, std::size_t>>,
                            std::greater<>>
            by_end;
    };
    std::vector<Sweep> sweeps(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto& order = sweeps[g].by_start;
        order.resize(groups[g].size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return interval_start(*groups[g][a]) < interval_start(*groups[g][b]);
        });
    }
    out.reserve(bounds.size() - 1);
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::int64_t p = bounds[b];
        OverlapRegion<T> region;
        region.start = p;
        region.end = bounds[b + 1];
        for (std::size_t g = 0; g < groups.size(); ++g) {
            Sweep& s = sweeps[g];
            const auto& group = groups[g];
            while (s.next < s.by_start.size() && interval_start(*group[s.by_start[s.next]]) <= p) {
                const std::size_t i = s.by_start[s.next++];
                s.active.insert(i);
                s.by_end.emplace(interval_end(*group[i]), i);
            }
            while (!s.by_end.empty() && s.by_end.top().first <= p) {
                s.active.erase(s.by_end.top().second);
                s.by_end.pop();
            }
            if (!s.active.empty()) region.items.push_back({g, group[*s.active.begin()]});
        }
        out.push_back(std::move(region));
    }
    return out;
}

}  // namespace quenda::interval_utils
