#pragma once

// The project command reducer's cases. Every case has the same shape: it reads the project
// as it was before the command, appends patches through the builders, and either lets the
// command go on to the reducers of the project's nested nodes or ends it there.

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/store/store.hpp>

#include "../case_table.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quenda::store::project {

// Where the cases log.
inline constexpr std::string_view kLogTarget = "quenda_store::store::project";

// The inputs of one command's reduction; only `patches` is written.
struct ProjectCommand {
    const Project& project;
    const Root& root;
    const std::string& project_id;
    const GenericCommand& command;
    // Where the cases read the time and take fresh ids.
    const Environment& env;
    PatchList& patches;

    // The payload of the command kind the case was dispatched for.
    template <class T>
    [[nodiscard]] const T& payload() const {
        return payload_of<T>(command);
    }
};

// What follows a case that succeeded: the nested nodes' reducers, or nothing (a case that
// found nothing to act on and has nothing for them).
enum class Next { NestedNodes, Done };

using CaseResult = base::Result<Next>;
using Case = CaseResult (*)(const ProjectCommand&);

// ---------------------------------------------------------------- view state and dialogs
CaseResult select_active_project_tool(const ProjectCommand& c);
CaseResult update_storage_status(const ProjectCommand& c);
CaseResult update_active_edit_panel(const ProjectCommand& c);
CaseResult update_is_transcript_panel_active(const ProjectCommand& c);
CaseResult update_active_layout_preset_category(const ProjectCommand& c);
CaseResult update_background_media_import_status(const ProjectCommand& c);
CaseResult create_advice(const ProjectCommand& c);
CaseResult close_advice(const ProjectCommand& c);
CaseResult update_closing(const ProjectCommand& c);
CaseResult update_timeline_tool(const ProjectCommand& c);
CaseResult update_wallpapers(const ProjectCommand& c);
CaseResult open_export_video_dialog(const ProjectCommand& c);
CaseResult close_export_video_dialog(const ProjectCommand& c);
CaseResult update_export_timeline_dialog(const ProjectCommand& c);
CaseResult close_export_timeline_dialog(const ProjectCommand& c);
CaseResult update_export_recordings_dialog(const ProjectCommand& c);
CaseResult close_export_recordings_dialog(const ProjectCommand& c);
CaseResult open_take_preview_dialog(const ProjectCommand& c);
CaseResult close_take_preview_dialog(const ProjectCommand& c);
CaseResult update_take_preview_main_clip(const ProjectCommand& c);
CaseResult open_recovery_dialog(const ProjectCommand& c);
CaseResult add_recovery_dialog_medias(const ProjectCommand& c);
CaseResult close_recovery_dialog(const ProjectCommand& c);

// ---------------------------------------------------------------- render target and sources
CaseResult update_render_target(const ProjectCommand& c);
CaseResult disable_inactive_sources(const ProjectCommand& c);
CaseResult batch_update_source_bindings(const ProjectCommand& c);

// ---------------------------------------------------------------- timeline selection and range
CaseResult update_timeline_selection(const ProjectCommand& c);
CaseResult add_timeline_selection(const ProjectCommand& c);
CaseResult xor_timeline_selection(const ProjectCommand& c);
CaseResult select_all_timeline(const ProjectCommand& c);
CaseResult update_timeline_range(const ProjectCommand& c);

// Whether the selection holds the segment of the scene.
[[nodiscard]] bool is_selected(const std::vector<TimelineSelection>& selection, std::string_view scene_id,
                               std::string_view segment_id);

using IdSet = std::unordered_set<std::string_view, base::FxHash, std::equal_to<>>;

// The segment ids the selection holds in one scene, referring to the selection's strings:
// a lookup for loops over a scene's segments.
[[nodiscard]] IdSet selected_in_scene(const std::vector<TimelineSelection>& selection, std::string_view scene_id);

// The selection followed by every segment that shares a group with a selected segment.
[[nodiscard]] std::vector<TimelineSelection> expand_selection_groups(const Project& project,
                                                                     const std::vector<TimelineSelection>& selection);

// ---------------------------------------------------------------- audio segments
CaseResult update_audio_volume(const ProjectCommand& c);
CaseResult update_audio_noise_cancelling_strength(const ProjectCommand& c);
CaseResult update_audio_noise_cancelling_mode(const ProjectCommand& c);
CaseResult update_audio_voice_enhancement(const ProjectCommand& c);

// ---------------------------------------------------------------- contents, takes and media
CaseResult delete_contents(const ProjectCommand& c);
CaseResult create_take(const ProjectCommand& c);
CaseResult delete_take(const ProjectCommand& c);
CaseResult create_media(const ProjectCommand& c);
CaseResult update_clip_start_offsets_for_media(const ProjectCommand& c);

// ---------------------------------------------------------------- scenes
CaseResult create_scene(const ProjectCommand& c);
CaseResult move_scenes(const ProjectCommand& c);
CaseResult update_active_scene(const ProjectCommand& c);
CaseResult move_to_end_of_previous_scene(const ProjectCommand& c);
CaseResult move_to_start_of_next_scene(const ProjectCommand& c);
CaseResult delete_scene(const ProjectCommand& c);
CaseResult split_scene(const ProjectCommand& c);
CaseResult merge_scene_with_previous(const ProjectCommand& c);

}  // namespace quenda::store::project
