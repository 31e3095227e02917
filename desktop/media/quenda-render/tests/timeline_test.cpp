// The render timeline: lookups and the pretty JSON document.

#include <quenda/render/timeline.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace quenda::render {
namespace {

using quenda::log::Level;

// Returning the plain struct converts it to the shared handle that tracks hold. The path serves as
// a label to tell segments apart; no such file is opened here. There is no cursor file, and
// media_start_time keeps its default because the lookups go by the segment times.
json::Shared<VideoSegment> video_segment(double start, double end, std::string path = "a.mp4") {
    VideoSegment s;
    s.kind.value = VideoSegmentKindVideo{std::filesystem::path(path), std::nullopt, false};
    s.segment_start_time = start;
    s.segment_end_time = end;
    return s;
}

json::Shared<AudioSegment> audio_segment(double start, double end) {
    AudioSegment s;
    s.path = "a.wav";
    s.segment_start_time = start;
    s.segment_end_time = end;
    return s;
}

// The two segments cover [0, 2) and [2, 4), so 2 belongs to the second and 4 to none. NaN compares
// false with every number, and must also end up as no segment rather than match one.
TEST(TimelineLookup, VideoSegmentsAreHalfOpenAndUnknownLayersWarnOncePerCall) {
    Timeline t;
    t.video.push_back(VideoTrack{"Screen:0", {video_segment(0, 2, "first"), video_segment(2, 4, "second")}, {}});
    // Capturing starts before the first lookup, so the empty checks below cover every call made so
    // far.
    testing::LogCapture log;
    struct Case {
        double time;
        const char* expected;  // path of the segment, or null for none
    };
    for (const Case c : {Case{0, "first"}, Case{1.999, "first"}, Case{2, "second"}, Case{4, nullptr},
                         Case{-0.5, nullptr}, Case{std::numeric_limits<double>::quiet_NaN(), nullptr}}) {
        const auto found = t.video_segment_at(c.time, "Screen:0");
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << c.time;
        } else {
            ASSERT_NE(found, nullptr) << c.time;
            EXPECT_EQ(*std::get<VideoSegmentKindVideo>(found->kind.value).path, c.expected);
        }
    }
    // A time that misses in a known layer is an ordinary result and logs nothing.
    EXPECT_TRUE(log.entries().empty());

    EXPECT_EQ(t.video_track("Camera:0"), nullptr);
    EXPECT_TRUE(log.entries().empty());  // the track lookup itself is silent
    EXPECT_EQ(t.video_segment_at(1, "Camera:0"), nullptr);
    EXPECT_TRUE(t.audio_segments_in_range(0, 1, "Camera:0").empty());
    // Two equal entries: one from video_segment_at and one from audio_segments_in_range. Repeating
    // a warning for the same layer is expected, so it must not be suppressed after the first.
    const std::vector<testing::CapturedLog> expected{{Level::Warn, "quenda_render::cursor", "Layer Camera:0 not found"},
                                                     {Level::Warn, "quenda_render::cursor", "Layer Camera:0 not found"}};
    EXPECT_EQ(log.entries(), expected);
}

// The range is 1 to 3. The segment 0–1 ends where it begins and 3–5 starts where it ends, so both
// merely touch it and are left out; 1–2 remains.
TEST(TimelineLookup, AudioRangeExcludesTouchingSegmentsAndStopsAtTheFirstStartingAfter) {
    Timeline t;
    t.audio.push_back(AudioTrack{"Microphone:0", {audio_segment(0, 1), audio_segment(1, 2), audio_segment(3, 5)}});
    const auto found = t.audio_segments_in_range(1, 3, "Microphone:0");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0]->segment_start_time, 1);
    EXPECT_EQ(found[0]->segment_end_time, 2);
    // The early stop: an unsorted segment after one starting at or after the end is missed.
    Timeline unsorted;
    // The scan meets start 5, which is not below the end 3, and stops before reaching 0–2,
    // although that one overlaps the range. Tracks therefore have to be sorted by start time for a
    // complete answer.
    unsorted.audio.push_back(AudioTrack{"m", {audio_segment(5, 6), audio_segment(0, 2)}});
    EXPECT_TRUE(unsorted.audio_segments_in_range(0, 3, "m").empty());
}

TEST(TimelineLookup, LayoutSegmentComesWithTheOneBeforeIt) {
    Timeline t;
    LayoutTrack track;
    // Three adjoining segments, [0, 1), [1, 2) and [2, 3), none with a layout kind: the lookup
    // needs the times alone.
    for (double start : {0.0, 1.0, 2.0}) track.segments.push_back(LayoutSegment{std::nullopt, start, start + 1, false});
    t.layout = track;
    const auto first = t.layout_segment_at(0.5);
    ASSERT_NE(first.segment, nullptr);
    EXPECT_EQ(first.previous, nullptr);
    const auto third = t.layout_segment_at(2.5);
    ASSERT_NE(third.segment, nullptr);
    EXPECT_EQ(third.segment->segment_start_time, 2);
    ASSERT_NE(third.previous, nullptr);
    EXPECT_EQ(third.previous->segment_start_time, 1);
    // Time 3 is the end of the last segment and so outside it. With no segment found, previous is
    // null too, even though a segment ended right there.
    const auto none = t.layout_segment_at(3);
    EXPECT_EQ(none.segment, nullptr);
    EXPECT_EQ(none.previous, nullptr);
    // Found segments outlive the timeline that held them.
    auto kept = t.layout_segment_at(1.5).segment;
    // Assigning an empty timeline drops its hold on the segments, so the read below works only
    // because the returned handle owns a share of its own.
    t = Timeline{};
    EXPECT_EQ(kept->segment_start_time, 1);
}

// The screen comes before the camera whether the side position is Before or After. An absent layer
// is skipped rather than listed as empty, and a custom layout keeps its own order and its
// duplicates: Camera, Screen, Camera stays three entries.
TEST(TimelineLookup, LayerIdsInDrawingOrder) {
    const auto s = [](const char* id) {
        CustomLayoutSource c;
        c.id = id;
        return c;
    };
    struct Case {
        RenderLayoutKind kind;
        std::vector<std::string_view> ids;
    };
    const std::vector<Case> cases{
        {{RenderLayoutCorner{std::nullopt, "Camera:0", LayoutCorner::BottomRight}}, {"Camera:0"}},
        {{RenderLayoutCorner{"Screen:0", "Camera:0", LayoutCorner::TopLeft}}, {"Screen:0", "Camera:0"}},
        {{RenderLayoutFullscreen{std::nullopt}}, {}},
        {{RenderLayoutFullscreen{"Screen:0"}}, {"Screen:0"}},
        {{RenderLayoutCustom{{s("Camera:0"), s("Screen:0"), s("Camera:0")}}}, {"Camera:0", "Screen:0", "Camera:0"}},
        {{RenderLayoutSide{"Screen:0", std::nullopt, LayoutSidePosition::After}}, {"Screen:0"}},
        {{RenderLayoutFloatingSide{"Screen:0", "Camera:0", LayoutSidePosition::Before}}, {"Screen:0", "Camera:0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kind.layer_ids(), c.ids) << json::to_text(c.kind);
}

// Tracks that were not set still appear, as objects with an empty segments list rather than null
// or a missing key. The comparison is exact, so key order, the two-space indent and the absence of
// a final newline count as well.
TEST(TimelineDocument, EmptyTimeline) {
    EXPECT_EQ(*timeline_to_pretty_json(Timeline{}),
              "{\n"
              "  \"layout\": {\n"
              "    \"segments\": []\n"
              "  },\n"
              "  \"background\": {\n"
              "    \"segments\": []\n"
              "  },\n"
              "  \"video\": [],\n"
              "  \"audio\": [],\n"
              "  \"screen_zoom\": {\n"
              "    \"segments\": []\n"
              "  }\n"
              "}");
}

// Shared by the three document tests below. The golden file spells out these values, so a change
// here needs the same change there. Fields left unset are written with their defaults.
Timeline full_timeline() {
    Timeline t;
    LayoutTrack layout;
    CustomLayoutSource custom{"Camera:0", 0.5F, 0.25F, 0.3F, 0.2F, 0.05F, true, false};
    layout.segments.push_back(LayoutSegment{RenderLayoutKind{RenderLayoutFullscreen{std::nullopt}}, 0, 1.5, false});
    layout.segments.push_back(LayoutSegment{
        RenderLayoutKind{RenderLayoutCorner{"Screen:0", "Camera:0", LayoutCorner::BottomRight}}, 1.5, 3, true});
    layout.segments.push_back(LayoutSegment{RenderLayoutKind{RenderLayoutCustom{{custom}}}, 3, 4, false});
    // Has neither a layout nor a finite end. JSON has no infinity, so the end time is written as
    // null.
    layout.segments.push_back(LayoutSegment{std::nullopt, 4, std::numeric_limits<double>::infinity(), false});
    t.layout = layout;
    BackgroundTrack background;
    background.segments.push_back(BackgroundSegment{{RenderBackgroundSolid{{255, 128, 0}}}, 0, 1});
    background.segments.push_back(BackgroundSegment{{RenderBackgroundGradient{{0, 0, 0}, {10, 20, 30}}}, 1, 2});
    background.segments.push_back(BackgroundSegment{{RenderBackgroundImage{"/wallpapers/dunes.jpg"}}, 2, 3});
    t.background = background;
    VideoSegment screen;
    screen.kind.value = VideoSegmentKindVideo{"/p/medias/s.mp4", "/p/medias/s.cursor", true};
    screen.media_start_time = 0.1;
    screen.segment_end_time = 4;
    VideoSegment camera;
    camera.kind.value = VideoSegmentKindVideo{"/p/medias/c.mp4", std::nullopt, false};
    camera.segment_end_time = 4;
    camera.mirrored = true;
    VideoSegment picture;
    picture.kind.value = VideoSegmentKindImage{std::nullopt};
    picture.segment_start_time = 4;
    picture.segment_end_time = 5;
    t.video.push_back(VideoTrack{"Screen:0", {screen}, ContentKind::Screen});
    t.video.push_back(VideoTrack{"Camera:0", {camera}, ContentKind::Camera});
    t.video.push_back(VideoTrack{"Video:0", {picture}, std::nullopt});
    AudioSegment mic;
    mic.path = "/p/medias/m.wav";
    mic.segment_end_time = 4;
    mic.filters = AudioFilters{0.8F, NoiseCancellingMode::Quality, 0.5F, true};
    mic.audio_stats = AudioStats{-23.5F};
    // No path, filters or stats, which puts the absent form of each next to the filled one in the
    // same track.
    AudioSegment silence;
    silence.segment_start_time = 4;
    silence.segment_end_time = 5;
    t.audio.push_back(AudioTrack{"Microphone:0", {mic, silence}});
    ScreenZoomTrack zoom;
    zoom.segments.push_back(ScreenZoomSegment{1, 2, 2.0F, std::nullopt});
    zoom.segments.push_back(ScreenZoomSegment{2, 3, 1.5F, FocusPoint{0.25F, 0.75F}});
    t.screen_zoom = zoom;
    return t;
}

TEST(TimelineDocument, FullTimelineMatchesTheReviewedDocument) {
    const auto text = timeline_to_pretty_json(full_timeline());
    ASSERT_TRUE(text.has_value());
    // Binary mode keeps line endings untranslated, since the texts are compared byte for byte. If
    // the file cannot be opened, golden stays empty and the comparison fails.
    std::ifstream in(std::string(QUENDA_TEST_SOURCE_DIR) + "/data/full_timeline.json", std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(*text, golden.str());
}

TEST(TimelineDocument, NullsForInfiniteTimesAbsentLayersAndAbsentCursorFiles) {
    const auto text = *timeline_to_pretty_json(full_timeline());
    EXPECT_NE(text.find("\"segment_end_time\": null"), std::string::npos);
    // The line breaks and spaces are part of the search, so this also fixes how deep the layer
    // sits in the document.
    EXPECT_NE(text.find("\"Fullscreen\": {\n            \"layer\": null\n          }"), std::string::npos);
    EXPECT_NE(text.find("\"cursor_path\": null"), std::string::npos);
}

TEST(TimelineDocument, PathsThatAreNotUtf8FailTheWholeDocument) {
    // Each round starts from a fresh valid timeline and puts the bad path in one place: background
    // image, video cursor file, then audio file. A failure thus belongs to that place alone.
    for (int where = 0; where < 3; ++where) {
        Timeline t = full_timeline();
        // The bytes 0xFF and 0xFE occur in no valid UTF-8 text.
        const std::filesystem::path bad(std::string("/p/\xff\xfe.mp4"));
        if (where == 0) t.background = BackgroundTrack{{BackgroundSegment{{RenderBackgroundImage{bad}}, 0, 1}}};
        if (where == 1) {
            VideoSegment s;
            // The video path itself is valid, so the error has to come from the cursor path.
            s.kind.value = VideoSegmentKindVideo{"/ok.mp4", bad, false};
            t.video.push_back(VideoTrack{"Screen:1", {s}, std::nullopt});
        }
        if (where == 2) {
            AudioSegment s;
            s.path = bad;
            t.audio.push_back(AudioTrack{"Microphone:1", {s}});
        }
        const auto text = timeline_to_pretty_json(t);
        ASSERT_FALSE(text.has_value()) << where;
        EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
    }
}

}  // namespace
}  // namespace quenda::render
