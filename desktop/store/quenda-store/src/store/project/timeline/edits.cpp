// Trims, cuts, untrims, splits and deletes of timeline segments: per scene concerned, the
// scene's working segments go through one timeline operation and its changes are written
// back as one scene-timeline patch.

#include "edit.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/reducers.hpp>
#include <quenda/time/ticks.hpp>
#include <quenda/timeline_ops/ops.hpp>

#include <algorithm>

namespace quenda::store::project {

namespace {

namespace ops = timeline_ops;
using K = CommandKind;
using SK = SceneTimelineSegmentKind;
using time::seconds_to_ticks;

// Changes the timeline by handing one scene at a time to a timeline operation and committing the
// changes it returns. Each case resolves the timeline, settles the selection and the scenes
// concerned, converts positions in the project into ticks from the scene's start, and builds the
// working segments the operation reads. Trims and the range cut share one routine and the two
// untrims another; split and delete call their operations directly. The working segments are built
// from the project as the command received it, not from patches written so far.
base::Status commit(const ProjectCommand& c, const Scene& scene, const std::vector<ops::SegmentChange>& changes) {
    return ops::commit_segment_changes(c.project_id, scene, changes, c.patches, c.env);
}

// Cuts [start, end) out of every scene concerned; `group_test` keeps a scene whose group
// the selection only partly holds from collapsing.
CaseResult cut_scenes(const ProjectCommand& c, const ResolvedTimeline& resolved,
                      const std::vector<TimelineSelection>& selection, const TimelineRange& range, bool collapse,
                      bool group_test) {
    const auto scenes = scenes_for_range(resolved, range, selection);
    if (!scenes) return std::unexpected(scenes.error());
    const auto bounds = resolve_range(resolved, range);
    if (!bounds) return std::unexpected(bounds.error());
    const auto [start, end] = *bounds;
    for (const ResolvedScene* entry : *scenes) {
        const ops::WorkingSegmentMap map = ops::build_working_segments(c.project, resolved.rows, *entry->scene);
        // Collapse is decided per scene, so a partly held group in one scene does not stop another
        // scene from collapsing.
        const bool scene_collapse = collapse && !(group_test && group_partially_selected(*entry->scene, selection));
        // The bounds are in project ticks and the operation takes ticks into the scene. For a
        // scene starting at 1000, the range 1200 to 1500 becomes 200 to 500. Nothing is clamped
        // here: a range from 800 becomes -200 for that scene.
        const auto changes = ops::cut_range(
            {selection_ids(selection), map, start - entry->start, end - entry->start, scene_collapse}, c.env);
        if (auto done = commit(c, *entry->scene, changes); !done) return std::unexpected(std::move(done.error()));
    }
    return Next::NestedNodes;
}

// Stretches segments within a single scene, which the caller must have chosen. `from_left` tells
// the operation which side is extended, and a missing `shift` counts as true.
CaseResult extend(const ProjectCommand& c, const ResolvedTimeline& resolved, const ResolvedScene& entry,
                  const std::vector<TimelineSelection>& selection, const TimelineRange& range, bool from_left,
                  std::optional<bool> shift) {
    const auto bounds = resolve_range(resolved, range);
    if (!bounds) return std::unexpected(bounds.error());
    const auto [start, end] = *bounds;
    const ops::WorkingSegmentMap map = ops::build_working_segments(c.project, resolved.rows, *entry.scene);
    const auto changes = ops::extend_range(
        {selection_ids(selection), map, start - entry.start, end - entry.start, from_left, shift.value_or(true)});
    if (auto done = commit(c, *entry.scene, changes); !done) return std::unexpected(std::move(done.error()));
    return Next::NestedNodes;
}

// Both trims carry the same payload: the range is cut from the selection, and a scene whose
// group the selection only partly holds does not collapse.
template <class Kind>
CaseResult trim(const ProjectCommand& c) {
    const auto& p = c.payload<Kind>();
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    // The selection is widened first, so layouts over selected clips and zooms over selected
    // screen clips are cut along with them. Collapse is on unless the payload turns it off.
    return cut_scenes(c, *resolved, expand_selection(*resolved, p.selection), p.range, p.collapse.value_or(true), true);
}

}  // namespace

CaseResult right_trim(const ProjectCommand& c) { return trim<K::ProjectTimelineClipRightTrim>(c); }
CaseResult left_trim(const ProjectCommand& c) { return trim<K::ProjectTimelineClipLeftTrim>(c); }

CaseResult cut_range_case(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineCutRange>();
    // The payload's range wins over the one stored in the project. With neither there is nothing
    // to cut, and the case ends without a patch.
    const TimelineRange* range = p.range ? &*p.range : (c.project.timeline_range ? &*c.project.timeline_range : nullptr);
    if (!range) return Next::Done;
    // Only an absent selection falls back to the project's. One that is present but empty is used
    // as it is.
    const auto& given = p.selection ? *p.selection : c.project.timeline_selection;
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    // Unlike the trims, this passes false for the group test, so a partly selected group does not
    // hold back the collapse.
    auto cut = cut_scenes(c, *resolved, expand_selection(*resolved, given), *range, p.collapse.value_or(true), false);
    if (!cut) return cut;
    ProjectPatchBuilder builder(c.project, c.project_id);
    // The stored range is cleared once the cut has succeeded, also when the range came from the
    // payload. After a failed cut it stays.
    builder.set_timeline_range(std::nullopt);
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult right_untrim(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineClipRightUntrim>();
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    const auto selection = expand_selection(*resolved, p.selection);
    const ResolvedScene* entry = nullptr;
    if (!selection.empty()) {
        // The first entry decides the scene for the whole command, even if later entries name
        // others. The widened selection begins with the given entries, so this is the first one
        // the caller sent.
        entry = scene_by_id(*resolved, selection.front().scene_id);
        if (!entry) {
            QLOG_ERROR(kLogTarget, "No scene found in selection: {}", selection.front().scene_id);
            return Next::Done;
        }
    } else {
        // The range starts where the clip now ends, so a point between two scenes must count for
        // the earlier one. With scenes at 0 to 100 and 100 to 200, the position 100 finds the
        // first.
        const auto at = scene_at_position(*resolved, p.range.start, ScenePositionRule::EndInclusive);
        if (!at) {
            QLOG_ERROR(kLogTarget, "No scene found in position: {}", position_text(p.range.start));
            return Next::Done;
        }
        entry = at->scene;
    }
    return extend(c, *resolved, *entry, selection, p.range, false, p.shift);
}

CaseResult left_untrim(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineClipLeftUntrim>();
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    const auto selection = expand_selection(*resolved, p.selection);
    // The mirror of the right untrim: the range ends where the clip now starts, so a boundary
    // belongs to the later scene, and 100 between 0 to 100 and 100 to 200 finds the second. The
    // scene comes from this position even when a selection is given.
    const auto at = scene_at_position(*resolved, p.range.end, ScenePositionRule::StartInclusive);
    if (!at) {
        QLOG_ERROR(kLogTarget, "No scene found in position: {}", position_text(p.range.end));
        return Next::Done;
    }
    return extend(c, *resolved, *at->scene, selection, p.range, true, p.shift);
}

CaseResult split_case(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineSplit>();
    // The selection is used without widening, so layouts and zooms over selected clips are not
    // added to it.
    const auto& selection = p.selection ? *p.selection : c.project.timeline_selection;
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    // An absolute position on a scene's edge matches no scene under this rule: with a scene at 0
    // to 100, splitting at 0 or 100 logs an error and changes nothing.
    const auto at = scene_at_position(*resolved, p.position, ScenePositionRule::Exclusive);
    if (!at) {
        QLOG_ERROR(kLogTarget, "No scene found in position: {}", position_text(p.position));
        return Next::Done;
    }
    const ops::WorkingSegmentMap map = ops::build_working_segments(c.project, resolved->rows, *at->scene->scene);
    const auto changes = ops::split({selection_ids(selection), map, at->offset}, c.env);
    if (auto done = commit(c, *at->scene->scene, changes); !done) return std::unexpected(std::move(done.error()));
    return Next::NestedNodes;
}

CaseResult delete_segments(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineDelete>();
    const bool prefers_collapsing = p.prefers_collapsing.value_or(true);
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    for (const ResolvedScene& entry : resolved->scenes) {
        const Scene& scene = *entry.scene;
        const IdSet selected = selected_in_scene(p.selection, scene.id);
        // The span of this scene's selected segments.
        std::int64_t lo = entry.end - entry.start;
        // The span starts out inverted, from the scene's length down to 0, so a scene with nothing
        // selected keeps `lo` >= `hi` and is skipped below. Selected segments at 200 to 300 and
        // 600 to 700 give the span 200 to 700.
        std::int64_t hi = 0;
        for (const auto& [id, s] : scene.timeline.segments) {
            if (!selected.contains(s.id)) continue;
            lo = std::min(lo, seconds_to_ticks(s.start));
            hi = std::max(hi, seconds_to_ticks(s.start + s.duration));
        }
        if (lo >= hi) continue;
        // Collapse only when a clip goes: a layout or zoom alone leaves its time in place.
        bool clip_selected = false;
        for (const TimelineSelection& e : p.selection) {
            const auto it = scene.timeline.segments.find(e.segment_id);
            if (it == scene.timeline.segments.end()) {
                QLOG_WARN(kLogTarget, "Segment not found: {}", e.segment_id);
                continue;
            }
            if (it->second.kind.is<SK::VideoClip>() || it->second.kind.is<SK::AudioClip>()) {
                clip_selected = true;
                break;
            }
        }
        // All three must hold: the caller allows it, a clip is going, and no group of the scene is
        // only partly selected.
        const bool collapse = prefers_collapsing && clip_selected && !group_partially_selected(scene, p.selection);
        const ops::WorkingSegmentMap map = ops::build_working_segments(c.project, resolved->rows, scene);
        // Segment starts already count from the scene's start, so the span is passed as it is,
        // without the subtraction the range cut needs.
        const auto changes = ops::cut_range({selection_ids(p.selection), map, lo, hi, collapse}, c.env);
        if (auto done = commit(c, scene, changes); !done) return std::unexpected(std::move(done.error()));
    }
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
