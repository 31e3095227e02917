// Reduction of one command: the root-level step, then every node reducer in a fixed order.
// Every reducer reads the store as it was before the command; the patches are applied
// only after reduction, in the order they were appended.

#include <quenda/store/reducers.hpp>
#include <quenda/store/store.hpp>

#include <quenda/store/lookup.hpp>

#include "case_table.hpp"

namespace quenda::store {

namespace {

using K = CommandKind;

using RootCommand = NodeCommand<Root, RootPatchBuilder>;

using RootCase = base::Status (*)(const RootCommand&);

// The root-level cases: the commands that open and close dialogs, projects and loading
// sessions, track running tasks, or replace whole nodes.
CaseTable<RootCase> make_root_table() {
    // A handler is a plain function pointer and holds no state of its own: node, command and
    // builder arrive in the RootCommand. Handlers only record changes in the builder; reduce_root
    // commits them once the handler has succeeded.
    CaseTable<RootCase> t;
    t.on<K::LogsDialogOpen>([](const RootCommand& c) -> base::Status {
        c.builder.set_logs_dialog(LogsDialog{c.payload<K::LogsDialogOpen>().session_id});
        return {};
    });
    t.on<K::LogsDialogClose>([](const RootCommand& c) -> base::Status {
        // Passing nullopt asks for the dialog to be cleared, whereas not calling the setter would
        // leave it as it is.
        c.builder.set_logs_dialog(std::nullopt);
        return {};
    });
    t.on<K::ProjectLoadingSessionCreate>([](const RootCommand& c) -> base::Status {
        const auto& session = c.payload<K::ProjectLoadingSessionCreate>().session;
        // The session is filed under its own id, the key by which reduce_nodes later finds it.
        c.builder.insert_project_loading_session(session.id, session);
        return {};
    });
    t.on<K::ProjectLoadingSessionClose>([](const RootCommand& c) -> base::Status {
        // The id to close comes from the scope, not the payload. A command without a scope and one
        // with another kind of scope both give a null pointer here and fail alike, before the
        // builder is touched.
        const auto* scope = c.command.scope ? c.command.scope->get_if<ProjectLoadingSessionScope>() : nullptr;
        if (!scope) return base::fail("Expected a project loading session scope");
        c.builder.remove_project_loading_session(scope->project_loading_session_id);
        return {};
    });
    t.on<K::ProjectClose>([](const RootCommand& c) -> base::Status {
        // Closing asks for a ProjectScope itself, where reduce_nodes goes by project_id(). Whether
        // the project is open is not checked here.
        const auto* scope = c.command.scope ? c.command.scope->get_if<ProjectScope>() : nullptr;
        if (!scope) return base::fail("Expected a project scope");
        c.builder.remove_project(scope->project_id);
        return {};
    });
    t.on<K::ProjectCreate>([](const RootCommand& c) -> base::Status {
        const auto& project = c.payload<K::ProjectCreate>().project;
        // An id that is already open is not refused; applying such an insert replaces the whole
        // project held under that id.
        c.builder.insert_project(project.id, project);
        return {};
    });
    t.on<K::RunningTaskCreate>([](const RootCommand& c) -> base::Status {
        const auto& task = c.payload<K::RunningTaskCreate>().task;
        c.builder.insert_running_task(task.id, task);
        return {};
    });
    t.on<K::RunningTaskRemove>([](const RootCommand& c) -> base::Status {
        c.builder.remove_running_task(c.payload<K::RunningTaskRemove>().id);
        return {};
    });
    t.on<K::ChangelogDialogUpdate>([](const RootCommand& c) -> base::Status {
        c.builder.set_changelog_dialog(c.payload<K::ChangelogDialogUpdate>().dialog);
        return {};
    });
    t.on<K::ChangelogDialogClose>([](const RootCommand& c) -> base::Status {
        c.builder.set_changelog_dialog(std::nullopt);
        return {};
    });
    t.on<K::DiskStatsUpdate>([](const RootCommand& c) -> base::Status {
        c.builder.set_disk_stats(c.payload<K::DiskStatsUpdate>().disk_stats);
        return {};
    });
    t.on<K::AccountUpdate>([](const RootCommand& c) -> base::Status {
        c.builder.set_account(c.payload<K::AccountUpdate>().account);
        return {};
    });
    t.on<K::RenameProjectDialogOpen>([](const RootCommand& c) -> base::Status {
        c.builder.set_rename_project_dialog(c.payload<K::RenameProjectDialogOpen>().dialog);
        return {};
    });
    t.on<K::RenameProjectDialogClose>([](const RootCommand& c) -> base::Status {
        c.builder.set_rename_project_dialog(std::nullopt);
        return {};
    });
    t.on<K::SettingsUpdate>([](const RootCommand& c) -> base::Status {
        // The node is replaced as a whole, not merged field by field. The settings reducer also
        // sees this command later but has no case for it.
        c.builder.set_settings(c.payload<K::SettingsUpdate>().settings);
        return {};
    });
    return t;
}

// The root-level step: at most one root patch.
base::Status reduce_root(const Root& root, const GenericCommand& command, PatchList& patches) {
    // Built on the first call and reused afterwards; C++ makes the initialisation of a
    // function-local static thread-safe.
    static const CaseTable<RootCase> table = make_root_table();
    RootPatchBuilder builder(root);
    if (const RootCase handler = table.find(command)) {
        // Returning before the commit keeps a failed command, such as a project close without a
        // scope, from adding a root patch.
        if (auto done = handler(RootCommand{root, command, builder}); !done) return done;
    }
    builder.commit(patches);
    return {};
}

// The three small root-level nodes a command sets directly. The settings reducer has no
// case for their commands, so their patches and the settings' never meet.
using SetterCase = void (*)(const GenericCommand& command, PatchList& patches);

// The three commands touch three different nodes, so each handler makes its own builder and
// commits it to the list it is given. None of them can fail, hence the void signature.
CaseTable<SetterCase> make_setter_table() {
    CaseTable<SetterCase> t;
    t.on<K::TeleprompterFontSizeUpdate>([](const GenericCommand& command, PatchList& patches) {
        TeleprompterPatchBuilder teleprompter;
        teleprompter.set_font_size(payload_of<K::TeleprompterFontSizeUpdate>(command).font_size);
        teleprompter.commit(patches);
    });
    t.on<K::PlayerUpdate>([](const GenericCommand& command, PatchList& patches) {
        const auto& c = payload_of<K::PlayerUpdate>(command);
        PlayerPatchBuilder player;
        // The four values come in one command and go into one patch, so the player never shows a
        // new time with an old duration.
        player.set_time(c.time).set_duration(c.duration).set_playback_speed(c.playback_speed).set_status(c.status);
        player.commit(patches);
    });
    t.on<K::WindowsTeleprompterWindowUpdate>([](const GenericCommand& command, PatchList& patches) {
        WindowsPatchBuilder windows;
        windows.set_teleprompter_window(payload_of<K::WindowsTeleprompterWindowUpdate>(command).window);
        windows.commit(patches);
    });
    return t;
}

// Both steps run for every command, the setter first. TeleprompterFontSizeUpdate is taken by the
// setter table and finds no case in the settings; SettingsCountdownSoundUpdate goes the other way
// round.
void reduce_setters_and_settings(const Root& root, const GenericCommand& command, PatchList& patches) {
    static const CaseTable<SetterCase> table = make_setter_table();
    if (const SetterCase handler = table.find(command)) handler(command, patches);
    apply_settings_command(root.settings, command, patches);
}

}  // namespace

// Wraps reduce for callers that want a list of their own. On failure only the error comes back, so
// patches gathered before the failing step are dropped with the local list.
base::Result<PatchList> command_to_patches(const Store& store, const GenericCommand& command,
                                           const Environment& env) {
    PatchList patches;
    if (auto reduced = reduce(store, command, patches, env); !reduced) {
        return std::unexpected(std::move(reduced.error()));
    }
    return patches;
}

// Appends to the caller's list. If reduce_nodes fails, the list may already hold patches from
// earlier steps, so it is complete only when the status is a success.
base::Status reduce(const Store& store, const GenericCommand& command, PatchList& patches,
                    const Environment& env) {
    if (auto reduced = reduce_root(store.root, command, patches); !reduced) return reduced;
    return reduce_nodes(store, command, patches, env);
}

// The node reducers see the old root even when the root step has just handled the command. On
// ProjectClose for an open "p1", root.projects still holds "p1", so apply_project_command runs on
// it; on ProjectCreate with a new id, the new project cannot be found yet.
base::Status reduce_nodes(const Store& store, const GenericCommand& command, PatchList& patches,
                          const Environment& env) {
    const Root& root = store.root;
    // An error here ends the reduction, so the recorder and the nodes after it never see the
    // command.
    if (auto app = apply_app_command(root.app, root, command, patches); !app) return app;
    reduce_recorder(root.recorder, command, patches);
    apply_capture_command(root.capture, command, patches);
    reduce_setters_and_settings(root, command, patches);
    apply_feedback_reporting_command(root.feedback_reporting, command, patches);

    // The steps above run with or without a scope. From here on a node is picked by an id in the
    // scope, so a command without one is done, and successfully.
    if (!command.scope) return {};
    // A null project_id() means the scope names no project, and only then is a loading session
    // tried.
    if (const std::string* project_id = command.scope->project_id()) {
        // A project that is not open is skipped without an error.
        if (const Project* project = find_in(root.projects, *project_id)) {
            return apply_project_command(*project, root, *project_id, command, env, patches);
        }
    } else if (const auto* session = command.scope->get_if<ProjectLoadingSessionScope>()) {
        // A session that is not held is skipped as well, so a status update that arrives after its
        // session was closed is no error.
        if (const auto* found = find_in(root.project_loading_sessions, session->project_loading_session_id)) {
            reduce_project_loading_session(*found, session->project_loading_session_id, command, patches);
        }
    }
    return {};
}

}  // namespace quenda::store
