// The project's view state and dialogs: each command sets one field of the project.

#include "project_reducer.hpp"

#include <utility>

namespace quenda::store::project {

namespace {

using K = CommandKind;

// Records one change on a fresh project patch and commits it.
template <class F>
CaseResult change(const ProjectCommand& c, F&& record) {
    // The callback runs before this function returns, so the callers' lambdas may capture their
    // locals by reference. It must run before the commit, which hands the recorded change to the
    // command's patch list; the project itself is not altered here.
    ProjectPatchBuilder builder(c.project, c.project_id);
    std::forward<F>(record)(builder);
    builder.commit(c.patches);
    return Next::NestedNodes;
}

}  // namespace

// Like the other cases that read a payload, this expects to be called for its own command kind, as
// it asks for that payload without testing the kind first.
CaseResult select_active_project_tool(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) { b.set_active_tool(c.payload<K::SelectActiveProjectTool>().tool); });
}

CaseResult update_storage_status(const ProjectCommand& c) {
    return change(c,
                  [&](ProjectPatchBuilder& b) { b.set_storage_status(c.payload<K::ProjectStorageStatusUpdate>().status); });
}

CaseResult update_active_edit_panel(const ProjectCommand& c) {
    return change(
        c, [&](ProjectPatchBuilder& b) { b.set_active_edit_panel(c.payload<K::ProjectActiveEditPanelUpdate>().panel); });
}

CaseResult update_is_transcript_panel_active(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) {
        b.set_is_transcript_panel_active(
            c.payload<K::ProjectIsTranscriptPanelActiveUpdate>().is_transcript_panel_active);
    });
}

CaseResult update_active_layout_preset_category(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) {
        b.set_active_layout_preset_category(c.payload<K::ProjectActiveLayoutPresetCategoryUpdate>().category);
    });
}

CaseResult update_background_media_import_status(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) {
        b.set_background_media_import_status(c.payload<K::ProjectBackgroundMediaImportStatusUpdate>().status);
    });
}

// The advice is stored under its own id, which is the key that closing it uses.
CaseResult create_advice(const ProjectCommand& c) {
    const Advice& advice = c.payload<K::AdviceCreate>().advice;
    return change(c, [&](ProjectPatchBuilder& b) { b.insert_advice(advice.id, advice); });
}

// The command carries just the id, so the advice is removed by key without being looked up first.
CaseResult close_advice(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) { b.remove_advice(c.payload<K::AdviceClose>().id); });
}

CaseResult update_closing(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) { b.set_closing(c.payload<K::ProjectClosingUpdate>().closing); });
}

CaseResult update_timeline_tool(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) { b.set_timeline_tool(c.payload<K::ProjectTimelineToolUpdate>().tool); });
}

CaseResult update_wallpapers(const ProjectCommand& c) {
    // The whole map: wallpapers not listed go.
    return change(c,
                  [&](ProjectPatchBuilder& b) { b.set_wallpapers(c.payload<K::ProjectWallpapersUpdate>().wallpapers); });
}

// Needs nothing from the command: the dialog starts with its default values. Opening it while it
// is already open puts those defaults back.
CaseResult open_export_video_dialog(const ProjectCommand& c) {
    return change(c, [](ProjectPatchBuilder& b) { b.set_export_video_dialog(ExportVideoDialog{}); });
}

// An absent value is the closed state, here and for the other dialogs, so closing discards
// whatever the dialog held. Closing one that is already closed records the same absent value
// again.
CaseResult close_export_video_dialog(const ProjectCommand& c) {
    return change(c, [](ProjectPatchBuilder& b) { b.set_export_video_dialog(std::nullopt); });
}

// Takes the options from the command as they are, without merging them with those already stored.
// A sender that wants to keep an earlier choice has to send it again.
CaseResult update_export_timeline_dialog(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) {
        b.set_export_timeline_dialog(c.payload<K::ProjectExportTimelineDialogUpdate>().options);
    });
}

CaseResult close_export_timeline_dialog(const ProjectCommand& c) {
    return change(c, [](ProjectPatchBuilder& b) { b.set_export_timeline_dialog(std::nullopt); });
}

// Replaces the dialog value as a whole, in the same way as the timeline export above.
CaseResult update_export_recordings_dialog(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) {
        b.set_export_recordings_dialog(c.payload<K::ProjectExportRecordingsDialogUpdate>().dialog);
    });
}

CaseResult close_export_recordings_dialog(const ProjectCommand& c) {
    return change(c, [](ProjectPatchBuilder& b) { b.set_export_recordings_dialog(std::nullopt); });
}

// The dialog comes ready made from the command and replaces one that is already open, its main
// clip included.
CaseResult open_take_preview_dialog(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) {
        b.set_take_preview_dialog(c.payload<K::ProjectTakePreviewDialogOpen>().dialog);
    });
}

CaseResult close_take_preview_dialog(const ProjectCommand& c) {
    return change(c, [](ProjectPatchBuilder& b) { b.set_take_preview_dialog(std::nullopt); });
}

CaseResult update_take_preview_main_clip(const ProjectCommand& c) {
    // Only an open dialog has a main clip to change.
    if (!c.project.take_preview_dialog) return Next::NestedNodes;
    // The patch takes a whole dialog, so the current one is copied, one field is changed and the
    // copy is written back. Building a new dialog instead would lose its other fields.
    TakePreviewDialog dialog = *c.project.take_preview_dialog;
    dialog.main_clip_id = c.payload<K::ProjectTakePreviewDialogMainClipIdUpdate>().main_clip_id;
    // Moving is fine because `change` calls the lambda once.
    return change(c, [&](ProjectPatchBuilder& b) { b.set_take_preview_dialog(std::move(dialog)); });
}

// Starts a new list: media from a dialog that is already open are dropped. To keep them, the
// command for adding media is the one to use.
CaseResult open_recovery_dialog(const ProjectCommand& c) {
    return change(c, [&](ProjectPatchBuilder& b) {
        b.set_recovery_dialog(RecoveryDialog{c.payload<K::ProjectRecoveryDialogOpen>().medias});
    });
}

CaseResult add_recovery_dialog_medias(const ProjectCommand& c) {
    const auto& added = c.payload<K::ProjectRecoveryDialogMediasAdd>().medias;
    // A closed dialog opens with the media; an open one lists them after its own (kept
    // as given: the same id may be listed twice).
    std::vector<std::string> medias = c.project.recovery_dialog ? c.project.recovery_dialog->medias
                                                                : std::vector<std::string>{};
    // Works on a copy, as the project is read-only here. With a and b listed, adding b and c gives
    // a, b, b, c.
    medias.insert(medias.end(), added.begin(), added.end());
    return change(c, [&](ProjectPatchBuilder& b) { b.set_recovery_dialog(RecoveryDialog{std::move(medias)}); });
}

// The list of media goes with the dialog, so a later add starts from an empty list.
CaseResult close_recovery_dialog(const ProjectCommand& c) {
    return change(c, [](ProjectPatchBuilder& b) { b.set_recovery_dialog(std::nullopt); });
}

}  // namespace quenda::store::project
