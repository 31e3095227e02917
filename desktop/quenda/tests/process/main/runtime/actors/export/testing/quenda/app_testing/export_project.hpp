/*
 * Builds a store project in memory, step by step, and reads back the files an export wrote. The
 * builder's methods change one held project and return the builder, so calls chain; a copy is
 * taken at the end. Order matters: a scene comes before its takes, and a take before its clips,
 * because the later steps look up the earlier ones and don't create them. The free functions check
 * the results on disk and in the store.
 */
#pragma once

// Projects for the export tests, and what they read back: one scene ("s", take "t" unless said) whose clips play real
// media files, each media recorded by a project source of its own.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/model.hpp>

namespace export_tests {

namespace store = quenda::store;
using SK = store::SceneTimelineSegmentKind;

// Binary mode keeps each byte as written, so the result can be compared exactly. A file that can't
// be opened reads as an empty string, just as an empty file does.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists one level only and includes names that start with a dot, so a leftover hidden file shows
// up in a comparison. A missing folder throws.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The titles of the notifications that end an export (all but the Info ones), in the store's
// order: one for each export ended so far.
inline std::vector<std::string> final_titles(const store::Store& state) {
    std::vector<std::string> titles;
    for (const auto& [id, notification] : state.root.app.notifications)
        if (notification.kind != store::NotificationKind::Info) titles.push_back(notification.title);
    return titles;
}

// An exported video as ffprobe reads it: H.264 of the size, mono 48 kHz AAC, the duration
// within 0.1 s.
inline void expect_exported_video(const std::filesystem::path& video, const std::string& width,
                                  const std::string& height, double seconds) {
    using quenda::media_testing::probe_stream_entry;
    EXPECT_EQ(probe_stream_entry(video, "v", "codec_name"), "h264");
    EXPECT_EQ(probe_stream_entry(video, "v", "width"), width);
    EXPECT_EQ(probe_stream_entry(video, "v", "height"), height);
    EXPECT_EQ(probe_stream_entry(video, "a", "codec_name"), "aac");
    EXPECT_EQ(probe_stream_entry(video, "a", "channels"), "1");
    EXPECT_EQ(probe_stream_entry(video, "a", "sample_rate"), "48000");
    // std::stod throws when the probe gives no number, which ends the test at this point, whereas
    // the checks above only record a failure and go on.
    EXPECT_NEAR(std::stod(quenda::media_testing::probe_format_entry(video, "duration")), seconds, 0.1);
}

class ExportProject {
public:
    // No scene, take or source is added here; a test adds those it needs.
    ExportProject() {
        project_ = store::default_project();
        project_.id = "p";
        project_.name = "Demo";
        project_.render_target = store::RenderTarget{std::nullopt, 1920, 1080};
    }

    ExportProject& target(int width, int height) {
        project_.render_target = store::RenderTarget{std::nullopt, width, height};
        return *this;
    }

    // Calling this again with the same id puts an empty scene in place of the old one, so its
    // takes and timeline are lost.
    ExportProject& scene(const std::string& id, const std::string& seq) {
        store::Scene s;
        s.id = id;
        s.seq = store::LSeq{seq};
        project_.scenes.insert_or_assign(id, s);
        return *this;
    }

    // The scene must already be there. Repeating a take id replaces that take along with its
    // clips.
    ExportProject& take(const std::string& scene_id, const std::string& take_id, double started_at) {
        store::Take t;
        t.id = take_id;
        t.started_at = started_at;
        project_.scenes.at(scene_id).takes.insert_or_assign(take_id, t);
        return *this;
    }

    ExportProject& source(const std::string& id, const std::string& name, store::SourceKind kind) {
        store::ProjectSource s;
        s.id = id;
        // The key comes from the id, so sources with different ids get different keys: "cam" gives
        // "Ocam".
        s.seq = store::LSeq{"O" + id};
        s.name = name;
        s.kind = std::move(kind);
        s.enabled = true;
        project_.sources.insert_or_assign(id, s);
        return *this;
    }

    // A clip `clip_id` of take `take_id` in scene `scene_id`, playing `file` recorded by
    // `source_id`, on the scene's timeline from `start` for `duration` seconds.
    ExportProject& clip(const std::string& scene_id, const std::string& take_id, const std::string& clip_id,
                        const std::filesystem::path& file, std::vector<store::MediaTrack> tracks,
                        std::optional<std::string> source_id, double start = 0.0, double duration = 2.0,
                        double start_offset = 0.0) {
        store::Media m;
        // The media id depends on the clip id alone, so reusing a clip id, even in another take,
        // replaces the earlier media. Clip "c1" plays media "m-c1".
        m.id = "m-" + clip_id;
        // Copied, not moved, because the tracks are searched again below to choose the segment's
        // kind.
        m.tracks = tracks;
        m.status = store::MediaStatus::Ready{};
        m.duration = duration;
        m.location = file.string();
        m.project_source = std::move(source_id);
        project_.medias.insert_or_assign(m.id, m);
        store::Scene& s = project_.scenes.at(scene_id);
        s.takes.at(take_id).clips.insert_or_assign(clip_id,
                                                   store::Clip{clip_id, m.id, std::nullopt, start_offset, std::nullopt});
        // One video track is enough: a file with both video and audio gets a single video segment,
        // and only a file without video gets an audio one.
        const bool video = std::find(tracks.begin(), tracks.end(), store::MediaTrack::Video) != tracks.end();
        SK kind = video ? SK(video_clip(scene_id, take_id, clip_id)) : SK(audio_clip(scene_id, take_id, clip_id));
        return segment(scene_id, std::move(kind), start, duration);
    }

    // Also usable directly, for a segment that needs no new media or a kind that clip() doesn't
    // make.
    ExportProject& segment(const std::string& scene_id, SK kind, double start, double duration) {
        store::SceneTimelineSegment seg;
        // The counter runs over the whole project, not per scene: the first segment is "seg1", and
        // a second one in another scene is "seg2".
        seg.id = "seg" + std::to_string(++segments_);
        seg.start = start;
        seg.duration = duration;
        seg.kind = std::move(kind);
        seg.created_at = 1000.0;
        project_.scenes.at(scene_id).timeline.segments.insert_or_assign(seg.id, seg);
        return *this;
    }

    // The ids are stored without a lookup, so a segment can also name a clip that isn't in the
    // project.
    static SK::VideoClip video_clip(const std::string& scene, const std::string& take, const std::string& clip) {
        SK::VideoClip v;
        v.scene_id = scene;
        v.take_id = take;
        v.clip_id = clip;
        v.content_kind = store::VideoContentKind::Screen;
        return v;
    }
    static SK::AudioClip audio_clip(const std::string& scene, const std::string& take, const std::string& clip) {
        SK::AudioClip a;
        a.scene_id = scene;
        a.take_id = take;
        a.clip_id = clip;
        a.content_kind = store::AudioContentKind::Microphone;
        return a;
    }

    // Returns a copy, so later changes through the builder leave projects already built as they
    // were.
    [[nodiscard]] store::Project build() const { return project_; }
    // Gives direct access to the held project for what the steps above can't set; the reference is
    // valid only while the builder lives.
    store::Project& edit() { return project_; }

private:
    store::Project project_;
    int segments_ = 0;
};

}  // namespace export_tests
