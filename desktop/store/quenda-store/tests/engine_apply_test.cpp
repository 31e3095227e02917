// Routing of patches to their nodes and the sequence rule.

#include <quenda/store/defaults.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/store.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/json/json.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using quenda::testing::LogCapture;
using Level = quenda::log::Level;

// A store holding project "p" with scene "s" (take "t" with clip "c", timeline segment
// "g"), media "m", source "src", wallpaper "w"; an app source "a", notification "n" and
// loading session "l".
Store fixture() {
    // The tree is built from the inside out: the take gets its clip before it goes into the scene,
    // the scene before the project, and the project before the store. Each map holds its own
    // value, so a change to a local after its insertion would not reach the store.
    Store store = initial_store();
    Project p = default_project();
    p.id = "p";
    Scene s;
    s.id = "s";
    Take t;
    t.id = "t";
    // The positional fields are id, media, media track, start offset and duration, so this clip
    // plays media "m", names no track, starts at 0.0 and lasts 1.0.
    t.clips.insert_or_assign("c", Clip{"c", "m", std::nullopt, 0.0, 1.0});
    s.takes.insert_or_assign("t", t);
    SceneTimelineSegment g;
    g.id = "g";
    // A segment is a video clip with empty ids unless told otherwise, so the kind is set to a
    // layout here.
    g.kind = SceneTimelineSegmentKind::Layout{};
    s.timeline.segments.insert_or_assign("g", g);
    p.scenes.insert_or_assign("s", s);
    Media m;
    m.id = "m";
    p.medias.insert_or_assign("m", m);
    ProjectSource src;
    src.id = "src";
    p.sources.insert_or_assign("src", src);
    p.wallpapers.insert_or_assign("w", Wallpaper{"w", std::nullopt, std::nullopt});
    store.root.projects.insert_or_assign("p", p);
    Source a;
    a.id = "a";
    store.root.app.sources.insert_or_assign("a", a);
    Notification n;
    n.id = "n";
    store.root.app.notifications.insert_or_assign("n", n);
    store.root.project_loading_sessions.insert_or_assign("l", ProjectLoadingSession{"l", {}});
    return store;
}

// Both parts are taken by value and moved in, so a named patch such as scene_name can be passed to
// several cases without being used up.
GenericPatch patch(PatchKind kind, Scope scope) { return GenericPatch{std::move(kind), std::move(scope)}; }

PatchPtr shared(GenericPatch p) { return std::make_shared<const GenericPatch>(std::move(p)); }

// Numbers the patches upwards from first in the order given: records(6, {a, b}) yields a as 6 and
// b as 7. The caller picks first relative to the store's patch_sequence, which decides whether the
// records are applied, skipped or refused as a gap.
std::vector<GenericPatchRecord> records(std::uint32_t first, std::vector<GenericPatch> patches) {
    std::vector<GenericPatchRecord> out;
    for (auto& p : patches) out.push_back(make_record(first++, shared(std::move(p))));
    return out;
}

const ProjectScope kProject{"p"};
const SceneScope kScene{"p", "s"};
const TakeScope kTake{"p", "s", "t"};
// The clip scope lists its ids as scene, take, project, clip, while the scene and take scopes
// start with the project. All are strings, so a swapped order would compile and route to the wrong
// node.
const ClipScope kClip{"s", "t", "p", "c"};

struct RouteCase {
    const char* name;
    GenericPatch patch;
    // False means that no node takes the patch. That is still a successful call, with an empty
    // inverse and an unchanged store, and not an error.
    bool accepted;
};

// Each case names a string field of one node, so a changed store shows where it went.
TEST(StoreApply, RoutesEachKindToItsNode) {
    ScenePatch scene_name;
    // A nullable field is an optional inside an optional: the outer one says that the patch sets
    // the field, the inner one holds the new value or null. Fields that cannot be null, such as
    // the clip's media below, have just the outer one and take a plain string.
    scene_name.name = std::optional<std::string>("new");
    TakePatch take_name;
    take_name.name = std::optional<std::string>("new");
    ClipPatch clip_media;
    clip_media.media = "new";
    MediaPatch media_location;
    media_location.location = std::optional<std::string>("new");
    SceneTimelineSegmentPatch segment_group;
    segment_group.group = std::optional<std::string>("new");
    WallpaperPatch wallpaper_path;
    wallpaper_path.high_res_path = std::optional<std::string>("new");
    ProjectSourcePatch source_name;
    source_name.name = "new";
    SourcePatch app_source_name;
    app_source_name.name = "new";
    NotificationPatch notification_title;
    notification_title.title = "new";
    ProjectLoadingSessionPatch session_status;
    session_status.status = ProjectLoadingSessionStatus::Error{"new"};
    ProjectPatch project_name;
    project_name.name = "new";
    RenderTargetPatch render_template;
    render_template.template_ = std::optional<std::string>("new");

    // A patch is accepted when its scope carries all the ids that lead to its node, whatever the
    // scope's own kind. A clip scope names project "p" and scene "s", so it can route a scene
    // patch; a project scope names no scene, so the same patch is refused. An id that is not in
    // the store is refused in the same way, and nothing is created for it.
    const std::vector<RouteCase> cases = {
        {"project by any project scope", patch(project_name, kClip), true},
        {"project that is not there", patch(project_name, ProjectScope{"q"}), false},
        {"project without a project scope", patch(project_name, RootScope{}), false},
        {"scene by scene scope", patch(scene_name, kScene), true},
        {"scene by clip scope", patch(scene_name, kClip), true},
        {"scene by project scope", patch(scene_name, kProject), false},
        {"scene by timeline scope", patch(scene_name, SceneTimelineScope{"p", "s"}), true},
        {"scene not there", patch(scene_name, SceneScope{"p", "x"}), false},
        {"take by take scope", patch(take_name, kTake), true},
        {"take by clip scope", patch(take_name, kClip), true},
        {"take by scene scope", patch(take_name, kScene), false},
        {"take not there", patch(take_name, ClipScope{"s", "x", "p", "c"}), false},
        {"clip by clip scope", patch(clip_media, kClip), true},
        {"clip by take scope", patch(clip_media, kTake), false},
        {"clip not there", patch(clip_media, ClipScope{"s", "t", "p", "x"}), false},
        {"media by media scope", patch(media_location, MediaScope{"p", "m"}), true},
        {"media by project scope", patch(media_location, kProject), false},
        {"segment", patch(segment_group, SceneTimelineSegmentScope{"p", "s", "g"}), true},
        {"segment not there", patch(segment_group, SceneTimelineSegmentScope{"p", "s", "x"}), false},
        {"wallpaper", patch(wallpaper_path, WallpaperScope{"p", "w"}), true},
        {"wallpaper by project scope", patch(wallpaper_path, kProject), false},
        {"project source", patch(source_name, ProjectSourceScope{"p", "src"}), true},
        {"project source not there", patch(source_name, ProjectSourceScope{"p", "x"}), false},
        {"render target by project scope", patch(render_template, kProject), true},
        {"app source", patch(app_source_name, SourceScope{"a"}), true},
        {"app source not there", patch(app_source_name, SourceScope{"x"}), false},
        {"notification", patch(notification_title, NotificationScope{"n"}), true},
        {"notification by app scope", patch(notification_title, AppScope{}), false},
        {"loading session", patch(session_status, ProjectLoadingSessionScope{"l"}), true},
        {"loading session not there", patch(session_status, ProjectLoadingSessionScope{"x"}), false},
    };
    for (const auto& c : cases) {
        // A fresh store for each case keeps an accepted patch from leaking into the next one. The
        // copy is what both the change and the undo are measured against.
        Store store = fixture();
        const Store before = store;
        // The result has two layers: the outer one is an error or a success, and the inner
        // optional holds the inverse patch, or nothing when no node took the patch. The first
        // assertion looks at the outer layer alone.
        auto inverse = apply_patch(store, c.patch);
        ASSERT_TRUE(inverse) << c.name;
        EXPECT_EQ(inverse->has_value(), c.accepted) << c.name;
        // This works in both directions because "new" differs from what the fixture holds in the
        // patched fields: an accepted patch must change the store and a refused one must leave it
        // equal.
        EXPECT_EQ(store == before, !c.accepted) << c.name;
        if (*inverse) {
            // The inverse has to keep the scope it came from, since it is routed by the same rules
            // when it is applied to restore the node.
            EXPECT_EQ((*inverse)->scope, c.patch.scope) << c.name;
            auto back = apply_patch(store, **inverse);
            ASSERT_TRUE(back && *back) << c.name;
            EXPECT_EQ(store, before) << c.name;
        }
    }
}

// The root holds a single teleprompter, so there is no id to look up and even a clip scope reaches
// it.
TEST(StoreApply, SingletonNodesIgnoreTheScope) {
    Store store = fixture();
    TeleprompterPatch font;
    font.font_size = 30.0;
    auto inverse = apply_patch(store, patch(font, kClip));
    ASSERT_TRUE(inverse && *inverse);
    EXPECT_EQ(store.root.teleprompter.font_size, 30.0);

    // A patch that sets nothing still has its (empty) inverse.
    auto empty = apply_patch(store, patch(TeleprompterPatch{}, TeleprompterScope{}));
    // Being routed and changing something are separate matters: here the inner optional is filled
    // although the patch inside it sets no field. An empty optional is kept for a patch that found
    // no node.
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(**empty, patch(TeleprompterPatch{}, TeleprompterScope{}));
}

TEST(StoreApply, AListIndexOutOfRangeIsRefusedBeforeAnythingChanges) {
    Store store = fixture();
    const Store before = store;
    AppPatch bad;
    // This field is valid by itself and sits in the same patch as the bad index. If it were
    // written and left in place when the index is refused, the comparison with the earlier copy
    // would show it.
    bad.active_screen = ActiveScreen::Project{"p"};
    bad.audio_output_devices_lremove = {3};
    auto result = apply_patch(store, patch(bad, AppScope{}));
    // An index out of range is an error in the outer result, unlike a scope that matches no node,
    // which succeeds with no inverse.
    ASSERT_FALSE(result);
    EXPECT_EQ(store, before);
}

TeleprompterPatch font(double size) {
    TeleprompterPatch p;
    p.font_size = size;
    return p;
}

TEST(SequencedPatches, ConsecutiveRecordsApplyAndReturnInversesNewestFirst) {
    Store store = fixture();
    // With the store at 5, the next record it accepts is 6, which is why the records below start
    // there.
    store.patch_sequence = 5;
    auto inverses = apply_sequenced_patches(
        store, records(6, {patch(font(20), TeleprompterScope{}), patch(font(24), TeleprompterScope{})}));
    ASSERT_TRUE(inverses);
    EXPECT_EQ(store.patch_sequence, 7u);
    EXPECT_EQ(store.root.teleprompter.font_size, 24.0);
    // The font goes from 16, the fixture's size, to 20 and then to 24. The inverses come back as
    // 20 and then 16, so applying them front to back walks the same steps in reverse.
    ASSERT_EQ(inverses->size(), 2u);
    EXPECT_EQ(*(*inverses)[0], patch(font(20), TeleprompterScope{}));  // undoes record 7
    EXPECT_EQ(*(*inverses)[1], patch(font(16), TeleprompterScope{}));  // undoes record 6
}

TEST(SequencedPatches, StaleRecordIsSkippedWithAWarning) {
    // The capture has to exist before the records are applied, or the warning would be logged with
    // nothing to catch it.
    LogCapture log;
    Store store = fixture();
    store.patch_sequence = 5;
    auto inverses = apply_sequenced_patches(
        store, records(5, {patch(font(20), TeleprompterScope{}), patch(font(24), TeleprompterScope{})}));
    ASSERT_TRUE(inverses);
    // The records are numbered 5 and 6. The first is not above the current 5 and is passed over
    // without an inverse; the second is the expected successor, so the batch goes on and its font
    // size of 24 is applied.
    EXPECT_EQ(inverses->size(), 1u);
    EXPECT_EQ(store.patch_sequence, 6u);
    EXPECT_EQ(store.root.teleprompter.font_size, 24.0);
    EXPECT_TRUE(log.contains(Level::Warn, "quenda_store::store",
                             "Received patch with sequence number less than or equal to the current patch sequence "
                             "number, ignoring it. Current: 5, received: 5"));
}

TEST(SequencedPatches, AGapStopsAndKeepsWhatWasApplied) {
    Store store = fixture();
    store.patch_sequence = 5;
    auto recs = records(6, {patch(font(20), TeleprompterScope{}), patch(font(24), TeleprompterScope{})});
    // Turns the numbering into 6, 8. After record 6 the store expects 7, so 8 is a gap.
    recs[1].sequence = 8;
    auto inverses = apply_sequenced_patches(store, recs);
    ASSERT_FALSE(inverses);
    EXPECT_TRUE(inverses.error().is_non_contiguous());
    EXPECT_EQ(inverses.error().message(), "Patch sequence is not contiguous");
    // A batch is not undone as a whole: record 6 stays applied and counted although the call
    // fails. The caller gets the error and no list of inverses, so the store's own sequence is
    // what tells how far it got.
    EXPECT_EQ(store.patch_sequence, 6u);
    EXPECT_EQ(store.root.teleprompter.font_size, 20.0);
}

TEST(SequencedPatches, APatchNoNodeTakesStillAdvancesTheSequence) {
    Store store = fixture();
    ScenePatch rename;
    // A scene name sent with a project scope matches no scene, so this patch is numbered but has
    // no target.
    rename.name = std::optional<std::string>("x");
    const Store before = store;
    auto inverses = apply_sequenced_patches(store, records(1, {patch(rename, kProject)}));
    ASSERT_TRUE(inverses);
    EXPECT_TRUE(inverses->empty());
    // The number is used up even though nothing changed. If the sequence stayed at 0, a following
    // record 2 would look like a gap.
    EXPECT_EQ(store.patch_sequence, 1u);
    // The roots are compared instead of the whole stores, because patch_sequence now differs.
    EXPECT_EQ(store.root, before.root);
}

TEST(SequencedPatches, AReplicaFedTheSameRecordsEqualsTheStore) {
    Store main = fixture();
    // The copy is taken before the first patch, so both stores start from the same root and the
    // same sequence.
    Store replica = main;
    std::vector<GenericPatchRecord> all;
    for (int i = 0; i < 20; ++i) {
        ProjectPatch p;
        p.name = "name " + std::to_string(i);
        MediaPatch m;
        m.duration = std::optional<double>(i);
        // The sequence is read again in each round, since the previous round moved it on by three:
        // the batches start at 1, 4, 7 and so on, up to record 60.
        auto recs = records(main.patch_sequence + 1,
                            {patch(p, kProject), patch(m, MediaScope{"p", "m"}), patch(font(10 + i), TeleprompterScope{})});
        ASSERT_TRUE(apply_sequenced_patches(main, recs));
        all.insert(all.end(), recs.begin(), recs.end());
    }
    // Delivered in two batches that overlap: the repeated records are skipped.
    std::vector<GenericPatchRecord> first(all.begin(), all.begin() + 40);
    // The first batch holds records 1 to 40 and this one 31 to 60. Records 31 to 40 are stale by
    // then and are skipped, and 41 follows on from 40, so the overlap neither applies a patch
    // twice nor leaves a gap.
    std::vector<GenericPatchRecord> second(all.begin() + 30, all.end());
    ASSERT_TRUE(apply_sequenced_patches(replica, first));
    ASSERT_TRUE(apply_sequenced_patches(replica, second));
    EXPECT_EQ(replica, main);
}

struct PersistentCase {
    const char* name;
    PatchKind kind;
    bool persistent;
};

// Whether a patch is persistent depends on which fields it sets and not just on its kind: a
// project patch counts when it inserts a scene but not when it changes the active tool. An empty
// patch does not count, even for a take, whose set fields do.
TEST(IsPersistent, Table) {
    ProjectPatch tool;
    tool.active_tool = ActiveProjectTool::Edit;
    ProjectPatch scene_insert;
    scene_insert.scenes_minsert.insert_or_assign("s2", Scene{});
    ProjectPatch advice;
    advice.advices_minsert.insert_or_assign("a", Advice{});
    ProjectPatch render;
    render.render_target = default_render_target();
    ScenePatch script_time;
    script_time.last_script_update = std::optional<double>(1.0);
    ScenePatch script;
    script.script = std::optional<RichText>(RichText{});
    MediaPatch stats;
    stats.audio_stats = std::optional<MediaAudioStats>(MediaAudioStats{});
    // Two fields that do not count by themselves are set together, to show that their combination
    // does not count either.
    MediaPatch location;
    location.location = std::optional<std::string>("x");
    location.cursor_tracking_location = std::optional<std::string>("y");
    MediaPatch tracks;
    tracks.tracks_lappend = {MediaTrack::Audio};
    ProjectSourcePatch bound;
    bound.binded_source = std::optional<std::string>("cam");
    ProjectSourcePatch enabled;
    enabled.enabled = false;
    TakePatch take;
    take.ended_at = std::optional<double>(2.0);
    SceneTimelinePatch timeline;
    timeline.segments_mremove = {"g"};
    ProjectBackgroundPatch background;
    background.main_kind = default_background_kind();
    PlaybackPatch playback;
    playback.time = 3.0;
    const std::vector<PersistentCase> cases = {
        {"project view state", tool, false},
        {"project scene inserted", scene_insert, true},
        {"project advice", advice, false},
        {"project render target", render, true},
        {"empty project patch", ProjectPatch{}, false},
        {"scene script time only", script_time, false},
        {"scene script", script, true},
        {"media audio stats", stats, false},
        {"media locations", location, false},
        {"media track appended", tracks, true},
        {"source binding", bound, false},
        {"source enabled", enabled, true},
        {"take", take, true},
        {"empty take patch", TakePatch{}, false},
        {"timeline removal", timeline, true},
        {"background", background, true},
        {"playback", playback, false},
        {"teleprompter", font(1), false},
    };
    for (const auto& c : cases) {
        // The same project scope is used for all the kinds, including those it could not route to
        // a node, because nothing is applied here and the expected answer follows from the patch's
        // content.
        EXPECT_EQ(is_persistent(GenericPatch{c.kind, kProject}), c.persistent) << c.name;
    }
}

}  // namespace

namespace {

// The lookups return pointers into the store they are given, and null when an id on the path is
// missing. Comparing addresses with at() proves that the node itself is returned and not a copy,
// so a result must not outlive its store.
TEST(Lookups, ByIds) {
    const Store store = fixture();
    const Project& p = store.root.projects.at("p");
    EXPECT_NE(get_clip(p, "s", "t", "c"), nullptr);
    EXPECT_EQ(get_clip(p, "s", "x", "c"), nullptr);  // the take is missing
    EXPECT_EQ(get_media(p, "M"), nullptr);           // ids are case-sensitive
    EXPECT_EQ(get_media(p, "m"), &p.medias.at("m"));
    EXPECT_EQ(get_take(store.root, "p", "s", "t"), &p.scenes.at("s").takes.at("t"));
    EXPECT_EQ(get_scene(store.root, "q", "s"), nullptr);
    EXPECT_EQ(get_project_source(store.root, "p", "src"), &p.sources.at("src"));
    // The root is a temporary that is gone after this statement, which is fine here because the
    // result is just compared with null.
    EXPECT_EQ(get_project(Root{}, "p"), nullptr);
}

}  // namespace
