// The application node and its notifications.

#include <quenda/store/reducers.hpp>

#include <quenda/store/lookup.hpp>

#include <algorithm>

namespace quenda::store {

namespace {

using K = CommandKind;

// Advices of a project are the project reducer's; the application keeps the others.
bool names_a_project(const std::optional<Scope>& scope) { return scope && scope->project_id(); }

Source source_of(const SourceUpdate& s) {
    return Source{s.id, s.kind, s.name, s.status, s.authorized, s.supported_configurations, s.is_default, s.transport};
}

// The command-specific step; an error ends the command before the child reducers run.
base::Status reduce_app(const App& app, const Root& root, const GenericCommand& command, AppPatchBuilder& builder) {
    const auto& kind = command.kind;
    const auto* project_scope = command.scope ? command.scope->get_if<ProjectScope>() : nullptr;
    if (const auto* c = kind.get_if<K::AppActiveScreenUpdate>()) {
        builder.set_active_screen(c->screen);
    } else if (const auto* c = kind.get_if<K::AppPermissionsUpdate>()) {
        builder.set_permissions(c->update);
    } else if (const auto* c = kind.get_if<K::AppActivityUpdate>()) {
        builder.set_activity(c->update);
    } else if (kind.is<K::AppWizardDialogOpen>()) {
        builder.set_wizard_dialog(WizardDialog{});
    } else if (kind.is<K::AppWizardDialogClose>()) {
        builder.set_wizard_dialog(std::nullopt);
    } else if (const auto* c = kind.get_if<K::AppFramebufferMetadataUpdate>()) {
        for (const auto& m : c->metadatas) builder.insert_framebuffer(m.id, m);
    } else if (const auto* c = kind.get_if<K::AppOverrideProjectsDirValidationErrorUpdate>()) {
        builder.set_override_projects_dir_validation_error(c->error);
    } else if (const auto* c = kind.get_if<K::AdviceCreate>()) {
        if (!names_a_project(command.scope)) builder.insert_advice(c->advice.id, c->advice);
    } else if (const auto* c = kind.get_if<K::AdviceClose>()) {
        if (!names_a_project(command.scope)) builder.remove_advice(c->id);
    } else if (const auto* c = kind.get_if<K::NotificationCreate>()) {
        builder.insert_notification(c->notification.id, c->notification);
    } else if (kind.is<K::NotificationDelete>()) {
        const auto* scope = command.scope ? command.scope->get_if<NotificationScope>() : nullptr;
        if (!scope) return base::fail("NotificationDelete command must have a scope");
        builder.remove_notification(scope->notification_id);
    } else if (const auto* c = kind.get_if<K::SourcesUpdate>()) {
        if (c->hard_refresh.value_or(false)) {
            for (const auto& [id, source] : app.sources) {
                const bool kept = std::any_of(c->sources.begin(), c->sources.end(),
                                              [&](const SourceUpdate& s) { return s.id == id; });
                if (!kept) builder.remove_source(id);
            }
        }
        for (const auto& s : c->sources) builder.insert_source(s.id, source_of(s));
        for (const auto& id : c->removals) builder.remove_source(id);
    } else if (const auto* c = kind.get_if<K::ProjectLoadingSessionCreate>()) {
        builder.set_active_screen(ActiveScreen::ProjectLoading{c->session.id});
    } else if (kind.is<K::ProjectLoadingSessionClose>()) {
        const auto* scope = command.scope ? command.scope->get_if<ProjectLoadingSessionScope>() : nullptr;
        if (!scope) return base::fail("Expected a project loading session scope");
        const auto* loading = app.active_screen.get_if<ActiveScreen::ProjectLoading>();
        if (loading && loading->session_id == scope->project_loading_session_id) {
            builder.set_active_screen(ActiveScreen::NewProject{});
        }
    } else if (const auto* c = kind.get_if<K::ProjectCreate>()) {
        builder.set_active_screen(ActiveScreen::Project{c->project.id});
    } else if (kind.is<K::ProjectClose>()) {
        if (!project_scope) return base::fail("Expected a project scope");
        const auto* active = app.active_screen.get_if<ActiveScreen::Project>();
        if (active && active->id == project_scope->project_id) {
            // The next project in the map's own order, else the new-project screen.
            ActiveScreen next = ActiveScreen::NewProject{};
            for (const auto& [id, project] : root.projects) {
                if (id != project_scope->project_id) {
                    next = ActiveScreen::Project{id};
                    break;
                }
            }
            builder.set_active_screen(std::move(next));
        }
    } else if (kind.is<K::ProjectFocus>()) {
        if (!project_scope) return base::fail("Expected a project scope");
        if (!get_project(root, project_scope->project_id)) return base::fail("Project not found");
        builder.set_active_screen(ActiveScreen::Project{project_scope->project_id});
    } else if (const auto* c = kind.get_if<K::AppAudioOutputDevicesUpdate>()) {
        builder.set_audio_output_devices(c->devices);
    }
    return {};
}

}  // namespace

base::Status apply_app_command(const App& app, const Root& root, const GenericCommand& command, PatchList& patches) {
    AppPatchBuilder builder(app);
    if (auto reduced = reduce_app(app, root, command, builder); !reduced) return reduced;
    builder.commit(patches);
    reduce_app_children(app, root, command, patches);
    return {};
}

void reduce_app_children(const App& app, const Root& root, const GenericCommand& command, PatchList& patches) {
    apply_activity_command(app.activity, root, command, patches);
    apply_recent_projects_command(app.recent_projects, command, patches);
    const auto* scope = command.scope ? command.scope->get_if<NotificationScope>() : nullptr;
    if (!scope) return;
    if (const Notification* notification = find_in(app.notifications, scope->notification_id)) {
        apply_notification_command(*notification, scope->notification_id, command, patches);
    }
    // A Source scope reaches no reducer: capture sources change only through "sources.update".
}

void apply_notification_command(const Notification&, const std::string& notification_id,
                                const GenericCommand& command, PatchList& patches) {
    NotificationPatchBuilder builder(notification_id);
    if (const auto* c = command.kind.get_if<K::NotificationUpdate>()) {
        const NotificationUpdate& u = c->update;
        if (u.title) builder.set_title(*u.title);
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
    } else if (command.kind.is<K::NotificationClose>()) {
        builder.set_closed(true);
    }
    builder.commit(patches);
}

}  // namespace quenda::store
