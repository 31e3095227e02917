#pragma once

// The project the store benchmarks work on: scenes "s0".. each with a line of script, three
// takes of two clips (each clip its own video and audio media) and ten back-to-back
// two-second video segments "g0".."g9".

#include <quenda/store/model/model.hpp>

#include <string>

namespace quenda::bench {

inline std::string numbered_id(const char* prefix, int n) { return std::string(prefix) + std::to_string(n); }

// Segment `n` of a scene's timeline: a video clip of take "t0", clip "c0".
inline store::SceneTimelineSegment bench_segment(const std::string& segment_id, int scene, int n) {
    store::SceneTimelineSegment s{.id = segment_id, .start = n * 2.0, .duration = 2.0, .order = n};
    s.kind = store::SceneTimelineSegmentKind::VideoClip{
        .scene_id = numbered_id("s", scene), .take_id = "t0", .clip_id = "c0", .clip_start = n * 2.0};
    return s;
}

// `project` with `scenes` scenes and their media added.
inline store::Project with_bench_scenes(store::Project project, int scenes) {
    using namespace store;
    for (int i = 0; i < scenes; ++i) {
        Scene s;
        s.id = numbered_id("s", i);
        s.seq = LSeq{"O" + std::to_string(i)};
        s.name = "Scene " + std::to_string(i);
        s.script = RichText{.content = {BlockNode{ParagraphNode{{InlineNode{TextNode{.text = "A line of script"}}}}}}};
        for (int t = 0; t < 3; ++t) {
            Take take{.id = numbered_id("t", t), .started_at = 1.7e9};
            for (int c = 0; c < 2; ++c) {
                const std::string media = numbered_id("m", i * 10 + t * 2 + c);
                take.clips.insert_or_assign(numbered_id("c", c),
                                            Clip{.id = numbered_id("c", c), .media = media, .start_offset = 0.0});
                project.medias.insert_or_assign(media,
                                                Media{.id = media, .tracks = {MediaTrack::Video, MediaTrack::Audio}});
            }
            s.takes.insert_or_assign(take.id, take);
        }
        for (int g = 0; g < 10; ++g)
            s.timeline.segments.insert_or_assign(numbered_id("g", g), bench_segment(numbered_id("g", g), i, g));
        project.scenes.insert_or_assign(s.id, s);
    }
    return project;
}

}  // namespace quenda::bench
