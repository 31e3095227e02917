// Resolution of scene timelines into one project timeline, and the position and selection
// helpers of the edit commands.

#include "fixture.hpp"

#include "../../src/store/project/timeline/edit.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/layout.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quenda::store;
using namespace quenda::store::timeline_testing;
using namespace quenda::store::project;
using Sel = std::vector<TimelineSelection>;

// Unwraps the result for tests that expect resolution to succeed.
ResolvedTimeline resolve(const Project& p) {
    auto r = resolve_timeline(p);
    EXPECT_TRUE(r);
    return std::move(*r);
}

// "start-end:kind" per layout piece; the kind as its debug text or "-", "*" for a model.
std::vector<std::string> layouts_text(const ResolvedTimeline& r) {
    std::vector<std::string> out;
    for (const auto& l : r.layouts) {
        std::string kind = "-";
        // A piece without a kind prints "-", and so does one whose kind is neither of the two
        // alternatives below.
        if (l.kind) {
            if (const auto* f = l.kind->get_if<LayoutKind::Fullscreen>()) {
                kind = "Full " + quenda::store::layout_source_text(f->source);
            } else if (const auto* c = l.kind->get_if<LayoutKind::Corner>()) {
                kind = "Corner " + layout_source_text(c->main_source) + "+" + layout_source_text(c->corner_source);
            }
        }
        // Times are ticks, so "10000-20000:-*" is a user layout without a kind from 1 s to 2 s,
        // and the same text without the star is a gap that no clip fills.
        out.push_back(std::to_string(l.start) + "-" + std::to_string(l.end) + ":" + kind + (l.model ? "*" : ""));
    }
    return out;
}

// Checks level and target as well as the text, so an equal message from another module or at
// another level doesn't count.
bool warned(const quenda::testing::LogCapture& logs, std::string_view fragment) {
    for (const auto& e : logs.matching(fragment)) {
        if (e.level == quenda::log::Level::Warn && e.target == "quenda_store::store::project::timeline::resolve") {
            return true;
        }
    }
    return false;
}

TEST(Resolve, NoScenes) {
    const Project p = default_project();
    const auto r = resolve(p);
    EXPECT_TRUE(r.scenes.empty());
    EXPECT_TRUE(r.layouts.empty());
    EXPECT_TRUE(r.screen_zooms.empty());
    EXPECT_TRUE(r.backgrounds.empty());
    EXPECT_TRUE(r.video_lanes.empty());
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.total_duration, 0);
}

// Scenes follow each other without gaps, and a scene's length comes from where its clips end.
// 1.00004 s is 10000.4 ticks: the running sums 4.00004, 5.00008 and 6.00012 s round to 40000,
// 50001 and 60001, whereas rounding each scene by itself would end at 60000.
TEST(Resolve, SceneLengths) {
    Project p = default_project();
    // Layouts and zooms don't set the length: with no clip in it, the scene gets 3 s although its
    // layout runs for 10 s.
    add_scene(p, scene("a", "A", {segment("l", 0, 10, layout()), segment("z", 0, 1, zoom())}));  // 3 s
    // The clip ends at -5 + 3 = -2 s; the length stops at 0 instead of turning negative.
    add_scene(p, scene("b", "B", {segment("v", -5, 3, screen())}));                              // 0 s
    // An empty clip still counts by its end, so the time before it belongs to the scene.
    add_scene(p, scene("c", "C", {segment("v", 1.00004, 0, screen())}));
    add_scene(p, scene("d", "D", {segment("v", 0, 1.00004, screen())}));
    add_scene(p, scene("e", "E", {segment("v", 0, 1.00004, microphone())}));
    const auto r = resolve(p);
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
    for (const auto& s : r.scenes) bounds.emplace_back(s.start, s.end);
    // Each end rounds from the running sum in seconds, not from the previous end.
    EXPECT_EQ(bounds, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                          {0, 30000}, {30000, 30000}, {30000, 40000}, {40000, 50001}, {50001, 60001}}));
    EXPECT_EQ(r.total_duration, 60001);
    // One background piece spans all five scenes and refers to the first of them.
    ASSERT_EQ(r.backgrounds.size(), 1u);
    EXPECT_EQ(r.backgrounds[0].end, 60001);
    EXPECT_EQ(r.backgrounds[0].scene->id, "a");
}

// Where no user layout lies, the layout follows from the clips present at that time, and a new
// piece starts wherever a clip or user layout begins or ends. Neighbouring pieces with the same
// kind aren't joined, as the last two of "TwoScreens" show.
TEST(Resolve, DefaultLayoutsFromTheLanes) {
    struct Case {
        const char* name;
        std::vector<SceneTimelineSegment> segments;
        std::vector<std::string> expected;
    };
    // In "TwoScreens" the clips overlap in [1 s, 2 s), so "b" goes to lane 1 and the higher lane
    // is shown. The limit for short pieces is 2000 ticks: a 0.2 s piece is exactly that and is
    // absorbed, one of 2001 ticks stays. The first piece of 1000 ticks also stays, as there is
    // none before it to take it in.
    const std::vector<Case> cases = {
        {"TwoScreens", {segment("a", 0, 2, screen()), segment("b", 1, 2, screen())},
         {"0-10000:Full Screen:0", "10000-20000:Full Screen:1", "20000-30000:Full Screen:1"}},
        {"ScreenAndCamera", {segment("a", 0, 2, screen()), segment("b", 0, 2, camera())},
         {"0-20000:Corner Screen:0+Camera:0"}},
        {"ImportedWins", {segment("a", 0, 2, screen()), segment("b", 0, 2, camera()), segment("c", 1, 1, imported())},
         {"0-10000:Corner Screen:0+Camera:0", "10000-20000:Full Video:0"}},
        {"Gap", {segment("a", 0, 1, camera()), segment("b", 2, 1, camera())},
         {"0-10000:Full Camera:0", "10000-20000:-", "20000-30000:Full Camera:0"}},
        {"UserSplitsDefault", {segment("a", 0, 3, camera()), segment("u", 1, 1, layout())},
         {"0-10000:Full Camera:0", "10000-20000:-*", "20000-30000:Full Camera:0"}},
        {"UserOverlapsStayWhole",
         {segment("a", 0, 3, camera()), segment("u", 0.5, 1, layout()), segment("w", 1, 1, layout())},
         {"0-5000:Full Camera:0", "5000-15000:-*", "10000-20000:-*", "20000-30000:Full Camera:0"}},
        // 0.2 s is absorbed by the piece before it, 0.2001 s stays.
        {"ShortPieceAbsorbed", {segment("a", 0, 3, camera()), segment("u", 1, 0.2, layout())},
         {"0-12000:Full Camera:0", "12000-30000:Full Camera:0"}},
        {"LongerPieceStays", {segment("a", 0, 3, camera()), segment("u", 1, 0.2001, layout())},
         {"0-10000:Full Camera:0", "10000-12001:-*", "12001-30000:Full Camera:0"}},
        {"ShortFirstPieceStays", {segment("a", 0, 0.1, camera()), segment("b", 0.1, 3, screen())},
         {"0-1000:Full Camera:0", "1000-31000:Full Screen:0"}},
    };
    for (const auto& c : cases) {
        // A new project for each case, so that scenes of earlier cases don't shift the times.
        Project p = default_project();
        add_scene(p, scene("s", "O", c.segments));
        EXPECT_EQ(layouts_text(resolve(p)), c.expected) << c.name;
    }
}

// The camera clip ends at 10000, yet its piece runs to 11000, the end of the user piece it took
// in.
TEST(Resolve, AbsorbedPieceGivesItsEndToThePieceBefore) {
    Project p = default_project();
    add_scene(p, scene("s", "O", {segment("a", 0, 1, camera()), segment("u", 1, 0.1, layout())}));
    // The user piece [1 s, 1.1 s) and the gap after it vanish into the camera piece.
    EXPECT_EQ(layouts_text(resolve(p)), (std::vector<std::string>{"0-11000:Full Camera:0"}));
}

// Thirty-one screens at the same time need 31 lanes, but a content kind gets 30. The clip left
// over has no lane and no row, and only the log tells of it.
TEST(Resolve, LanesAreLimitedAndAWarningTellsWhatIsLeftOut) {
    // The capture has to exist before `resolve` runs in order to hold its warnings.
    quenda::testing::LogCapture logs;
    std::vector<SceneTimelineSegment> segs;
    // The explicit order makes "v30" the last to get a lane. Going by id wouldn't, as "v4" sorts
    // after "v30" in text order.
    for (int i = 0; i < 31; ++i) segs.push_back(segment("v" + std::to_string(i), 0, 1, screen(), std::nullopt, i));
    Project p = default_project();
    add_scene(p, scene("s", "O", segs));
    const auto r = resolve(p);
    EXPECT_EQ(r.video_lanes.at(VideoContentKind::Screen).size(), 30u);
    EXPECT_FALSE(r.rows.contains("v30"));
    // Rows count from 1 and lanes from 0, so lane 29 is row 30.
    EXPECT_EQ(r.rows.at("v29"), 30u);
    EXPECT_TRUE(warned(logs, "v30"));
    // Of the lanes that were kept the highest is shown, not the clip that was left out.
    EXPECT_EQ(layouts_text(r), (std::vector<std::string>{"0-10000:Full Screen:29"}));
}

// The scene is 1 s long. "past" starts exactly at its end, belongs to no scene and is dropped with
// a warning. "long" starts inside at 0.5 s and keeps its full 5 s, up to 55000, far beyond the
// scene.
TEST(Resolve, LayoutPiecesOutsideEveryScene) {
    quenda::testing::LogCapture logs;
    Project p = default_project();
    add_scene(p, scene("s", "O", {segment("a", 0, 1, camera()), segment("past", 1, 1, layout()),
                                  segment("long", 0.5, 5, layout())}));
    const auto r = resolve(p);
    EXPECT_EQ(layouts_text(r), (std::vector<std::string>{"0-5000:Full Camera:0", "5000-55000:-*"}));
    EXPECT_TRUE(warned(logs, "Layout segment not associated with any scene: AbsoluteLayoutSegment { model: Some("));
    EXPECT_FALSE(r.rows.contains("past"));
}

// Rows run from imported video through camera, screen and microphone to layouts and zooms. "cam1"
// starts while "cam0" still plays, so the cameras take two rows and push everything after them
// down by one.
TEST(Resolve, Rows) {
    Project p = default_project();
    add_scene(p, scene("s", "O",
                       {segment("imp", 0, 1, imported()), segment("cam0", 0, 1, camera()),
                        segment("cam1", 0.5, 1, camera()), segment("scr", 0, 1, screen()),
                        segment("mic", 0, 1, microphone()), segment("lay", 0, 1, layout()),
                        segment("zoom", 0, 1, zoom())}));
    const auto r = resolve(p);
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"imp", 1}, {"cam0", 2}, {"cam1", 3}, {"scr", 4}, {"mic", 5}, {"lay", 6}, {"zoom", 7}};
    for (const auto& [id, row] : expected) EXPECT_EQ(r.rows.at(id), row) << id;
    // Seven rows give five tracks, as many as there are rows of clips.
    EXPECT_EQ(r.tracks().size(), 5u);
}

// "a2" lies within "a1" and needs lane 1. "b1" starts at 20000, where the first scene ends, so
// lane 0 is free again and is used once more instead of opening a third.
TEST(Resolve, LanesAreSharedAcrossScenesAndClippedToTheirScene) {
    Project p = default_project();
    add_scene(p, scene("a", "A", {segment("a1", 0, 2, screen()), segment("a2", 1, 0.5, screen())}));
    add_scene(p, scene("b", "B", {segment("b1", 0, 1, screen()), segment("bz", 0, 5, zoom())}));
    const auto r = resolve(p);
    const auto& lanes = r.video_lanes.at(VideoContentKind::Screen);
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0].size(), 2u);  // a1, then b1 in the lowest free lane
    EXPECT_EQ(lanes[0][1].start, 20000);
    ASSERT_EQ(r.screen_zooms.size(), 1u);
    // The zoom starts with its scene at 20000 and adds 50000, although the scene itself ends at
    // 30000.
    EXPECT_EQ(r.screen_zooms[0].end, 70000);  // zooms are not limited to their scene
}

// ---------------------------------------------------------------- positions

TimelinePosition abs_pos(double t) { return TimelinePosition::Absolute{t}; }
TimelinePosition relative_at(std::string scene, double t) { return TimelinePosition::Relative{std::move(scene), t}; }

// Works on the fixture project, where "s1" covers ticks 0 to 100000 and "s2" 100000 to 160000.
// `resolved` is computed once from `project`, so a test that changes `project` has to resolve it
// again.
class Positions : public ::testing::Test {
protected:
    void SetUp() override {
        project = timeline_root().projects.at("p");
        resolved = resolve(project);
    }
    Project project;
    ResolvedTimeline resolved;
};

// Only the upper end is limited, to the project's 160000 ticks; -1 s stays negative. A relative
// time is added to its scene's start, so 2 s in "s2" is 100000 + 20000.
TEST_F(Positions, ResolvePosition) {
    EXPECT_EQ(resolve_position(resolved, abs_pos(3)), 30000);
    EXPECT_EQ(resolve_position(resolved, abs_pos(99)), 160000);
    EXPECT_EQ(resolve_position(resolved, abs_pos(-1)), -10000);
    EXPECT_EQ(resolve_position(resolved, relative_at("s2", 2)), 120000);
    // The limit is the end of the project, not of the scene: 12 s in the 10 s scene "s1" lands 2 s
    // into "s2".
    EXPECT_EQ(resolve_position(resolved, relative_at("s1", 12)), 120000);  // beyond its scene
    EXPECT_EQ(resolve_position(resolved, relative_at("s2", 50)), 160000);
    const auto missing = resolve_position(resolved, relative_at("nope", 1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Scene not found nope");
}

// 10 s is both the end of "s1" and the start of "s2", so the rule alone decides which scene owns
// it, or that neither does.
TEST_F(Positions, SceneAtABoundary) {
    const auto at = [&](ScenePositionRule rule) -> std::string {
        const auto s = scene_at_position(resolved, abs_pos(10), rule);
        return s ? s->scene->scene->id + "@" + std::to_string(s->offset) : "none";
    };
    EXPECT_EQ(at(ScenePositionRule::StartInclusive), "s2@0");
    EXPECT_EQ(at(ScenePositionRule::EndInclusive), "s1@100000");
    EXPECT_EQ(at(ScenePositionRule::Exclusive), "none");
    // A relative position names its scene, so the lookup by time and its rule don't apply. The
    // offset stays at 50 s, though the scene is only 10 s long.
    const auto r = scene_at_position(resolved, relative_at("s1", 50), ScenePositionRule::Exclusive);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->offset, 500000);
}

// The range ends exactly where "s2" starts and so doesn't touch it. A selected segment brings its
// scene in all the same, without replacing the scenes found by the range.
TEST_F(Positions, ScenesForRange) {
    auto ids = [&](const TimelineRange& range, const Sel& sel) {
        std::vector<std::string> out;
        const auto scenes = scenes_for_range(resolved, range, sel);
        for (const auto* s : *scenes) out.push_back(s->scene->id);
        return out;
    };
    const TimelineRange up_to_s2{abs_pos(2), abs_pos(10), std::nullopt};
    EXPECT_EQ(ids(up_to_s2, {}), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(ids(up_to_s2, {{"s2", "v2"}}), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_FALSE(scenes_for_range(resolved, {abs_pos(0), relative_at("x", 1), std::nullopt}, {}));
}

// "l1" covers [2 s, 4 s) and "z1" [3 s, 5 s), both within the 10 s clips. The other members of
// group "g" are not pulled in.
TEST_F(Positions, ExpandSelection) {
    auto expanded = [&](const Sel& sel) {
        std::vector<std::string> out;
        for (const auto& e : expand_selection(resolved, sel)) out.push_back(e.scene_id + "/" + e.segment_id);
        return out;
    };
    // A screen clip pulls in the layouts and zooms over it, a camera clip the layouts only,
    // an audio clip neither.
    EXPECT_EQ(expanded({{"s1", "v-scr"}}), (std::vector<std::string>{"s1/v-scr", "s1/l1", "s1/z1"}));
    EXPECT_EQ(expanded({{"s1", "v-cam"}}), (std::vector<std::string>{"s1/v-cam", "s1/l1"}));
    EXPECT_EQ(expanded({{"s1", "a-mic"}}), (std::vector<std::string>{"s1/a-mic"}));
    // "l1" is both selected and pulled in by the camera clip, but it is listed once.
    EXPECT_EQ(expanded({{"s1", "v-cam"}, {"s1", "l1"}}), (std::vector<std::string>{"s1/v-cam", "s1/l1"}));
}

// Group "g" has three members: one of them is a partial selection, all three are not. "l1" has no
// group, so selecting it leaves none incomplete.
TEST_F(Positions, GroupPartiallySelected) {
    const Scene& s1 = project.scenes.at("s1");
    EXPECT_TRUE(group_partially_selected(s1, {{"s1", "v-cam"}}));
    EXPECT_FALSE(group_partially_selected(s1, {{"s1", "v-cam"}, {"s1", "v-scr"}, {"s1", "a-mic"}}));
    EXPECT_FALSE(group_partially_selected(s1, {{"s1", "l1"}}));
    EXPECT_FALSE(group_partially_selected(s1, {{"s2", "v-cam"}}));  // another scene's entry
}

}  // namespace
