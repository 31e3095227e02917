// The timeline operations on small scenes, and writing their changes back as a patch.

#include <quenda/timeline_ops/ops.hpp>

#include <quenda/store/model/model.hpp>
#include <quenda/store/testing/environment.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ops = quenda::timeline_ops;
using namespace quenda::store;
using Strings = std::vector<std::string>;

// Selects which stored variant a test segment gets. Video and Audio refer to a clip and so have an
// offset and perhaps a length within it; Layout and Zoom have neither.
enum class Kind { Video, Audio, Layout, Zoom };

// One test segment in ticks, 10000 to the second, written positionally in the tables. Left to its
// defaults it is a video on track 1 that starts at offset 0 of a clip of unknown length and
// belongs to no group. An empty {} in a clip position means "no value", not zero.
struct Seg {
    Seg(std::string id_, std::int64_t start_, std::int64_t duration_, std::uint32_t track_ = 1,
        std::optional<std::int64_t> clip_start_ = 0, std::optional<std::int64_t> clip_duration_ = std::nullopt,
        Kind kind_ = Kind::Video, std::optional<std::string> group_ = std::nullopt)
        : id(std::move(id_)),
          start(start_),
          duration(duration_),
          track(track_),
          clip_start(clip_start_),
          clip_duration(clip_duration_),
          kind(kind_),
          group(std::move(group_)) {}

    std::string id;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    std::uint32_t track = 1;
    std::optional<std::int64_t> clip_start;
    std::optional<std::int64_t> clip_duration;
    Kind kind = Kind::Video;
    std::optional<std::string> group;
};

// The stored clip offset stays at 0.0 whatever the Seg says, because the operations take the
// offset from the working segment. A test that sees another offset in a patch therefore knows it
// came from there.
SceneTimelineSegmentKind kind_of(Kind k) {
    switch (k) {
        case Kind::Video: return SceneTimelineSegmentKind::VideoClip{"s1", "t1", "c1", 0.0, std::nullopt, {}, {}};
        case Kind::Audio: {
            SceneTimelineSegmentKind::AudioClip a;
            a.scene_id = "s1";
            return a;
        }
        case Kind::Layout: return SceneTimelineSegmentKind::Layout{};
        case Kind::Zoom: return SceneTimelineSegmentKind::ScreenZoom{};
    }
    // Reached only for a value outside the four enumerators; it gives every path a return value.
    return {};
}

// A scene whose stored segments back a working map built by hand (tracks and clip facts
// as given).
class Ops : public ::testing::Test {
protected:
    // Runs in two passes: the stored segments are complete before the second loop takes keys and
    // addresses from them, so no later insertion can disturb what the working map refers to. If an
    // id appears twice, the last Seg wins in both maps.
    void build(const std::vector<Seg>& segs) {
        scene.id = "s1";
        scene.timeline.segments = {};
        for (const Seg& s : segs) {
            SceneTimelineSegment stored;
            stored.id = s.id;
            // Ticks become seconds here, so a start of 40 is stored as 0.004. The patches are
            // compared in these seconds, while the working map keeps the whole ticks.
            stored.start = static_cast<double>(s.start) / 10000.0;
            stored.duration = static_cast<double>(s.duration) / 10000.0;
            stored.kind = kind_of(s.kind);
            stored.group = s.group;
            scene.timeline.segments.insert_or_assign(s.id, stored);
        }
        // When a test builds again, the old entries still refer to segments that were just
        // replaced, so they go before anything new is inserted.
        map.clear();
        for (const Seg& s : segs) {
            // Bound by reference on purpose: the borrowed id and the source pointer below must
            // refer to the element inside the scene's map, which outlives this loop, and not to a
            // local copy.
            const auto& [key, stored] = *scene.timeline.segments.find(s.id);
            // Clip facts are dropped for a layout or a zoom, so the default offset of 0 in a Seg
            // does not turn into a clip offset there.
            const bool clip = s.kind == Kind::Video || s.kind == Kind::Audio;
            // The fields are filled by position. The two clip values come first and have the same
            // type, so swapping them would still compile and quietly change what the tests mean.
            ops::WorkingSegment w{clip ? s.clip_start : std::nullopt,
                                  clip ? s.clip_duration : std::nullopt,
                                  ops::SegmentId::borrowed(key),
                                  &stored,
                                  s.start,
                                  s.duration,
                                  s.track};
            map.insert_or_assign(w.id, w);
        }
    }

    // "U a [0,40) cs5", "I * [60,100) cs65" (a fresh id shows as *), "R a", sorted.
    static std::string text(const ops::SegmentChange& c) {
        const ops::WorkingSegment& w = c.segment();
        std::string kind = std::holds_alternative<ops::SegmentChange::Insert>(c.value)   ? "I"
                           : std::holds_alternative<ops::SegmentChange::Update>(c.value) ? "U"
                                                                                         : "R";
        // A fresh id is owned text made by the environment, whereas a borrowed one names a stored
        // segment. Hiding the former lets the tables state their results without knowing generated
        // ids.
        std::string id = w.id.is_owned() ? "*" : std::string(w.id.text());
        // A removal is fully described by its id, so its times are left out of the expected text.
        if (kind == "R") return kind + " " + id;
        std::string out = kind + " " + id + " [" + std::to_string(w.start) + "," + std::to_string(w.end()) + ")";
        // Appears only with a clip offset, which is why layouts read as "U l [0,80)".
        if (w.clip_start) out += " cs" + std::to_string(*w.clip_start);
        return out;
    }
    // Sorted by default, so that a table does not depend on the order of the changes. Tests about
    // that order pass false and see the changes as the operation returned them.
    static Strings texts(const std::vector<ops::SegmentChange>& changes, bool sorted = true) {
        Strings out;
        for (const auto& c : changes) out.push_back(text(c));
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }

    // An empty id list selects every segment, while a list of unknown ids selects none. The ids
    // are views, so their text must last through the call; the tables use string literals. With
    // collapse, the time taken out is closed up instead of left empty.
    Strings cut(std::vector<std::string_view> ids, std::int64_t start, std::int64_t end, bool collapse) {
        return texts(ops::cut_range({std::move(ids), map, start, end, collapse}, env));
    }
    // Needs no environment, unlike cut and split, because extending only rewrites existing
    // segments and creates no new ids.
    Strings extend(std::vector<std::string_view> ids, std::int64_t start, std::int64_t end, bool from_left,
                   bool shift) {
        return texts(ops::extend_range({std::move(ids), map, start, end, from_left, shift}));
    }
    Strings split(std::vector<std::string_view> ids, std::int64_t position) {
        return texts(ops::split({std::move(ids), map, position}, env));
    }

    // Declared before the map so that it is destroyed after it, since the map's entries refer into
    // this scene.
    Scene scene;
    // Its ids and source pointers borrow from the scene's stored segments. Editing a stored
    // segment in place is fine and visible through the map; replacing or erasing it needs a new
    // build first.
    ops::WorkingSegmentMap map;
    Environment env = quenda::store::testing::fixed_environment();
};

// ---------------------------------------------------------------- cut_range

struct CutCase {
    // Becomes part of the test's name, so it must be unique within the table and use only
    // characters that GoogleTest allows there.
    const char* name;
    std::vector<Seg> segments;
    std::vector<std::string_view> ids;
    std::int64_t start, end;
    bool collapse;
    // Written in the form that text() produces. The order is free, as the test sorts a copy.
    Strings expected;
};

// Ops already derives from ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class CutRange : public Ops, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutRange, Changes) {
    const CutCase& c = GetParam();
    build(c.segments);
    // The parameter is const, so sorting needs a copy.
    Strings expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cut(c.ids, c.start, c.end, c.collapse), expected);
}

// Traced for MiddleOfAClipCollapsed: cutting [40,60) from "a" leaves [0,40) at offset 5 and a
// piece whose offset is 5 + 60 = 65. That piece moves from 60 to 40, and "b" on the same track
// moves from 150 to 130. "other" sits on track 2, where nothing was cut, and stays. A layout under
// the same cut is shortened in one piece, 100 - 20 = 80, but splits in two when the gap is left
// open.
INSTANTIATE_TEST_SUITE_P(
    Table, CutRange,
    ::testing::Values(
        CutCase{"TouchingAfter", {{"a", 10, 10}}, {}, 20, 30, false, {}},
        CutCase{"TouchingBefore", {{"a", 10, 10}}, {}, 0, 10, false, {}},
        // Not cut, but the empty time before it collapses.
        CutCase{"TouchingBeforeCollapsed", {{"a", 10, 10}}, {}, 0, 10, true, {"U a [0,10) cs0"}},
        CutCase{"WholeRemoved", {{"a", 10, 10}}, {}, 5, 25, false, {"R a"}},
        // The rest of the range is empty on the track: later segments move by its length.
        CutCase{"WholeCollapsed", {{"a", 10, 10}, {"b", 40, 10}}, {"a"}, 5, 25, true, {"R a", "U b [20,30) cs0"}},
        CutCase{"MiddleOfAClip", {{"a", 0, 100, 1, 5}}, {}, 40, 60, false, {"U a [0,40) cs5", "I * [60,100) cs65"}},
        CutCase{"MiddleOfAClipCollapsed",
                {{"a", 0, 100, 1, 5}, {"b", 150, 10}, {"other", 150, 10, 2}},
                {"a"},
                40, 60, true,
                {"U a [0,40) cs5", "I * [40,80) cs65", "U b [130,140) cs0"}},
        CutCase{"LayoutSpanningCollapsed", {{"l", 0, 100, 1, {}, {}, Kind::Layout}}, {}, 40, 60, true, {"U l [0,80)"}},
        CutCase{"LayoutSplitWithoutCollapse",
                {{"l", 0, 100, 1, {}, {}, Kind::Layout}}, {}, 40, 60, false, {"U l [0,40)", "I * [60,100)"}},
        CutCase{"HeadCut", {{"a", 30, 50}}, {}, 20, 50, false, {"U a [50,80) cs20"}},
        // 20 ticks cut away plus the empty stretch [20, 30).
        CutCase{"HeadCutCollapsed", {{"a", 30, 50}}, {}, 20, 50, true, {"U a [20,50) cs20"}},
        CutCase{"TailNeverShifted", {{"a", 0, 50}}, {}, 20, 80, true, {"U a [0,20) cs0"}},
        CutCase{"UnknownIds", {{"a", 0, 50}}, {"x", "y"}, 0, 80, true, {}},
        CutCase{"NegativeStart", {{"a", 0, 50}}, {}, -30, 20, false, {"U a [20,50) cs20"}},
        // 15 ticks cut from "a", 5 empty ticks inside the range: later segments move by
        // -20; the other track stays, except a member of a moved segment's group.
        CutCase{"TrackShiftCountsGapsAndGroupsFollow",
                {{"a", 0, 15}, {"b", 100, 10, 1, 0, {}, Kind::Video, "g"},
                 {"x", 0, 200, 2}, {"y", 300, 10, 2}, {"z", 300, 10, 2, 0, {}, Kind::Audio, "g"}},
                {"a"},
                0, 20, true,
                {"R a", "U b [80,90) cs0", "U z [280,290) cs0"}},
        // A point range splits what strictly contains it; with collapse a layout gets an
        // unchanged update, and later segments of that track updates with a zero shift.
        CutCase{"PointRange",
                {{"a", 0, 100}, {"l", 0, 100, 2, {}, {}, Kind::Layout}, {"m", 200, 10, 2, {}, {}, Kind::Layout}},
                {},
                40, 40, true,
                {"U a [0,40) cs0", "I * [40,100) cs40", "U l [0,100)", "U m [200,210)"}},
        // A track that neither loses content nor has empty time inside the range has no
        // shift at all: nothing on it is rewritten, not even with a zero shift.
        CutCase{"CoveredTrackWithoutLossStays",
                {{"a", 0, 10}, {"b", 15, 25}, {"c", 50, 10}}, {"a"}, 20, 30, true, {}},
        CutCase{"PointRangeLeavesTracksWithoutAChange",
                {{"a", 0, 100}, {"b", 100, 10}, {"n", 50, 10, 3}}, {}, 40, 40, true,
                {"U a [0,40) cs0", "I * [40,100) cs40", "U b [100,110) cs0"}},
        // A removed group member is not also moved back in (the cut clears it).
        CutCase{"RemovedGroupMemberIsNotMoved",
                {{"a", 10, 10, 1, 0, {}, Kind::Video, "g"}, {"b", 30, 10, 1, 0, {}, Kind::Video, "g"},
                 {"c", 12, 4, 2, 0, {}, Kind::Audio, "g"}, {"d", 40, 10, 2}},
                {"a", "c", "d"},
                5, 25, true,
                {"R a", "R c", "U b [10,20) cs0", "U d [20,30) cs0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ops, CutSplitPutsTheInsertRightAfterItsUpdate) {
    build({{"a", 0, 100, 1, 5}});
    // Compared unsorted: sorting would put "I" before "U" and hide the order this test is about.
    EXPECT_EQ(texts(ops::cut_range({{}, map, 40, 60, false}, env), false), (Strings{"U a [0,40) cs5", "I * [60,100) cs65"}));
}

// With every segment selected and no overlaps on a track, whatever remains at or after
// the start moves left by exactly the range's length.
TEST_F(Ops, CutWithEmptyIdsAndCollapseMovesEverythingByTheRange) {
    // The range is 40 ticks long. Track 1 loses 10 from "a" and 10 from "b" and has 20 empty ticks
    // between them; track 2 loses 25 from "d" and has 15 empty. Both add up to 40, so "c" goes
    // from 100 to 60 and "e" from 90 to 50. The rest of "b" starts at 20 with offset 10.
    build({{"a", 0, 30}, {"b", 50, 30}, {"c", 100, 10}, {"d", 0, 45, 2}, {"e", 90, 10, 2}});
    EXPECT_EQ(cut({}, 20, 60, true), (Strings{"U a [0,20) cs0", "U b [20,40) cs10", "U c [60,70) cs0",
                                              "U d [0,20) cs0", "U e [50,60) cs0"}));
}

// ---------------------------------------------------------------- extend_range

struct ExtendCase {
    const char* name;
    std::vector<Seg> segments;
    std::vector<std::string_view> ids;
    // The length of this range is the most a segment may grow; the clip's remaining material can
    // lower it.
    std::int64_t start, end;
    // from_left grows a segment at its start, using clip material before its offset; otherwise it
    // grows at its end. With shift, later segments on the track make room, and a segment grown
    // from the left keeps its start and ends later instead.
    bool from_left, shift;
    Strings expected;
};

class ExtendRange : public Ops, public ::testing::WithParamInterface<ExtendCase> {};

TEST_P(ExtendRange, Changes) {
    const ExtendCase& c = GetParam();
    build(c.segments);
    Strings expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(extend(c.ids, c.start, c.end, c.from_left, c.shift), expected);
}

// Room on the right is clip length minus offset minus duration: 150 - 30 - 100 = 20, so the
// segment ends at 120. With offset 80 it would be -30, which counts as zero and still yields an
// unchanged update. Room on the left is the offset itself: with 30 the start goes from 100 to 70,
// or with shift the end goes from 200 to 230 and "b" follows by 30. In RightWithShiftAndGroups "d"
// moves by 50 on another track because it shares group "g" with the shifted "b".
INSTANTIATE_TEST_SUITE_P(
    Table, ExtendRange,
    ::testing::Values(
        ExtendCase{"RightBoundedByTheClip", {{"a", 0, 100, 1, 0, 150}}, {}, 100, 200, false, false, {"U a [0,150) cs0"}},
        ExtendCase{"RightWithoutClipLength", {{"a", 0, 100, 1, 0}}, {}, 100, 200, false, false, {"U a [0,200) cs0"}},
        // The room is what the clip has left after the segment's end, from its offset.
        ExtendCase{"RightRoomCountsTheClipStart", {{"a", 0, 100, 1, 30, 150}}, {}, 100, 200, false, false,
                   {"U a [0,120) cs30"}},
        ExtendCase{"RightNeverShrinks", {{"a", 0, 100, 1, 80, 150}}, {}, 100, 200, false, false, {"U a [0,100) cs80"}},
        ExtendCase{"LeftBoundedByTheClipStart", {{"a", 100, 100, 1, 30}}, {}, 0, 100, true, false,
                   {"U a [70,200) cs0"}},
        ExtendCase{"LeftWithShift", {{"a", 100, 100, 1, 30}, {"b", 200, 100}}, {"a"}, 0, 100, true, true,
                   {"U a [100,230) cs0", "U b [230,330) cs0"}},
        ExtendCase{"RightWithShiftAndGroups",
                   {{"a", 0, 100, 1, 0, 150}, {"b", 100, 100, 1, 0, {}, Kind::Video, "g"}, {"c", 250, 50},
                    {"d", 0, 10, 2, 0, {}, Kind::Audio, "g"}},
                   {"a"},
                   100, 150, false, true,
                   {"U a [0,150) cs0", "U b [150,250) cs0", "U c [300,350) cs0", "U d [50,60) cs0"}},
        ExtendCase{"CommonAmountIsTheSmallestRoom", {{"a", 0, 100, 1, 0, 120}, {"b", 0, 100, 2, 0, 160}}, {}, 100, 200,
                   false, false, {"U a [0,120) cs0", "U b [0,120) cs0"}},
        ExtendCase{"EndTouchingTheRangeIsAtTheRightEdge", {{"a", 0, 100, 1, 0}, {"b", 150, 10}}, {}, 100, 120, false,
                   false, {"U a [0,120) cs0"}},
        ExtendCase{"StartTouchingTheRangeIsAtTheLeftEdge", {{"a", 100, 100, 1, 500}, {"b", 0, 10}}, {}, 50, 100, true,
                   false, {"U a [50,200) cs450"}},
        ExtendCase{"NoRoom", {{"a", 0, 100, 1, 0, 100}}, {}, 100, 200, false, false, {"U a [0,100) cs0"}},
        ExtendCase{"NothingAtTheEdge", {{"a", 0, 50, 1, 0}}, {}, 100, 200, false, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- split

TEST_F(Ops, SplitTable) {
    struct Case {
        std::vector<Seg> segments;
        std::vector<std::string_view> ids;
        std::int64_t position;
        // Must be listed in sorted order, inserts before updates, because this test compares it as
        // it stands.
        Strings expected;
    };
    // A split needs a position strictly inside the segment: 15 divides [10,20) and moves the
    // offset on by 5, from 100 to 105, while 10 and 20 leave it whole. A segment one tick long has
    // no such position. In the two-track case "b" starts at 12, so its second piece has offset 3.
    const std::vector<Case> cases = {
        {{{"a", 10, 10, 1, 100}}, {}, 15, {"I * [15,20) cs105", "U a [10,15) cs100"}},
        {{{"a", 10, 10, 1, 100}}, {}, 10, {}},
        {{{"a", 10, 10, 1, 100}}, {}, 20, {}},
        {{{"a", 10, 1}}, {}, 10, {}},
        {{{"a", 10, 10}, {"b", 12, 10, 2}}, {}, 15, {"I * [15,20) cs5", "I * [15,22) cs3", "U a [10,15) cs0",
                                                    "U b [12,15) cs0"}},
        {{{"a", 10, 10}, {"b", 12, 10, 2}}, {"x"}, 15, {}},
        {{{"l", 10, 10, 1, {}, {}, Kind::Layout}}, {"l"}, 12, {"I * [12,20)", "U l [10,12)"}},
    };
    for (const auto& c : cases) {
        build(c.segments);
        EXPECT_EQ(split(c.ids, c.position), c.expected);
    }
}

TEST_F(Ops, SplitPairsEachUpdateWithItsInsert) {
    build({{"a", 10, 10}, {"b", 12, 10, 2}});
    const Strings out = texts(ops::split({{}, map, 15}, env), false);
    // Fatal on a mismatch, since the loop below reads up to index 3.
    ASSERT_EQ(out.size(), 4u);
    for (std::size_t i = 0; i < 4; i += 2) {
        // Comparing just the first letters leaves open which of the two segments is handled first.
        EXPECT_EQ(out[i][0], 'U');
        EXPECT_EQ(out[i + 1][0], 'I');
    }
}

// ---------------------------------------------------------------- commit_segment_changes

class Commit : public Ops {
protected:
    const SceneTimelinePatch* commit(const std::vector<ops::SegmentChange>& changes) {
        return commit(changes, env);
    }
    // The result points into patches, so the next commit invalidates it. Null comes back both when
    // there was nothing to write and when the commit failed; status tells the two apart. When
    // something was appended, it must be a single patch for scene "s1" of project "p".
    const SceneTimelinePatch* commit(const std::vector<ops::SegmentChange>& changes, const Environment& with) {
        patches.clear();
        status = ops::commit_segment_changes("p", scene, changes, patches, with);
        if (patches.empty()) return nullptr;
        EXPECT_EQ(patches.size(), 1u);
        EXPECT_EQ(patches[0].scope, Scope(SceneTimelineScope{"p", "s1"}));
        return patches[0].kind.get_if<SceneTimelinePatch>();
    }
    // A stand-alone segment with a fresh id, cut from a stored one: it keeps the source and the
    // clip offset of the segment named by id, which must be in the map. Only the position and
    // length are set here.
    ops::WorkingSegment piece(const char* id, std::int64_t start, std::int64_t duration) {
        ops::WorkingSegment w = map.at(ops::SegmentId::borrowed(id)).with_new_id(env);
        w.start = start;
        w.duration = duration;
        return w;
    }
    std::vector<GenericPatch> patches;
    quenda::base::Status status;
};

// The shortest length that is stored is 10 ticks, or 0.001 s. The new piece of 9 ticks vanishes
// without a removal, as it was never stored, while "b", shrunk to 9, has to be removed from the
// scene.
TEST_F(Commit, ShortPiecesAreDroppedAndShortUpdatesRemove) {
    build({{"a", 0, 100}, {"b", 200, 100}});
    const auto nine = piece("a", 0, 9);
    const auto ten = piece("a", 10, 10);
    ops::WorkingSegment b = map.at(ops::SegmentId::borrowed("b"));
    b.duration = 9;
    const auto* patch = commit({{ops::SegmentChange::Insert{nine}}, {ops::SegmentChange::Insert{ten}},
                                {ops::SegmentChange::Update{b}}});
    ASSERT_TRUE(patch);
    ASSERT_TRUE(status);
    EXPECT_EQ(patch->segments_minsert.size(), 1u);
    EXPECT_TRUE(patch->segments_minsert.contains(std::string(ten.id.text())));
    EXPECT_DOUBLE_EQ(patch->segments_minsert.at(std::string(ten.id.text())).duration, 0.001);
    EXPECT_EQ(patch->segments_mremove, (std::vector<std::string>{"b"}));
}

// Splitting makes copies that must not stay tied to the originals. The originals keep their group,
// while pieces whose originals shared a group share one new group; the collapse group is renewed
// in the same way.
TEST_F(Commit, SplitPiecesKeepOrRenewTheirGroups) {
    build({{"a", 0, 100, 1, 5, {}, Kind::Video, "g"}, {"b", 0, 100, 2, 5, {}, Kind::Audio, "g"},
           {"c", 0, 100, 3, 5, {}, Kind::Video, "h"}});
    {
        // Edited in place after build, so the map's source pointers see these values and the
        // commit can carry them over.
        auto& stored = scene.timeline.segments.at("a");
        // Also marks the piece of "a" in the loop below, where it has to be told apart from the
        // piece of "c", another video.
        stored.order = 7;
        stored.created_at = 99.0;
        std::get<SceneTimelineSegmentKind::VideoClip>(stored.kind.value).collapse_group_id = "cg";
        std::get<SceneTimelineSegmentKind::AudioClip>(scene.timeline.segments.at("b").kind.value).collapse_group_id = "cg";
    }
    const auto changes = ops::split({{}, map, 40}, env);
    const auto* patch = commit(changes);
    ASSERT_TRUE(patch);
    // Three shortened originals under their own ids plus three new pieces: updates and inserts are
    // written through the same field.
    ASSERT_EQ(patch->segments_minsert.size(), 6u);
    const auto& a = patch->segments_minsert.at("a");
    EXPECT_EQ(a.group, std::optional<std::string>("g"));
    EXPECT_EQ(a.order, 7);
    EXPECT_EQ(a.created_at, 99.0);
    EXPECT_DOUBLE_EQ(a.duration, 0.004);
    // Each holds the value from the first matching piece, and later pieces are compared with it,
    // so the order of iteration does not matter.
    std::optional<std::string> piece_group_g, piece_group_h, piece_collapse;
    int pieces = 0;
    for (const auto& [id, s] : patch->segments_minsert) {
        if (id == "a" || id == "b" || id == "c") continue;
        ++pieces;
        EXPECT_EQ(s.id, id);
        // The time of the fixed environment, not the 99.0 of the original: a piece counts as newly
        // created.
        EXPECT_EQ(s.created_at, 1700000000.0);
        EXPECT_DOUBLE_EQ(s.start, 0.004);
        const auto* v = s.kind.get_if<SceneTimelineSegmentKind::VideoClip>();
        const auto* au = s.kind.get_if<SceneTimelineSegmentKind::AudioClip>();
        // Offset 5 plus the 40 ticks before the split gives 45 ticks, or 0.0045 s. All pieces here
        // are video or audio, so one of the two pointers is set.
        EXPECT_DOUBLE_EQ(v ? v->clip_start : au->clip_start, 0.0045);
        if (s.group == std::nullopt) ADD_FAILURE() << "a piece lost its group";
        const auto& collapse = v ? v->collapse_group_id : au->collapse_group_id;
        if (collapse) {
            EXPECT_NE(*collapse, "cg");
            if (piece_collapse) {
                EXPECT_EQ(*piece_collapse, *collapse);
            }
            piece_collapse = collapse;
        }
        // Order 7 is inherited from "a" and the audio piece comes from "b", the two members of
        // "g"; what remains is the piece of "c" from "h".
        auto& slot = (s.order == 7 || au) ? piece_group_g : piece_group_h;
        if (slot) {
            EXPECT_EQ(*slot, *s.group);
        }
        slot = s.group;
    }
    EXPECT_EQ(pieces, 3);
    // Checked before the values are read below, and it also proves that both groups and the
    // collapse group were met.
    ASSERT_TRUE(piece_group_g && piece_group_h && piece_collapse);
    EXPECT_NE(*piece_group_g, "g");
    EXPECT_NE(*piece_group_h, "h");
    EXPECT_NE(*piece_group_g, *piece_group_h);
}

TEST_F(Commit, NothingToWriteAppendsNothing) {
    build({{"a", 0, 100}});
    EXPECT_EQ(commit({}), nullptr);
    // Having nothing to write is a success, not an error.
    EXPECT_TRUE(status);
    // A removal of a piece that was never stored leaves no trace either.
    EXPECT_EQ(commit({{ops::SegmentChange::Remove{piece("a", 0, 50)}}}), nullptr);
}

TEST_F(Commit, AClockBeforeTheEpochFailsAndAppendsNothing) {
    build({{"a", 0, 100}});
    // Split with the working environment, so that the failing clock is first met in the commit,
    // where the new piece needs its creation time.
    const auto changes = ops::split({{}, map, 40}, env);
    EXPECT_EQ(commit(changes, quenda::store::testing::broken_clock_environment(
                                  "The system clock reads earlier than the Unix epoch")),
              nullptr);
    // Fatal, because the error can be read only from a failed status.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "The system clock reads earlier than the Unix epoch");
}

TEST_F(Ops, ApplySegmentChanges) {
    build({{"a", 0, 100}, {"b", 200, 100}});
    ops::WorkingSegment a = map.at(ops::SegmentId::borrowed("a"));
    a.duration = 50;
    const auto fresh = map.at(ops::SegmentId::borrowed("b")).with_new_id(env);
    // One change of each sort: "a" is replaced under its id, "b" goes, and the copy of "b" comes
    // in under a new id, which leaves two entries.
    const std::vector<ops::SegmentChange> changes = {{ops::SegmentChange::Update{a}},
                                                     {ops::SegmentChange::Remove{map.at(ops::SegmentId::borrowed("b"))}},
                                                     {ops::SegmentChange::Insert{fresh}}};
    const auto out = ops::apply_segment_changes(map, changes);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(ops::SegmentId::borrowed("a")).duration, 50);
    EXPECT_FALSE(out.contains(ops::SegmentId::borrowed("b")));
    EXPECT_EQ(out.at(fresh.id), fresh);
    EXPECT_EQ(map.size(), 2u);  // the input is not changed
}

}  // namespace
