#include "common.hpp"

#include <quenda/timeline_ops/ops.hpp>

#include <algorithm>
#include <limits>

namespace quenda::timeline_ops {

namespace {

constexpr std::string_view kExtendTarget = "quenda_timeline_ops::ops::extend_range";

using namespace detail;

}  // namespace

std::vector<SegmentChange> extend_range(ExtendRangeInput input) {
    const WorkingSegmentMap& segments = input.segments;
    const std::int64_t start = input.start;
    const std::int64_t end = input.end;
    const bool from_left = input.from_left;
    const std::int64_t anchor = from_left ? end : start;
    const Selection selection(input.ids);

    // 1. The selected segments at the edge, and the room their clips leave.
    std::int64_t t = end - start;
    GroupMembers group_members;
    std::vector<const WorkingSegment*> selected;
    for (const auto& [key, s] : segments) {
        if (const std::string* group = group_of(s)) group_members[*group].push_back(&s);
        const bool at_edge = from_left ? (s.start <= end && end < s.end()) : (s.start < start && s.end() >= start);
        if (!at_edge || !selection.contains(s.id.text())) continue;
        selected.push_back(&s);
        if (from_left) {
            // Growing to the left reaches back to the clip's beginning at most.
            if (s.clip_start) t = std::min(t, *s.clip_start);
        } else if (s.clip_duration) {
            // Growing to the right stops where the clip ends.
            const std::int64_t room = *s.clip_duration - s.clip_start.value_or(0) - s.duration;
            t = std::min(t, std::max<std::int64_t>(room, 0));
        }
    }

    // 2. Every selected segment grows by the common amount.
    std::vector<SegmentChange> changes;
    changes.reserve(selected.size());
    ByTrack<std::int64_t> shift_by_track;
    IdSet selected_ids;
    for (const WorkingSegment* s : selected) {
        WorkingSegment u = *s;
        if (from_left) {
            u.start -= t;
            u.duration += t;
            if (u.clip_start) *u.clip_start -= t;
        } else {
            u.duration += t;
        }
        changes.push_back({SegmentChange::Update{std::move(u)}});
        selected_ids.insert(s->id.text());
        if (input.shift) shift_by_track[s->track] += t;
    }
    if (!input.shift) return changes;

    // 4. Later segments of those tracks move; on the left edge the grown segments move
    // back so that they keep their start.
    const WorkingSegmentMap after = apply_segment_changes(segments, changes);
    ShiftById shift_by_id;
    for (const auto& [track, list] : by_track_sorted(after)) {
        const auto a = shift_by_track.find(track);
        if (a == shift_by_track.end()) continue;
        if (from_left) {
            for (const WorkingSegment* s : list) {
                if (selected_ids.contains(s->id.text())) shift_by_id[s->id.text()] = a->second;
            }
        }
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const WorkingSegment* s = *it;
            if (selected_ids.contains(s->id.text())) continue;
            if (s->start < anchor) break;
            shift_by_id[s->id.text()] = a->second;
        }
    }

    // 5. Group members move with a moved member.
    spread_to_groups(shift_by_id, after, group_members, std::numeric_limits<std::int64_t>::min());

    // 6-7. The grown segments take their shift in place; the others that move are added.
    apply_shifts(changes, std::move(shift_by_id), segments, kExtendTarget);
    return changes;
}

}  // namespace quenda::timeline_ops
