// Moving the selected segments of one scene so that the earliest starts at a position, in
// the same scene or in another. Only starts change; a move to another scene takes the
// segments out of the old scene and puts them, ids and all, into the new one.

#include "edit.hpp"

#include <quenda/log/log.hpp>
#include <quenda/time/ticks.hpp>

namespace quenda::store::project {

namespace {

using K = CommandKind;

}  // namespace

CaseResult move_segments(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineMove>();
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    const auto pos = resolve_position(*resolved, p.earliest_position);
    if (!pos) return std::unexpected(pos.error());
    if (p.selection.empty()) return base::fail("No selection provided for move operation");

    const std::string& source_id = p.selection.front().scene_id;
    std::vector<TimelineSelection> own;
    for (const TimelineSelection& e : p.selection) {
        if (e.scene_id == source_id) own.push_back(e);
    }
    const std::vector<TimelineSelection> moved = expand_selection(*resolved, own);

    const ResolvedScene* source = scene_by_id(*resolved, source_id);
    if (!source) return base::fail("Scene not found: " + source_id);
    const auto& segments = source->scene->timeline.segments;

    // The earliest moved segment on the project timeline; the first recorded among equals.
    const SceneTimelineSegment* earliest = nullptr;
    std::int64_t earliest_start = 0;
    const IdSet moved_ids = selected_in_scene(moved, source_id);
    for (const auto& [id, s] : segments) {
        if (!moved_ids.contains(s.id)) continue;
        const std::int64_t start = source->start + time::seconds_to_ticks(s.start);
        if (!earliest || start < earliest_start) {
            earliest = &s;
            earliest_start = start;
        }
    }
    if (!earliest) return base::fail("No segments found in scene: " + source_id);

    const auto target = scene_at_position(*resolved, p.earliest_position, ScenePositionRule::StartInclusive);
    if (!target) return base::fail("No scene found in position: " + position_text(p.earliest_position));

    auto copy_each = [&](SceneTimelinePatchBuilder& builder, auto start_of) {
        for (const TimelineSelection& e : moved) {
            const auto it = segments.find(e.segment_id);
            if (it == segments.end()) {
                QLOG_WARN(kLogTarget, "Segment not found: {}", e.segment_id);
                continue;
            }
            SceneTimelineSegment copy = it->second;
            copy.start = start_of(copy);
            builder.insert_segment(e.segment_id, std::move(copy));
        }
    };

    const Scene& target_scene = *target->scene->scene;
    if (target_scene.id != source_id) {
        SceneTimelinePatchBuilder removal(source->scene->timeline, c.project_id, source_id);
        for (const TimelineSelection& e : moved) removal.remove_segment(e.segment_id);
        removal.commit(c.patches);
        const double d = time::ticks_to_seconds(*pos - target->scene->start);
        SceneTimelinePatchBuilder insertion(target_scene.timeline, c.project_id, target_scene.id);
        copy_each(insertion, [&](const SceneTimelineSegment& s) { return s.start - earliest->start + d; });
        insertion.commit(c.patches);
    } else {
        const double d = time::ticks_to_seconds(*pos - earliest_start);
        SceneTimelinePatchBuilder builder(source->scene->timeline, c.project_id, source_id);
        copy_each(builder, [&](const SceneTimelineSegment& s) { return s.start + d; });
        builder.commit(c.patches);
    }
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
