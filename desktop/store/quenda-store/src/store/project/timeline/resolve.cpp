#include <quenda/store/timeline.hpp>

#include <quenda/interval_utils/intervals.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store_core/sequence.hpp>
#include <quenda/time/ticks.hpp>

#include <algorithm>
#include <compare>

namespace quenda::store {

namespace {

constexpr std::string_view kTarget = "quenda_store::store::project::timeline::resolve";

using time::seconds_to_ticks;
using SK = SceneTimelineSegmentKind;

// A piece of layout while the layouts are being combined.
struct AbsoluteLayoutSegment {
    const SceneTimelineSegment* model = nullptr;
    std::optional<LayoutKind> kind;
    std::int64_t absolute_start_time = 0;
    std::int64_t absolute_end_time = 0;

    [[nodiscard]] AbsoluteLayoutSegment with_range(std::int64_t s, std::int64_t e) const {
        return {model, kind, s, e};
    }
};
[[maybe_unused]] std::int64_t interval_start(const AbsoluteLayoutSegment& s) { return s.absolute_start_time; }
[[maybe_unused]] std::int64_t interval_end(const AbsoluteLayoutSegment& s) { return s.absolute_end_time; }

std::string debug_piece(const AbsoluteLayoutSegment& piece) {
    std::string model = piece.model ? "Some(" + json::debug_text(*piece.model) + ")" : "None";
    std::string kind = piece.kind ? "Some(" + json::debug_text(*piece.kind) + ")" : "None";
    return "AbsoluteLayoutSegment { model: " + model + ", kind: " + kind +
           ", absolute_start_time: " + std::to_string(piece.absolute_start_time) +
           ", absolute_end_time: " + std::to_string(piece.absolute_end_time) + " }";
}

bool is_clip(const SceneTimelineSegment& s) { return s.kind.is<SK::VideoClip>() || s.kind.is<SK::AudioClip>(); }

// Seconds the scene lasts: its clips' latest end (not below 0), or 3 s without clips.
double scene_length(const Scene& scene) {
    bool any = false;
    double length = 0.0;
    for (const auto& [id, s] : scene.timeline.segments) {
        if (!is_clip(s)) continue;
        length = any ? std::max(length, s.start + s.duration) : s.start + s.duration;
        any = true;
    }
    return any ? std::max(length, 0.0) : 3.0;
}

// Whether the placement fits beside everything on the lane (touching is allowed).
bool fits(const Lane& lane, std::int64_t start, std::int64_t end) {
    return std::all_of(lane.begin(), lane.end(),
                       [&](const ClipPlacement& p) { return p.end <= start || p.start >= end; });
}

// The clip segments of one kind of one scene, by order, then start.
template <class Kind>
std::vector<const SceneTimelineSegment*> clips_of(const Scene& scene) {
    std::vector<const SceneTimelineSegment*> out;
    for (const auto& [id, s] : scene.timeline.segments) {
        if (s.kind.template is<Kind>()) out.push_back(&s);
    }
    std::stable_sort(out.begin(), out.end(), [](const SceneTimelineSegment* a, const SceneTimelineSegment* b) {
        if (a->order != b->order) return a->order < b->order;
        return std::strong_order(a->start, b->start) < 0;
    });
    return out;
}

template <class Key>
void place(std::map<Key, std::vector<Lane>>& lanes, const Key& key, const ResolvedScene& scene,
           const SceneTimelineSegment& segment) {
    const std::int64_t start = scene.start + seconds_to_ticks(segment.start);
    const std::int64_t end = std::min(start + seconds_to_ticks(segment.duration), scene.end);
    auto& kind_lanes = lanes[key];
    for (std::size_t i = 0; i < kMaxLanesPerKind; ++i) {
        if (i == kind_lanes.size()) kind_lanes.emplace_back();
        if (fits(kind_lanes[i], start, end)) {
            kind_lanes[i].push_back({&segment, scene.scene, start, end});
            return;
        }
    }
    QLOG_WARN(kTarget, "Segment {} overlaps a clip on each of the {} lanes of its kind and is left out", segment.id,
              kMaxLanesPerKind);
}

LayoutSource source(std::optional<VideoContentKind> kind, std::size_t lane) {
    return LayoutSource{kind, static_cast<std::int32_t>(lane)};
}

// The layout the playing lanes call for, or none in a gap between clips.
std::optional<LayoutKind> default_layout(const std::vector<std::pair<std::optional<VideoContentKind>, std::size_t>>& lanes,
                                         const interval_utils::OverlapRegion<ClipPlacement>& region) {
    std::optional<std::size_t> video, camera, screen;
    for (const auto& entry : region.items) {
        const auto& [kind, index] = lanes[entry.group];
        auto& slot = !kind ? video : (*kind == VideoContentKind::Camera ? camera : screen);
        slot = slot ? std::max(*slot, index) : index;
    }
    if (video) return LayoutKind::Fullscreen{source(std::nullopt, *video)};
    if (screen && camera) {
        return LayoutKind::Corner{source(VideoContentKind::Screen, *screen), source(VideoContentKind::Camera, *camera)};
    }
    if (screen) return LayoutKind::Fullscreen{source(VideoContentKind::Screen, *screen)};
    if (camera) return LayoutKind::Fullscreen{source(VideoContentKind::Camera, *camera)};
    return std::nullopt;
}

}  // namespace

std::vector<TrackRef> ResolvedTimeline::tracks() const {
    std::vector<TrackRef> out;
    for (const auto& [kind, lanes] : video_lanes) {
        for (const Lane& lane : lanes) out.push_back({TrackRef::Kind::VideoLane, &lane});
    }
    for (const auto& [kind, lanes] : audio_lanes) {
        for (const Lane& lane : lanes) out.push_back({TrackRef::Kind::AudioLane, &lane});
    }
    return out;
}

std::vector<TrackItem> ResolvedTimeline::track_items(const TrackRef& track) const {
    std::vector<TrackItem> out;
    switch (track.kind) {
        case TrackRef::Kind::VideoLane:
        case TrackRef::Kind::AudioLane: {
            const auto kind = track.kind == TrackRef::Kind::VideoLane ? TrackItem::Kind::Video : TrackItem::Kind::Audio;
            for (const ClipPlacement& p : *track.lane) out.push_back({kind, p.start, p.end, p.scene, p.segment});
            break;
        }
        case TrackRef::Kind::Layouts:
            for (const ResolvedLayout& l : layouts) out.push_back({TrackItem::Kind::Layout, l.start, l.end, l.scene, l.model});
            break;
        case TrackRef::Kind::ScreenZooms:
            for (const ResolvedScreenZoom& z : screen_zooms) {
                out.push_back({TrackItem::Kind::ScreenZoom, z.start, z.end, z.scene, z.segment});
            }
            break;
        case TrackRef::Kind::Background: break;
    }
    return out;
}

base::Result<ResolvedTimeline> resolve_timeline(const Project& project) {
    ResolvedTimeline out;

    // 1. The scenes end to end; each end is rounded from the running sum in seconds.
    double sum = 0.0;
    for (const Scene* scene : store_core::sorted_by_seq(project.scenes)) {
        const std::int64_t start = seconds_to_ticks(sum);
        sum += scene_length(*scene);
        out.scenes.push_back({scene, start, seconds_to_ticks(sum)});
    }
    if (!out.scenes.empty()) out.total_duration = out.scenes.back().end;

    // 2-3. Clips on the lowest free lane of their content kind, shared by all scenes.
    for (const ResolvedScene& scene : out.scenes) {
        for (const SceneTimelineSegment* s : clips_of<SK::VideoClip>(*scene.scene)) {
            place(out.video_lanes, s->kind.get_if<SK::VideoClip>()->content_kind, scene, *s);
        }
        for (const SceneTimelineSegment* s : clips_of<SK::AudioClip>(*scene.scene)) {
            place(out.audio_lanes, s->kind.get_if<SK::AudioClip>()->content_kind, scene, *s);
        }
    }

    // 4. Default layouts from the video lanes that play at each moment.
    std::vector<std::pair<std::optional<VideoContentKind>, std::size_t>> lane_names;
    std::vector<std::vector<const ClipPlacement*>> groups;
    for (const auto& [kind, lanes] : out.video_lanes) {
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            lane_names.emplace_back(kind, i);
            auto& group = groups.emplace_back();
            for (const ClipPlacement& p : lanes[i]) group.push_back(&p);
        }
    }
    std::vector<AbsoluteLayoutSegment> defaults;
    for (const auto& region : interval_utils::overlap_change_regions(
             std::span<const std::vector<const ClipPlacement*>>(groups))) {
        defaults.push_back({nullptr, default_layout(lane_names, region), region.start, region.end});
    }

    // 5. The user's layout segments, not limited to their scenes.
    std::vector<AbsoluteLayoutSegment> user;
    for (const ResolvedScene& scene : out.scenes) {
        for (const auto& [id, s] : scene.scene->timeline.segments) {
            const auto* layout = s.kind.get_if<SK::Layout>();
            if (!layout) continue;
            const std::int64_t start = scene.start + seconds_to_ticks(s.start);
            user.push_back({&s, layout->layout_kind, start, start + seconds_to_ticks(s.duration)});
        }
    }
    std::stable_sort(user.begin(), user.end(), [](const auto& a, const auto& b) {
        return a.absolute_start_time < b.absolute_start_time;
    });

    // 6. User segments stay whole; defaults survive where none lies.
    const auto combined = interval_utils::overlap_segments(std::span<const AbsoluteLayoutSegment>(defaults),
                                                           std::span<const AbsoluteLayoutSegment>(user));

    // 7. A piece of 0.2 s or less is absorbed by the piece before it.
    std::vector<AbsoluteLayoutSegment> pieces;
    for (const AbsoluteLayoutSegment& piece : combined) {
        const double length = time::ticks_to_seconds(piece.absolute_end_time - piece.absolute_start_time);
        if (length > 0.2 || pieces.empty()) {
            pieces.push_back(piece);
        } else {
            pieces.back().absolute_end_time = piece.absolute_end_time;
        }
    }

    // 8. Each piece belongs to the scene it starts in (scene bounds never decrease).
    for (const AbsoluteLayoutSegment& piece : pieces) {
        const std::int64_t t = piece.absolute_start_time;
        const auto it = std::partition_point(out.scenes.begin(), out.scenes.end(),
                                             [&](const ResolvedScene& s) { return s.end <= t; });
        if (it == out.scenes.end() || it->start > t) {
            QLOG_WARN(kTarget, "Layout segment not associated with any scene: {}", debug_piece(piece));
            continue;
        }
        out.layouts.push_back({piece.kind, it->scene, piece.model, piece.absolute_start_time, piece.absolute_end_time});
    }

    // 9. Screen zooms, scene by scene.
    for (const ResolvedScene& scene : out.scenes) {
        for (const auto& [id, s] : scene.scene->timeline.segments) {
            if (!s.kind.is<SK::ScreenZoom>()) continue;
            const std::int64_t start = scene.start + seconds_to_ticks(s.start);
            out.screen_zooms.push_back({&s, scene.scene, start, start + seconds_to_ticks(s.duration)});
        }
    }

    // 10. The background over the whole timeline.
    if (!out.scenes.empty()) {
        out.backgrounds.push_back({project.timeline.background.main_kind, out.scenes.front().scene, 0, out.total_duration});
    }

    // 11. Rows: the lanes in order, then the layouts, then the zooms.
    std::uint32_t row = 0;
    for (const TrackRef& track : out.tracks()) {
        ++row;
        for (const ClipPlacement& p : *track.lane) out.rows[p.segment->id] = row;
    }
    for (const ResolvedLayout& l : out.layouts) {
        if (l.model) out.rows[l.model->id] = row + 1;
    }
    for (const ResolvedScreenZoom& z : out.screen_zooms) out.rows[z.segment->id] = row + 2;
    return out;
}

}  // namespace quenda::store
