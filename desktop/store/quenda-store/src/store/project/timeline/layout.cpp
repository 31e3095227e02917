// Layout and screen-zoom segments: set one over a range (cutting back what lay there
// before), change the selected ones, and apply the screen-zoom hints.

#include "edit.hpp"

#include <quenda/base/fx_hash.hpp>
#include <quenda/interval_utils/intervals.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/reducers.hpp>
#include <quenda/time/ticks.hpp>

#include <unordered_map>

namespace quenda::store::project {

namespace {

using K = CommandKind;
using SK = SceneTimelineSegmentKind;
using RO = interval_utils::RangeOverlap;

// One item of a range routine: its resolved bounds and the user segment to cut, if any.
struct RangeItem {
    // Both bounds are project ticks, comparable with a resolved range, while the segment's own
    // start and duration are seconds within its scene.
    std::int64_t start = 0;
    std::int64_t end = 0;
    // An item without a segment is never cut, but a point lying in it still widens to its bounds.
    const SceneTimelineSegment* segment = nullptr;
};

// The order of the resolved layouts is kept, and it matters: a point on a boundary takes the first
// item that matches.
std::vector<RangeItem> layout_items(const ResolvedTimeline& resolved) {
    std::vector<RangeItem> out;
    for (const ResolvedLayout& l : resolved.layouts) out.push_back({l.start, l.end, l.model});
    return out;
}

std::vector<RangeItem> zoom_items(const ResolvedTimeline& resolved) {
    std::vector<RangeItem> out;
    for (const ResolvedScreenZoom& z : resolved.screen_zooms) out.push_back({z.start, z.end, z.segment});
    return out;
}

// Cuts the items' user segments back from the range and, with a kind, puts a new segment
// of that kind over it in the scene where it starts.
CaseResult update_segment_for_range(const ProjectCommand& c, const ResolvedTimeline& resolved,
                                    const std::vector<RangeItem>& items, const TimelineRange& range,
                                    std::optional<SceneTimelineSegmentKind> kind, bool select) {
    const auto bounds = resolve_range(resolved, range);
    if (!bounds) return std::unexpected(bounds.error());
    std::int64_t start = bounds->first;
    std::int64_t end = bounds->second;

    // A point widens to the item it lies in; the earlier one at a boundary.
    if (start == end) {
        // Both ends count as inside. With items at 0 to 100 and 100 to 250, the point 100 becomes
        // 0 to 100 and the point 180 becomes 100 to 250. After widening, the range covers the item
        // fully.
        const auto it = std::find_if(items.begin(), items.end(),
                                     [&](const RangeItem& i) { return i.start <= start && start <= i.end; });
        if (it == items.end()) {
            QLOG_ERROR(kLogTarget, "No segment found at time: {}", time::Ticks{start}.diagnostic_text());
            return Next::NestedNodes;
        }
        start = it->start;
        end = it->end;
    }

    // Overlaps are measured on the resolved bounds and applied below to the stored segments, found
    // again by id. The keys are views into the segments' own strings, so those must outlive the
    // map.
    std::unordered_map<std::string_view, RO, base::FxHash, std::equal_to<>> overlaps;
    for (const RangeItem& item : items) {
        if (!item.segment) continue;
        if (auto overlap = interval_utils::check_overlap_range(item.start, item.end, start, end)) {
            overlaps.insert_or_assign(item.segment->id, *overlap);
        }
    }
    for (const auto& [scene_id, scene] : c.project.scenes) {
        SceneTimelinePatchBuilder builder(scene.timeline, c.project_id, scene_id);
        for (const auto& [id, s] : scene.timeline.segments) {
            const auto it = overlaps.find(std::string_view(id));
            if (it == overlaps.end()) continue;
            const RO& overlap = it->second;
            if (std::holds_alternative<RO::Whole>(overlap.value)) {
                builder.remove_segment(id);
            } else if (const auto* m = std::get_if<RO::Middle>(&overlap.value)) {
                // The range lies inside the segment, which splits in two. For a segment from 5 s
                // lasting 10 s, with 3 s before and 2 s after, the left part keeps the id and runs
                // from 5 to 8, and the right part gets a new id and runs from 13 to 15.
                const double before = time::ticks_to_seconds(m->before);
                const double after = time::ticks_to_seconds(m->after);
                SceneTimelineSegment left = s;
                left.duration = before;
                builder.insert_segment(id, std::move(left));
                SceneTimelineSegment right = s;
                right.id = c.env.new_id();
                right.start = s.start + s.duration - after;
                right.duration = after;
                // The id is copied first because the segment is moved in the same call, and the
                // order in which arguments are set up is not fixed.
                std::string right_id = right.id;
                builder.insert_segment(std::move(right_id), std::move(right));
            } else if (const auto* h = std::get_if<RO::Head>(&overlap.value)) {
                // The range covers the beginning, so the start moves and the end stays. With 4 s
                // covered, a segment from 5 to 15 becomes 9 to 15.
                const double covered = time::ticks_to_seconds(h->covered);
                SceneTimelineSegment cut = s;
                cut.start = s.start + covered;
                cut.duration = s.duration - covered;
                builder.insert_segment(id, std::move(cut));
            } else {
                // The range covers the end, so only the duration shrinks. With 4 s covered, a
                // segment from 5 to 15 becomes 5 to 11.
                const double covered = time::ticks_to_seconds(std::get<RO::Tail>(overlap.value).covered);
                SceneTimelineSegment cut = s;
                cut.duration = s.duration - covered;
                builder.insert_segment(id, std::move(cut));
            }
        }
        builder.commit(c.patches);
    }
    // Without a kind the command only clears the range; the cuts above are already committed.
    if (!kind) return Next::NestedNodes;

    // A start on a boundary belongs to the later scene, since the new segment lies after that
    // point.
    const auto at = scene_at_time(resolved, start, ScenePositionRule::StartInclusive);
    if (!at) {
        QLOG_ERROR(kLogTarget, "No scene found in position to update segment: {}", time::Ticks{start}.diagnostic_text());
        return Next::NestedNodes;
    }
    const ResolvedScene* scene = at->scene;
    const auto now = c.env.clock();
    if (!now) return std::unexpected(now.error());
    SceneTimelineSegment segment;
    segment.id = c.env.new_id();
    segment.kind = std::move(*kind);
    // Back from project ticks to seconds within the scene. For a scene starting at tick 1000 and a
    // range from 1200 to 1500, the segment starts 200 ticks in and lasts 300. The duration is that
    // of the range, not limited by the scene's end.
    segment.start = time::ticks_to_seconds(start - scene->start);
    segment.duration = time::ticks_to_seconds(end - start);
    segment.edited = true;
    segment.order = 0;
    segment.created_at = *now;
    const std::string id = segment.id;
    // A fresh builder, committed after the cuts, so the new segment arrives once the range has
    // been cleared.
    SceneTimelinePatchBuilder builder(scene->scene->timeline, c.project_id, scene->scene->id);
    builder.insert_segment(id, std::move(segment));
    builder.commit(c.patches);
    if (select) {
        ProjectPatchBuilder project(c.project, c.project_id);
        // The new segment replaces the whole selection; nothing selected before is kept.
        project.set_timeline_selection({TimelineSelection{scene->scene->id, id}});
        project.commit(c.patches);
    }
    return Next::NestedNodes;
}

// Rewrites every selected segment of one kind with `update` applied to its kind.
template <class Kind, class Update>
void rewrite_selected(const ProjectCommand& c, const std::vector<TimelineSelection>& selection, Update update) {
    for (const auto& [scene_id, scene] : c.project.scenes) {
        SceneTimelinePatchBuilder builder(scene.timeline, c.project_id, scene_id);
        const IdSet selected = selected_in_scene(selection, scene.id);
        for (const auto& [id, s] : scene.timeline.segments) {
            if (!selected.contains(s.id) || !s.kind.template is<Kind>()) continue;
            SceneTimelineSegment copy = s;
            // `update` works on the copy's kind. The pointer cannot be null because the test above
            // let only segments of this kind through.
            update(*copy.kind.template get_if<Kind>());
            builder.insert_segment(id, std::move(copy));
        }
        builder.commit(c.patches);
    }
}

// A reset wins over a value given with it, and with neither the field keeps what it had. This lets
// a command change one field without repeating the others.
template <class T>
void apply_field(std::optional<T>& field, const std::optional<T>& value, bool reset) {
    if (reset) {
        field.reset();
    } else if (value) {
        field = value;
    }
}

}  // namespace

CaseResult update_layout_for_range(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineLayoutUpdateForRange>();
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    std::optional<SceneTimelineSegmentKind> kind;
    // With no layout in the payload the kind stays empty, so the range is only cut free of
    // layouts. For a point, that removes the user's layout it lies in.
    if (p.layout) kind = SK::Layout{p.layout};
    return update_segment_for_range(c, *resolved, layout_items(*resolved), p.range, std::move(kind),
                                    p.select_segment.value_or(true));
}

CaseResult create_screen_zoom_for_range(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineScreenZoomCreateForRange>();
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    return update_segment_for_range(c, *resolved, zoom_items(*resolved), p.range, SK::ScreenZoom{p.screen_zoom}, true);
}

CaseResult apply_screen_zoom_hints(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineScreenZoomApplyHints>();
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    // Resolved once for all hints: each is measured against the zooms there were before the
    // command, and a zoom set by one hint is not among the items of the next.
    const auto items = zoom_items(*resolved);
    for (const ScreenZoomHint& hint : p.hints) {
        // Hints leave the selection alone, unlike a zoom created by the user's command. A hint
        // whose point lies in no item is logged and the loop goes on; only a real error ends it.
        auto done = update_segment_for_range(c, *resolved, items, hint.range, SK::ScreenZoom{hint.screen_zoom}, false);
        if (!done) return done;
    }
    return Next::NestedNodes;
}

CaseResult update_layouts_for_selection(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineLayoutUpdateForSelection>();
    rewrite_selected<SK::Layout>(c, p.selection, [&](SK::Layout& layout) {
        apply_field(layout.layout_kind, p.layout.layout_kind, p.layout.reset_layout_kind.value_or(false));
    });
    return Next::NestedNodes;
}

CaseResult update_screen_zooms_for_selection(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineScreenZoomUpdateForSelection>();
    rewrite_selected<SK::ScreenZoom>(c, p.selection, [&](SK::ScreenZoom& zoom) {
        // A segment without zoom settings starts from default ones, and the result is always
        // stored, so the settings are present afterwards even if both fields were reset.
        ScreenZoom value = zoom.screen_zoom.value_or(ScreenZoom{});
        apply_field(value.zoom_factor, p.screen_zoom.zoom_factor, p.screen_zoom.reset_zoom_factor.value_or(false));
        apply_field(value.focus_point, p.screen_zoom.focus_point, p.screen_zoom.reset_focus_point.value_or(false));
        zoom.screen_zoom = std::move(value);
    });
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
