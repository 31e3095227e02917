/*
 * Cuts each selected segment that spans the position in two. The left part keeps the id and is an
 * update, the right part is an insert under a fresh id.
 */
#include "common.hpp"

#include <quenda/timeline_ops/ops.hpp>

namespace quenda::timeline_ops {

std::vector<SegmentChange> split(SplitInput input, const store::Environment& env) {
    const detail::Selection selection(input.ids);
    const std::int64_t position = input.position;
    std::vector<SegmentChange> changes;
    for (const auto& [key, s] : input.segments) {
        if (!selection.contains(s.id.text())) continue;
        if (!(s.start < position && position < s.end())) continue;
        // For a segment 1000 to 5000 with clip start 200, position 3000 gives d = 2000: the right
        // part runs 3000 to 5000 from clip start 2200.
        const std::int64_t d = position - s.start;
        WorkingSegment left = s;
        left.duration = d;
        WorkingSegment right = s.with_new_id(env);
        right.start = position;
        right.duration = s.duration - d;
        if (right.clip_start) *right.clip_start += d;
        changes.push_back({SegmentChange::Update{std::move(left)}});
        changes.push_back({SegmentChange::Insert{std::move(right)}});
    }
    return changes;
}

}  // namespace quenda::timeline_ops
