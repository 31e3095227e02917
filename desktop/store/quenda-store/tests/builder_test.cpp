// The builders: what they record, what their removals consult, what commit appends.

#include <quenda/store/model/model.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using quenda::store_core::Map;

// The message is what tells two advices with the same id apart, so a case can see which insert
// survived.
Advice builder_advice(const char* id, const char* message) { return {id, message, std::nullopt}; }

// One row of the table: record runs on a fresh builder, and expected is the whole list after
// commit, so an empty list means that commit appended nothing at all.
struct BuilderCase {
    const char* name;
    std::function<void(ProjectPatchBuilder&)> record;
    std::vector<GenericPatch> expected;
};

// The scope must carry the same id the test gives its builder, "p1", because whole patches are
// compared, scope included.
GenericPatch project_patch(ProjectPatch patch) {
    return GenericPatch{PatchKind{std::move(patch)}, Scope{ProjectScope{"p1"}}};
}

TEST(ProjectPatchBuilder, RecordsAndCommits) {
    // The view holds one advice, "held". Removals are looked up here, so "zz" and "n" count as
    // absent in the cases below.
    Project view;
    view.advices.insert("held", builder_advice("held", "h"));

    ProjectPatch insert_twice;
    insert_twice.advices_minsert = Map<Advice>{{"n", builder_advice("n", "second")}};
    ProjectPatch removes;
    // Removals form a list, not a set, so the repeated id is part of the expected value.
    removes.advices_mremove = {"held", "held"};
    ProjectPatch same_value;
    same_value.storage_status = ProjectStorageStatus::New;
    ProjectPatch clear;
    // emplace fills the outer optional with an empty inner one: the outer says the field changes,
    // the inner says it becomes absent. Assigning nullopt directly would empty the outer one and
    // mean no change.
    clear.active_scene.emplace(std::nullopt);
    clear.timeline_range.emplace(std::nullopt);

    const std::vector<BuilderCase> cases = {
        {"nothing recorded appends nothing", [](ProjectPatchBuilder&) {}, {}},
        {"removing an absent id records nothing", [](ProjectPatchBuilder& b) { b.remove_advice("zz"); }, {}},
        {"removing an id that only this builder inserted records only the insert",
         [](ProjectPatchBuilder& b) {
             // The removal consults the view and not the pending inserts. "n" is missing from the
             // view, so the removal is dropped and the insert is still committed.
             b.insert_advice("n", builder_advice("n", "second"));
             b.remove_advice("n");
         },
         {project_patch(insert_twice)}},
        {"two inserts of one id keep the second record",
         [](ProjectPatchBuilder& b) {
             b.insert_advice("n", builder_advice("n", "first"));
             b.insert_advice("n", builder_advice("n", "second"));
         },
         {project_patch(insert_twice)}},
        {"an id removed twice is listed twice",
         [](ProjectPatchBuilder& b) {
             b.remove_advice("held");
             b.remove_advice("held");
         },
         {project_patch(removes)}},
        {"setting the value the node has is still a change",
         [](ProjectPatchBuilder& b) { b.set_storage_status(ProjectStorageStatus::New); },
         {project_patch(same_value)}},
        {"an absent argument records a clear",
         [](ProjectPatchBuilder& b) {
             b.set_active_scene(std::nullopt);
             b.set_timeline_range(std::nullopt);
         },
         {project_patch(clear)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own list and builder, while the view is shared and stays as it was
        // set up.
        std::vector<GenericPatch> patches;
        ProjectPatchBuilder builder(view, "p1");
        c.record(builder);
        builder.commit(patches);
        EXPECT_EQ(patches, c.expected);
    }
}

// The builders are made in the order clip, scene, settings but committed as clip, settings, scene,
// so the indexes below can only match the commit order.
TEST(Builders, CommitAppendsInCommitOrderWithEachNodesScope) {
    Scene scene_view;
    std::vector<GenericPatch> patches;
    ClipPatchBuilder clip("s1", "t1", "p1", "c1");
    clip.set_start_offset(2.0);
    ScenePatchBuilder scene(scene_view, "p1", "s1");
    scene.set_name(std::string("Intro"));
    SettingsPatchBuilder settings;
    settings.set_loaded(true);
    clip.commit(patches);
    settings.commit(patches);
    scene.commit(patches);
    ASSERT_EQ(patches.size(), 3u);
    // The inner parentheses keep the commas between the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(patches[0].scope, Scope{(ClipScope{"s1", "t1", "p1", "c1"})});
    EXPECT_TRUE(patches[0].kind.is<ClipPatch>());
    EXPECT_EQ(patches[1].scope, Scope{SettingsScope{}});
    EXPECT_EQ(patches[2].scope, Scope{(SceneScope{"p1", "s1"})});
    // The name is doubly optional, as in the clear case above: the outer layer marks a change and
    // the inner one holds "Intro".
    EXPECT_EQ(patches[2].kind.get_if<ScenePatch>()->name, std::optional<std::optional<std::string>>("Intro"));
}

TEST(Builders, CaptureResetIsAPatchEvenOnEmptyLists) {
    std::vector<GenericPatch> patches;
    CapturePatchBuilder b;
    // An empty list is a value to write, unlike a field that was never set, so this commit must
    // append one patch.
    b.set_ready_sources({}).set_errors({}).set_sync_adjustments({});
    b.commit(patches);
    ASSERT_EQ(patches.size(), 1u);
}

using BuilderDeathTest = ::testing::Test;

TEST_F(BuilderDeathTest, AnyUseAfterCommitStopsWithPatchIsNone) {
    // The threadsafe style runs the test binary again for each death statement. What the statement
    // does to patches happens in that child process and never reaches this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Project view;
    std::vector<GenericPatch> patches;
    // Nothing was recorded before this commit, yet it still uses up the builder's patch, so the
    // later setter has nothing to write to.
    EXPECT_DEATH(
        {
            ProjectPatchBuilder b(view, "p");
            b.commit(patches);
            b.set_name("late");
        },
        "patch is None");
    // On a live builder, removing an absent id is quietly ignored. After commit it must stop too,
    // so the ignored case cannot hide a late call.
    EXPECT_DEATH(
        {
            ProjectPatchBuilder b(view, "p");
            b.commit(patches);
            b.remove_scene("absent");
        },
        "patch is None");
    // A second commit stops as well, rather than appending the font size twice or appending
    // nothing.
    EXPECT_DEATH(
        {
            TeleprompterPatchBuilder b;
            b.set_font_size(12.0);
            b.commit(patches);
            b.commit(patches);
        },
        "patch is None");
}

}  // namespace
