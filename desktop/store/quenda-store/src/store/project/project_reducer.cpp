// The project command reducer: one case per project-level command kind, then the reducers
// of the project's nested nodes.

#include "project_reducer.hpp"

#include "timeline/edit.hpp"

#include <quenda/store/reducers.hpp>

namespace quenda::store {

namespace project {
namespace {

using K = CommandKind;

using Table = CaseTable<Case>;

// Pairs command kinds with their cases. Order within the table carries no meaning for dispatch,
// since a command is looked up by its kind; the groups only follow the sections of the header. A
// new case needs its declaration and a line here, or its commands go straight to the nested
// reducers.
Table make_table() {
    Table t;
    // View state and dialogs.
    t.on<K::SelectActiveProjectTool>(select_active_project_tool);
    t.on<K::ProjectStorageStatusUpdate>(update_storage_status);
    t.on<K::ProjectActiveEditPanelUpdate>(update_active_edit_panel);
    t.on<K::ProjectIsTranscriptPanelActiveUpdate>(update_is_transcript_panel_active);
    t.on<K::ProjectActiveLayoutPresetCategoryUpdate>(update_active_layout_preset_category);
    t.on<K::ProjectBackgroundMediaImportStatusUpdate>(update_background_media_import_status);
    t.on<K::AdviceCreate>(create_advice);
    t.on<K::AdviceClose>(close_advice);
    t.on<K::ProjectClosingUpdate>(update_closing);
    t.on<K::ProjectTimelineToolUpdate>(update_timeline_tool);
    t.on<K::ProjectWallpapersUpdate>(update_wallpapers);
    t.on<K::ProjectExportVideoDialogOpen>(open_export_video_dialog);
    t.on<K::ProjectExportVideoDialogClose>(close_export_video_dialog);
    t.on<K::ProjectExportTimelineDialogUpdate>(update_export_timeline_dialog);
    t.on<K::ProjectExportTimelineDialogClose>(close_export_timeline_dialog);
    t.on<K::ProjectExportRecordingsDialogUpdate>(update_export_recordings_dialog);
    t.on<K::ProjectExportRecordingsDialogClose>(close_export_recordings_dialog);
    t.on<K::ProjectTakePreviewDialogOpen>(open_take_preview_dialog);
    t.on<K::ProjectTakePreviewDialogClose>(close_take_preview_dialog);
    t.on<K::ProjectTakePreviewDialogMainClipIdUpdate>(update_take_preview_main_clip);
    t.on<K::ProjectRecoveryDialogOpen>(open_recovery_dialog);
    t.on<K::ProjectRecoveryDialogMediasAdd>(add_recovery_dialog_medias);
    t.on<K::ProjectRecoveryDialogClose>(close_recovery_dialog);

    // Render target and sources.
    t.on<K::ProjectSourcesDisableInactive>(disable_inactive_sources);
    t.on<K::ProjectRenderTargetUpdate>(update_render_target);
    t.on<K::ProjectSourceBindingBatchUpdate>(batch_update_source_bindings);

    // Timeline selection and range.
    t.on<K::ProjectTimelineSelectionUpdate>(update_timeline_selection);
    t.on<K::ProjectTimelineSelectionAdd>(add_timeline_selection);
    t.on<K::ProjectTimelineSelectionXor>(xor_timeline_selection);
    t.on<K::ProjectTimelineSelectionSelectAll>(select_all_timeline);
    t.on<K::ProjectTimelineRangeUpdate>(update_timeline_range);

    // Audio segments.
    t.on<K::ProjectTimelineAudioVolumeUpdate>(update_audio_volume);
    // Strength and mode are separate commands, so changing one leaves the other setting of the
    // clip alone.
    t.on<K::ProjectTimelineAudioNoiseCancellingStrengthUpdate>(update_audio_noise_cancelling_strength);
    t.on<K::ProjectTimelineAudioNoiseCancellingModeUpdate>(update_audio_noise_cancelling_mode);
    t.on<K::ProjectTimelineAudioVoiceEnhancementUpdate>(update_audio_voice_enhancement);

    // Contents, takes and media.
    t.on<K::ProjectContentsDelete>(delete_contents);
    t.on<K::TakeCreate>(create_take);
    t.on<K::TakeDelete>(delete_take);
    t.on<K::MediaCreate>(create_media);
    t.on<K::ClipStartOffsetUpdateAllForMedia>(update_clip_start_offsets_for_media);

    // Scenes.
    t.on<K::ProjectSceneCreate>(create_scene);
    // Gives the listed scenes new sequence keys, and fails before appending patches if one of the
    // ids is unknown.
    t.on<K::ProjectScenesMove>(move_scenes);
    // Takes its scene from the command's scope, not from a payload. Without a scene scope it
    // clears the active scene, whereas the five cases after it fail.
    t.on<K::ProjectActiveSceneUpdate>(update_active_scene);
    t.on<K::ProjectMoveToEndOfPreviousScene>(move_to_end_of_previous_scene);
    t.on<K::ProjectMoveToStartOfNextScene>(move_to_start_of_next_scene);
    t.on<K::ProjectSceneDelete>(delete_scene);
    t.on<K::ProjectSceneSplit>(split_scene);
    t.on<K::ProjectSceneMergeWithPrevious>(merge_scene_with_previous);

    // Timeline edits.
    t.on<K::ProjectTimelineTakeAddToScene>(add_take_to_scene);
    t.on<K::ProjectTimelineClipRightTrim>(right_trim);
    t.on<K::ProjectTimelineClipRightUntrim>(right_untrim);
    t.on<K::ProjectTimelineClipLeftUntrim>(left_untrim);
    t.on<K::ProjectTimelineClipLeftTrim>(left_trim);
    t.on<K::ProjectTimelineCutRange>(cut_range_case);
    t.on<K::ProjectTimelineSplit>(split_case);
    t.on<K::ProjectTimelineDelete>(delete_segments);
    t.on<K::ProjectTimelineMove>(move_segments);
    t.on<K::ProjectTimelineTranscriptionChangeText>(change_transcript_text);
    t.on<K::ProjectTimelineLayoutUpdateForRange>(update_layout_for_range);
    t.on<K::ProjectTimelineLayoutUpdateForSelection>(update_layouts_for_selection);
    t.on<K::ProjectTimelineScreenZoomCreateForRange>(create_screen_zoom_for_range);
    t.on<K::ProjectTimelineScreenZoomUpdateForSelection>(update_screen_zooms_for_selection);
    t.on<K::ProjectTimelineScreenZoomApplyHints>(apply_screen_zoom_hints);
    return t;
}

}  // namespace
}  // namespace project

// Runs in two stages: first the project-level case, if the kind has one, then the reducers of the
// nested nodes. Both stages append to the same `patches`, with those of the case first. `project`
// is const throughout, so neither stage sees the other's changes in it.
base::Status apply_project_command(const Project& project, const Root& root, const std::string& project_id,
                                   const GenericCommand& command, const Environment& env, PatchList& patches) {
    // Function-local and static, so the registrations run once, on first use, and not for each
    // command.
    static const project::Table table = project::make_table();
    const project::Case handler = table.find(command);
    // Having no case is no error: the command may concern only nested nodes.
    if (handler) {
        // The initialisers are positional and must follow the member order of ProjectCommand. It
        // holds references to the arguments, so a case must not keep it beyond the call. `env` is
        // there for cases such as split_scene, which takes a fresh id from it.
        const project::ProjectCommand c{project, root, project_id, command, env, patches};
        auto next = handler(c);
        // The error is moved out and returned as the status, and the nested reducers are skipped.
        // Any patches already in the list remain there.
        if (!next) return std::unexpected(std::move(next.error()));
        // Done counts as success, but ends the command before the nested nodes see it.
        if (*next == project::Next::Done) return {};
    }
    return reduce_project_children(project, root, project_id, command, env, patches);
}

}  // namespace quenda::store
