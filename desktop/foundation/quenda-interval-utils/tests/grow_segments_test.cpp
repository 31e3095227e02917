/*
 * Checks grow_segments against a table of named cases that share one pad, then checks separately
 * that input order has no effect and that results stop at the 64-bit bounds. Each table entry runs
 * as its own parameterized test, reported under the name it carries.
 */
#include <quenda/interval_utils/grow_segments.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using quenda::interval_utils::grow_segments;
using quenda::interval_utils::Span;
using Intervals = std::vector<Span>;

constexpr std::int64_t kPad = 500;  // 50 ms in ticks, what transcription uses

struct Case {
    std::string name;
    Intervals input;
    Intervals expected;
};

class GrowSegments : public ::testing::TestWithParam<Case> {};

TEST_P(GrowSegments, WidensSortsAndMerges) {
    EXPECT_EQ(grow_segments(GetParam().input, kPad), GetParam().expected);
}

// The two gap cases pin the merge limit at twice kPad. A gap of 1000 ticks makes both widened ends
// meet at 20500, while 1001 leaves 20500 and 20501 apart. In the chain case the grown spans are
// [0, 1500), [1000, 2500) and [2300, 4500), each reaching into the next.
INSTANTIATE_TEST_SUITE_P(
    Table, GrowSegments,
    ::testing::Values(
        Case{"empty", {}, {}},
        Case{"single", {{20000, 30000}}, {{19500, 30500}}},
        // 100 ms of silence between them: the widened ends touch, so they merge.
        Case{"gap_of_100ms_merges", {{10000, 20000}, {21000, 30000}}, {{9500, 30500}}},
        Case{"gap_just_over_100ms_stays_apart", {{10000, 20000}, {21001, 30000}},
             {{9500, 20500}, {20501, 30500}}},
        Case{"start_within_first_50ms_clamps_to_zero", {{300, 5000}}, {{0, 5500}}},
        Case{"start_exactly_pad_gives_zero", {{500, 900}}, {{0, 1400}}},
        Case{"unsorted_input", {{40000, 41000}, {10000, 11000}, {20000, 21000}},
             {{9500, 11500}, {19500, 21500}, {39500, 41500}}},
        Case{"nested_interval_keeps_the_outer_end", {{10000, 30000}, {12000, 15000}}, {{9500, 30500}}},
        Case{"overlapping_out_of_order", {{15000, 25000}, {10000, 20000}}, {{9500, 25500}}},
        Case{"chain_merges_into_one", {{0, 1000}, {1500, 2000}, {2800, 4000}}, {{0, 4500}}}),
    [](const auto& info) { return info.param.name; });

// Compares two results with each other, not with literals. The first three intervals collapse into
// [500, 4500) and the last becomes [8500, 12500), so both merging and sorting are exercised.
TEST(GrowSegmentsOrder, OutOfOrderInputGivesTheSameResultAsSorted) {
    const Intervals sorted{{1000, 2000}, {2500, 4000}, {3000, 3500}, {9000, 12000}};
    const Intervals shuffled{{9000, 12000}, {3000, 3500}, {1000, 2000}, {2500, 4000}};
    EXPECT_EQ(grow_segments(shuffled, kPad), grow_segments(sorted, kPad));
}

TEST(GrowSegmentsBounds, SaturatesInsteadOfWrapping) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The start moves down normally to kMax - 510, while the end has no room to grow and stays at
    // kMax.
    EXPECT_EQ(grow_segments(Intervals{{kMax - 10, kMax}}, kPad), (Intervals{{kMax - 510, kMax}}));
    EXPECT_EQ(grow_segments(Intervals{{kMin, kMin + 10}}, kPad), (Intervals{{0, kMin + 510}}));
}

}  // namespace
