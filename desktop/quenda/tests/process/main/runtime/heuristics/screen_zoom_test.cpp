// Zoom proposals from clicks, over projects resolved by the real timeline resolution.

#include "process/main/runtime/heuristics/screen_zoom.hpp"

#include <gtest/gtest.h>

#include <quenda/store/defaults.hpp>
#include <quenda/testing/log_capture.hpp>

#include <cmath>
#include <limits>

#include <quenda/app_testing/scene_project.hpp>
#include <quenda/store/testing/segment_builders.hpp>

namespace {

using namespace quenda::process::main::runtime::heuristics::screen_zoom;
namespace store = quenda::store;
using quenda::log::Level;
using quenda::testing::LogCapture;
using store::testing::audio;
using store::testing::segment;
using store::testing::video;

using Candidates = std::vector<ScreenZoomCandidate>;

// Each clip shows its media, 100 s long with a cursor recording, from `offset`; segments are
// added by the tests.
struct ProjectBuilder {
    // Open to the tests, which add to it directly what the two helpers do not cover.
    store::Project p = quenda::runtime_testing::scene_project();

    // Puts the media in the project through a clip that shown() later finds as "c-" plus the
    // media's name. The cursor path is derived from the name as well, so the cursor path test can
    // tell which media a path came from.
    ProjectBuilder& clip(const std::string& media, double offset = 0.0) {
        store::Media& m = quenda::runtime_testing::add_clip(p, media, offset);
        m.tracks = {store::MediaTrack::Video};
        m.duration = 100.0;
        m.cursor_tracking_location = "/rec/" + media + ".cursor";
        return *this;
    }
    // Places a segment at `start` in project time. What it shows begins at the clip's offset plus
    // `clip_start` in media time, so the two add up. The id is the key: using it again replaces
    // the segment. The clip is only named here, not looked up.
    ProjectBuilder& shown(const std::string& id, double start, double duration, const std::string& media,
                          store::VideoContentKind kind = store::VideoContentKind::Screen, double clip_start = 0.0) {
        p.scenes.at("s").timeline.segments.insert_or_assign(
            id, segment(id, start, duration, video("s", "t", "c-" + media, kind, clip_start)));
        return *this;
    }
};

// Presses are in media time and candidates in project time; the resolved timeline is what links
// the two, so it is built anew from the project for each call.
Candidates collect(const store::Project& p, const PressedSegments& pressed) {
    auto timeline = store::resolve_timeline(p);
    EXPECT_TRUE(timeline.has_value());
    return collect_screen_zoom_candidates(p, *timeline, pressed);
}

// The whole pipeline of a hints request without a range.
std::vector<store::ScreenZoomHint> hints(const store::Project& p, const PressedSegments& pressed) {
    return candidates_to_hints(widen_and_merge_candidates(collect(p, pressed)));
}

// Only the zoom factor and the range are set. The comparison is on whole hints, so the other
// fields must come out of candidates_to_hints at their defaults.
store::ScreenZoomHint hint(double start, double end) {
    store::ScreenZoomHint h;
    h.screen_zoom.zoom_factor = 1.5;
    h.range.start = store::TimelinePosition::Absolute{start};
    h.range.end = store::TimelinePosition::Absolute{end};
    return h;
}

ProjectBuilder one_screen() {
    ProjectBuilder b;
    b.clip("m-scr").shown("v", 0.0, 30.0, "m-scr");
    return b;
}

TEST(ScreenZoomHints, ClicksBecomeHints) {
    const auto p = one_screen().p;
    struct Case {
        const char* name;
        std::vector<PressedSegment> presses;
        std::vector<store::ScreenZoomHint> expected;
    };
    // A press is a start and a duration. Widening moves the start back by 1 s, but not below 0,
    // and makes the result at least 3 s long counted from there: 10.0 gives 9.0 to 12.0, and 0.4
    // gives 0.0 to 3.0. In the bridged case the second press widens to 9.25 to 12.25, and the
    // merge gives 9.0 to 12.25.
    const Case cases[] = {
        {"a 0.2 s click at 10.0", {{10.0, 0.2}}, {hint(9.0, 12.0)}},
        {"a click near the start never goes below 0", {{0.4, 0.2}}, {hint(0.0, 3.0)}},
        {"a gap of 0.05 s is bridged", {{10.0, 0.2}, {10.25, 0.2}}, {hint(9.0, 12.25)}},
        {"presses come sorted", {{20.0, 0.2}, {10.0, 0.2}}, {hint(9.0, 12.0), hint(19.0, 22.0)}},
        {"no presses", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hints(p, {{"m-scr", c.presses}}), c.expected);
    }
}

TEST(ScreenZoomHints, BridgedEntryReachesTheNextEnd) {
    const auto p = one_screen().p;
    const Candidates got = collect(p, {{"m-scr", {{10.0, 0.2}, {10.25, 0.2}}}});
    // Bridging does not join the entries. The first ends at 10.2, just 0.05 s before the second
    // starts, so its end moves to 10.25 + 0.2 = 10.45, and the second stays as a candidate of its
    // own until widen_and_merge_candidates joins them.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_DOUBLE_EQ(got[0].absolute_start_time, 10.0);
    EXPECT_DOUBLE_EQ(got[0].absolute_end_time, 10.45);
    EXPECT_DOUBLE_EQ(got[1].absolute_start_time, 10.25);
}

TEST(ScreenZoomHints, PressesAreCutToWhatTheSegmentShows) {
    // The segment shows media 5 to 15 s (clip offset 2 plus clip start 3) at project 0 to 10.
    ProjectBuilder b;
    b.clip("m-scr", 2.0).shown("v", 0.0, 10.0, "m-scr", store::VideoContentKind::Screen, 3.0);
    // Media time 5 maps to project time 0. The press from 4 to 6 is cut to 5 to 6 and lands at 0
    // to 1; the one from 14.5 to 17.5 is cut at 15 and lands at 9.5 to 10. Those at 20 and at 1
    // lie wholly outside and give nothing.
    const Candidates got = collect(b.p, {{"m-scr", {{4.0, 2.0}, {14.5, 3.0}, {20.0, 1.0}, {1.0, 1.0}}}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0].absolute_start_time, 0.0, 1e-9);
    EXPECT_NEAR(got[0].absolute_end_time, 1.0, 1e-9);
    EXPECT_NEAR(got[1].absolute_start_time, 9.5, 1e-9);
    EXPECT_NEAR(got[1].absolute_end_time, 10.0, 1e-9);
}

TEST(ScreenZoomHints, SameMediaTwiceGivesCandidatesUnderBoth) {
    ProjectBuilder b;
    b.clip("m-scr").shown("v1", 0.0, 10.0, "m-scr").shown("v2", 10.0, 10.0, "m-scr");
    // One press at media time 2.0 is seen in both segments: at 0 + 2 = 2 in the first and at 10 +
    // 2 = 12 in the second.
    const Candidates got = collect(b.p, {{"m-scr", {{2.0, 0.5}}}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0].absolute_start_time, 2.0, 1e-9);
    EXPECT_NEAR(got[1].absolute_start_time, 12.0, 1e-9);
}

TEST(ScreenZoomHints, OnlyTheFirstScreenLaneCounts) {
    ProjectBuilder b;
    b.clip("m-scr").clip("m-scr2").clip("m-cam");
    b.shown("v1", 0.0, 30.0, "m-scr").shown("v2", 5.0, 10.0, "m-scr2");
    b.shown("c", 0.0, 30.0, "m-cam", store::VideoContentKind::Camera);
    auto timeline = store::resolve_timeline(b.p);
    ASSERT_TRUE(timeline.has_value());
    // "v2" overlaps "v1", so it must land in a second screen lane. Without this check, the empty
    // result below could come from a different layout.
    ASSERT_EQ(timeline->video_lanes.at(store::VideoContentKind::Screen).size(), 2u);
    EXPECT_TRUE(collect(b.p, {{"m-scr2", {{6.0, 0.5}}}, {"m-cam", {{6.0, 0.5}}}}).empty());
    // The same press on the first lane's media does count, so the empty result above is due to the
    // lane and not to the press.
    EXPECT_EQ(collect(b.p, {{"m-scr", {{6.0, 0.5}}}}).size(), 1u);
}

TEST(ScreenZoomHints, NoScreenLayerWarns) {
    ProjectBuilder b;
    b.clip("m-cam").shown("c", 0.0, 30.0, "m-cam", store::VideoContentKind::Camera);
    LogCapture logs;
    EXPECT_TRUE(hints(b.p, {{"m-cam", {{6.0, 0.5}}}}).empty());
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, "No screen layers found, skipping cursor segments"));

    // A screen key without lanes.
    store::ResolvedTimeline empty;
    // Here the screen key exists but holds no lanes, a different path from the missing key above.
    // The two warnings differ only in "layer" and "layers".
    empty.video_lanes[store::VideoContentKind::Screen] = {};
    logs.clear();
    EXPECT_TRUE(collect_screen_zoom_candidates(b.p, empty, {}).empty());
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, "No screen layer found, skipping cursor segments"));
}

TEST(ScreenZoomHints, WidenAndMerge) {
    // (10, 10.5) widens to [9, 12]; (14, 14.5) to [13, 16], within a second: merged.
    EXPECT_EQ(widen_and_merge_candidates({{10.0, 10.5}, {14.0, 14.5}}), (Candidates{{9.0, 16.0}}));
    // (14.5, 15) widens to [13.5, 16.5]: 1.5 s away, kept apart.
    EXPECT_EQ(widen_and_merge_candidates({{10.0, 10.5}, {14.5, 15.0}}), (Candidates{{9.0, 12.0}, {13.5, 16.5}}));
    // A long press keeps its end.
    EXPECT_EQ(widen_and_merge_candidates({{10.0, 20.0}}), (Candidates{{9.0, 20.0}}));
}

TEST(ScreenZoomHints, ClipToRange) {
    // The range cuts 9 to 12 at its start and 15 to 21 at its end, and drops 25 to 28. The 2 s
    // left of the first is kept, so the 3 s minimum is not applied again after clipping.
    EXPECT_EQ(clip_candidates_to_range({{9.0, 12.0}, {25.0, 28.0}, {15.0, 21.0}}, 10.0, 20.0),
              (Candidates{{10.0, 12.0}, {15.0, 20.0}}));
    // A candidate that ends exactly where the range starts would be cut to zero length, so it is
    // dropped.
    EXPECT_TRUE(clip_candidates_to_range({{5.0, 10.0}}, 10.0, 20.0).empty());
}

TEST(ScreenZoomFilter, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    LogCapture logs;
    // The limit is inclusive: exactly 3.0 s stays and 2.999 s goes. The third entry ends before it
    // starts and gets its own message. The filter works on the list in place and keeps the order
    // of the rest.
    Candidates c{{0.0, 3.0}, {0.0, 2.999}, {5.0, 4.0}, {7.0, 11.0}};
    filter_screen_zoom_candidates(c);
    EXPECT_EQ(c, (Candidates{{0.0, 3.0}, {7.0, 11.0}}));
    EXPECT_EQ(logs.entries(),
              (std::vector<quenda::testing::CapturedLog>{
                  {Level::Warn, std::string(kLogTarget),
                   "Discarding screen zoom candidate with too short duration: ScreenZoomCandidate { "
                   "absolute_start_time: 0.0, absolute_end_time: 2.999 }"},
                  {Level::Warn, std::string(kLogTarget),
                   "Discarding screen zoom candidate with end time before start: ScreenZoomCandidate { "
                   "absolute_start_time: 5.0, absolute_end_time: 4.0 }"}}));

    // Comparisons with NaN are false, so neither reason to discard applies and the candidate
    // stays.
    Candidates with_nan{{nan, 1.0}};
    filter_screen_zoom_candidates(with_nan);
    ASSERT_EQ(with_nan.size(), 1u);
    // NaN is not equal to itself, so comparing the lists could not show this.
    EXPECT_TRUE(std::isnan(with_nan[0].absolute_start_time));

    Candidates none;
    filter_screen_zoom_candidates(none);
    EXPECT_TRUE(none.empty());
}

TEST(ScreenZoomFilter, AfterWidening) {
    // 4.1 - 1.1 is just below 3.0 in doubles: dropped.
    LogCapture logs;
    EXPECT_TRUE(widen_and_merge_candidates({{2.1, 2.6}}).empty());
    // The warning shows that widen_and_merge_candidates ran the filter itself and that the length
    // was the reason for the empty result.
    EXPECT_EQ(logs.matching("too short duration").size(), 1u);
    // The start is first held at 0, and the 3 s are counted from there, so the length is exactly
    // 3.0 and passes.
    EXPECT_EQ(widen_and_merge_candidates({{0.5, 1.0}}), (Candidates{{0.0, 3.0}}));
}

TEST(ScreenZoomCursorPaths, OnePathPerMediaOnTheTimeline) {
    ProjectBuilder b;
    b.clip("m-scr").clip("m-cam").shown("v1", 0.0, 10.0, "m-scr").shown("v2", 10.0, 10.0, "m-scr");
    b.shown("c", 0.0, 10.0, "m-cam", store::VideoContentKind::Camera);
    // This media is added without the builder, so no cursor path is set on it here, and an audio
    // segment plays it.
    quenda::runtime_testing::add_clip(b.p, "m-plain");
    b.p.scenes.at("s").timeline.segments.insert_or_assign(
        "a", segment("a", 0.0, 10.0, audio("s", "t", "c-m-plain")));
    // A segment whose clip is not in the take must be passed over without spoiling the other
    // paths.
    b.p.scenes.at("s").timeline.segments.insert_or_assign(
        "gone", segment("gone", 0.0, 10.0, video("s", "t", "missing", store::VideoContentKind::Screen)));
    // "m-scr" is shown twice but has one entry. The camera media is listed too: unlike the
    // candidates, the paths are not limited to the screen.
    const CursorPaths expected{{"m-cam", "/rec/m-cam.cursor"}, {"m-scr", "/rec/m-scr.cursor"}};
    EXPECT_EQ(collect_cursor_paths(b.p), expected);
}

}  // namespace
