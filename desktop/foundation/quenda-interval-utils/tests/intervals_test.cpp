/*
 * Exercises the interval functions mostly through small tables of inputs and expected results.
 * Plain spans serve where only bounds matter; a tagged item type serves where the functions must
 * hand back copies or pointers, so that the tests can tell which item each piece came from. Region
 * results are turned into short strings first, which keeps expectations readable and avoids
 * comparing pointers.
 */
#include <quenda/interval_utils/intervals.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenda::interval_utils;
using Spans = std::vector<Span>;
using RO = RangeOverlap;

// An item with a payload, to see that copies keep every other field.
struct Tagged {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string tag;

    // The generic functions cut pieces only through this call, so the tag has to travel with the
    // new bounds.
    [[nodiscard]] Tagged with_range(std::int64_t s, std::int64_t e) const { return {s, e, tag}; }
    friend bool operator==(const Tagged&, const Tagged&) = default;
};
// Argument-dependent lookup finds these two because they share a namespace with Tagged. Together
// with with_range they make it satisfy IntervalItem.
std::int64_t interval_start(const Tagged& t) { return t.start; }
std::int64_t interval_end(const Tagged& t) { return t.end; }
using Items = std::vector<Tagged>;

struct OverlapCase {
    std::int64_t item_start, item_end, range_start, range_end;
    std::optional<RO> expected;
};

TEST(CheckOverlapRange, Table) {
    // Lengths are measured on the item: range [2, 5) in item [0, 10) leaves 2 before and 5 after.
    // A range that shares just one edge with the item is Head or Tail, not Middle.
    const std::vector<OverlapCase> cases = {
        {0, 10, 10, 20, std::nullopt},        // touching after
        {10, 20, 0, 10, std::nullopt},        // touching before
        {0, 10, 0, 10, RO{RO::Whole{}}},
        {2, 5, 0, 10, RO{RO::Whole{}}},
        {0, 10, 2, 5, RO{RO::Middle{2, 5}}},
        {0, 10, 0, 5, RO{RO::Head{5}}},
        {0, 10, 5, 10, RO{RO::Tail{5}}},
        {0, 10, 5, 20, RO{RO::Tail{5}}},
        {5, 10, 0, 7, RO{RO::Head{2}}},
        {0, 10, 5, 5, RO{RO::Middle{5, 5}}},  // an empty range strictly inside
        {0, 10, 10, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_overlap_range(c.item_start, c.item_end, c.range_start, c.range_end), c.expected)
            << c.item_start << "," << c.item_end << " / " << c.range_start << "," << c.range_end;
    }
}

TEST(Mask, MergesTouchingAndOverlappingItems) {
    struct Case {
        Spans items;
        Spans expected;
    };
    // In the second case sorting puts [0, 4) first; 3 lies within it, so the end grows to 9.
    const std::vector<Case> cases = {
        {{{0, 5}, {5, 8}, {10, 12}}, {{0, 8}, {10, 12}}},
        {{{3, 9}, {0, 4}}, {{0, 9}}},
        {{{0, 20}, {2, 3}, {25, 30}}, {{0, 20}, {25, 30}}},  // a contained item keeps the larger end
        {{}, {}},
    };
    // The span is spelled out because template deduction does not see through the conversion from
    // a vector.
    for (const auto& c : cases) EXPECT_EQ(mask(std::span<const Span>(c.items)), c.expected);
}

TEST(SubtractMask, LeavesTheUncoveredPartsAsCopies) {
    const Tagged item{0, 10, "x"};
    struct Case {
        Spans spans;
        Items expected;
    };
    // In the first case the cursor goes 0, 2, 6, 12. It emits [2, 4) and [6, 9) on the way, and
    // ends past the item, so there is no last piece.
    const std::vector<Case> cases = {
        {{{0, 2}, {4, 6}, {9, 12}}, {{2, 4, "x"}, {6, 9, "x"}}},
        {{{9, 12}, {4, 6}, {0, 2}}, {{2, 4, "x"}, {6, 9, "x"}}},  // unsorted spans
        {{{10, 12}}, {{0, 10, "x"}}},
        {{{-5, 20}}, {}},
        {{}, {{0, 10, "x"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(subtract_mask(item, std::span<const Span>(c.spans)), c.expected);
}

TEST(OverlapSegments, TopItemsWinWholeAndBaseShowsThroughTheGaps) {
    const Items base = {{0, 10, "base"}};
    const Items top = {{3, 5, "top1"}, {4, 7, "top2"}};
    // The top items mask [3, 7), which cuts the base item into [0, 3) and [7, 10). The top items
    // themselves stay uncut, though they overlap on [4, 5).
    const Items expected = {{0, 3, "base"}, {3, 5, "top1"}, {4, 7, "top2"}, {7, 10, "base"}};
    EXPECT_EQ(overlap_segments(std::span<const Tagged>(base), std::span<const Tagged>(top)), expected);
}

TEST(OverlapSegments, OneSideEmptyReturnsTheOtherUnsorted) {
    const Items items = {{5, 6, "b"}, {0, 1, "a"}};
    EXPECT_EQ(overlap_segments(std::span<const Tagged>(items), std::span<const Tagged>()), items);
    EXPECT_EQ(overlap_segments(std::span<const Tagged>(), std::span<const Tagged>(items)), items);
}

TEST(OverlapSegments, TopBeforeBaseAtTheSameStart) {
    const Items base = {{0, 4, "base"}, {6, 10, "base2"}};
    const Items top = {{6, 8, "top"}};
    // The top item takes [6, 8) out of base2, which keeps only [8, 10).
    const Items expected = {{0, 4, "base"}, {6, 8, "top"}, {8, 10, "base2"}};
    EXPECT_EQ(overlap_segments(std::span<const Tagged>(base), std::span<const Tagged>(top)), expected);
}

// Regions as text: "p-q:g/tag,g/tag".
std::vector<std::string> regions_text(const std::vector<std::vector<const Tagged*>>& groups) {
    std::vector<std::string> out;
    for (const auto& r : overlap_change_regions(std::span<const std::vector<const Tagged*>>(groups))) {
        std::string s = std::to_string(r.start) + "-" + std::to_string(r.end) + ":";
        for (std::size_t i = 0; i < r.items.size(); ++i) {
            // Regions hold pointers to the caller's items, so those must still be alive when the
            // tag is read.
            s += (i ? "," : "") + std::to_string(r.items[i].group) + "/" + r.items[i].item->tag;
        }
        out.push_back(s);
    }
    return out;
}

TEST(OverlapChangeRegions, Table) {
    const Tagged a{0, 10, "a"}, b{5, 15, "b"};
    EXPECT_EQ(regions_text({{&a}, {&b}}), (std::vector<std::string>{"0-5:0/a", "5-10:0/a,1/b", "10-15:1/b"}));

    const Tagged a1{0, 5, "a1"}, a2{8, 10, "a2"};
    // The stretch between the two items belongs to no group, yet it is listed, with nothing after
    // the colon.
    EXPECT_EQ(regions_text({{&a1, &a2}}), (std::vector<std::string>{"0-5:0/a1", "5-8:", "8-10:0/a2"}));

    // Overlapping items of one group: the first in the group's order covers, not the
    // earliest by start.
    const Tagged late{2, 6, "late"}, early{0, 8, "early"};
    // At 0 only early is active. At 2 late joins and wins by its position in the group, and once
    // it ends at 6 early shows again.
    EXPECT_EQ(regions_text({{&late, &early}}), (std::vector<std::string>{"0-2:0/early", "2-6:0/late", "6-8:0/early"}));

    // A zero-length item covers nothing; a single boundary gives no region.
    const Tagged point{4, 4, "p"};
    EXPECT_TRUE(regions_text({{&point}}).empty());
    // The point still adds 4 as a boundary, so a1 is split there. In the sweep it becomes active
    // and expires within the same step, which lets a1 cover 4-5 despite coming second.
    EXPECT_EQ(regions_text({{&point, &a1}}), (std::vector<std::string>{"0-4:0/a1", "4-5:0/a1"}));
    EXPECT_TRUE(regions_text({}).empty());
}

TEST(MaskGapsInRange, Table) {
    struct Case {
        Spans mask;
        std::int64_t start, end;
        Spans expected;
    };
    // Spans outside the range are skipped or end the loop, so the last case returns the range
    // whole. With mask [0, 10) the cursor lands beyond 8 and nothing is left.
    const std::vector<Case> cases = {
        {{{2, 4}, {6, 8}}, 0, 10, {{0, 2}, {4, 6}, {8, 10}}},
        {{{2, 4}, {6, 8}}, 3, 7, {{4, 6}}},
        {{}, 5, 5, {{5, 5}}},
        {{{0, 10}}, 2, 8, {}},
        {{{-5, -1}, {20, 30}}, 0, 10, {{0, 10}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_gaps_in_range(std::span<const Span>(c.mask), c.start, c.end), c.expected)
            << c.start << "," << c.end;
    }
}

}  // namespace
