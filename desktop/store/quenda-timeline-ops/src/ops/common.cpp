/*
 * Settles which segments move when an operation shifts part of a timeline, and folds those moves
 * into its list of changes. The operations fill a table of shifts by segment id, let it spread
 * through groups and hand it over at the end. The table holds views of id text, so the map it was
 * filled from must live until then.
 */
#include "common.hpp"

#include <quenda/log/log.hpp>

#include <algorithm>

namespace quenda::timeline_ops::detail {

ByTrack<std::vector<const WorkingSegment*>> by_track_sorted(const WorkingSegmentMap& map) {
    ByTrack<std::vector<const WorkingSegment*>> out;
    for (const auto& [id, s] : map) out[s.track].push_back(&s);
    for (auto& [track, list] : out) {
        std::stable_sort(list.begin(), list.end(),
                         [](const WorkingSegment* a, const WorkingSegment* b) { return a->start < b->start; });
    }
    return out;
}

void spread_to_groups(ShiftById& shift_by_id, const WorkingSegmentMap& after, const GroupMembers& group_members,
                      std::int64_t min_start) {
    // Walking a copy lets entries be added without upsetting the iteration, and a member added
    // here does not spread further.
    const ShiftById walked = shift_by_id;
    for (const auto& [id, shift] : walked) {
        const auto it = after.find(id);
        if (it == after.end()) continue;
        const std::string* group = group_of(it->second);
        if (!group) continue;
        const auto members = group_members.find(std::string_view(*group));
        if (members == group_members.end()) continue;
        for (const WorkingSegment* m : members->second) {
            if (!shift_by_id.contains(m->id.text()) && m->start >= min_start) shift_by_id.emplace(m->id.text(), shift);
        }
    }
}

void apply_shifts(std::vector<SegmentChange>& changes, ShiftById shift_by_id, const WorkingSegmentMap& segments,
                  std::string_view target) {
    // A removed segment is cleared too, so the result never both removes a segment and
    // puts a moved copy of it back.
    for (SegmentChange& change : changes) {
        WorkingSegment& w = change.segment();
        const auto it = shift_by_id.find(w.id.text());
        if (it == shift_by_id.end()) continue;
        if (!std::holds_alternative<SegmentChange::Remove>(change.value)) w.start += it->second;
        // A settled shift is dropped, which leaves the loop below the segments that no change
        // mentions. Collapsing ticks 100 to 200 out of a segment 0 to 300 gives a right piece at
        // 200 and a shift of -100, so that piece ends up at 100.
        shift_by_id.erase(it);
    }
    for (const auto& [id, shift] : shift_by_id) {
        const auto it = segments.find(id);
        if (it == segments.end()) {
            QLOG_ERROR(target, "Segment not found: {} in cut_range", id);
            continue;
        }
        WorkingSegment moved = it->second;
        moved.start += shift;
        changes.push_back({SegmentChange::Update{std::move(moved)}});
    }
}

}  // namespace quenda::timeline_ops::detail
