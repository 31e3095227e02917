// The application node and its notifications.

#include <quenda/store/reducers.hpp>

#include <quenda/store/lookup.hpp>

#include "../case_table.hpp"

#include <algorithm>

namespace quenda::store {

namespace {

using K = CommandKind;

// Advices of a project are the project reducer's; the application keeps the others.
bool names_a_project(const std::optional<Scope>& scope) { return scope && scope->project_id(); }

// Builds the whole Source from the update by position, so the order here must match the members of
// Source. No value is taken from an entry already stored under the same id.
Source source_of(const SourceUpdate& s) {
    return Source{s.id, s.kind, s.name, s.status, s.authorized, s.supported_configurations, s.is_default, s.transport};
}

// An application case also reads the rest of the state.
struct AppCommand : NodeCommand<App, AppPatchBuilder> {
    // The state as it was before the command. ProjectClose and ProjectFocus look up projects here,
    // since the application node alone does not hold them.
    const Root& root;

    // Null both when the command has no scope and when its scope is of another kind, so a case has
    // one check to make before it reads the project id.
    [[nodiscard]] const ProjectScope* project_scope() const {
        return command.scope ? command.scope->get_if<ProjectScope>() : nullptr;
    }
};

// A case's error ends the command before the child reducers run.
using AppCase = base::Status (*)(const AppCommand&);

// The cases are lambdas without captures, which lets them convert to plain function pointers.
// Everything a case needs must therefore come in through AppCommand. A kind with no case here
// finds null in the table and goes straight on to the child reducers.
CaseTable<AppCase> make_app_table() {
    CaseTable<AppCase> t;
    t.on<K::AppActiveScreenUpdate>([](const AppCommand& c) -> base::Status {
        c.builder.set_active_screen(c.payload<K::AppActiveScreenUpdate>().screen);
        return {};
    });
    t.on<K::AppPermissionsUpdate>([](const AppCommand& c) -> base::Status {
        c.builder.set_permissions(c.payload<K::AppPermissionsUpdate>().update);
        return {};
    });
    t.on<K::AppActivityUpdate>([](const AppCommand& c) -> base::Status {
        c.builder.set_activity(c.payload<K::AppActivityUpdate>().update);
        return {};
    });
    t.on<K::AppWizardDialogOpen>([](const AppCommand& c) -> base::Status {
        // Opening puts in a fresh dialog value, so nothing carries over from a dialog that was
        // already open. Closing is the absence of the value.
        c.builder.set_wizard_dialog(WizardDialog{});
        return {};
    });
    t.on<K::AppWizardDialogClose>([](const AppCommand& c) -> base::Status {
        c.builder.set_wizard_dialog(std::nullopt);
        return {};
    });
    t.on<K::AppFramebufferMetadataUpdate>([](const AppCommand& c) -> base::Status {
        // Adds entries by id one at a time. Framebuffers the command does not mention are left
        // alone.
        for (const auto& m : c.payload<K::AppFramebufferMetadataUpdate>().metadatas) c.builder.insert_framebuffer(m.id, m);
        return {};
    });
    t.on<K::AppOverrideProjectsDirValidationErrorUpdate>([](const AppCommand& c) -> base::Status {
        c.builder.set_override_projects_dir_validation_error(
            c.payload<K::AppOverrideProjectsDirValidationErrorUpdate>().error);
        return {};
    });
    t.on<K::AdviceCreate>([](const AppCommand& c) -> base::Status {
        const auto& advice = c.payload<K::AdviceCreate>().advice;
        // A command with no scope at all also counts as the application's. With a project in the
        // scope the case writes nothing but still succeeds, because an error would stop the
        // command.
        if (!names_a_project(c.command.scope)) c.builder.insert_advice(advice.id, advice);
        return {};
    });
    t.on<K::AdviceClose>([](const AppCommand& c) -> base::Status {
        if (!names_a_project(c.command.scope)) c.builder.remove_advice(c.payload<K::AdviceClose>().id);
        return {};
    });
    t.on<K::NotificationCreate>([](const AppCommand& c) -> base::Status {
        const auto& notification = c.payload<K::NotificationCreate>().notification;
        c.builder.insert_notification(notification.id, notification);
        return {};
    });
    t.on<K::NotificationDelete>([](const AppCommand& c) -> base::Status {
        // The id to remove comes from the scope, not the payload, so a missing scope or one of
        // another kind is an error.
        const auto* scope = c.command.scope ? c.command.scope->get_if<NotificationScope>() : nullptr;
        if (!scope) return base::fail("NotificationDelete command must have a scope");
        c.builder.remove_notification(scope->notification_id);
        return {};
    });
    t.on<K::SourcesUpdate>([](const AppCommand& c) -> base::Status {
        const auto& update = c.payload<K::SourcesUpdate>();
        // A hard refresh makes the update the full list. With a, b and c stored and an update of b
        // and d, it drops a and c, writes b again and adds d. Without it a and c would stay. An
        // absent flag counts as false.
        if (update.hard_refresh.value_or(false)) {
            // Removing while looping is fine here: the loop reads the node, and the removals are
            // only recorded in the builder.
            for (const auto& [id, source] : c.node.sources) {
                const bool kept = std::any_of(update.sources.begin(), update.sources.end(),
                                              [&](const SourceUpdate& s) { return s.id == id; });
                if (!kept) c.builder.remove_source(id);
            }
        }
        for (const auto& s : update.sources) c.builder.insert_source(s.id, source_of(s));
        // Explicit removals are recorded after the inserts, with or without a hard refresh.
        for (const auto& id : update.removals) c.builder.remove_source(id);
        return {};
    });
    t.on<K::ProjectLoadingSessionCreate>([](const AppCommand& c) -> base::Status {
        c.builder.set_active_screen(ActiveScreen::ProjectLoading{c.payload<K::ProjectLoadingSessionCreate>().session.id});
        return {};
    });
    t.on<K::ProjectLoadingSessionClose>([](const AppCommand& c) -> base::Status {
        const auto* scope = c.command.scope ? c.command.scope->get_if<ProjectLoadingSessionScope>() : nullptr;
        if (!scope) return base::fail("Expected a project loading session scope");
        const auto* loading = c.node.active_screen.get_if<ActiveScreen::ProjectLoading>();
        // Only the session on screen may change the screen when it closes. If s1 closes while s2
        // is shown, or after ProjectCreate has moved on to a project, the screen stays as it is.
        if (loading && loading->session_id == scope->project_loading_session_id) {
            c.builder.set_active_screen(ActiveScreen::NewProject{});
        }
        return {};
    });
    t.on<K::ProjectCreate>([](const AppCommand& c) -> base::Status {
        // Unlike ProjectFocus this does not look the project up, because the root the case sees
        // dates from before the command that creates it.
        c.builder.set_active_screen(ActiveScreen::Project{c.payload<K::ProjectCreate>().project.id});
        return {};
    });
    t.on<K::ProjectClose>([](const AppCommand& c) -> base::Status {
        const ProjectScope* project_scope = c.project_scope();
        if (!project_scope) return base::fail("Expected a project scope");
        // Closing a project that is not on screen leaves the active screen untouched.
        const auto* active = c.node.active_screen.get_if<ActiveScreen::Project>();
        if (active && active->id == project_scope->project_id) {
            // The next project in the map's own order, else the new-project screen.
            ActiveScreen next = ActiveScreen::NewProject{};
            for (const auto& [id, project] : c.root.projects) {
                // The root still holds the project being closed, so it has to be skipped by id.
                // The search starts from the beginning of the map: with p1, p2 and p3, closing p2
                // shows p1 and closing p1 shows p2. If p1 is the only one, the new-project screen
                // remains.
                if (id != project_scope->project_id) {
                    next = ActiveScreen::Project{id};
                    break;
                }
            }
            c.builder.set_active_screen(std::move(next));
        }
        return {};
    });
    t.on<K::ProjectFocus>([](const AppCommand& c) -> base::Status {
        const ProjectScope* project_scope = c.project_scope();
        if (!project_scope) return base::fail("Expected a project scope");
        // Checked so that focusing cannot put a project on screen that the state does not hold.
        if (!get_project(c.root, project_scope->project_id)) return base::fail("Project not found");
        c.builder.set_active_screen(ActiveScreen::Project{project_scope->project_id});
        return {};
    });
    t.on<K::AppAudioOutputDevicesUpdate>([](const AppCommand& c) -> base::Status {
        c.builder.set_audio_output_devices(c.payload<K::AppAudioOutputDevicesUpdate>().devices);
        return {};
    });
    return t;
}

using NotificationCommand = NodeCommand<Notification, NotificationPatchBuilder>;

using NotificationCase = void (*)(const NotificationCommand&);

// These cases return nothing, so a notification command cannot fail once it has reached its
// notification.
CaseTable<NotificationCase> make_notification_table() {
    CaseTable<NotificationCase> t;
    t.on<K::NotificationUpdate>([](const NotificationCommand& c) {
        const NotificationUpdate& u = c.payload<K::NotificationUpdate>().update;
        NotificationPatchBuilder& builder = c.builder;
        // An unset field means no change, so only the fields present in the update reach the
        // patch.
        if (u.title) builder.set_title(*u.title);
        // A nullable field needs three outcomes: a new value, cleared, or unchanged. A value wins
        // over the clear flag, so an update with both the text "x" and clear_description set
        // stores "x". Progress below follows the same rule.
        if (u.description) {
            builder.set_description(*u.description);
        } else if (u.clear_description.value_or(false)) {
            builder.set_description(std::nullopt);
        }
        if (u.kind) builder.set_kind(*u.kind);
        if (u.progress) {
            builder.set_progress(*u.progress);
        } else if (u.clear_progress.value_or(false)) {
            builder.set_progress(std::nullopt);
        }
        if (u.foreground) builder.set_foreground(*u.foreground);
        if (u.closeable) builder.set_closeable(*u.closeable);
        if (u.closed) builder.set_closed(*u.closed);
        if (u.actions) builder.set_actions(*u.actions);
    });
    // Only marks the notification as closed. It stays in the application's map until a
    // NotificationDelete takes it out.
    t.on<K::NotificationClose>([](const NotificationCommand& c) { c.builder.set_closed(true); });
    return t;
}

}  // namespace

// Runs the application's own case first, then the child reducers, and gathers their changes in the
// patch list. All of them read the node as it was before the command, so a child does not see what
// the case has just written.
base::Status apply_app_command(const App& app, const Root& root, const GenericCommand& command, PatchList& patches) {
    static const CaseTable<AppCase> table = make_app_table();
    AppPatchBuilder builder(app);
    if (const AppCase handler = table.find(command)) {
        // Returning before the commit means a failed command adds nothing to the patch list from
        // here.
        if (auto reduced = handler(AppCommand{{app, command, builder}, root}); !reduced) return reduced;
    }
    builder.commit(patches);
    reduce_app_children(app, root, command, patches);
    return {};
}

// Offers the command to the activity and the recent projects whatever its scope, but to a
// notification only when the scope names one.
void reduce_app_children(const App& app, const Root& root, const GenericCommand& command, PatchList& patches) {
    apply_activity_command(app.activity, root, command, patches);
    apply_recent_projects_command(app.recent_projects, command, patches);
    const auto* scope = command.scope ? command.scope->get_if<NotificationScope>() : nullptr;
    if (!scope) return;
    // An id that is not in the map is passed over without an error, so an update that arrives
    // after its notification was deleted has no effect.
    if (const Notification* notification = find_in(app.notifications, scope->notification_id)) {
        apply_notification_command(*notification, scope->notification_id, command, patches);
    }
    // A Source scope reaches no reducer: capture sources change only through "sources.update".
}

void apply_notification_command(const Notification& notification, const std::string& notification_id,
                                const GenericCommand& command, PatchList& patches) {
    static const CaseTable<NotificationCase> table = make_notification_table();
    // The builder takes the id so that its patch can be addressed to this one notification.
    NotificationPatchBuilder builder(notification_id);
    if (const NotificationCase handler = table.find(command)) handler(NotificationCommand{notification, command, builder});
    builder.commit(patches);
}

}  // namespace quenda::store
