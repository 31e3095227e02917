/*
 * Checks how stored segments, timed in seconds, become working segments in whole ticks, and how
 * pending edits become changes. The fixture sets up a project whose clips differ in where their
 * length can be found; tests add segments to its scene and build the working map from it. Much of
 * the checking concerns ownership: ids and sources should refer into the scene, and only a new id
 * has text of its own. For that reason the scene has to stay unchanged while a map built from it
 * is in use.
 */
#include <quenda/timeline_ops/segments.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace ops = quenda::timeline_ops;
using namespace quenda::store;

// Takes seconds, as a stored segment does, not ticks.
SceneTimelineSegment segment(std::string id, double start, double duration, SceneTimelineSegmentKind kind) {
    SceneTimelineSegment s;
    s.id = std::move(id);
    s.start = start;
    s.duration = duration;
    s.kind = std::move(kind);
    return s;
}

// The scene, take and clip ids together are the path by which the clip's length is looked up, so a
// wrong one leaves the length unknown.
SceneTimelineSegmentKind video(std::string scene, std::string take, std::string clip, double clip_start) {
    SceneTimelineSegmentKind::VideoClip v;
    v.scene_id = std::move(scene);
    v.take_id = std::move(take);
    v.clip_id = std::move(clip);
    v.clip_start = clip_start;
    return v;
}

SceneTimelineSegmentKind audio(std::string scene, std::string take, std::string clip, double clip_start) {
    SceneTimelineSegmentKind::AudioClip a;
    a.scene_id = std::move(scene);
    a.take_id = std::move(take);
    a.clip_id = std::move(clip);
    a.clip_start = clip_start;
    return a;
}

// One scene "s1" whose take "t1" holds clips with and without their own duration; the
// media "m-long" runs 10 s, "m-unknown" has no duration.
class BuildWorkingSegments : public ::testing::Test {
protected:
    void SetUp() override {
        Take take;
        take.id = "t1";
        // The four clips cover the ways to a length: its own 2.5 s, the 10 s of its media, a media
        // without a duration, and a media id that the project does not hold.
        take.clips.insert_or_assign("c-own", Clip{"c-own", "m-long", std::nullopt, 0.0, 2.5});
        take.clips.insert_or_assign("c-media", Clip{"c-media", "m-long", std::nullopt, 0.0, std::nullopt});
        take.clips.insert_or_assign("c-nodur", Clip{"c-nodur", "m-unknown", std::nullopt, 0.0, std::nullopt});
        take.clips.insert_or_assign("c-gone", Clip{"c-gone", "m-missing", std::nullopt, 0.0, std::nullopt});
        Scene scene;
        scene.id = "s1";
        scene.takes.insert_or_assign("t1", take);
        project.scenes.insert_or_assign("s1", scene);
        Media long_media;
        long_media.id = "m-long";
        long_media.duration = 10.0;
        project.medias.insert_or_assign("m-long", long_media);
        Media unknown;
        unknown.id = "m-unknown";
        project.medias.insert_or_assign("m-unknown", unknown);
    }

    Scene& scene() { return project.scenes.at("s1"); }
    void add(SceneTimelineSegment s) {
        // Copied first, because the move below takes the id's text along with the segment.
        const std::string id = s.id;
        scene().timeline.segments.insert_or_assign(id, std::move(s));
    }

    Project project;
};

TEST_F(BuildWorkingSegments, EmptyScene) {
    EXPECT_TRUE(ops::build_working_segments(project, {}, scene()).empty());
}

TEST_F(BuildWorkingSegments, ClipFactsTable) {
    struct Case {
        // Serves as the segment's id and as the label of a failed check.
        const char* id;
        SceneTimelineSegmentKind kind;
        std::optional<std::int64_t> clip_start;
        std::optional<std::int64_t> clip_duration;
    };
    ScreenZoom zoom;
    // Seconds times 10000 gives the ticks: offset 0.25 becomes 2500 and the clip's 2.5 s become
    // 25000. A missing length does not cost the segment its offset, whereas layouts and zooms have
    // neither value.
    const std::vector<Case> cases = {
        {"own", video("s1", "t1", "c-own", 0.25), 2500, 25000},      // the clip's own duration wins
        {"media", video("s1", "t1", "c-media", 0.0), 0, 100000},     // else its media's
        {"nodur", audio("s1", "t1", "c-nodur", 1.0), 10000, std::nullopt},
        {"gone", audio("s1", "t1", "c-gone", 1.0), 10000, std::nullopt},      // media missing
        {"noclip", audio("s1", "t1", "c-none", 0.5), 5000, std::nullopt},     // clip missing
        {"other-scene", video("s9", "t1", "c-own", 0.0), 0, std::nullopt},    // the kind's scene id counts
        {"layout", SceneTimelineSegmentKind::Layout{}, std::nullopt, std::nullopt},
        {"zoom", SceneTimelineSegmentKind::ScreenZoom{zoom}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) add(segment(c.id, 1.5, 2.0, c.kind));
    const ops::WorkingSegmentMap map = ops::build_working_segments(project, {}, scene());
    ASSERT_EQ(map.size(), cases.size());
    for (const auto& c : cases) {
        const auto it = map.find(std::string_view(c.id));
        ASSERT_NE(it, map.end()) << c.id;
        const ops::WorkingSegment& s = it->second;
        EXPECT_EQ(s.start, 15000) << c.id;
        EXPECT_EQ(s.duration, 20000) << c.id;
        EXPECT_EQ(s.clip_start, c.clip_start) << c.id;
        EXPECT_EQ(s.clip_duration, c.clip_duration) << c.id;
        // No rows were passed, so the segments fall back to track 0.
        EXPECT_EQ(s.track, 0u) << c.id;
    }
}

TEST_F(BuildWorkingSegments, RefersToTheSceneWithoutCopying) {
    add(segment("a", 0.0, 1.0, video("s1", "t1", "c-own", 0.0)));
    add(segment("b", 1.0, 1.0, SceneTimelineSegmentKind::Layout{}));
    // Taken after both segments are added, so the key's address is final when it is compared
    // below.
    const std::string_view a_key = scene().timeline.segments.find(std::string_view("a"))->first;
    ops::SegmentRows tracks{{"a", 2u}};
    const ops::WorkingSegmentMap map = ops::build_working_segments(project, tracks, scene());
    const auto it = map.find(std::string_view("a"));
    ASSERT_NE(it, map.end());
    EXPECT_FALSE(it->first.is_owned());
    // Equal text would not be enough here: equal addresses show that the id is the scene's own key
    // and not a copy.
    EXPECT_EQ(it->first.text().data(), a_key.data());
    EXPECT_EQ(it->second.id.text().data(), a_key.data());
    EXPECT_EQ(it->second.source, &scene().timeline.segments.at("a"));
    EXPECT_EQ(it->second.track, 2u);
    EXPECT_EQ(map.find(std::string_view("b"))->second.track, 0u);  // not placed
}

TEST_F(BuildWorkingSegments, TimesThroughTheTickConversion) {
    // NaN becomes 0, and infinity saturates at the largest tick count instead of overflowing.
    add(segment("nan", std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                SceneTimelineSegmentKind::Layout{}));
    // Half a tick rounds away from zero in both directions: 0.5 becomes 1 and -0.5 becomes -1, so
    // a negative duration is kept. The offset 12345.6 becomes 12346.
    add(segment("round", 0.00005, -0.00005, video("s1", "t1", "c-own", 1.23456)));
    const ops::WorkingSegmentMap map = ops::build_working_segments(project, {}, scene());
    EXPECT_EQ(map.at(ops::SegmentId::borrowed("nan")).start, 0);
    EXPECT_EQ(map.at(ops::SegmentId::borrowed("nan")).duration, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(map.at(ops::SegmentId::borrowed("round")).start, 1);
    EXPECT_EQ(map.at(ops::SegmentId::borrowed("round")).duration, -1);
    EXPECT_EQ(map.at(ops::SegmentId::borrowed("round")).clip_start, 12346);
}

// Expects the 36-character form with dashes at 8, 13, 18 and 23, lowercase hex digits elsewhere,
// and the version digit 4 at index 14.
bool is_uuid_v4(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return s[14] == '4';
}

TEST(WorkingSegment, WithNewId) {
    SceneTimelineSegment stored = segment("x", 0, 1, SceneTimelineSegmentKind::Layout{});
    const std::string id = "x";
    ops::WorkingSegment s{30, 40, ops::SegmentId::borrowed(id), &stored, 10, 20, 3};
    const ops::WorkingSegment a = s.with_new_id(Environment::system());
    const ops::WorkingSegment b = s.with_new_id(Environment::system());
    EXPECT_TRUE(a.id.is_owned());
    EXPECT_TRUE(is_uuid_v4(a.id.text())) << a.id.text();
    EXPECT_TRUE(is_uuid_v4(b.id.text())) << b.id.text();
    EXPECT_NE(a.id, b.id);
    // With the original id put back the copy must equal the original, which shows that nothing but
    // the id was changed.
    ops::WorkingSegment rest = a;
    rest.id = s.id;
    EXPECT_EQ(rest, s);
    EXPECT_EQ(s.id.text().data(), id.data());  // the original is not changed
}

TEST(SegmentChange, FromPending) {
    SceneTimelineSegment stored = segment("x", 0, 1, SceneTimelineSegmentKind::Layout{});
    // The changes keep referring to this string, so it has to outlive them.
    const std::string borrowed_id = "x";
    const ops::WorkingSegment before{5, 1000, ops::SegmentId::borrowed(borrowed_id), &stored, 0, 100, 1};
    ops::WorkingSegment after = before;
    after.start = 50;
    after.duration = 40;
    after.clip_start = 55;

    std::vector<ops::PendingChange> pending;
    // This id owns its text, so the change needs its own copy to survive the clear() below.
    pending.push_back({ops::PendingChange::Insert{before.with_new_id(Environment::system())}});
    pending.push_back({ops::PendingChange::Update{before, after}});
    pending.push_back({ops::PendingChange::Remove{before}});
    std::vector<ops::SegmentChange> changes;
    for (const auto& o : pending) changes.push_back(ops::SegmentChange::from_pending(o));
    // Copied into a string now, as a view would dangle once pending is cleared.
    const std::string added_text(std::get<ops::PendingChange::Insert>(pending[0].value).segment.id.text());
    pending.clear();  // the changes own what they need

    ASSERT_EQ(changes.size(), 3u);
    const auto& insert = std::get<ops::SegmentChange::Insert>(changes[0].value).segment;
    EXPECT_TRUE(insert.id.is_owned());
    EXPECT_EQ(insert.id.text(), added_text);
    EXPECT_EQ(insert.source, &stored);

    const auto& update = std::get<ops::SegmentChange::Update>(changes[1].value).segment;
    // Of the pair in a pending update, the change carries the state after the edit.
    EXPECT_EQ(update, after);
    EXPECT_EQ(update.id.text().data(), borrowed_id.data());  // still a reference, nothing allocated

    const auto& remove = std::get<ops::SegmentChange::Remove>(changes[2].value).segment;
    EXPECT_EQ(remove, before);
}

}  // namespace
