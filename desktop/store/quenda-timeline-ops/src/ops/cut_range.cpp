#include "common.hpp"

#include <quenda/interval_utils/intervals.hpp>
#include <quenda/timeline_ops/ops.hpp>

#include <algorithm>

namespace quenda::timeline_ops {

namespace {

constexpr std::string_view kTarget = "quenda_timeline_ops::ops::cut_range";

using namespace detail;
using RO = interval_utils::RangeOverlap;

}  // namespace

std::vector<SegmentChange> cut_range(CutRangeInput input, const store::Environment& env) {
    const WorkingSegmentMap& segments = input.segments;
    const std::int64_t start = std::max<std::int64_t>(input.start, 0);
    const std::int64_t end = input.end;
    const Selection selection(input.ids);

    // 1. The tracks the cut may collapse.
    std::unordered_set<std::uint32_t, TrackHash> affected_tracks;
    if (selection.all()) {
        for (const auto& [id, s] : segments) affected_tracks.insert(s.track);
    } else {
        for (const std::string_view id : input.ids) {
            if (const auto it = segments.find(id); it != segments.end()) affected_tracks.insert(it->second.track);
        }
        if (affected_tracks.empty()) return {};
    }

    // 2. The cut itself.
    std::vector<PendingChange> pending;
    GroupMembers group_members;
    for (const auto& [key, s] : segments) {
        if (const std::string* group = group_of(s)) group_members[*group].push_back(&s);
        if (!selection.contains(s.id.text())) continue;
        const auto overlap = interval_utils::check_overlap_range(s.start, s.end(), start, end);
        if (!overlap) continue;
        if (std::holds_alternative<RO::Whole>(overlap->value)) {
            pending.push_back({PendingChange::Remove{s}});
        } else if (std::holds_alternative<RO::Head>(overlap->value)) {
            WorkingSegment after = s;
            const std::int64_t cut = end - s.start;
            after.start = end;
            after.duration = s.duration - cut;
            if (after.clip_start) *after.clip_start += cut;
            pending.push_back({PendingChange::Update{s, std::move(after)}});
        } else if (std::holds_alternative<RO::Tail>(overlap->value)) {
            WorkingSegment after = s;
            after.duration = start - s.start;
            pending.push_back({PendingChange::Update{s, std::move(after)}});
        } else if (input.collapse && is_layout_or_zoom(s)) {
            // A layout or zoom spanning the range just loses the removed time.
            WorkingSegment after = s;
            after.duration = s.duration - (end - start);
            pending.push_back({PendingChange::Update{s, std::move(after)}});
        } else {
            WorkingSegment left = s;
            left.duration = start - s.start;
            WorkingSegment right = s.with_new_id(env);
            right.start = end;
            right.duration = s.end() - end;
            if (right.clip_start) *right.clip_start += end - s.start;
            pending.push_back({PendingChange::Update{s, std::move(left)}});
            pending.push_back({PendingChange::Insert{std::move(right)}});
        }
    }

    std::vector<SegmentChange> changes;
    changes.reserve(pending.size());
    for (const PendingChange& p : pending) changes.push_back(SegmentChange::from_pending(p));
    if (!input.collapse) return changes;

    // 4. What each track lost: the content cut away...
    ByTrack<std::int64_t> removed_by_track;
    for (const PendingChange& p : pending) {
        if (const auto* c = std::get_if<PendingChange::Insert>(&p.value)) {
            removed_by_track[c->segment.track] += c->segment.duration;
        } else if (const auto* c = std::get_if<PendingChange::Update>(&p.value)) {
            removed_by_track[c->after.track] += c->after.duration - c->before.duration;
        } else {
            const auto& r = std::get<PendingChange::Remove>(p.value).segment;
            removed_by_track[r.track] -= r.duration;
        }
    }
    // 5. ... and the empty time inside the range on the affected tracks.
    for (const auto& [track, list] : by_track_sorted(segments)) {
        if (!affected_tracks.contains(track)) continue;
        std::vector<interval_utils::Span> spans;
        spans.reserve(list.size());
        for (const WorkingSegment* s : list) spans.push_back({s->start, s->end()});
        const auto m = interval_utils::mask(std::span<const interval_utils::Span>(spans));
        // The entry is made by a gap only: a track that lost nothing and has no empty time
        // in the range has no shift, so nothing on it is rewritten.
        for (const auto& gap : interval_utils::mask_gaps_in_range(m, start, end)) {
            removed_by_track[track] -= gap.end - gap.start;
        }
    }

    // 6-7. Everything at or after the range's start on such a track moves by its loss.
    const WorkingSegmentMap after_cut = apply_segment_changes(segments, changes);
    ShiftById shift_by_id;
    for (const auto& [key, s] : after_cut) {
        const auto it = removed_by_track.find(s.track);
        if (it == removed_by_track.end()) continue;
        if (s.start >= start) shift_by_id[s.id.text()] = it->second;
    }

    // 8. Group members that begin at or after the start move with a moved member.
    spread_to_groups(shift_by_id, after_cut, group_members, start);

    // 9-10. Changed segments take their shift in place; untouched segments that move are
    // added.
    apply_shifts(changes, std::move(shift_by_id), segments, kTarget);
    return changes;
}

}  // namespace quenda::timeline_ops
