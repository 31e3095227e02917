// The adapter over small projects of the store's model: times, paths, warnings and tracks.

#include <gtest/gtest.h>

#include <quenda/export_timeline_adapter/export_timeline.hpp>
#include <quenda/json/json.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/testing/log_capture.hpp>

#include "timeline/fixture.hpp"

#include <functional>

namespace {

using namespace quenda::store;
using namespace quenda::store::timeline_testing;
using quenda::export_timeline_adapter::ConversionOptions;
using quenda::export_timeline_adapter::ExportClip;
using quenda::export_timeline_adapter::to_export_timeline;
using quenda::log::Level;
using quenda::testing::CapturedLog;
using quenda::testing::LogCapture;

// Log target by which the warnings test picks the adapter's entries out of everything captured.
constexpr std::string_view kTarget = "quenda_export_timeline_adapter";

// Project "p" (1920 x 1080, its own fps ignored): scene "s1" of take "t1" with a screen
// clip (offset 1.25 s, a segment 2.5 s into it, at 5 s for 3 s) and a microphone clip
// (the whole 8 s), both in group "g".
Project project() {
    Project p = default_project();
    p.id = "p";
    p.name = "Export me";
    p.render_target.width = 1920;
    p.render_target.height = 1080;
    Media screen = media("m-scr", {MediaTrack::Video}, 30.0);
    screen.location = "/rec/screen.mp4";
    Media mic = media("m-mic", {MediaTrack::Audio}, 20.0);
    mic.location = "/rec/mic.wav";
    p.medias.insert_or_assign("m-scr", screen);
    p.medias.insert_or_assign("m-mic", mic);
    Take t1;
    t1.id = "t1";
    t1.clips.insert_or_assign("scr", Clip{"scr", "m-scr", std::nullopt, 1.25, std::nullopt});
    t1.clips.insert_or_assign("mic", Clip{"mic", "m-mic", std::nullopt, 0.0, std::nullopt});
    // The layout segment has no media. ClipsOfTheProject expects one video and one audio track, so
    // it must add neither a track nor a clip.
    Scene s1 = scene("s1", "O",
                     {segment("v", 5.0, 3.0, video("s1", "t1", "scr", VideoContentKind::Screen, 2.5), "g"),
                      segment("a", 0.0, 8.0, audio("s1", "t1", "mic", AudioContentKind::Microphone), "g"),
                      segment("l", 0.0, 2.0, layout())});
    s1.takes.insert_or_assign("t1", t1);
    add_scene(p, s1);
    return p;
}

TEST(ExportTimelineAdapter, ClipsOfTheProject) {
    const auto t = to_export_timeline(project(), {});
    ASSERT_TRUE(t) << t.error().detailed();
    EXPECT_EQ(t->name, "Export me");
    EXPECT_EQ(t->frame_rate, 60u);
    EXPECT_EQ(t->width, 1920u);
    EXPECT_EQ(t->height, 1080u);
    ASSERT_EQ(t->video_tracks.size(), 1u);
    ASSERT_EQ(t->audio_tracks.size(), 1u);
    // The source start is the clip's offset plus the segment's own, 1.25 + 2.5 = 3.75 s; the
    // timeline span is 5 to 5 + 3 = 8 s. The 30 s is the length of the whole media, not of the
    // part used.
    EXPECT_EQ(t->video_tracks[0].clips, (std::vector<ExportClip>{{"/rec/screen.mp4", 30.0, "g", 3.75, 5.0, 8.0}}));
    EXPECT_EQ(t->audio_tracks[0].clips, (std::vector<ExportClip>{{"/rec/mic.wav", 20.0, "g", 0.0, 0.0, 8.0}}));
}

TEST(ExportTimelineAdapter, RemappedMediaWinsOverLocation) {
    ConversionOptions options;
    // Only the screen media is remapped, so the microphone clip shows that the choice is made for
    // each media and falls back to its location.
    options.remapped_medias.insert_or_assign("m-scr", "/export/medias/S1_Screen.mp4");
    const auto t = to_export_timeline(project(), std::move(options));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->video_tracks[0].clips[0].path, "/export/medias/S1_Screen.mp4");
    EXPECT_EQ(t->audio_tracks[0].clips[0].path, "/rec/mic.wav");
}

TEST(ExportTimelineAdapter, GroupsAreKeptAndAbsentGroupsStayAbsent) {
    Project p = project();
    // Cleared on the audio segment only. The video clip must keep "g" even though no other clip
    // shares it now, and the audio clip must have no group rather than an empty one.
    p.scenes.at("s1").timeline.segments.at("a").group.reset();
    const auto t = to_export_timeline(p, {});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->video_tracks[0].clips[0].group, "g");
    EXPECT_EQ(t->audio_tracks[0].clips[0].group, std::nullopt);
}

// Each row breaks the screen segment once; the warnings come in the order the checks run.
TEST(ExportTimelineAdapter, SkippedSegmentsAndTheirWarnings) {
    const struct {
        const char* name;
        std::function<void(Project&)> breaks;
        std::string warning;
    } cases[] = {
        {"clip", [](Project& p) { p.scenes.at("s1").takes.at("t1").clips.erase("scr"); }, "Clip not found: scr"},
        {"media", [](Project& p) { p.medias.erase("m-scr"); }, "Media not found: m-scr"},
        {"location", [](Project& p) { p.medias.at("m-scr").location.reset(); },
         "Media is not ready, skipping segment: m-scr"},
        {"location before duration",
         [](Project& p) {
             // Both values are absent, yet only the location warning is expected: that check runs
             // first, and a skipped segment warns once.
             p.medias.at("m-scr").location.reset();
             p.medias.at("m-scr").duration.reset();
         },
         "Media is not ready, skipping segment: m-scr"},
        {"video duration", [](Project& p) { p.medias.at("m-scr").duration.reset(); },
         "Video media does not have a duration, skipping segment: m-scr"},
        {"audio duration", [](Project& p) { p.medias.at("m-mic").duration.reset(); },
         "Audio media does not have a duration, skipping segment: m-mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new project for each row, because the row's function changes it.
        Project p = project();
        c.breaks(p);
        // Has to exist before the conversion, so that the warnings are logged while it is
        // capturing.
        LogCapture log;
        const auto t = to_export_timeline(p, {});
        ASSERT_TRUE(t);
        std::vector<CapturedLog> warnings;
        for (const auto& e : log.entries())
            if (e.target == kTarget) warnings.push_back(e);
        // Comparing the whole list also proves that there is no second warning and that the level
        // is Warn.
        EXPECT_EQ(warnings, (std::vector<CapturedLog>{{Level::Warn, std::string(kTarget), c.warning}}));
        // The track stays, without the skipped clip; the other track is whole.
        EXPECT_EQ(t->video_tracks.size(), 1u);
        EXPECT_EQ(t->audio_tracks.size(), 1u);
        // The sum fits every row: most of them lose the screen clip, the last one the microphone
        // clip, and either way one of the two is left.
        EXPECT_EQ(t->video_tracks[0].clips.size() + t->audio_tracks[0].clips.size(), 1u);
    }
}

// Tracks come from the segments and not from usable clips, so a lane whose clips were all skipped
// still appears, empty.
TEST(ExportTimelineAdapter, ProjectWithoutUsableClipsGivesOneEmptyTrackPerResolvedTrack) {
    Project p = project();
    p.scenes.at("s1").takes.at("t1").clips.clear();
    // Nothing here adds a take "t2" or a clip "x", so this segment cannot give a clip, but its
    // camera content still calls for a second video track.
    Scene s2 = scene("s2", "P", {segment("v2", 0.0, 3.0, video("s2", "t2", "x", VideoContentKind::Camera))});
    add_scene(p, s2);
    LogCapture log;
    const auto t = to_export_timeline(p, {});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->video_tracks.size(), 2u);  // the screen lane and the camera lane
    EXPECT_EQ(t->audio_tracks.size(), 1u);
    for (const auto& track : t->video_tracks) EXPECT_TRUE(track.clips.empty());
    EXPECT_TRUE(t->audio_tracks[0].clips.empty());
    // Name and frame rate do not depend on any clip being usable.
    EXPECT_EQ(t->name, "Export me");
    EXPECT_EQ(t->frame_rate, 60u);

    // With no segments there are no lanes either, so the track lists themselves are empty. The
    // conversion still succeeds.
    Project none = default_project();
    const auto empty = to_export_timeline(none, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->video_tracks.empty());
    EXPECT_TRUE(empty->audio_tracks.empty());
}

// Pins the text exactly, with an empty map as {} and both key and path in quotes.
TEST(ExportTimelineAdapter, OptionsDebugForm) {
    ConversionOptions options;
    EXPECT_EQ(quenda::json::debug_text(options), "ConversionOptions { remapped_medias: {} }");
    options.remapped_medias.insert_or_assign("m1", "/e/medias/S1_Source.mp4");
    EXPECT_EQ(quenda::json::debug_text(options),
              "ConversionOptions { remapped_medias: {\"m1\": \"/e/medias/S1_Source.mp4\"} }");
}

}  // namespace
