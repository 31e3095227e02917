#pragma once

// The timeline operations on one scene's working segments. Each reads only its input and
// returns the changes that the caller writes back with commit_segment_changes. Times are
// ticks relative to the scene's start; an empty id list stands for every segment. Pieces
// cut off take fresh ids from the environment.

#include <quenda/timeline_ops/segments.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quenda::timeline_ops {

// Removes [start, end) from the selected segments (a negative start counts as 0). With
// `collapse` the removed time disappears too: later segments of the affected tracks (and
// the members of their groups) move left by what their track lost, and layout and
// screen-zoom segments that span the range are shortened instead of cut in two.
struct CutRangeInput {
    std::vector<std::string_view> ids;
    const WorkingSegmentMap& segments;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool collapse = false;
};
[[nodiscard]] std::vector<SegmentChange> cut_range(CutRangeInput input, const store::Environment& env);

// Lengthens the selected segments at one edge of [start, end) into more of their clips,
// all by one amount: the range's length unless a clip leaves less room. With `shift` the
// later segments of their tracks (and their groups' members) move later by as much.
struct ExtendRangeInput {
    std::vector<std::string_view> ids;
    const WorkingSegmentMap& segments;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool from_left = false;
    bool shift = false;
};
[[nodiscard]] std::vector<SegmentChange> extend_range(ExtendRangeInput input);

// Cuts every selected segment that strictly contains `position` in two there.
struct SplitInput {
    std::vector<std::string_view> ids;
    const WorkingSegmentMap& segments;
    std::int64_t position = 0;
};
[[nodiscard]] std::vector<SegmentChange> split(SplitInput input, const store::Environment& env);

}  // namespace quenda::timeline_ops
