#pragma once

// Small builders of scenes and segments for the timeline tests, and the fixture project the
// command tests edit.

#include <quenda/store/defaults.hpp>
#include <quenda/store/model/model.hpp>

#include "../segment_builders.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenda::store::timeline_testing {

using SK = SceneTimelineSegmentKind;

using testing::audio;
using testing::video;

// Wraps the shared builder of the same name and gives each segment the same `created_at`, so
// segments in a test never differ by their creation time. The third argument is a length, not an
// end: start 2.0 with duration 2.0 covers [2 s, 4 s).
inline SceneTimelineSegment segment(std::string id, double start, double duration, SceneTimelineSegmentKind kind,
                                    std::optional<std::string> group = std::nullopt, std::int32_t order = 0) {
    SceneTimelineSegment s = testing::segment(std::move(id), start, duration, std::move(kind), std::move(group), order);
    s.created_at = 1000.0;
    return s;
}

// The ids "s", "t" and "c" need not exist in the project: the resolution tests add scenes without
// any takes.
inline SceneTimelineSegmentKind screen(double clip_start = 0.0) {
    return video("s", "t", "c", VideoContentKind::Screen, clip_start);
}
inline SceneTimelineSegmentKind camera(double clip_start = 0.0) {
    return video("s", "t", "c", VideoContentKind::Camera, clip_start);
}
// A video without a content kind; the resolution tests see it in a lane group of its own, shown as
// "Video".
inline SceneTimelineSegmentKind imported(double clip_start = 0.0) {
    return video("s", "t", "c", std::nullopt, clip_start);
}
inline SceneTimelineSegmentKind microphone() { return audio("s", "t", "c", AudioContentKind::Microphone); }

// Without a kind the segment is still a user layout; it resolves to a piece that has a model but
// no kind.
inline SceneTimelineSegmentKind layout(std::optional<LayoutKind> kind = std::nullopt) { return SK::Layout{kind}; }
inline SceneTimelineSegmentKind zoom(std::optional<double> factor = std::nullopt) {
    if (!factor) return SK::ScreenZoom{};
    return SK::ScreenZoom{ScreenZoom{factor, std::nullopt}};
}

// Lanes count from 0 within their content kind, so lane 1 of Screen is the second screen lane.
inline LayoutKind fullscreen(std::optional<VideoContentKind> kind, std::int32_t lane) {
    return LayoutKind::Fullscreen{LayoutSource{kind, lane}};
}

// Segments are stored under their own ids, so a repeated id keeps only the last segment given. The
// list is taken by value, which lets the loop move the segments out of it.
inline Scene scene(std::string id, std::string seq, std::vector<SceneTimelineSegment> segments) {
    Scene s;
    s.id = std::move(id);
    s.seq = LSeq{std::move(seq)};
    for (auto& seg : segments) {
        // The key is a copy, because the segment that owns the id is moved from in the next
        // statement.
        std::string key = seg.id;
        s.timeline.segments.insert_or_assign(std::move(key), std::move(seg));
    }
    return s;
}

// A scene whose id is already in the project is replaced. The project keeps its own scene, so
// later changes to the caller's variable don't reach it.
inline void add_scene(Project& project, Scene s) {
    std::string id = s.id;
    project.scenes.insert_or_assign(std::move(id), std::move(s));
}

inline Media media(std::string id, std::vector<MediaTrack> tracks, std::optional<double> duration,
                   std::optional<std::string> source = std::nullopt) {
    Media m;
    m.id = std::move(id);
    m.tracks = std::move(tracks);
    m.duration = duration;
    m.project_source = std::move(source);
    return m;
}

// The id also serves as the name and, after a common prefix, as the sequence key, so different ids
// give different keys. It is copied each time because it is needed three times.
inline ProjectSource project_source(std::string id, SourceKind kind) {
    ProjectSource s;
    s.id = id;
    s.seq = LSeq{"O" + id};
    s.name = id;
    s.kind = std::move(kind);
    s.enabled = true;
    return s;
}

inline TranscriptionToken token(std::string text, double start, double end) {
    return TranscriptionToken{std::move(text), start, end};
}

// Project "p": scene "s1" (10 s) with take "t1" of a screen, a camera and a microphone
// recording, laid out as three clip segments (camera and microphone in group "g"), a
// layout [2 s, 4 s) and a zoom [3 s, 5 s); scene "s2" (6 s) with take "t2" of one camera
// clip. The microphone media has a transcript of four words, one per second.
inline Root timeline_root() {
    Root root = default_root();
    Project p = default_project();
    p.id = "p";
    p.name = "P";
    p.sources.insert_or_assign("src-cam", project_source("src-cam", SourceKind::Camera{}));
    p.sources.insert_or_assign("src-mic", project_source("src-mic", SourceKind::Microphone{}));
    p.sources.insert_or_assign("src-scr", project_source("src-scr", SourceKind::Screen{false}));
    // The first three recordings last 20 s but their segments use 10 s, so the untrim commands
    // have material left to extend into.
    p.medias.insert_or_assign("m-cam", media("m-cam", {MediaTrack::Video}, 20.0, "src-cam"));
    p.medias.insert_or_assign("m-mic", media("m-mic", {MediaTrack::Audio}, 20.0, "src-mic"));
    p.medias.insert_or_assign("m-scr", media("m-scr", {MediaTrack::Video}, 20.0, "src-scr"));
    p.medias.insert_or_assign("m-cam2", media("m-cam2", {MediaTrack::Video}, 8.0, "src-cam"));
    Transcription words;
    words.segments.push_back(TranscriptionSegment{{token("one", 0.0, 1.0), token("two", 1.0, 2.0),
                                                   token("three", 2.0, 3.0), token("four", 3.0, 4.0)}});
    // `at` throws for a missing key, so the microphone media has to be inserted before this line.
    p.medias.at("m-mic").transcription_status = TranscriptionStatus{TranscriptionStatus::Success{words}};

    Take t1;
    t1.id = "t1";
    t1.clips.insert_or_assign("cam", Clip{"cam", "m-cam", std::nullopt, 0.0, std::nullopt});
    t1.clips.insert_or_assign("mic", Clip{"mic", "m-mic", std::nullopt, 0.0, std::nullopt});
    t1.clips.insert_or_assign("scr", Clip{"scr", "m-scr", std::nullopt, 0.0, std::nullopt});
    Scene s1 = scene("s1", "O",
                     {segment("v-scr", 0.0, 10.0, video("s1", "t1", "scr", VideoContentKind::Screen), "g"),
                      segment("v-cam", 0.0, 10.0, video("s1", "t1", "cam", VideoContentKind::Camera), "g"),
                      segment("a-mic", 0.0, 10.0, audio("s1", "t1", "mic", AudioContentKind::Microphone), "g"),
                      segment("l1", 2.0, 2.0, layout(fullscreen(VideoContentKind::Camera, 0))),
                      segment("z1", 3.0, 2.0, zoom(2.0))});
    // The take goes in before `add_scene`, which stores a copy of `s1`.
    s1.takes.insert_or_assign("t1", t1);
    add_scene(p, s1);

    Take t2;
    t2.id = "t2";
    t2.clips.insert_or_assign("c2", Clip{"c2", "m-cam2", std::nullopt, 1.0, std::nullopt});
    // The segment takes 6 s of an 8 s recording, which leaves far less room to extend than in
    // "s1". In the project this scene follows the 10 s of "s1" and covers [10 s, 16 s).
    Scene s2 = scene("s2", "P", {segment("v2", 0.0, 6.0, video("s2", "t2", "c2", VideoContentKind::Camera, 1.0))});
    s2.takes.insert_or_assign("t2", t2);
    add_scene(p, s2);

    root.projects.insert_or_assign("p", p);
    return root;
}

}  // namespace quenda::store::timeline_testing
