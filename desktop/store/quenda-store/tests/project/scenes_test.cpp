// Scenes created, ordered, focused, deleted, split and merged.

#include "fixture.hpp"

#include <quenda/store_core/sequence.hpp>

namespace {

using namespace quenda::store;
using namespace quenda::store::testing;

// One whole patch on project "p". The argument is pasted between raw strings, so it must be a
// string literal, without a trailing comma. The brackets of the patch list and the commas between
// patches are left to the caller.
#define PROJECT(fields) R"({"kind":{"__patch_kind":"Project",)" fields R"(},"scope":{"kind":"Project","project_id":"p"}})"
// Only the scope member of a scene patch. It closes the scope object but not the patch around it,
// which is why its uses go on with a closing brace.
#define SCENE_SCOPE(id) R"("scope":{"kind":"Scene","project_id":"p","scene_id":")" id R"("})"
// The start of a create command, up to the end of the scene object. The command's kind object and
// the command itself are still open, so each row adds the neighbours, closes the kind and then
// writes the scope. The key "zz" sent here never appears in the expected patches: the new scene's
// key is made from its neighbours.
#define NEW_SCENE(id) \
    R"({"kind":{"kind":"project.scene.create","scene":{"id":")" id R"(","seq":"zz","name":null,"script":null,"last_script_update":null,"takes":{},"timeline":{"segments":{}}})"

// The letters before '*' show where a key falls: K lies between G and O, j after W, and 4 before
// G. Moving s3 and s1 before s2 gives K and then M, so each scene sorts after the one listed
// before it and both stay below O. Listing "ghost" after the valid s1 still yields only the error,
// so a move is never half done. A created scene takes the focus through active_scene unless
// prevent_focus is set.
TEST(ProjectScenes, CreateAndMove) {
    // Keys before: s1 "G", s2 "O", s3 "W".
    run_project_table(project_root(), {
        {"after the last, without focus", NEW_SCENE("n1") R"(,"after":"s3","prevent_focus":true},"scope":{"kind":"Project","project_id":"p"}})",
         "[" PROJECT(R"("scenes_minsert":{"n1":{"id":"n1","seq":"j*","name":null,**}})") "]"},
        {"between two, focused", NEW_SCENE("n1") R"(,"after":"s1","before":"s3"},"scope":{"kind":"Project","project_id":"p"}})",
         "[" PROJECT(R"("scenes_minsert":{"n1":{"id":"n1","seq":"K*",**}},"active_scene":"n1")") "]"},
        {"before the first", NEW_SCENE("n1") R"(,"before":"s1"},"scope":{"kind":"Project","project_id":"p"}})",
         "[" PROJECT(R"("scenes_minsert":{"n1":{"id":"n1","seq":"4*",**}},"active_scene":"n1")") "]"},
        {"after a scene that does not exist", NEW_SCENE("n1") R"(,"after":"ghost","before":"s1"},"scope":{"kind":"Project","project_id":"p"}})",
         "!Unable to generate lseq for sequence"},
        {"two scenes moved before s2 land together in list order",
         R"({"kind":{"kind":"project.scenes.move","scenes":["s3","s1"],"before":"s2"},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Scene","seq":"K*"},)" SCENE_SCOPE("s3") R"(},{"kind":{"__patch_kind":"Scene","seq":"M*"},)" SCENE_SCOPE("s1") "}]"},
        {"moved after the last", R"({"kind":{"kind":"project.scenes.move","scenes":["s1"],"after":"s3"},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Scene","seq":"j*"},)" SCENE_SCOPE("s1") "}]"},
        {"a missing id fails before any patch", R"({"kind":{"kind":"project.scenes.move","scenes":["s1","ghost"],"after":"s3"},"scope":{"kind":"Project","project_id":"p"}})",
         "!Scene ghost not found"},
        {"neither neighbour", R"({"kind":{"kind":"project.scenes.move","scenes":["s1"]},"scope":{"kind":"Project","project_id":"p"}})",
         "!Unable to generate lseq for sequence"},
    });
    // Without scenes there is nothing to be placed against, so the unknown "ghost" is no error
    // here and the scene gets a key starting with O. In the filled project above, the same unknown
    // neighbour together with "before":"s1" fails.
    const Root empty = project_root([](Project& p) { p.scenes = {}; });
    run_project_table(empty, {
        {"the first scene of a project", NEW_SCENE("n1") R"(,"after":"ghost"},"scope":{"kind":"Project","project_id":"p"}})",
         "[" PROJECT(R"("scenes_minsert":{"n1":{"id":"n1","seq":"O*",**}},"active_scene":"n1")") "]"},
    });
}

// The table matches only the leading part of each key, since the rest is random. This test sorts
// the stored scenes by their real keys, so it would notice keys that match the pattern but sort in
// the wrong order.
TEST(ProjectScenes, MovedScenesEndUpInOrder) {
    StoreManager manager;
    // The object returned by blocking_write() is a temporary that ends with this statement, so it
    // is gone before the command below runs. Keeping it in a variable would hold it across the
    // command.
    manager.store()->blocking_write()->root = project_root();
    ASSERT_TRUE(quenda::rt::block_on(handle_command(manager, command(R"({"kind":{"kind":"project.scenes.move","scenes":["s3","s1"],"after":"s2"},"scope":{"kind":"Project","project_id":"p"}})"))));
    const Store after = quenda::rt::block_on(view::snapshot(manager.store()));
    std::vector<std::string> order;
    // The loop gets pointers to scenes, so the snapshot has to outlive it. The ids are copied out
    // and do not depend on it.
    for (const Scene* s : quenda::store_core::sorted_by_seq(after.root.projects.find("p")->second.scenes)) order.push_back(s->id);
    EXPECT_EQ(order, (std::vector<std::string>{"s2", "s3", "s1"}));
}

// Script positions count the opening of a paragraph as one step, so text starts at 1. "Hello
// world" has 11 characters and its end is therefore 12. Moving to a scene without a script, as
// from s1 to s2, changes only the active scene. No scope at all gives no patches, whereas a scope
// of the wrong kind is an error. That includes a take scope, even though it carries a scene id.
TEST(ProjectScenes, FocusAndCursor) {
    run_project_table(project_root(), {
        {"active scene from a scene scope", R"({"kind":{"kind":"project.active_scene.update"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         "[" PROJECT(R"("active_scene":"s2")") "]"},
        {"active scene cleared by a project scope", R"({"kind":{"kind":"project.active_scene.update"},"scope":{"kind":"Project","project_id":"p"}})",
         "[" PROJECT(R"("active_scene":null)") "]"},
        {"end of the previous scene's script", R"({"kind":{"kind":"project.move_to_end_of_previous_scene"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         R"([{"kind":{"__patch_kind":"Scene","script":{"selection":{"start":12,"end":12},"content":[**"Hello world"**]}},)" SCENE_SCOPE("s1") "}," PROJECT(R"("active_scene":"s1")") "]"},
        {"no scene before the first", R"({"kind":{"kind":"project.move_to_end_of_previous_scene"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})", "[]"},
        {"previous of a scene that does not exist", R"({"kind":{"kind":"project.move_to_end_of_previous_scene"},"scope":{"kind":"Scene","project_id":"p","scene_id":"ghost"}})", "[]"},
        {"previous without a scene scope", R"({"kind":{"kind":"project.move_to_end_of_previous_scene"},"scope":{"kind":"Take","project_id":"p","scene_id":"s2","take_id":"t3"}})",
         "!Expected a scene scope"},
        {"next scene without a script", R"({"kind":{"kind":"project.move_to_start_of_next_scene"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "[" PROJECT(R"("active_scene":"s2")") "]"},
        {"start of the next scene's script", R"({"kind":{"kind":"project.move_to_start_of_next_scene"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         R"([{"kind":{"__patch_kind":"Scene","script":{"selection":{"start":1,"end":1},**}},)" SCENE_SCOPE("s3") "}," PROJECT(R"("active_scene":"s3")") "]"},
        {"no scene after the last", R"({"kind":{"kind":"project.move_to_start_of_next_scene"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s3"}})", "[]"},
        {"next without a scope", R"({"kind":{"kind":"project.move_to_start_of_next_scene"}})", "[]"},
        {"next with a project scope", R"({"kind":{"kind":"project.move_to_start_of_next_scene"},"scope":{"kind":"Project","project_id":"p"}})",
         "!Expected a scene scope"},
    });
    // An empty script differs from a missing one. RichText{} has no paragraph to step into, so the
    // cursor is set to 0 and a script patch is still written; with no script, as in the table
    // above, there is only the focus patch.
    const Root empty_script = project_root([](Project& p) { p.scenes.find("s2")->second.script = RichText{}; });
    run_project_table(empty_script, {
        {"start of an empty script", R"({"kind":{"kind":"project.move_to_start_of_next_scene"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         R"([{"kind":{"__patch_kind":"Scene","script":{"selection":{"start":0,"end":0},"content":[]}},)" SCENE_SCOPE("s2") "}," PROJECT(R"("active_scene":"s2")") "]"},
    });
}

// When the active scene goes, the focus passes to the scene before it, else to the one after it,
// else to none. Deleting another scene leaves active_scene out of the patch altogether. That is
// not the same as null, which would clear the focus.
TEST(ProjectScenes, Delete) {
    run_project_table(project_root(), {
        {"the active first scene: the next becomes active", R"({"kind":{"kind":"project.scene.delete"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "[" PROJECT(R"("scenes_mremove":["s1"],"active_scene":"s2")") "]"},
        {"a scene that is not active", R"({"kind":{"kind":"project.scene.delete"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s3"}})",
         "[" PROJECT(R"("scenes_mremove":["s3"])") "]"},
        {"without a scene scope", R"({"kind":{"kind":"project.scene.delete"},"scope":{"kind":"Project","project_id":"p"}})", "!Expected a scene scope"},
    });
    // With s2 active there is a neighbour on both sides, which shows that the previous scene is
    // preferred to the next.
    run_project_table(project_root([](Project& p) { p.active_scene = "s2"; }), {
        {"the active middle scene: the previous becomes active", R"({"kind":{"kind":"project.scene.delete"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         "[" PROJECT(R"("scenes_mremove":["s2"],"active_scene":"s1")") "]"},
    });
    // The fixture leaves s1 active. Once the other two are erased no neighbour can take over, so
    // the patch must carry an explicit null, or the project would go on naming a removed scene.
    run_project_table(project_root([](Project& p) {
                          p.scenes.erase("s2");
                          p.scenes.erase("s3");
                      }),
                      {
                          {"the only scene", R"({"kind":{"kind":"project.scene.delete"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
                           "[" PROJECT(R"("scenes_mremove":["s1"],"active_scene":null)") "]"},
                      });
}

// Position 6 in "Hello world" is 1 for the paragraph opening plus the 5 letters of "Hello"; the
// space at the cut is in neither half. In s3, position 2 falls after "O", so "ne" and the whole
// second paragraph move on. Both halves are written as full scenes in one patch: the old one keeps
// its takes and timeline, and the new one starts with none, its cursor at 0. The names "Scene 1"
// and "Scene 2" are in use, so both splits yield "Scene 3".
TEST(ProjectScenes, Split) {
    // The new scene comes before the shortened one inside scenes_minsert, and the patterns depend
    // on that order because they are compared as text. Its id is "id-1" in each row, as every
    // command starts from a fresh fixed environment.
    run_project_table(project_root(), {
        {"inside the script: a named, active scene right after, without takes",
         R"({"kind":{"kind":"project.scene.split","position":6},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "[" PROJECT(R"("scenes_minsert":{"id-1":{"id":"id-1","seq":"K*","name":"Scene 3","script":{"selection":{"start":0,"end":0},"content":[{"type":"paragraph","content":[{"type":"text","text":"world",**}]}]},"last_script_update":null,"takes":{},"timeline":{"segments":{}}},)"
                     R"("s1":{"id":"s1","seq":"G","name":"Scene 1","script":{"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":"Hello",**}]}]},"last_script_update":null,"takes":{"t1":**},"timeline":{"segments":{"a1":**}}}},)"
                     R"("active_scene":"id-1")") "]"},
        {"an unnamed last scene: numbered after the project's scene names, keyed after it",
         R"({"kind":{"kind":"project.scene.split","position":2},"scope":{"kind":"Scene","project_id":"p","scene_id":"s3"}})",
         "[" PROJECT(R"("scenes_minsert":{"id-1":{"id":"id-1","seq":"j*","name":"Scene 3","script":{"selection":{"start":0,"end":0},"content":[{"type":"paragraph","content":[{"type":"text","text":"ne",**}]},{"type":"paragraph","content":[{"type":"text","text":"Two",**}]}]},"last_script_update":null,"takes":{},"timeline":{"segments":{}}},)"
                     R"("s3":{"id":"s3","seq":"W","name":null,"script":{"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":"O",**}]}]},**}},)"
                     R"("active_scene":"id-1")") "]"},
        {"a scene without a script", R"({"kind":{"kind":"project.scene.split","position":1},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})", "[]"},
        {"a negative position", R"({"kind":{"kind":"project.scene.split","position":-1},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "!out of range integral type conversion attempted"},
        {"past the end", R"({"kind":{"kind":"project.scene.split","position":100},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "!Failed to split rich text at position: 100"},
        {"a scene that does not exist", R"({"kind":{"kind":"project.scene.split","position":1},"scope":{"kind":"Scene","project_id":"p","scene_id":"ghost"}})", "!Scene not found"},
        {"without a scene scope", R"({"kind":{"kind":"project.scene.split","position":1},"scope":{"kind":"Project","project_id":"p"}})", "!Expected a scene scope"},
    });
}

// The earlier scene survives: it is written back whole under its own id, the later one is removed
// and the focus goes to the survivor. "Previous" means previous by key, so s1 has none, and an
// unknown id ends in the same error as the first scene.
TEST(ProjectScenes, Merge) {
    run_project_table(project_root(), {
        {"only the previous scene has a script", R"({"kind":{"kind":"project.scene.merge_with_previous"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         "[" PROJECT(R"("scenes_minsert":{"s1":{"id":"s1",**"Hello world"**}},"scenes_mremove":["s2"],"active_scene":"s1")") "]"},
        {"only the merged scene has a script: a copy with its selection",
         R"({"kind":{"kind":"project.scene.merge_with_previous"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s3"}})",
         "[" PROJECT(R"("scenes_minsert":{"s2":{"id":"s2","seq":"O","name":"Scene 2","script":{"selection":null,"content":[**"One"**"Two"**]},**}},"scenes_mremove":["s3"],"active_scene":"s2")") "]"},
        {"the first scene", R"({"kind":{"kind":"project.scene.merge_with_previous"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "!No previous scene to merge with"},
        {"a scene that does not exist", R"({"kind":{"kind":"project.scene.merge_with_previous"},"scope":{"kind":"Scene","project_id":"p","scene_id":"ghost"}})",
         "!No previous scene to merge with"},
        {"without a scene scope", R"({"kind":{"kind":"project.scene.merge_with_previous"},"scope":{"kind":"Project","project_id":"p"}})", "!Expected a scene scope"},
    });
    // s2 has no script in the fixture, so dropping the one of s1 leaves both without. The result
    // stays null and does not become an empty script.
    run_project_table(project_root([](Project& p) { p.scenes.find("s1")->second.script.reset(); }), {
        {"neither scene has a script", R"({"kind":{"kind":"project.scene.merge_with_previous"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         "[" PROJECT(R"("scenes_minsert":{"s1":{"id":"s1","seq":"G","name":"Scene 1","script":null,"last_script_update":null,"takes":{"t1":**}},"scenes_mremove":["s2"],"active_scene":"s1")") "]"},
    });
    // The cursor follows from the sizes: the first paragraph takes 11 characters plus its opening
    // and its end, 13 in all, and the second paragraph's opening adds one more, so "Abc" begins at
    // 14.
    run_project_table(project_root([](Project& p) { p.scenes.find("s2")->second.script = paragraphs({"Abc"}); }), {
        {"both scripts: appended, the cursor where the second begins",
         R"({"kind":{"kind":"project.scene.merge_with_previous"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         "[" PROJECT(R"("scenes_minsert":{"s1":{"id":"s1",**"script":{"selection":{"start":14,"end":14},"content":[**"Hello world"**"Abc"**]},**}},"scenes_mremove":["s2"],"active_scene":"s1")") "]"},
    });
}

}  // namespace
