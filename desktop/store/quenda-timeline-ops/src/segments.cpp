/*
 * Builds a map of segments in ticks from a scene's stored timeline, and turns the outcome of a cut
 * into a change of such a map. The segments refer to the scene's id texts and stored segments, so
 * the scene must outlive the map and keep them in place.
 */
#include <quenda/timeline_ops/segments.hpp>

#include <quenda/base/uuid.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/time/ticks.hpp>

namespace quenda::timeline_ops {

namespace {

// Joins the lambdas of from_outcome into one visitor, chosen by the type of the outcome.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// How long the clip's material runs: the clip's own duration, else its media's.
std::optional<std::int64_t> source_duration_of(const store::Project& project, const std::string& scene_id,
                                               const std::string& take_id, const std::string& clip_id) {
    const store::Clip* clip = store::get_clip(project, scene_id, take_id, clip_id);
    if (!clip) return std::nullopt;
    if (clip->duration) return time::seconds_to_ticks(*clip->duration);
    const store::Media* media = store::get_media(project, clip->media);
    if (media && media->duration) return time::seconds_to_ticks(*media->duration);
    // Neither the clip nor its media gives a length, or the media is not found; the caller then
    // stores no duration instead of zero.
    return std::nullopt;
}

}  // namespace

Segment Segment::with_new_id() const {
    Segment copy = *this;
    // The id is a newly made UUID, whose text the copy must own because no scene holds it. The
    // pointer to the stored segment stays the same.
    copy.id = SegmentId::owned(base::new_uuid_v4());
    return copy;
}

SegmentMap segments_from_scene(const store::Project& project, const SegmentTracks& tracks,
                               const store::Scene& scene) {
    SegmentMap map;
    map.reserve(scene.timeline.segments.size());
    for (const auto& [id, stored] : scene.timeline.segments) {
        Segment s;
        s.id = SegmentId::borrowed(id);
        s.segment = &stored;
        // Stored times are seconds: a start of 0.5 becomes 5000 ticks.
        s.start = time::seconds_to_ticks(stored.start);
        s.duration = time::seconds_to_ticks(stored.duration);
        std::visit(
            [&](const auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, store::SceneTimelineSegmentKind::VideoClip> ||
                              std::is_same_v<K, store::SceneTimelineSegmentKind::AudioClip>) {
                    // The kind's own scene id: a clip may come from another scene's take.
                    s.clip_start = time::seconds_to_ticks(kind.clip_start);
                    s.source_duration = source_duration_of(project, kind.scene_id, kind.take_id, kind.clip_id);
                }
            },
            stored.kind.value);
        // A segment without an entry in the table keeps the track it was default-built with.
        if (const auto it = tracks.find(std::string_view(id)); it != tracks.end()) s.track = it->second;
        SegmentId key = s.id;
        map.insert_or_assign(std::move(key), std::move(s));
    }
    return map;
}

// For a changed segment just the state after the cut goes on, so a caller that needs the earlier
// state must read it from the outcome.
SegmentChange SegmentChange::from_outcome(const CutOutcome& outcome) {
    return std::visit(Overloaded{
                          [](const CutOutcome::Added& a) { return SegmentChange{Insert{a.segment}}; },
                          [](const CutOutcome::Changed& c) { return SegmentChange{Update{c.after}}; },
                          [](const CutOutcome::Removed& r) { return SegmentChange{Remove{r.segment}}; },
                      },
                      outcome.value);
}

}  // namespace quenda::timeline_ops
