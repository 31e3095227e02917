// Reduction of one command: the root-level step, then every node reducer in a fixed order.
// Every reducer reads the store as it was before the command; the patches are applied
// only after reduction, in the order they were appended.

#include <quenda/store/reducers.hpp>
#include <quenda/store/store.hpp>

#include <quenda/store/lookup.hpp>

namespace quenda::store {

namespace {

using K = CommandKind;

// The root-level step: at most one root patch, for the commands that open and close
// dialogs, projects and loading sessions, track running tasks, or replace whole nodes.
base::Status reduce_root(const Root& root, const GenericCommand& command, PatchList& patches) {
    RootPatchBuilder builder(root);
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::LogsDialogOpen>()) {
        builder.set_logs_dialog(LogsDialog{c->session_id});
    } else if (kind.is<K::LogsDialogClose>()) {
        builder.set_logs_dialog(std::nullopt);
    } else if (const auto* c = kind.get_if<K::ProjectLoadingSessionCreate>()) {
        builder.insert_project_loading_session(c->session.id, c->session);
    } else if (kind.is<K::ProjectLoadingSessionClose>()) {
        const auto* scope = command.scope ? command.scope->get_if<ProjectLoadingSessionScope>() : nullptr;
        if (!scope) return base::fail("Expected a project loading session scope");
        builder.remove_project_loading_session(scope->project_loading_session_id);
    } else if (kind.is<K::ProjectClose>()) {
        const auto* scope = command.scope ? command.scope->get_if<ProjectScope>() : nullptr;
        if (!scope) return base::fail("Expected a project scope");
        builder.remove_project(scope->project_id);
    } else if (const auto* c = kind.get_if<K::ProjectCreate>()) {
        builder.insert_project(c->project.id, c->project);
    } else if (const auto* c = kind.get_if<K::RunningTaskCreate>()) {
        builder.insert_running_task(c->task.id, c->task);
    } else if (const auto* c = kind.get_if<K::RunningTaskRemove>()) {
        builder.remove_running_task(c->id);
    } else if (const auto* c = kind.get_if<K::ChangelogDialogUpdate>()) {
        builder.set_changelog_dialog(c->dialog);
    } else if (kind.is<K::ChangelogDialogClose>()) {
        builder.set_changelog_dialog(std::nullopt);
    } else if (const auto* c = kind.get_if<K::DiskStatsUpdate>()) {
        builder.set_disk_stats(c->disk_stats);
    } else if (const auto* c = kind.get_if<K::AccountUpdate>()) {
        builder.set_account(c->account);
    } else if (const auto* c = kind.get_if<K::RenameProjectDialogOpen>()) {
        builder.set_rename_project_dialog(c->dialog);
    } else if (kind.is<K::RenameProjectDialogClose>()) {
        builder.set_rename_project_dialog(std::nullopt);
    } else if (const auto* c = kind.get_if<K::SettingsUpdate>()) {
        builder.set_settings(c->settings);
    }
    builder.commit(patches);
    return {};
}

// The three small root-level nodes changed here directly, each around the settings step.
void reduce_setters_and_settings(const Root& root, const GenericCommand& command, PatchList& patches) {
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::TeleprompterFontSizeUpdate>()) {
        TeleprompterPatchBuilder teleprompter;
        teleprompter.set_font_size(c->font_size);
        teleprompter.commit(patches);
        apply_settings_command(root.settings, command, patches);
    } else if (const auto* c = kind.get_if<K::PlayerUpdate>()) {
        PlayerPatchBuilder player;
        player.set_time(c->time).set_duration(c->duration).set_playback_speed(c->playback_speed).set_status(c->status);
        player.commit(patches);
        apply_settings_command(root.settings, command, patches);
    } else if (const auto* c = kind.get_if<K::WindowsTeleprompterWindowUpdate>()) {
        apply_settings_command(root.settings, command, patches);
        WindowsPatchBuilder windows;
        windows.set_teleprompter_window(c->window);
        windows.commit(patches);
    } else {
        apply_settings_command(root.settings, command, patches);
    }
}

}  // namespace

base::Result<PatchList> command_to_patches(const Store& store, const GenericCommand& command) {
    PatchList patches;
    if (auto reduced = reduce(store, command, patches); !reduced) return std::unexpected(std::move(reduced.error()));
    return patches;
}

base::Status reduce(const Store& store, const GenericCommand& command, PatchList& patches) {
    if (auto reduced = reduce_root(store.root, command, patches); !reduced) return reduced;
    return reduce_nodes(store, command, patches);
}

base::Status reduce_nodes(const Store& store, const GenericCommand& command, PatchList& patches) {
    const Root& root = store.root;
    if (auto app = apply_app_command(root.app, root, command, patches); !app) return app;
    reduce_recorder(root.recorder, command, patches);
    apply_capture_command(root.capture, command, patches);
    reduce_setters_and_settings(root, command, patches);
    apply_feedback_reporting_command(root.feedback_reporting, command, patches);

    if (!command.scope) return {};
    if (const std::string* project_id = command.scope->project_id()) {
        // A project that is not open is skipped without an error.
        if (const Project* project = find_in(root.projects, *project_id)) {
            return apply_project_command(*project, root, *project_id, command, patches);
        }
    } else if (const auto* session = command.scope->get_if<ProjectLoadingSessionScope>()) {
        if (const auto* found = find_in(root.project_loading_sessions, session->project_loading_session_id)) {
            reduce_project_loading_session(*found, session->project_loading_session_id, command, patches);
        }
    }
    return {};
}

}  // namespace quenda::store
