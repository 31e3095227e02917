// What the user did: the first-run wizard's progress, the latest project's source setup and
// the latest backgrounds; and the recent projects.

#include <quenda/store/reducers.hpp>

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>

namespace quenda::store {

namespace {

using K = CommandKind;

}  // namespace

// Builds the patch from the command and the root alone; the current activity is not consulted. A
// command that matches no branch reaches the commit with no field set.
void apply_activity_command(const Activity&, const Root& root, const GenericCommand& command, PatchList& patches) {
    ActivityPatchBuilder builder;
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::AppActivityLatestProjectSourcesConfigsUpdate>()) {
        const Project* project = get_project(root, c->latest_project_id);
        if (!project) {
            QLOG_ERROR("quenda_store::store::app::activity",
                       "Project not found in root for latest project sources configs update");
            // Leaves before the commit, so nothing is appended. As the function returns no status,
            // the log line is the only sign of the missing project.
            return;
        }
        // Holds only the kind and preferred affinities of each source, in the order sorted_sources
        // gives them. A project without sources yields an empty list, which is still set below.
        std::vector<LatestProjectSourceConfig> configs;
        for (const ProjectSource* source : project->sorted_sources()) {
            configs.push_back(LatestProjectSourceConfig{source->kind, source->preferred_source_affinities});
        }
        builder.set_latest_project_sources_configs(std::move(configs));
    } else if (const auto* c = kind.get_if<K::AppActivityLatestBackgroundKindUpdate>()) {
        const BackgroundKind& background = c->background_kind;
        // Set for every kind, while the lines below also remember the choice under its own kind.
        // After a solid and then a gradient background, the latest is the gradient, and the solid
        // field still holds the earlier choice because the second patch does not set it.
        builder.set_latest_background_kind(background);
        if (background.is<BackgroundKind::Solid>()) builder.set_latest_solid_background_kind(background);
        if (background.is<BackgroundKind::Gradient>()) builder.set_latest_gradient_background_kind(background);
        if (background.is<BackgroundKind::Wallpaper>()) builder.set_latest_wallpaper_background_kind(background);
        if (background.is<BackgroundKind::Media>()) builder.set_latest_media_background_kind(background);
    } else if (kind.is<K::AppWizardDialogGetStartedClicked>()) {
        builder.set_has_clicked_get_started(true);
    } else if (kind.is<K::AppWizardDialogScreenSkip>()) {
        builder.set_has_skipped_screen_recording_permissions(true);
    } else if (kind.is<K::AppWizardDialogCameraSkip>()) {
        builder.set_has_skipped_camera_permissions(true);
    } else if (kind.is<K::AppWizardDialogMicrophoneSkip>()) {
        builder.set_has_skipped_microphone_permissions(true);
    } else if (kind.is<K::AppWizardDialogAccessibilitySkip>()) {
        builder.set_has_skipped_accessibility_permissions(true);
    } else if (kind.is<K::AppWizardDialogSkipsReset>()) {
        // Clears the four skips together. The get-started click is not among them, so this patch
        // leaves it as it was.
        builder.set_has_skipped_screen_recording_permissions(false)
            .set_has_skipped_camera_permissions(false)
            .set_has_skipped_microphone_permissions(false)
            .set_has_skipped_accessibility_permissions(false);
    }
    builder.commit(patches);
}

// Follows the same pattern: only the fields a command carries are set, so a status update does not
// touch the project list, nor a list update the status.
void apply_recent_projects_command(const RecentProjects&, const GenericCommand& command, PatchList& patches) {
    RecentProjectsPatchBuilder builder;
    if (const auto* c = command.kind.get_if<K::RecentProjectsUpdate>()) {
        // Both fields go into one builder and one commit, so the new status and the list that
        // belongs to it travel together.
        builder.set_status(c->status).set_projects(c->projects);
    } else if (const auto* c = command.kind.get_if<K::RecentProjectsStatusUpdate>()) {
        builder.set_status(c->status);
    } else if (const auto* c = command.kind.get_if<K::RecentProjectsProjectsUpdate>()) {
        builder.set_projects(c->projects);
    }
    builder.commit(patches);
}

}  // namespace quenda::store
