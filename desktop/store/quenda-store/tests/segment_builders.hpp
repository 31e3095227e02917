/*
 * Makes timeline segments for tests from positional arguments. `video` and `audio` each build a
 * variant's content, which `segment` takes as its `kind` together with the segment's id and
 * timing.
 */
#pragma once

// Builders of scene timeline segments shared by the store's test programs.

#include <quenda/store/model/model.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quenda::store::testing {

// `start` and `duration` are stored as given, without a range check. A caller that leaves out
// `group` and `order` gets an ungrouped segment with order 0.
inline SceneTimelineSegment segment(std::string id, double start, double duration, SceneTimelineSegmentKind kind,
                                    std::optional<std::string> group = std::nullopt, std::int32_t order = 0) {
    SceneTimelineSegment s;
    s.id = std::move(id);
    s.start = start;
    s.duration = duration;
    s.kind = std::move(kind);
    s.group = std::move(group);
    s.order = order;
    return s;
}

// `content` comes before `clip_start`, so a test that sets an offset must pass a content kind or
// `std::nullopt` first.
inline SceneTimelineSegmentKind video(std::string scene, std::string take, std::string clip,
                                      std::optional<VideoContentKind> content = std::nullopt, double clip_start = 0.0) {
    SceneTimelineSegmentKind::VideoClip v;
    v.scene_id = std::move(scene);
    v.take_id = std::move(take);
    v.clip_id = std::move(clip);
    v.clip_start = clip_start;
    v.content_kind = content;
    return v;
}

inline SceneTimelineSegmentKind audio(std::string scene, std::string take, std::string clip,
                                      std::optional<AudioContentKind> content = std::nullopt, double clip_start = 0.0) {
    SceneTimelineSegmentKind::AudioClip a;
    a.scene_id = std::move(scene);
    a.take_id = std::move(take);
    a.clip_id = std::move(clip);
    a.clip_start = clip_start;
    a.content_kind = content;
    return a;
}

}  // namespace quenda::store::testing
