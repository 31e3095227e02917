#pragma once

// Builders for the playback tests' small projects ("p") and timelines: a scene timeline
// segment, a sequenced patch record, a render timeline of one solid background.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <quenda/render/timeline.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/store.hpp>

namespace playback_tests {

inline quenda::store::SceneTimelineSegment segment(std::string id, double start, double duration,
                                                   quenda::store::SceneTimelineSegmentKind kind) {
    quenda::store::SceneTimelineSegment s;
    s.id = std::move(id);
    s.start = start;
    s.duration = duration;
    s.kind = std::move(kind);
    s.created_at = 1000.0;
    return s;
}

inline quenda::store::GenericPatchRecord record(std::uint32_t sequence, quenda::store::PatchKind kind,
                                                quenda::store::Scope scope = quenda::store::ProjectScope{"p"}) {
    return quenda::store::make_record(sequence, std::make_shared<const quenda::store::GenericPatch>(
                                                    quenda::store::GenericPatch{std::move(kind), std::move(scope)}));
}

// Its duration comes from the clip segments: one clip no layout places, so never opened.
inline quenda::render::Timeline solid_timeline(double seconds) {
    namespace r = quenda::render;
    r::Timeline timeline;
    r::VideoSegment unplaced{{r::VideoSegmentKindVideo{"/nonexistent.mp4", std::nullopt, false}}, 0.0, 0.0, seconds};
    timeline.video.emplace_back(r::VideoTrack{"none", {unplaced}, std::nullopt});
    r::BackgroundTrack background;
    background.segments.emplace_back(r::BackgroundSegment{{r::RenderBackgroundSolid{{10, 20, 30}}}, 0.0, seconds});
    timeline.background = background;
    return timeline;
}

}  // namespace playback_tests
