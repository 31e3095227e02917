// The appliers: every rule of node patches on real nodes, each with the patch that undoes it.

#include <quenda/store/model/model.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using quenda::store_core::Map;

// The scene id is the same in every selection, so two of them differ by segment alone and the list
// cases read as lists of letters.
TimelineSelection sel(const char* segment) { return {"scene", segment}; }
Advice advice(const char* id, const char* message) { return {id, message, std::nullopt}; }
// Only id and seq are filled in. Two scenes with one id but different seq values let a case tell a
// replaced entry from a kept one.
Scene scene(const char* id, const char* seq) {
    Scene s;
    s.id = id;
    s.seq = LSeq{seq};
    return s;
}

// The general rules on one node type that has every kind of field: a plain field (name),
// a clearable one (active_scene), maps (scenes, advices) and a list (timeline_selection).
struct PatchCase {
    // Goes into SCOPED_TRACE, so a failed expectation says which case it belongs to.
    const char* name;
    Project before;
    ProjectPatch patch;
    Project after;
    // Compared exactly with the inverse that apply_patch returns, so a field recorded needlessly
    // fails the case just like a missing one.
    ProjectPatch inverse;
    bool restores = true;  // applying the inverse gives `before` back
};

// Cases start from default nodes and patches and fill in only what matters. A member left alone is
// still an expectation: an untouched inverse means that an empty one must come back. The five
// initialisers leave restores at true.
std::vector<PatchCase> rule_cases() {
    std::vector<PatchCase> cases;
    {
        // Equal values are not filtered out: the patch counts as a change and the inverse records
        // the old value, though both are "same".
        PatchCase c{"plain field set to the value it has", {}, {}, {}, {}};
        c.before.name = "same";
        c.patch.name = "same";
        c.after = c.before;
        c.inverse.name = "same";
        cases.push_back(c);
    }
    {
        // The id was not held before, so undoing the insert is a removal and needs only the id.
        PatchCase c{"map insert of a new id", {}, {}, {}, {}};
        c.before.advices = Map<Advice>{{"a", advice("a", "one")}};
        c.patch.advices_minsert = Map<Advice>{{"n", advice("n", "new")}};
        c.after.advices = Map<Advice>{{"a", advice("a", "one")}, {"n", advice("n", "new")}};
        c.inverse.advices_mremove = {"n"};
        cases.push_back(c);
    }
    {
        // Inserting under a held id replaces the entry. The inverse is then an insert of the old
        // advice, since a removal would lose "a" altogether.
        PatchCase c{"map insert of a held id", {}, {}, {}, {}};
        c.before.advices = Map<Advice>{{"a", advice("a", "old")}};
        c.patch.advices_minsert = Map<Advice>{{"a", advice("a", "new")}};
        c.after.advices = Map<Advice>{{"a", advice("a", "new")}};
        c.inverse.advices_minsert = Map<Advice>{{"a", advice("a", "old")}};
        cases.push_back(c);
    }
    {
        // Nothing was removed, so there is nothing to put back; the inverse stays default and
        // applying it changes nothing.
        PatchCase c{"map remove of an absent id leaves an empty inverse", {}, {}, {}, {}};
        c.before.advices = Map<Advice>{{"a", advice("a", "one")}};
        c.patch.advices_mremove = {"zz"};
        c.after = c.before;
        cases.push_back(c);
    }
    {
        // The first "a" removes the entry and the second finds none, so the old advice is recorded
        // once. The inverse holds the entry but not its place: undoing puts a behind b, and the
        // node must still compare equal to before.
        PatchCase c{"map remove of a held id, listed twice", {}, {}, {}, {}};
        c.before.advices = Map<Advice>{{"a", advice("a", "one")}, {"b", advice("b", "two")}};
        c.patch.advices_mremove = {"a", "a"};
        c.after.advices = Map<Advice>{{"b", advice("b", "two")}};
        c.inverse.advices_minsert = Map<Advice>{{"a", advice("a", "one")}};
        cases.push_back(c);
    }
    {
        // For maps the whole value goes first: the map becomes {s3: C}, then the inserts change s3
        // to D and add s1 as Z. Had the inserts run first, the whole value would have wiped them
        // out.
        PatchCase c{"whole map before its inserts", {}, {}, {}, {}};
        c.before.scenes = Map<Scene>{{"s1", scene("s1", "A")}, {"s2", scene("s2", "B")}};
        c.patch.scenes = Map<Scene>{{"s3", scene("s3", "C")}};
        c.patch.scenes_minsert = Map<Scene>{{"s1", scene("s1", "Z")}, {"s3", scene("s3", "D")}};
        c.after.scenes = Map<Scene>{{"s3", scene("s3", "D")}, {"s1", scene("s1", "Z")}};
        // Applied by the same rules, this inverse first restores {s1, s2}, then adds s3 and
        // removes s1, ending with s2 and s3 instead of the map before. That is why restores is
        // false.
        c.inverse.scenes = c.before.scenes;
        // Relative to the replaced map: s1 was new there, s3 was held.
        c.inverse.scenes_minsert = Map<Scene>{{"s3", scene("s3", "C")}};
        c.inverse.scenes_mremove = {"s1"};
        c.restores = false;  // whole value and operations on one map: the rules give no exact inverse
        cases.push_back(c);
    }
    {
        // The inverse keeps the removed value together with its index, so b returns between a and
        // c rather than at the end.
        PatchCase c{"list remove [1] on [a, b, c]", {}, {}, {}, {}};
        c.before.timeline_selection = {sel("a"), sel("b"), sel("c")};
        c.patch.timeline_selection_lremove = {1};
        c.after.timeline_selection = {sel("a"), sel("c")};
        c.inverse.timeline_selection_linsert = {{1, sel("b")}};
        cases.push_back(c);
    }
    {
        // Indices refer to the list before any removal, so 0 and 2 mean a and c. Counting again
        // after the first removal would take d instead and leave [b, c].
        PatchCase c{"list remove [0, 2] on [a, b, c, d]", {}, {}, {}, {}};
        c.before.timeline_selection = {sel("a"), sel("b"), sel("c"), sel("d")};
        c.patch.timeline_selection_lremove = {0, 2};
        c.after.timeline_selection = {sel("b"), sel("d")};
        // Insert indices are places in the restored list, taken in ascending order: a at 0 gives
        // [a, b, d], then c at 2 gives [a, b, c, d].
        c.inverse.timeline_selection_linsert = {{0, sel("a")}, {2, sel("c")}};
        cases.push_back(c);
    }
    {
        // An insert index may equal the length, here 3, and then adds at the end. A removal index
        // may not, since no element stands there.
        PatchCase c{"list insert at the length appends", {}, {}, {}, {}};
        c.before.timeline_selection = {sel("a"), sel("b"), sel("c")};
        c.patch.timeline_selection_linsert = {{3, sel("x")}};
        c.after.timeline_selection = {sel("a"), sel("b"), sel("c"), sel("x")};
        c.inverse.timeline_selection_lremove = {3};
        cases.push_back(c);
    }
    {
        // The inverse removes by the places the new elements took, beginning at the old length: 2
        // and 3 for a list that had two.
        PatchCase c{"list append of two", {}, {}, {}, {}};
        c.before.timeline_selection = {sel("a"), sel("b")};
        c.patch.timeline_selection_lappend = {sel("x"), sel("y")};
        c.after.timeline_selection = {sel("a"), sel("b"), sel("x"), sel("y")};
        c.inverse.timeline_selection_lremove = {2, 3};
        cases.push_back(c);
    }
    {
        // Lists go the other way round from maps: the append runs first and makes [a, x], then the
        // whole value replaces that with [w], so the appended x does not survive.
        PatchCase c{"list operations before the whole list", {}, {}, {}, {}};
        c.before.timeline_selection = {sel("a")};
        c.patch.timeline_selection_lappend = {sel("x")};
        c.patch.timeline_selection = std::vector{sel("w")};
        c.after.timeline_selection = {sel("w")};
        // Each step is recorded against the list it met: the append at index 1, and the replaced
        // list as [a, x] with x already in it. Applied to [w], the removal of index 1 would come
        // first and be out of range, so this case is not undone.
        c.inverse.timeline_selection_lremove = {1};
        c.inverse.timeline_selection = std::vector{sel("a"), sel("x")};
        c.restores = false;
        cases.push_back(c);
    }
    {
        PatchCase c{"clearable cleared where it held a value", {}, {}, {}, {}};
        c.before.active_scene = "s1";
        // A clearable field is an optional inside an optional: the outer one says whether the
        // patch touches the field, the inner one is the new value. emplace(nullopt) fills the
        // outer with an empty inner, meaning clear; assigning nullopt would leave the outer empty,
        // meaning no change.
        c.patch.active_scene.emplace(std::nullopt);
        c.inverse.active_scene.emplace("s1");
        cases.push_back(c);
    }
    {
        // The mirror of the case above: the field was empty, so the inverse has to be a recorded
        // clear and not an untouched field.
        PatchCase c{"clearable set where it held none", {}, {}, {}, {}};
        c.patch.active_scene.emplace("s1");
        c.after.active_scene = "s1";
        c.inverse.active_scene.emplace(std::nullopt);
        cases.push_back(c);
    }
    {
        // Clearing an empty field leaves the node equal, yet both the patch and its inverse count
        // as touching the field.
        PatchCase c{"clearable cleared where it held none still records a clear", {}, {}, {}, {}};
        c.patch.active_scene.emplace(std::nullopt);
        c.inverse.active_scene.emplace(std::nullopt);
        cases.push_back(c);
    }
    {
        // What counts is that the whole value is present, not that it has entries. An empty map in
        // the patch empties the node, while an unset one would leave s1 in place.
        PatchCase c{"whole empty map empties and is no empty patch", {}, {}, {}, {}};
        c.before.scenes = Map<Scene>{{"s1", scene("s1", "A")}};
        c.patch.scenes = Map<Scene>{};
        c.inverse.scenes = c.before.scenes;
        cases.push_back(c);
    }
    return cases;
}

// Runs each case in both directions: the patch gives after and inverse, then the inverse is
// applied to the result where the case says this restores the start.
TEST(ApplyPatch, GeneralRules) {
    for (const PatchCase& c : rule_cases()) {
        SCOPED_TRACE(c.name);
        // Holds for cases that change nothing as well, such as removing an absent id: emptiness
        // depends on what the patch records, not on its effect.
        EXPECT_FALSE(c.patch.is_empty());
        Project node = c.before;
        const ProjectPatch patch = c.patch;
        auto inverse = node.apply_patch(patch);
        // The inverse is dereferenced below, which is only valid on success. A failed ASSERT
        // leaves the whole test, so the remaining cases are not run.
        ASSERT_TRUE(inverse) << inverse.error().message();
        EXPECT_EQ(patch, c.patch) << "the patch is read, not consumed";
        EXPECT_EQ(node, c.after);
        EXPECT_EQ(*inverse, c.inverse);
        // Map order is part of the result: insertion order, replaced entries in place.
        EXPECT_EQ(node.scenes.keys(), c.after.scenes.keys());
        // Keys are compared as lists, because comparing the nodes alone does not settle the order
        // of the entries.
        EXPECT_EQ(node.advices.keys(), c.after.advices.keys());
        if (c.restores) {
            ASSERT_TRUE(node.apply_patch(*inverse));
            EXPECT_EQ(node, c.before);
        }
    }
}

// apply_patch is all or nothing: every index is checked before the first field is written. With a
// list of length 1 the only removable index is 0, so index 1 fails and even the valid name change
// must not happen.
TEST(ApplyPatch, OutOfRangeIndexIsRefusedBeforeAnythingChanges) {
    Project node;
    node.name = "kept";
    node.timeline_selection = {sel("a")};
    ProjectPatch patch;
    patch.name = "changed";  // applied before the list: must not happen either
    patch.timeline_selection_lremove = {1};
    const auto result = node.apply_patch(patch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Patch list index out of range: timeline_selection_lremove index 1 for a list of length 1");
    EXPECT_EQ(node.name, "kept");
    EXPECT_EQ(node.timeline_selection, std::vector{sel("a")});

    Media media;
    MediaPatch insert;
    // An insert may go one place further than a removal, up to the length itself. This list is
    // empty, so 0 would be accepted and 1 is refused.
    insert.tracks_linsert = {{1, MediaTrack::Audio}};
    EXPECT_FALSE(media.apply_patch(insert));
    EXPECT_TRUE(media.tracks.empty());
}

TEST(ApplyPatch, EmptyPatchGivesEmptyInverse) {
    Root root;
    const auto inverse = root.apply_patch(RootPatch{});
    ASSERT_TRUE(inverse);
    EXPECT_TRUE(inverse->is_empty());
    EXPECT_TRUE(RootPatch{}.is_empty());
    Teleprompter t{.font_size = 16.0};
    const auto inv = t.apply_patch(TeleprompterPatch{});
    ASSERT_TRUE(inv);
    // An untouched field stays unset in the inverse; it does not record the current 16.0.
    EXPECT_FALSE(inv->font_size.has_value());
}

// Nests records several levels deep, so that comparing whole projects also covers clips, segments
// and script content. The ids agree with each other: the segment points at s1, t1 and c1, and the
// clip at m1 in the medias.
Project project_with_content(const char* id) {
    Project p;
    p.id = id;
    p.name = "Demo";
    Scene s = scene("s1", "O");
    Take t;
    t.id = "t1";
    t.clips.insert("c1", Clip{.id = "c1", .media = "m1", .media_track = MediaTrack::Video, .start_offset = 1.5});
    s.takes.insert("t1", t);
    SceneTimelineSegment seg{.id = "g1", .start = 0.0, .duration = 2.0};
    seg.kind = SceneTimelineSegmentKind::VideoClip{.scene_id = "s1", .take_id = "t1", .clip_id = "c1"};
    s.timeline.segments.insert("g1", seg);
    s.script = RichText{.selection = Selection{1, 2},
                        .content = {BlockNode{ParagraphNode{{InlineNode{TextNode{.text = "hi"}}}}}}};
    p.scenes.insert("s1", s);
    p.medias.insert("m1", Media{.id = "m1", .tracks = {MediaTrack::Video, MediaTrack::Audio}});
    return p;
}

// Removing a project records the complete old value, since nothing else could rebuild it. The
// second project stays in place, which shows that only the named id is touched.
TEST(RootPatch, ClosingAProjectAndUndoingItRestoresTheWholeRecord) {
    Root root;
    root.projects.insert("p1", project_with_content("p1"));
    root.projects.insert("p2", project_with_content("p2"));
    const Root before = root;

    RootPatch close;
    close.projects_mremove = {"p1"};
    auto inverse = root.apply_patch(close);
    ASSERT_TRUE(inverse);
    EXPECT_FALSE(root.projects.contains("p1"));
    ASSERT_TRUE(root.apply_patch(*inverse));
    EXPECT_EQ(root, before);
    // Spells out one deeply nested value, the 1.5 set by project_with_content, so the check does
    // not rest on operator== alone.
    EXPECT_EQ(root.projects.at("p1").scenes.at("s1").takes.at("t1").clips.at("c1").start_offset, 1.5);
}

// An insert under an open id replaces the project and merges nothing: afterwards p1 equals the
// nearly empty fresh one. The old project goes into the inverse as an insert, and no removal is
// recorded because the id was held.
TEST(RootPatch, ReplacingAnOpenProjectKeepsThePreviousForTheInverse) {
    Root root;
    root.projects.insert("p1", project_with_content("p1"));
    RootPatch create;
    Project fresh;
    fresh.id = "p1";
    create.projects_minsert.insert("p1", fresh);
    auto inverse = root.apply_patch(create);
    ASSERT_TRUE(inverse);
    EXPECT_EQ(root.projects.at("p1"), fresh);
    EXPECT_EQ(inverse->projects_minsert.at("p1"), project_with_content("p1"));
    EXPECT_TRUE(inverse->projects_mremove.empty());
}

TEST(RootPatch, ClearableDialogsAndWholeChildren) {
    Root root;
    root.logs_dialog = LogsDialog{"s"};
    RootPatch close;
    close.logs_dialog.emplace(std::nullopt);
    // The inverse must carry the settings even though nothing differs; an unset optional would not
    // equal Settings{} in the last check.
    close.settings = root.settings;  // equal to the current one: still recorded whole
    auto inverse = root.apply_patch(close);
    ASSERT_TRUE(inverse);
    EXPECT_FALSE(root.logs_dialog.has_value());
    ASSERT_TRUE(inverse->logs_dialog.has_value());
    EXPECT_EQ(*inverse->logs_dialog, LogsDialog{"s"});
    EXPECT_EQ(inverse->settings, Settings{});
}

// The append turns [d0] into [d0, d1] before the whole list [d2] replaces it. The inverse
// therefore holds index 1 for the append and both devices as the replaced list.
TEST(AppPatch, AppendAppliesBeforeTheWholeList) {
    App app;
    app.audio_output_devices = {{"d0", "Zero", true}};
    AppPatch patch;
    patch.audio_output_devices_lappend = {{"d1", "One", false}};
    patch.audio_output_devices = std::vector<AudioOutputDevice>{{"d2", "Two", false}};
    auto inverse = app.apply_patch(patch);
    ASSERT_TRUE(inverse);
    EXPECT_EQ(app.audio_output_devices, (std::vector<AudioOutputDevice>{{"d2", "Two", false}}));
    EXPECT_EQ(inverse->audio_output_devices_lremove, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(*inverse->audio_output_devices,
              (std::vector<AudioOutputDevice>{{"d0", "Zero", true}, {"d1", "One", false}}));
}

TEST(AppPatch, ClosingAClosedWizardStillRecordsAClose) {
    App app;
    AppPatch patch;
    patch.wizard_dialog.emplace(std::nullopt);
    EXPECT_FALSE(patch.is_empty());
    auto inverse = app.apply_patch(patch);
    ASSERT_TRUE(inverse);
    // Two levels are checked: the outer optional must be set, so the field is recorded, and the
    // inner one empty, so what it records is a close.
    ASSERT_TRUE(inverse->wizard_dialog.has_value());
    EXPECT_FALSE(inverse->wizard_dialog->has_value());
}

// The takes are first replaced, which drops "old" and gives "both" 2.0, then the inserts raise
// "both" to 3.0 and add "new".
TEST(ScenePatch, InsertsApplyToTheReplacedMap) {
    Scene s = scene("s", "O");
    s.takes.insert("old", Take{.id = "old"});
    s.takes.insert("both", Take{.id = "both", .started_at = 1.0});
    ScenePatch patch;
    patch.takes = Map<Take>{{"both", Take{.id = "both", .started_at = 2.0}}};
    patch.takes_minsert = Map<Take>{{"both", Take{.id = "both", .started_at = 3.0}}, {"new", Take{.id = "new"}}};
    auto inverse = s.apply_patch(patch);
    ASSERT_TRUE(inverse);
    EXPECT_EQ(s.takes.keys(), (std::vector<std::string>{"both", "new"}));
    EXPECT_EQ(s.takes.at("both").started_at, 3.0);
    EXPECT_EQ(inverse->takes->keys(), (std::vector<std::string>{"old", "both"}));
    // The value 2.0, not the original 1.0, because the insert met the replaced map; 1.0 is kept in
    // the inverse's whole map.
    EXPECT_EQ(inverse->takes_minsert.at("both").started_at, 2.0);
    EXPECT_EQ(inverse->takes_mremove, (std::vector<std::string>{"new"}));
}

TEST(NodePatches, ValuesAndTheirInverses) {
    {
        Recorder r;
        // Status is a kind with a value of its own, so the inverse has to return Paused together
        // with its 10.0.
        r.status = RecorderStatus::Paused{10.0};
        RecorderPatch p;
        p.status = RecorderStatus::Recording{12.5};
        auto inv = r.apply_patch(p);
        ASSERT_TRUE(inv);
        EXPECT_EQ(*inv->status, RecorderStatus{RecorderStatus::Paused{10.0}});
    }
    {
        Source src;
        src.supported_configurations = {SupportedSourceConfiguration::Camera{1, 1, 30.0},
                                        SupportedSourceConfiguration::Camera{2, 2, 30.0},
                                        SupportedSourceConfiguration::Camera{3, 3, 30.0}};
        src.transport = SourceTransport::USB;
        SourcePatch p;
        // Both indices count in the original list of three, so only the middle configuration
        // remains.
        p.supported_configurations_lremove = {0, 2};
        p.transport.emplace(std::nullopt);
        auto inv = src.apply_patch(p);
        ASSERT_TRUE(inv);
        EXPECT_EQ(src.supported_configurations,
                  (std::vector<SupportedSourceConfiguration>{SupportedSourceConfiguration::Camera{2, 2, 30.0}}));
        EXPECT_FALSE(src.transport.has_value());
        // The outer optional is dereferenced, so the comparison is between inner optionals: the
        // inverse must hold USB as a value to set again.
        EXPECT_EQ(*inv->transport, std::optional(SourceTransport::USB));
    }
    {
        Media m{.id = "m", .tracks = {MediaTrack::Video}};
        MediaPatch p;
        p.tracks_lappend = {MediaTrack::Audio};
        auto inv = m.apply_patch(p);
        ASSERT_TRUE(inv);
        EXPECT_EQ(m.tracks, (std::vector{MediaTrack::Video, MediaTrack::Audio}));
        // The old length, 1, is where the appended track landed; removing that index brings back
        // [Video].
        EXPECT_EQ(inv->tracks_lremove, (std::vector<std::uint32_t>{1}));
        ASSERT_TRUE(m.apply_patch(*inv));
        EXPECT_EQ(m.tracks, std::vector{MediaTrack::Video});
    }
    {
        Capture c;
        CapturePatch reset;
        // Setting empty lists on a capture whose lists are already empty still counts as a change,
        // and the inverse records empty lists rather than unset fields.
        reset.ready_sources = std::vector<std::string>{};
        reset.errors = std::vector<CaptureError>{};
        reset.sync_adjustments = std::vector<CaptureSyncAdjustment>{};
        EXPECT_FALSE(reset.is_empty());
        auto inv = c.apply_patch(reset);
        ASSERT_TRUE(inv);
        EXPECT_EQ(inv->ready_sources, std::vector<std::string>{});
        EXPECT_EQ(inv->errors, std::vector<CaptureError>{});
        EXPECT_EQ(inv->sync_adjustments, std::vector<CaptureSyncAdjustment>{});
    }
    {
        // The timeline and its background share one stored value.
        Project p;
        ProjectTimelinePatch whole;
        whole.background = ProjectBackground{BackgroundKind::Solid{RgbColor{1, 2, 3}}};
        auto inv1 = p.timeline.apply_patch(whole);
        ProjectBackgroundPatch inner;
        inner.main_kind = BackgroundKind::Wallpaper{"w"};
        // The second patch goes to the background directly, yet finds the Solid colour that the
        // timeline patch wrote. So inv2 returns Solid and inv1 the default background; to undo
        // step by step, inv2 goes first.
        auto inv2 = p.timeline.background.apply_patch(inner);
        ASSERT_TRUE(inv1 && inv2);
        EXPECT_EQ(p.timeline.background.main_kind, BackgroundKind{BackgroundKind::Wallpaper{"w"}});
        EXPECT_EQ(*inv2->main_kind, (BackgroundKind{BackgroundKind::Solid{RgbColor{1, 2, 3}}}));
        EXPECT_EQ(*inv1->background, ProjectBackground{});
    }
}

// Scenes are ordered by seq, then by id. N comes before O, and O before the longer "O!"; a and x
// share O, so the id puts a first although x was inserted earlier.
TEST(Project, SortedScenesAndSourcesByKeyThenId) {
    Project p;
    p.scenes.insert("x", scene("x", "O"));
    p.scenes.insert("b", scene("b", "N"));
    p.scenes.insert("a", scene("a", "O"));
    p.scenes.insert("c", scene("c", "O!"));
    std::vector<std::string> ids;
    for (const Scene* s : p.sorted_scenes()) ids.push_back(s->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "x", "c"}));

    p.sources.insert("2", ProjectSource{.id = "2", .seq = LSeq{"b"}});
    p.sources.insert("1", ProjectSource{.id = "1", .seq = LSeq{"a"}});
    // The same vector collects the sources next; without clearing it the scene ids would stay in
    // front.
    ids.clear();
    for (const ProjectSource* s : p.sorted_sources()) ids.push_back(s->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
