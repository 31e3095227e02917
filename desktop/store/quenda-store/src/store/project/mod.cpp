// The project command reducer: one case per project-level command kind, then the reducers
// of the project's nested nodes.

#include "mod.hpp"

#include "timeline/edit.hpp"

#include <quenda/store/reducers.hpp>

#include <array>

namespace quenda::store {

namespace project {
namespace {

using K = CommandKind;

using Table = std::array<Case, K::kNames.size()>;

// The slot number comes from the command kind itself and is the same index that
// apply_project_command reads from `command.kind`. Registering a kind twice would leave only the
// later case in force.
template <class T>
void on(Table& table, Case c) {
    table[T::kIndex] = c;
}

// Builds the map from kind index to case, with one slot per entry of `K::kNames`. The cases are
// plain function pointers without state, so one table can serve all calls; what a case needs
// reaches it through its ProjectCommand.
Table make_table() {
    // The braces set every slot to null, and a kind not registered below keeps that null. Without
    // them the unfilled slots would hold indeterminate pointers, and the test for a handler would
    // mean nothing.
    Table t{};
    // View state and dialogs.
    on<K::SelectActiveProjectTool>(t, select_active_project_tool);
    on<K::ProjectStorageStatusUpdate>(t, update_storage_status);
    on<K::ProjectActiveEditPanelUpdate>(t, update_active_edit_panel);
    on<K::ProjectIsTranscriptPanelActiveUpdate>(t, update_is_transcript_panel_active);
    on<K::ProjectActiveLayoutPresetCategoryUpdate>(t, update_active_layout_preset_category);
    on<K::ProjectBackgroundMediaImportStatusUpdate>(t, update_background_media_import_status);
    on<K::AdviceCreate>(t, create_advice);
    on<K::AdviceClose>(t, close_advice);
    on<K::ProjectClosingUpdate>(t, update_closing);
    on<K::ProjectTimelineToolUpdate>(t, update_timeline_tool);
    on<K::ProjectWallpapersUpdate>(t, update_wallpapers);
    on<K::ProjectExportVideoDialogOpen>(t, open_export_video_dialog);
    on<K::ProjectExportVideoDialogClose>(t, close_export_video_dialog);
    on<K::ProjectExportTimelineDialogUpdate>(t, update_export_timeline_dialog);
    on<K::ProjectExportTimelineDialogClose>(t, close_export_timeline_dialog);
    on<K::ProjectExportRecordingsDialogUpdate>(t, update_export_recordings_dialog);
    on<K::ProjectExportRecordingsDialogClose>(t, close_export_recordings_dialog);
    on<K::ProjectTakePreviewDialogOpen>(t, open_take_preview_dialog);
    on<K::ProjectTakePreviewDialogClose>(t, close_take_preview_dialog);
    on<K::ProjectTakePreviewDialogMainClipIdUpdate>(t, update_take_preview_main_clip);
    on<K::ProjectRecoveryDialogOpen>(t, open_recovery_dialog);
    on<K::ProjectRecoveryDialogMediasAdd>(t, add_recovery_dialog_medias);
    on<K::ProjectRecoveryDialogClose>(t, close_recovery_dialog);

    // Render target and sources.
    on<K::ProjectSourcesDisableInactive>(t, disable_inactive_sources);
    on<K::ProjectRenderTargetUpdate>(t, update_render_target);
    on<K::ProjectSourceBindingBatchUpdate>(t, batch_update_source_bindings);

    // Timeline selection and range.
    on<K::ProjectTimelineSelectionUpdate>(t, update_timeline_selection);
    on<K::ProjectTimelineSelectionAdd>(t, add_timeline_selection);
    on<K::ProjectTimelineSelectionXor>(t, xor_timeline_selection);
    on<K::ProjectTimelineSelectionSelectAll>(t, select_all_timeline);
    on<K::ProjectTimelineRangeUpdate>(t, update_timeline_range);

    // Audio segments.
    on<K::ProjectTimelineAudioVolumeUpdate>(t, update_audio_volume);
    // The four audio cases run the same loop over the selection and differ in the field they set.
    // They go on to the nested reducers even when nothing matched.
    on<K::ProjectTimelineAudioNoiseCancellingStrengthUpdate>(t, update_audio_noise_cancelling_strength);
    on<K::ProjectTimelineAudioNoiseCancellingModeUpdate>(t, update_audio_noise_cancelling_mode);
    on<K::ProjectTimelineAudioVoiceEnhancementUpdate>(t, update_audio_voice_enhancement);

    // Contents, takes and media.
    on<K::ProjectContentsDelete>(t, delete_contents);
    on<K::TakeCreate>(t, create_take);
    on<K::TakeDelete>(t, delete_take);
    on<K::MediaCreate>(t, create_media);
    on<K::ClipStartOffsetUpdateAllForMedia>(t, update_clip_start_offsets_for_media);

    // Scenes.
    on<K::ProjectSceneCreate>(t, create_scene);
    on<K::ProjectScenesMove>(t, move_scenes);
    on<K::ProjectActiveSceneUpdate>(t, update_active_scene);
    // This case and the next move the cursor and the focus to a neighbouring scene; the order of
    // the scenes stays as it is.
    on<K::ProjectMoveToEndOfPreviousScene>(t, move_to_end_of_previous_scene);
    on<K::ProjectMoveToStartOfNextScene>(t, move_to_start_of_next_scene);
    on<K::ProjectSceneDelete>(t, delete_scene);
    on<K::ProjectSceneSplit>(t, split_scene);
    on<K::ProjectSceneMergeWithPrevious>(t, merge_scene_with_previous);

    // Timeline edits.
    on<K::ProjectTimelineTakeAddToScene>(t, add_take_to_scene);
    on<K::ProjectTimelineClipRightTrim>(t, right_trim);
    on<K::ProjectTimelineClipRightUntrim>(t, right_untrim);
    on<K::ProjectTimelineClipLeftUntrim>(t, left_untrim);
    on<K::ProjectTimelineClipLeftTrim>(t, left_trim);
    on<K::ProjectTimelineCutRange>(t, cut_range_case);
    on<K::ProjectTimelineSplit>(t, split_case);
    on<K::ProjectTimelineDelete>(t, delete_segments);
    on<K::ProjectTimelineMove>(t, move_segments);
    on<K::ProjectTimelineTranscriptionChangeText>(t, change_transcript_text);
    on<K::ProjectTimelineLayoutUpdateForRange>(t, update_layout_for_range);
    on<K::ProjectTimelineLayoutUpdateForSelection>(t, update_layouts_for_selection);
    on<K::ProjectTimelineScreenZoomCreateForRange>(t, create_screen_zoom_for_range);
    on<K::ProjectTimelineScreenZoomUpdateForSelection>(t, update_screen_zooms_for_selection);
    on<K::ProjectTimelineScreenZoomApplyHints>(t, apply_screen_zoom_hints);
    return t;
}

}  // namespace
}  // namespace project

// Looks up the case for the command, runs it if there is one, and then lets the nested nodes
// reduce the same command unless the case failed or returned Next::Done. An audio volume command,
// for instance, runs update_audio_volume, gets Next::NestedNodes back and goes on to
// reduce_project_children.
base::Status apply_project_command(const Project& project, const Root& root, const std::string& project_id,
                                   const GenericCommand& command, PatchList& patches) {
    // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
    static const project::Table table = project::make_table();
    // The array access is unchecked, so the kind's index must be below the number of kind names.
    const project::Case handler = table[command.kind.index()];
    if (handler) {
        const project::ProjectCommand c{project, root, project_id, command, patches};
        auto next = handler(c);
        // A failure stops the reduction before the nested nodes run. Patches that the case
        // appended before failing stay in `patches`; nothing is taken back here.
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next == project::Next::Done) return {};
    }
    // Reached both without a case and after one that returned Next::NestedNodes. The children get
    // the project as it was before the command, not with the new patches applied.
    return reduce_project_children(project, root, project_id, command, patches);
}

}  // namespace quenda::store
