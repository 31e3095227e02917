// View state and dialogs: one project field per command.

#include "fixture.hpp"

namespace {

using namespace quenda::store;
using namespace quenda::store::testing;

// Wraps the given fields in the JSON of a single patch scoped to project "p". It relies on the
// compiler joining adjacent string literals, so the argument must itself be a literal, not a
// variable. PROJECT_PATCH(R"("closing":true)") becomes
// [{"kind":{"__patch_kind":"Project","closing":true},"scope":{"kind":"Project","project_id":"p"}}].
// Commas inside the raw string do not split the macro argument. The text has no ** in it, so a row
// using it spells out the complete patch, and a command that touched a second field would fail.
#define PROJECT_PATCH(fields) \
    R"([{"kind":{"__patch_kind":"Project",)" fields R"(},"scope":{"kind":"Project","project_id":"p"}}])"

// A cleared field must appear in the patch as null, because a field that is absent means "leave it
// alone"; this is what tells closing a panel or dialog apart from not mentioning it. Advices are
// changed by id through advices_minsert and advices_mremove, so the other advices stay, and
// creating one under an existing id replaces it. Wallpapers are sent as the whole map instead, so
// an empty map removes them all.
TEST(ProjectViewState, SetsOneFieldPerCommand) {
    // The rows run against a project whose dialogs are closed, and commands differ in how they
    // treat that. Closing a closed dialog still yields a patch with null. Changing the main clip
    // of a take preview that is not open, or closing an unknown advice, yields an empty list.
    // Adding media to a closed recovery dialog opens it with just those media. A change that made
    // these cases uniform would break rows here.
    run_project_table(project_root(), {
        {"active tool", R"({"kind":{"kind":"select.active_project_tool","tool":{"kind":"Edit"}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("active_tool":{"kind":"Edit"})")},
        {"storage status", R"({"kind":{"kind":"project.storage_status.update","status":{"kind":"Dirty"}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("storage_status":{"kind":"Dirty"})")},
        {"edit panel set", R"({"kind":{"kind":"project.active_edit_panel.update","panel":{"kind":"Zoom"}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("active_edit_panel":{"kind":"Zoom"})")},
        {"edit panel cleared: present and absent", R"({"kind":{"kind":"project.active_edit_panel.update","panel":null},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("active_edit_panel":null)")},
        {"transcript panel", R"({"kind":{"kind":"project.is_transcript_panel_active.update","is_transcript_panel_active":true},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("is_transcript_panel_active":true)")},
        {"preset category", R"({"kind":{"kind":"project.active_layout_preset_category.update","category":{"kind":"Builtin"}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("active_layout_preset_category":{"kind":"Builtin"})")},
        {"background import failed", R"({"kind":{"kind":"project.background_media_import_status.update","status":{"kind":"Error","error":"bad file"}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("background_media_import_status":{"kind":"Error","error":"bad file"})")},
        {"advice created under its id", R"({"kind":{"kind":"advice.create","advice":{"id":"adv2","message":"m","element_tour_id":"e"}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("advices_minsert":{"adv2":{"id":"adv2","message":"m","element_tour_id":"e"}})")},
        {"advice of the same id replaced", R"({"kind":{"kind":"advice.create","advice":{"id":"adv1","message":"new","element_tour_id":null}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("advices_minsert":{"adv1":{"id":"adv1","message":"new","element_tour_id":null}})")},
        {"advice closed", R"({"kind":{"kind":"advice.close","id":"adv1"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("advices_mremove":["adv1"])")},
        {"closing an advice the project lacks", R"({"kind":{"kind":"advice.close","id":"zz"},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"closing", R"({"kind":{"kind":"project.closing.update","closing":true},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("closing":true)")},
        {"timeline tool", R"({"kind":{"kind":"project.timeline.tool.update","tool":{"kind":"Cut"}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("timeline_tool":{"kind":"Cut"})")},
        {"wallpapers replaced whole", R"({"kind":{"kind":"project.wallpapers.update","wallpapers":{"w2":{"id":"w2","thumbnail_path":"t.png","high_res_path":null}}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("wallpapers":{"w2":{"id":"w2","thumbnail_path":"t.png","high_res_path":null}})")},
        {"no wallpapers removes them all", R"({"kind":{"kind":"project.wallpapers.update","wallpapers":{}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("wallpapers":{})")},
        {"export video dialog", R"({"kind":{"kind":"project.export_video_dialog.open"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("export_video_dialog":{})")},
        {"closing a closed export video dialog", R"({"kind":{"kind":"project.export_video_dialog.close"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("export_video_dialog":null)")},
        {"export timeline dialog", R"({"kind":{"kind":"project.export_timeline_dialog.update","options":{"format":{"kind":"DaVinciXML"},"export_layouts":true}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("export_timeline_dialog":{"format":{"kind":"DaVinciXML"},"export_layouts":true})")},
        {"export timeline dialog closed", R"({"kind":{"kind":"project.export_timeline_dialog.close"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("export_timeline_dialog":null)")},
        {"export recordings dialog", R"({"kind":{"kind":"project.export_recordings_dialog.update","dialog":{"options":{"merge_audio_and_video":true}}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("export_recordings_dialog":{"options":{"merge_audio_and_video":true}})")},
        {"export recordings dialog closed", R"({"kind":{"kind":"project.export_recordings_dialog.close"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("export_recordings_dialog":null)")},
        {"take preview opened", R"({"kind":{"kind":"project.take_preview_dialog.open","dialog":{"scene_id":"s1","take_id":"t1","main_clip_id":null}},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("take_preview_dialog":{"scene_id":"s1","take_id":"t1","main_clip_id":null})")},
        {"take preview closed", R"({"kind":{"kind":"project.take_preview_dialog.close"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("take_preview_dialog":null)")},
        {"main clip of no open take preview", R"({"kind":{"kind":"project.take_preview_dialog.main_clip_id.update","main_clip_id":"c1"},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"recovery dialog opened", R"({"kind":{"kind":"project.recovery_dialog.open","medias":["m1"]},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("recovery_dialog":{"medias":["m1"]})")},
        {"media added to a closed recovery dialog opens it", R"({"kind":{"kind":"project.recovery_dialog.medias.add","medias":["a"]},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("recovery_dialog":{"medias":["a"]})")},
        {"recovery dialog closed", R"({"kind":{"kind":"project.recovery_dialog.close"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("recovery_dialog":null)")},
    });
}

// Covers the commands whose result depends on what the open dialog already holds. The patch
// carries the dialog as a whole, so the builder has to copy the untouched parts from the current
// state; sending the new value alone would lose the rest.
TEST(ProjectViewState, OpenDialogsChangeInPlace) {
    const Root root = project_root([](Project& p) {
        // The main clip starts as "c1", so both the change to "c2" and the clearing to null differ
        // from the state, and "s1" and "t1" in the expected patches can come from nowhere but
        // here.
        p.take_preview_dialog = TakePreviewDialog{"s1", "t1", std::string("c1")};
        // Two media, the first of which the command adds again: ["a","b"] plus ["a"] gives
        // ["a","b","a"]. This shows both that new entries go to the end and that duplicates are
        // kept.
        p.recovery_dialog = RecoveryDialog{{"a", "b"}};
        // Needed by the last check, which opens this dialog while it is already open.
        p.export_video_dialog = ExportVideoDialog{};
    });
    // Each row is expected to start from this same root: the second take preview row and the first
    // both describe a dialog with scene "s1" and take "t1", and no row builds on the result of
    // another.
    run_project_table(root, {
        {"main clip changed, scene and take kept", R"({"kind":{"kind":"project.take_preview_dialog.main_clip_id.update","main_clip_id":"c2"},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("take_preview_dialog":{"scene_id":"s1","take_id":"t1","main_clip_id":"c2"})")},
        {"main clip cleared", R"({"kind":{"kind":"project.take_preview_dialog.main_clip_id.update","main_clip_id":null},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("take_preview_dialog":{"scene_id":"s1","take_id":"t1","main_clip_id":null})")},
        {"media listed after the open dialog's, twice if given twice", R"({"kind":{"kind":"project.recovery_dialog.medias.add","medias":["a"]},"scope":{"kind":"Project","project_id":"p"}})",
         PROJECT_PATCH(R"("recovery_dialog":{"medias":["a","b","a"]})")},
    });
    // Opening an open dialog still appends a patch; the state stays as it was.
    const Store store{root, 0};
    // The table rows cover opening from the closed state; here the same command meets a dialog
    // that is present.
    auto patches = command_to_patches(store, command(R"({"kind":{"kind":"project.export_video_dialog.open"},"scope":{"kind":"Project","project_id":"p"}})"));
    ASSERT_TRUE(patches);
    // The count is what matters: the builder does not compare the new value with the old one and
    // drop the patch, so callers cannot take an empty list as the sign that the dialog was open
    // already.
    EXPECT_EQ(patches->size(), 1u);
}

}  // namespace
