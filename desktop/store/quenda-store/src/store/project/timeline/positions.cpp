// Positions, ranges and selections on the resolved timeline.

#include "edit.hpp"

#include <quenda/base/fx_hash.hpp>
#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/time/ticks.hpp>

#include <algorithm>
#include <unordered_map>

namespace quenda::store::project {

namespace {

using time::seconds_to_ticks;
using SK = SceneTimelineSegmentKind;

bool holds(const ResolvedScene& s, std::int64_t t, ScenePositionRule rule) {
    switch (rule) {
        case ScenePositionRule::StartInclusive: return s.start <= t && t < s.end;
        case ScenePositionRule::EndInclusive: return s.start < t && t <= s.end;
        case ScenePositionRule::Exclusive: return s.start < t && t < s.end;
    }
    return false;
}

}  // namespace

const ResolvedScene* scene_by_id(const ResolvedTimeline& resolved, std::string_view id) {
    for (const ResolvedScene& s : resolved.scenes) {
        if (s.scene->id == id) return &s;
    }
    return nullptr;
}

base::Result<std::int64_t> resolve_position(const ResolvedTimeline& resolved, const TimelinePosition& position) {
    std::int64_t t = 0;
    if (const auto* a = position.get_if<TimelinePosition::Absolute>()) {
        t = seconds_to_ticks(a->project_time);
    } else {
        const auto& r = *position.get_if<TimelinePosition::Relative>();
        const ResolvedScene* scene = scene_by_id(resolved, r.scene_id);
        if (!scene) return base::fail("Scene not found " + r.scene_id);
        t = scene->start + seconds_to_ticks(r.scene_time);
    }
    return std::min(t, resolved.total_duration);
}

base::Result<std::pair<std::int64_t, std::int64_t>> resolve_range(const ResolvedTimeline& resolved,
                                                                  const TimelineRange& range) {
    auto start = resolve_position(resolved, range.start);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = resolve_position(resolved, range.end);
    if (!end) return std::unexpected(std::move(end.error()));
    return std::pair{*start, *end};
}

std::optional<SceneAt> scene_at_time(const ResolvedTimeline& resolved, std::int64_t t, ScenePositionRule rule) {
    for (const ResolvedScene& s : resolved.scenes) {
        if (holds(s, t, rule)) return SceneAt{&s, t - s.start};
    }
    return std::nullopt;
}

std::optional<SceneAt> scene_at_position(const ResolvedTimeline& resolved, const TimelinePosition& position,
                                         ScenePositionRule rule) {
    if (const auto* a = position.get_if<TimelinePosition::Absolute>()) {
        return scene_at_time(resolved, seconds_to_ticks(a->project_time), rule);
    }
    const auto& r = *position.get_if<TimelinePosition::Relative>();
    const ResolvedScene* scene = scene_by_id(resolved, r.scene_id);
    if (!scene) return std::nullopt;
    return SceneAt{scene, seconds_to_ticks(r.scene_time)};
}

base::Result<std::vector<const ResolvedScene*>> scenes_for_range(const ResolvedTimeline& resolved,
                                                                 const TimelineRange& range,
                                                                 const std::vector<TimelineSelection>& selection) {
    IdSet named;
    for (const TimelineSelection& e : selection) named.insert(e.scene_id);
    const auto bounds = resolve_range(resolved, range);
    if (!bounds) return std::unexpected(bounds.error());
    const auto [start, end] = *bounds;
    std::vector<const ResolvedScene*> out;
    for (const ResolvedScene& s : resolved.scenes) {
        if ((s.start < end && s.end > start) || named.contains(s.scene->id)) out.push_back(&s);
    }
    return out;
}

std::vector<TimelineSelection> expand_selection(const ResolvedTimeline& resolved,
                                                const std::vector<TimelineSelection>& selection) {
    std::vector<TimelineSelection> out = selection;
    IdSet selected_ids;
    for (const TimelineSelection& e : selection) selected_ids.insert(e.segment_id);
    std::vector<TrackItem> selected;
    bool video_seen = false;
    bool screen_seen = false;
    for (const TrackRef& track : resolved.tracks()) {
        for (const TrackItem& item : resolved.track_items(track)) {
            if (!item.segment || !selected_ids.contains(item.segment->id)) continue;
            selected.push_back(item);
            if (const auto* v = item.segment->kind.get_if<SK::VideoClip>()) {
                video_seen = true;
                if (v->content_kind == VideoContentKind::Screen) screen_seen = true;
            }
        }
    }
    auto pull = [&](TrackRef::Kind kind) {
        for (const TrackItem& item : resolved.track_items({kind, nullptr})) {
            if (!item.segment || selected_ids.contains(item.segment->id)) continue;
            const bool over = std::any_of(selected.begin(), selected.end(), [&](const TrackItem& s) {
                return item.start < s.end && item.end > s.start;
            });
            if (over) out.push_back({item.scene->id, item.segment->id});
        }
    };
    if (video_seen) pull(TrackRef::Kind::Layouts);
    if (screen_seen) pull(TrackRef::Kind::ScreenZooms);
    return out;
}

bool group_partially_selected(const Scene& scene, const std::vector<TimelineSelection>& selection) {
    // group -> (some member selected, some member not selected)
    std::unordered_map<std::string_view, std::pair<bool, bool>, base::FxHash, std::equal_to<>> groups;
    const IdSet selected = selected_in_scene(selection, scene.id);
    for (const auto& [id, s] : scene.timeline.segments) {
        if (!s.group) continue;
        auto& [touched, missing] = groups[*s.group];
        (selected.contains(s.id) ? touched : missing) = true;
    }
    return std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.second.first && g.second.second; });
}

std::string position_text(const TimelinePosition& position) { return json::debug_text(position); }

std::vector<std::string_view> selection_ids(const std::vector<TimelineSelection>& selection) {
    std::vector<std::string_view> ids;
    ids.reserve(selection.size());
    for (const TimelineSelection& e : selection) ids.emplace_back(e.segment_id);
    return ids;
}

}  // namespace quenda::store::project
