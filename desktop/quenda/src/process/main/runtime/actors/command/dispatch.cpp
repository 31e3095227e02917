/*
 * Maps each command kind to the work done before and after the store, through two tables indexed
 * by the kind's position in the variant. For the pre-store step, the row's scope rule is checked
 * first and yields the ids its start function needs. The start function then picks the payload and
 * actors and usually hands a coroutine to `spawn_dispatch`, which runs it as a separate task and
 * logs its failure. The answer tells the command loop whether the command is finished or goes on
 * to the store. A kind without a row goes straight on. The post-store step has no answer, since
 * the store has already applied the command.
 */
#include "process/main/runtime/actors/command/dispatch.hpp"

#include "process/main/runtime/actors/command/deletion_handlers.hpp"
#include "process/main/runtime/actors/command/export_handlers.hpp"
#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/command/media_import.hpp"
#include "process/main/runtime/actors/command/project_handlers.hpp"
#include "process/main/runtime/actors/command/recording_handlers.hpp"
#include "process/main/runtime/actors/command/screen_picker_handler.hpp"
#include "process/main/runtime/actors/command/shell_handlers.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/tasks_describe.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::command {
namespace {

namespace K = store::variants::CommandKind;
using store::GenericCommand;

// Both tables have one slot for each kind name, so a kind's variant index is a valid slot and can
// be used without a search.
constexpr std::size_t kKindCount = store::CommandKind::kNames.size();

// ------------------------------------------------------------------ scope rules

enum class Rule {
    None,             // no check; the scope is passed on as it is
    Project,          // a scope that carries a project id
    ProjectOnly,      // the Project variant itself
    ProjectAndScene,  // a scope that carries a project id and a scene id
    ProjectSource,    // the ProjectSource variant
    Window,           // a source window
};

// The messages are views, not copies. The rows live as long as the process, so the texts must too;
// the table passes string literals.
struct ScopeRule {
    Rule rule = Rule::None;
    // The error when the rule fails: `missing` for a missing scope (or window, or project
    // id); `other` for a scope of another variant (Project only) or without a scene id.
    std::string_view missing;
    std::string_view other;
};

// What a passed rule hands on.
struct Checked {
    // Only the fields of the row's rule are filled; the rest stay empty, and `window` stays 0. A
    // start function that reads one of them must therefore be registered with the rule that sets
    // it: `start_menu_show` needs the window rule, or it would act on window 0.
    std::string project_id;
    std::string scene_id;
    std::string project_source_id;
    std::uint32_t window = 0;
};

// Copies the ids out of the command instead of pointing into it, because the tasks that use them
// can outlive the command. An error returned here becomes the command's failure, and its handler
// does not start.
base::Result<Checked> check_scope(const ScopeRule& rule, const GenericCommand& command) {
    Checked out;
    const store::Scope* scope = command.scope ? &*command.scope : nullptr;
    switch (rule.rule) {
        case Rule::None:
            break;
        case Rule::Project:
        case Rule::ProjectAndScene: {
            // A missing scope and a scope without a project id fall together here and give the
            // same error, so these rules use `missing` for both.
            const std::string* project = scope ? scope->project_id() : nullptr;
            if (!project) return base::fail(std::string(rule.missing));
            out.project_id = *project;
            if (rule.rule == Rule::ProjectAndScene) {
                // `scope` cannot be null here: a project id was found in it just above.
                const std::string* scene = scope->scene_id();
                if (!scene) return base::fail(std::string(rule.other));
                out.scene_id = *scene;
            }
            break;
        }
        case Rule::ProjectOnly: {
            // Unlike the wider project rule, this one tells a missing scope from one of the wrong
            // variant. A scope of another variant fails here even if it carries a project id.
            if (!scope) return base::fail(std::string(rule.missing));
            const auto* project = scope->get_if<store::ProjectScope>();
            if (!project) return base::fail(std::string(rule.other));
            out.project_id = project->project_id;
            break;
        }
        case Rule::ProjectSource: {
            // A missing scope and a scope of another variant both give `missing`; `other` is not
            // used by this rule.
            const auto* source = scope ? scope->get_if<store::ProjectSourceScope>() : nullptr;
            if (!source) return base::fail(std::string(rule.missing));
            out.project_id = source->project_id;
            out.project_source_id = source->project_source_id;
            break;
        }
        case Rule::Window:
            if (!command.source_window) return base::fail(std::string(rule.missing));
            out.window = *command.source_window;
            break;
    }
    return out;
}

// ------------------------------------------------------------------ pre-store rows

// Starts the row's work once its rule has passed; the answer is whether the command is
// handled.
using PreStart = base::Result<bool> (*)(const CommandActorContext&, const GenericCommand&, Checked);

// What the pre-store table holds for one kind. A slot that was not registered keeps these
// defaults, and its null `start` is what lets the command pass to the store untouched.
struct PreStoreRow {
    ScopeRule scope;
    std::string_view info;  // logged before the handler starts
    PreStart start = nullptr;
    // The handler is not built yet: the row checks what it can, then answers as unavailable.
    bool unbuilt = false;
};

// The command must hold kind `T`, since the pointer is used unchecked. The tables ensure this as
// long as a start function is registered under the same kind it reads here. The reference points
// into the command, which ends with its turn in the loop, so a task must not keep it.
template <class T>
const T& payload(const GenericCommand& command) {
    return *command.kind.get_if<T>();
}

// Answers true as soon as the task is spawned, before the effect has done its work. The command
// then stays out of the store, and a later failure of the effect is only logged by `run_dispatch`;
// it can no longer change the answer. What should reach the store has to come from the effect
// itself.
base::Result<bool> handled(const CommandActorContext& context, rt::Task<base::Status> effect) {
    spawn_dispatch(context, std::move(effect));
    return true;
}

// Rows whose actor does not exist yet: visible, and never in the store.
base::Result<bool> start_unavailable(const CommandActorContext& context, const GenericCommand& command, Checked) {
    // Also the way out for start functions that find an actor absent from the context. It still
    // answers true, so the request is taken as dealt with and does not reach the store.
    return handled(context, handlers::unavailable(std::string(store::command_name(command.kind))));
}

// The exports need the export and dialog actors, which run beside every command actor of the
// program; a context made without them (a test's) answers as a build without them.
base::Result<bool> start_export_video(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    const auto& request = payload<K::RequestProjectExportVideo>(command);
    // The handler refuses what cannot be exported, visibly, before its save dialog. A command
    // without a multiplier or a rate (a page's NaN arrives as JSON null, so as none) exports
    // at the render target's own size and at 60 frames per second.
    if (!context.export_ || !context.dialog) return start_unavailable(context, command, std::move(checked));
    // The dereferences rely on the check above. The store goes in as its lock rather than as data,
    // so the handler can read the project when it runs and not as it was at dispatch.
    return handled(context, exports::handle_export_video(std::move(checked.project_id),
                                                request.resolution_multiplier.value_or(1.0), request.fps.value_or(60),
                                                context.store_manager.store(), *context.dialog, *context.export_,
                                                context.command_sender));
}

base::Result<bool> start_export_timeline(const CommandActorContext& context, const GenericCommand& command,
                                         Checked checked) {
    // Both actors are needed, the dialog actor as well as the export one, so lacking either gives
    // the same answer. `checked` is moved on just one of the two paths.
    if (!context.export_ || !context.dialog) return start_unavailable(context, command, std::move(checked));
    return handled(context, exports::handle_export_timeline(std::move(checked.project_id),
                                                   payload<K::RequestProjectExportTimeline>(command).options,
                                                   *context.dialog, *context.export_, context.command_sender));
}

base::Result<bool> start_export_recordings(const CommandActorContext& context, const GenericCommand& command,
                                           Checked checked) {
    if (!context.export_ || !context.dialog) return start_unavailable(context, command, std::move(checked));
    return handled(context, exports::handle_export_recordings(std::move(checked.project_id),
                                                     payload<K::RequestProjectExportRecordings>(command).options,
                                                     *context.dialog, *context.export_, context.command_sender));
}

base::Result<bool> start_dev_export(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    if (!context.export_ || !context.dialog) return start_unavailable(context, command, std::move(checked));
    return handled(context, exports::handle_dev_export_render_timeline(std::move(checked.project_id), *context.dialog,
                                                              *context.export_));
}

// One function serves the three cancel kinds: `Kind` picks the payload to read and `Cancelled`
// tells the export actor's side which sort of export is meant. The two must belong together in the
// row that registers it. Cancelling opens no dialog, so only the export actor is required.
template <class Kind, exports::CancelledExport Cancelled>
base::Result<bool> start_export_cancel(const CommandActorContext& context, const GenericCommand& command,
                                       Checked checked) {
    if (!context.export_) return start_unavailable(context, command, std::move(checked));
    return handled(context, exports::cancel_export(Cancelled, payload<Kind>(command).task_id, *context.export_));
}

// The handler gets the sender and the store, not the command itself, which ends here. A tool
// change can reach the state only through a further command.
base::Result<bool> start_active_tool(const CommandActorContext& context, const GenericCommand& command, Checked) {
    return handled(context, handlers::update_active_tool(context.command_sender, context.store_manager.store(),
                                                payload<K::RequestProjectActiveToolUpdate>(command).tool));
}

base::Result<bool> start_sources_update(const CommandActorContext& context, const GenericCommand&, Checked) {
    // Spawned directly, not through `handled`, because that would answer true and keep the list
    // from the store. Nothing here orders this task against the store step that follows, so it
    // must not count on the new list being applied already.
    spawn_dispatch(context, handlers::sources_updated(context.command_sender));
    return false;  // the store applies the new source list too
}

base::Result<bool> start_refresh_auto_bindings(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::refresh_auto_bindings(context.command_sender, context.store_manager.store()));
}

base::Result<bool> start_refresh_source_kinds(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::refresh_available_source_kinds(context.command_sender, context.store_manager.store()));
}

// The project id comes from the row's rule and is moved into the handler. The row must keep a rule
// that fills it, or the dialog would be opened for an empty id.
base::Result<bool> start_export_timeline_dialog(const CommandActorContext& context, const GenericCommand&, Checked checked) {
    return handled(context, handlers::open_export_timeline_dialog(context.command_sender, std::move(checked.project_id)));
}

base::Result<bool> start_export_recordings_dialog(const CommandActorContext& context, const GenericCommand&,
                                                  Checked checked) {
    return handled(context, handlers::open_export_recordings_dialog(context.command_sender, std::move(checked.project_id)));
}

// The path comes from the payload and the sender goes along, so the handler can queue commands of
// its own. The next few rows follow the same pattern and differ only in what they open.
base::Result<bool> start_open_file_in_folder(const CommandActorContext& context, const GenericCommand& command, Checked) {
    return handled(context, handlers::open_file_in_folder(context.command_sender, payload<K::RequestOpenFileInFolder>(command).path));
}

base::Result<bool> start_open_folder(const CommandActorContext& context, const GenericCommand& command, Checked) {
    return handled(context, handlers::open_folder(context.command_sender, payload<K::RequestOpenFolder>(command).path));
}

base::Result<bool> start_open_url(const CommandActorContext& context, const GenericCommand& command, Checked) {
    return handled(context, handlers::open_url(context.command_sender, payload<K::RequestOpenUrl>(command).url));
}

base::Result<bool> start_focus_project_folder(const CommandActorContext& context, const GenericCommand& command, Checked) {
    return handled(context, handlers::focus_project_folder(context.command_sender, payload<K::RequestFocusProjectFolder>(command).project_path));
}

// The window, project and account handles are plain members of the context, not optionals, so rows
// that need only these have no branch for an absent actor.
base::Result<bool> start_open_login_url(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::open_login_url(context.command_sender, context.account));
}

base::Result<bool> start_open_devtools(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::open_devtools(context.window));
}

base::Result<bool> start_teleprompter_open(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::open_teleprompter_window(context.window));
}

base::Result<bool> start_teleprompter_close(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::close_teleprompter_window(context.window));
}

// A request that needs the settings waits for them for as long as they load, until their load
// fails or the quit begins.
path::SettingsWait settings_wait(const CommandActorContext& context) {
    // Without a quit above the actor, a fresh token stands in which nothing here cancels; the wait
    // then ends through the settings loading or failing to load.
    return {context.quit ? context.quit->quitting : rt::CancellationToken{}, context.settings_load_failed};
}

// The project commands: the project actor's work, then the project's preparation, which
// needs the media and wallpaper actors.
std::optional<handlers::PreparationLinks> preparation(const CommandActorContext& context) {
    // All or nothing: with either actor absent there are no links, and the project commands that
    // need the preparation answer as unavailable instead of doing half of their work.
    if (!context.media || !context.wallpaper) return std::nullopt;
    return handlers::PreparationLinks{context.command_sender, context.store_manager, *context.media, *context.wallpaper};
}

// The links are looked up before the payload is read, so a context without the media or wallpaper
// actor starts no project work at all. The rows for opening, duplicating and renaming begin in the
// same way.
base::Result<bool> start_project_create(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    auto links = preparation(context);
    if (!links) return start_unavailable(context, command, std::move(checked));
    const auto& request = payload<K::RequestProjectCreate>(command);
    return handled(context, handlers::create_project(std::move(*links), context.project, request.template_, request.intent));
}

base::Result<bool> start_project_open(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    auto links = preparation(context);
    if (!links) return start_unavailable(context, command, std::move(checked));
    const auto& request = payload<K::RequestProjectOpen>(command);
    // Whether a missing project may be created is the request's own choice, passed through as
    // `create_if_not_exist`.
    return handled(context, handlers::handle_open_project(std::move(*links), context.project, request.project_path,
                                                 request.template_, request.create_if_not_exist));
}

base::Result<bool> start_project_duplicate(const CommandActorContext& context, const GenericCommand& command,
                                           Checked checked) {
    auto links = preparation(context);
    if (!links) return start_unavailable(context, command, std::move(checked));
    const auto& request = payload<K::RequestProjectDuplicate>(command);
    // The duplicate takes the settings wait, which creating and opening do not: it may have to
    // hold until the settings are loaded, and must give up when the quit begins.
    return handled(context, handlers::duplicate_project(std::move(*links), context.project, request.project_path,
                                                        request.project_id, settings_wait(context)));
}

base::Result<bool> start_project_rename(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    auto links = preparation(context);
    if (!links) return start_unavailable(context, command, std::move(checked));
    const auto& request = payload<K::RequestProjectRename>(command);
    // The import actor is passed on as an optional, not unwrapped. A context without it can still
    // rename; the handler has to cope with none. Closing, deleting and exiting treat it in the
    // same way.
    return handled(context, handlers::rename_project(std::move(*links), context.project, request.project_path, request.project_id,
                                            request.new_name, context.import));
}

base::Result<bool> start_project_close(const CommandActorContext& context, const GenericCommand&, Checked checked) {
    // Stays empty when no quit stands above the actor, so the handler can tell "no quit exists"
    // from "the quit has not begun". `settings_wait` makes no such difference and uses a fresh
    // token.
    std::optional<rt::CancellationToken> quitting;
    if (context.quit) quitting = context.quit->quitting;
    return handled(context,
                   handlers::close_project(context.project, std::move(checked.project_id), context.import, std::move(quitting)));
}

base::Result<bool> start_exit(const CommandActorContext& context, const GenericCommand&, Checked) {
    // The whole quit link goes in, not only its token, since this handler may have to begin the
    // quit and report its progress, and not just notice it.
    return handled(context, handlers::exit_application(context.store_manager.store(), context.project, context.window,
                                              context.import, context.quit));
}

base::Result<bool> start_recent_projects_refresh(const CommandActorContext& context, const GenericCommand&, Checked) {
    std::optional<rt::CancellationToken> quitting;
    if (context.quit) quitting = context.quit->quitting;
    return handled(context, handlers::refresh_recent_projects(context.project, std::move(quitting)));
}

base::Result<bool> start_open_projects_folder(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::handle_open_projects_folder(context.store_manager, settings_wait(context)));
}

base::Result<bool> start_background_main_kind(const CommandActorContext& context, const GenericCommand& command,
                                              Checked checked) {
    // The wallpaper actor may be none here too. The interaction goes along so that the state
    // command can carry it, which is what gives the change an undo step.
    return handled(context, handlers::handle_background_main_kind_update(
        context.command_sender, context.store_manager.store(), context.wallpaper, std::move(checked.project_id),
        command.interaction, payload<K::RequestProjectTimelineBackgroundMainKindUpdate>(command).main_kind));
}

// In place: the event goes to analytics with the parameters in the map's order.
base::Result<bool> track_event(const CommandActorContext&, const GenericCommand& command, Checked) {
    const auto& event = payload<K::RequestEventTrack>(command);
    std::vector<analytics::Property> properties;
    // An event without parameters is still sent, with an empty property list.
    if (event.params) {
        for (const auto& [key, value] : *event.params) properties.emplace_back(key, value);
    }
    analytics::send_event(event.name, properties);
    // Answers true without a task: the event is purely for analytics, and the store has no part in
    // it.
    return true;
}

// The scope goes on unchecked, together with the interaction: the handler receives whatever the
// command carried, even none, so a bad scope is found later than in rows with a rule.
base::Result<bool> start_split(const CommandActorContext& context, const GenericCommand& command, Checked) {
    return handled(context, handlers::split_scene(context.command_sender, command.scope, command.interaction,
                                         payload<K::RequestProjectSceneSplit>(command).position));
}

base::Result<bool> start_merge(const CommandActorContext& context, const GenericCommand& command, Checked) {
    return handled(context, handlers::merge_scene_with_previous(context.command_sender, command.scope, command.interaction));
}

// Works on the store manager itself and gets no command sender, so an undo does not come back
// through the queue as a further command. Redo below does the same.
base::Result<bool> start_undo(const CommandActorContext& context, const GenericCommand&, Checked checked) {
    return handled(context, handlers::undo(context.store_manager, std::move(checked.project_id)));
}

base::Result<bool> start_redo(const CommandActorContext& context, const GenericCommand&, Checked checked) {
    return handled(context, handlers::redo(context.store_manager, std::move(checked.project_id)));
}

base::Result<bool> start_projects_dir_reset(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, handlers::reset_projects_dir_override(context.command_sender));
}

base::Result<bool> start_projects_dir_validate(const CommandActorContext& context, const GenericCommand&, Checked) {
    // Needs the settings, as the folder to validate comes from there, so it gets the wait as well
    // as the store.
    return handled(context, handlers::validate_projects_dir_override(context.command_sender, context.store_manager.store(),
                                                                     settings_wait(context)));
}

// The permission actor runs beside every command actor of the program; only a context made
// without one (a test's) lacks it.
constexpr std::string_view kNoPermissionActor = "the permission actor is not running";

base::Result<bool> start_permissions_refresh(const CommandActorContext& context, const GenericCommand&, Checked) {
    // Failing here differs from `start_unavailable`: the error goes back to the command loop,
    // which logs it and sends it to error reporting, and no task is started. The rows that answer
    // as unavailable are only seen by the log of their task.
    if (!context.permission) return base::fail(std::string(kNoPermissionActor));
    return handled(context, handlers::refresh_permissions(*context.permission));
}

// The permission is a template argument because a row holds a plain function pointer, which has no
// room for data. Each permission kind thus gets a function of its own from one body.
template <store::RequestPermissionsTaskArgs Kind>
base::Result<bool> start_permission_request(const CommandActorContext& context, const GenericCommand&, Checked) {
    if (!context.permission) return base::fail(std::string(kNoPermissionActor));
    return handled(context, handlers::request_permission(*context.permission, Kind));
}

// The dialog actor runs beside every command actor of the program; only a context made
// without one (a test's) lacks it.
constexpr std::string_view kNoDialogActor = "the dialog actor is not running";

base::Result<bool> start_project_delete(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.dialog) return base::fail(std::string(kNoDialogActor));
    const auto& request = payload<K::RequestProjectDelete>(command);
    // Path and id come from the payload, not from a scope, so a project can be deleted without a
    // scope that names it.
    return handled(context, handlers::delete_project(context.project, *context.dialog, request.project_path, request.project_id,
                                            context.import));
}

base::Result<bool> start_contents_delete(const CommandActorContext& context, const GenericCommand& command,
                                         Checked checked) {
    if (!context.dialog) return base::fail(std::string(kNoDialogActor));
    const auto& request = payload<K::RequestProjectContentsDelete>(command);
    // A request with both flags false is not stopped here: it is answered as handled, and the
    // handler fails it before asking the user.
    return handled(context, handlers::delete_project_contents(context.command_sender, context.project, *context.dialog,
                                                     std::move(checked.project_id), request.delete_medias,
                                                     request.delete_takes));
}

base::Result<bool> start_scene_delete(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    if (!context.dialog) return base::fail(std::string(kNoDialogActor));
    // The ids serve to look the scene up, while the full scope is passed as well because the state
    // command sent afterwards must carry it unchanged.
    return handled(context, handlers::delete_scene(context.command_sender, context.store_manager.store(), *context.dialog,
                                          std::move(checked.project_id), std::move(checked.scene_id), command.scope,
                                          command.interaction));
}

base::Result<bool> start_take_delete(const CommandActorContext& context, const GenericCommand& command, Checked) {
    // Logged before the actor check, so the request is on record even when it fails at once.
    QLOG_INFO(kLogTarget, "Requested to delete take: {}", json::debug_text(command.scope));
    if (!context.dialog) return base::fail(std::string(kNoDialogActor));
    // A request that does not say whether to close the preview dialog leaves it open.
    return handled(context, handlers::delete_take(context.command_sender, *context.dialog, command.scope, command.interaction,
                                         payload<K::RequestTakeDelete>(command).close_take_preview_dialog.value_or(false)));
}

base::Result<bool> start_attachment_add(const CommandActorContext& context, const GenericCommand&, Checked) {
    if (!context.dialog) return base::fail(std::string(kNoDialogActor));
    // The user picks the files in a dialog, so the payload is not read; what was chosen returns
    // through the command sender.
    return handled(context, handlers::add_feedback_attachments(context.command_sender, *context.dialog));
}

base::Result<bool> start_projects_dir_choose(const CommandActorContext& context, const GenericCommand&, Checked) {
    if (!context.dialog) return base::fail(std::string(kNoDialogActor));
    return handled(context, handlers::choose_projects_dir_override(context.command_sender, *context.dialog));
}

base::Result<bool> start_capture_restart(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    if (!context.local_capture) return start_unavailable(context, command, std::move(checked));
    // The actor's own request is the whole effect here, with no handler in between. The task is
    // the one the handle returns, and `run_dispatch` logs its failure like that of a handler.
    return handled(context, context.local_capture->restart());
}

base::Result<bool> start_audio_outputs_refresh(const CommandActorContext& context, const GenericCommand& command,
                                               Checked checked) {
    if (!context.audio_output_detect) return start_unavailable(context, command, std::move(checked));
    return handled(context, context.audio_output_detect->refresh());
}

// The recorder and the recording: the recording actor's requests, and the handlers that
// create, end and frame a take. The recording actor runs beside every command actor of the
// program; a context made without it (a test's) answers as a build without it.
template <auto Request>
base::Result<bool> start_recording_request(const CommandActorContext& context, const GenericCommand& command,
                                           Checked checked) {
    if (!context.recording) return start_unavailable(context, command, std::move(checked));
    // `Request` points to a member function without arguments, so one body serves the countdown,
    // pause and resume rows. The outer parentheses are needed, because a call binds tighter than
    // `.*`.
    return handled(context, ((*context.recording).*Request)());
}

base::Result<bool> start_sources_prepare(const CommandActorContext& context, const GenericCommand& command,
                                         Checked checked) {
    if (!context.recording) return start_unavailable(context, command, std::move(checked));
    return handled(context, context.recording->prepare_sources(payload<K::RequestSourcesPrepare>(command).sources));
}

base::Result<bool> start_recorder_open(const CommandActorContext& context, const GenericCommand& command,
                                       Checked checked) {
    if (!context.recording) return start_unavailable(context, command, std::move(checked));
    const auto& request = payload<K::RequestRecorderOpen>(command);
    // Without a word about the countdown the recorder opens and does not start one.
    return handled(context, handlers::open_recorder(context.command_sender, context.store_manager.store(), context.window,
                                           *context.recording, request.target, request.start_countdown.value_or(false)));
}

base::Result<bool> start_recorder_close(const CommandActorContext& context, const GenericCommand& command,
                                        Checked checked) {
    // The check is for the dialog actor, not the recording one: closing may have to ask the user,
    // and it is given no recording handle.
    if (!context.dialog) return start_unavailable(context, command, std::move(checked));
    return handled(context, handlers::close_recorder(context.command_sender, context.store_manager.store(), *context.dialog,
                                            context.window,
                                            payload<K::RequestRecorderClose>(command).focus_window.value_or(false)));
}

base::Result<bool> start_take_recording(const CommandActorContext& context, const GenericCommand& command,
                                        Checked checked) {
    if (!context.recording) return start_unavailable(context, command, std::move(checked));
    // The project handle goes along because the handler that begins a take needs more than the
    // recorder; the row itself reads no scope and no payload.
    return handled(context, handlers::start_recording(context.command_sender, context.store_manager.store(), *context.recording,
                                             context.project));
}

base::Result<bool> stop_take_recording(const CommandActorContext& context, const GenericCommand& command,
                                       Checked checked) {
    if (!context.recording) return start_unavailable(context, command, std::move(checked));
    const auto& request = payload<K::RequestRecorderStopRecording>(command);
    // Both options are off unless the request sets them: a plain stop neither closes the recorder
    // nor shows the preview.
    return handled(context, handlers::stop_recording(context.command_sender, context.store_manager.store(), *context.recording,
                                            request.close_recorder.value_or(false), request.show_preview.value_or(false)));
}

// Media imports need the import and dialog actors, which run beside every command actor of
// the program; a context made without them (a test's) answers as a build without them.
base::Result<bool> start_media_import(const CommandActorContext& context, const GenericCommand& command,
                                      Checked checked) {
    if (!context.import || !context.dialog) return start_unavailable(context, command, std::move(checked));
    const auto& request = payload<K::RequestMediaImport>(command);
    // The file path and the target scene are passed as the request has them, absent values
    // included; only `add_to_timeline` gets a default here, which is false.
    return handled(context, media_import::handle_media_import(std::move(checked.project_id), request.file_path,
                                                     request.into_scene, request.add_to_timeline.value_or(false),
                                                     *context.dialog, context.command_sender, *context.import));
}

base::Result<bool> start_media_import_cancel(const CommandActorContext& context, const GenericCommand& command,
                                             Checked checked) {
    // Cancelling goes by task id and opens no dialog, so it works as soon as the import actor is
    // there.
    if (!context.import) return start_unavailable(context, command, std::move(checked));
    return handled(context, media_import::cancel_media_import(payload<K::RequestMediaImportCancel>(command).task_id,
                                                     *context.import));
}

base::Result<bool> start_background_media_import(const CommandActorContext& context, const GenericCommand& command,
                                                 Checked checked) {
    if (!context.import || !context.dialog) return start_unavailable(context, command, std::move(checked));
    // The interaction travels with the import, so that the background change made at its end can
    // still be tied to the user action that asked for it.
    return handled(context, media_import::handle_background_media_import(
        std::move(checked.project_id), payload<K::RequestProjectTimelineBackgroundMainKindImportFromMedia>(command).file_path,
        command.interaction, *context.dialog, context.command_sender, *context.import));
}

// In place: the request is offered to the source preview actor, which handles it later; a
// full or closed queue is the command's failure.
template <class Kind, auto Offer>
base::Result<bool> offer_previews(const CommandActorContext& context, const GenericCommand& command, Checked checked) {
    if (!context.source_preview) return start_unavailable(context, command, std::move(checked));
    const Kind& request = payload<Kind>(command);
    // The tag alone does not name the registration; the window that sent the command is part of
    // it. Register and unregister pass the same pair, so both rows need the window rule, without
    // which every request would seem to come from window 0.
    auto offered = ((*context.source_preview).*Offer)(request.sources, {request.tag, checked.window});
    if (!offered) return std::unexpected(std::move(offered.error()));
    return true;
}

// The playback and player actors run beside every command actor of the program; only a
// context made without them (a test's) lacks them.
constexpr std::string_view kNoPlaybackActor = "the playback actor is not running";
constexpr std::string_view kNoPlayerActor = "the player actor is not running";

// In place: registrations are offered, never awaited; a full or closed queue is the
// command's failure.
base::Result<bool> offered(base::Status offer) {
    // The counterpart of `handled` for work that is over at once. The status is known before the
    // answer, so a refused offer goes back to the command loop and is reported as the command's
    // failure, not just logged by a task.
    if (!offer) return std::unexpected(std::move(offer.error()));
    return true;
}

base::Result<bool> start_player_register(const CommandActorContext& context, const GenericCommand& command,
                                         Checked checked) {
    if (!context.player) return base::fail(std::string(kNoPlayerActor));
    const auto& request = payload<K::RequestPlayerRegister>(command);
    // Made during the command's own turn, so the session is in the player's queue before the next
    // command is looked at. A play request that follows cannot get ahead of its registration.
    return offered(context.player->register_session(std::move(checked.project_id), request.session_id, request.medias,
                                                    request.autoplay.value_or(false)));
}

base::Result<bool> start_player_unregister(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.player) return base::fail(std::string(kNoPlayerActor));
    // The session id is enough to end a session, which is why this row has no scope rule while the
    // registration has one.
    return offered(context.player->unregister_session(payload<K::RequestPlayerUnregister>(command).session_id));
}

base::Result<bool> start_player_play(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.player) return base::fail(std::string(kNoPlayerActor));
    // Unlike the registrations this is a task, so the command loop does not wait for room in the
    // player's queue.
    return handled(context, context.player->play(payload<K::RequestPlayerPlay>(command).session_id));
}

base::Result<bool> start_player_pause(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.player) return base::fail(std::string(kNoPlayerActor));
    return handled(context, context.player->pause(payload<K::RequestPlayerPause>(command).session_id));
}

base::Result<bool> start_player_seek(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.player) return base::fail(std::string(kNoPlayerActor));
    const auto& request = payload<K::RequestPlayerSeek>(command);
    // Session and time are passed on unchecked; a time outside the media is for the player side to
    // deal with.
    return handled(context, context.player->seek(request.session_id, request.time));
}

base::Result<bool> start_player_speed(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.player) return base::fail(std::string(kNoPlayerActor));
    const auto& request = payload<K::RequestPlayerSetPlaybackSpeed>(command);
    return handled(context, context.player->set_playback_speed(request.session_id, request.playback_speed));
}

base::Result<bool> start_playback_register(const CommandActorContext& context, const GenericCommand&, Checked checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    // Playback is registered by project, where the player goes by session id. The id comes from
    // the rule that demands the Project variant itself, and the offer is made in place for the
    // same reason as the player's.
    return offered(context.playback->register_project(std::move(checked.project_id)));
}

base::Result<bool> start_playback_unregister(const CommandActorContext& context, const GenericCommand&,
                                             Checked checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    return offered(context.playback->unregister_project(std::move(checked.project_id)));
}

base::Result<bool> start_playback_play(const CommandActorContext& context, const GenericCommand&, Checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    // Names no project: the request goes to the playback actor as it stands, and so do the other
    // transport requests below.
    return handled(context, context.playback->play());
}

base::Result<bool> start_playback_pause(const CommandActorContext& context, const GenericCommand&, Checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    return handled(context, context.playback->pause());
}

base::Result<bool> start_playback_seek(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    return handled(context, context.playback->seek(payload<K::RequestPlaybackSeek>(command).time));
}

base::Result<bool> start_playback_speed(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    return handled(context, context.playback->set_playback_speed(payload<K::RequestPlaybackSetPlaybackSpeed>(command).playback_speed));
}

base::Result<bool> start_playback_parameter(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    const auto& request = payload<K::RequestPlaybackSetParameter>(command);
    // Key and value are not interpreted here, so a new parameter needs no change in this row.
    return handled(context, context.playback->set_parameter(request.key, request.value));
}

base::Result<bool> start_playback_restart(const CommandActorContext& context, const GenericCommand&, Checked) {
    if (!context.playback) return base::fail(std::string(kNoPlaybackActor));
    // The same restart that `post_restart_playback` uses after a quality change; here it is asked
    // for directly and the command does not go to the store.
    return handled(context, context.playback->restart());
}

// The account actor: each request is done once it is queued.
base::Result<bool> start_account_authorize(const CommandActorContext& context, const GenericCommand& command, Checked) {
    // No scope and no optional check: the account handle is a fixed part of the context, so the
    // row can fail only inside its task.
    return handled(context, context.account.authorize(payload<K::RequestAccountAuthorize>(command).token.value));
}

base::Result<bool> start_account_refresh(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, context.account.refresh_data());
}

base::Result<bool> start_account_logout(const CommandActorContext& context, const GenericCommand&, Checked) {
    return handled(context, context.account.logout());
}

base::Result<bool> start_feedback_send(const CommandActorContext& context, const GenericCommand&, Checked) {
    // The command has nothing to read: the handler gets the store and takes the report's contents
    // from the state there.
    return handled(context, handlers::send_feedback_report(context.store_manager.store(), context.account));
}

// The deep link, transcription and menu actors run beside every command actor of the program;
// only a context made without them (a test's) lacks them.
constexpr std::string_view kNoDeepLinkActor = "the deep link actor is not running";
constexpr std::string_view kNoTranscriptionActor = "the transcription actor is not running";
constexpr std::string_view kNoMenuActor = "the menu actor is not running";

base::Result<bool> start_menu_show(const CommandActorContext& context, const GenericCommand&, Checked checked) {
    if (!context.menu) return base::fail(std::string(kNoMenuActor));
    // The window comes from the row's rule, so a menu request without a source window has been
    // refused before this point.
    return handled(context, handlers::handle_show_menu(*context.menu, checked.window));
}

base::Result<bool> start_context_menu_show(const CommandActorContext& context, const GenericCommand& command,
                                           Checked checked) {
    if (!context.menu) return base::fail(std::string(kNoMenuActor));
    return handled(context, handlers::handle_show_context_menu(*context.menu, payload<K::RequestContextMenuShow>(command).menu,
                                                      checked.window));
}

base::Result<bool> start_deep_link_open(const CommandActorContext& context, const GenericCommand& command, Checked) {
    if (!context.deep_link) return base::fail(std::string(kNoDeepLinkActor));
    // Only the inner value of the request's `url` is handed to the actor; a bad link shows as the
    // task's failure.
    return handled(context, context.deep_link->open(payload<K::RequestDeepLinkOpen>(command).url.value));
}

base::Result<bool> start_transcribe_pending(const CommandActorContext& context, const GenericCommand& command,
                                            Checked checked) {
    if (!context.transcription) return base::fail(std::string(kNoTranscriptionActor));
    // Goes through a handler with the store, because the request names no medias and they have to
    // be found in the project. Without `force` in the request it is false.
    return handled(context, handlers::transcribe_pending_medias(
        context.store_manager.store(), *context.transcription, std::move(checked.project_id),
        payload<K::RequestProjectTranscribePendingMedias>(command).force.value_or(false)));
}

base::Result<bool> start_transcribe_medias(const CommandActorContext& context, const GenericCommand& command,
                                           Checked checked) {
    if (!context.transcription) return base::fail(std::string(kNoTranscriptionActor));
    // The request lists the medias itself, so the actor is asked directly and the store is not
    // needed.
    return handled(context, context.transcription->transcribe_medias(std::move(checked.project_id),
                                                            payload<K::RequestProjectTranscribeMedias>(command).medias));
}

base::Result<bool> start_cancel_transcriptions(const CommandActorContext& context, const GenericCommand& command,
                                               Checked checked) {
    if (!context.transcription) return base::fail(std::string(kNoTranscriptionActor));
    return handled(context, context.transcription->cancel_transcriptions(std::move(checked.project_id),
                                                                payload<K::RequestCancelTranscriptions>(command).medias));
}

base::Result<bool> start_cancel_all_transcriptions(const CommandActorContext& context, const GenericCommand&, Checked) {
    if (!context.transcription) return base::fail(std::string(kNoTranscriptionActor));
    // Covers all projects, hence no rule in its row and no project id here; the row above cancels
    // within one project.
    return handled(context, context.transcription->cancel_all_transcriptions());
}

base::Result<bool> start_screen_zoom_hints(const CommandActorContext& context, const GenericCommand& command,
                                           Checked checked) {
    // Only proposes: the range and the interaction go to a handler that answers with commands, so
    // the timeline changes when those are applied and not here.
    return handled(context, handlers::propose_screen_zooms(context.command_sender, context.store_manager.store(),
                                                  std::move(checked.project_id),
                                                  payload<K::RequestProjectTimelineScreenZoomHints>(command).range,
                                                  command.interaction));
}

base::Result<bool> start_export_diagnostics(const CommandActorContext& context, const GenericCommand& command, Checked) {
    const auto& request = payload<K::RequestExportDiagnostics>(command);
    // The attachments and the message come from the request itself, not from the feedback state in
    // the store, unlike `start_feedback_send`.
    return handled(context, handlers::export_diagnostics(context.command_sender, request.attachment_paths, request.message));
}

base::Result<bool> start_select_region(const CommandActorContext& context, const GenericCommand&, Checked checked) {
    // Both ids are filled only by the ProjectSource rule. With another rule the source id would be
    // empty and the picked region would have no source to go to.
    return handled(context, handlers::select_region_with_screen_picker(std::move(checked.project_id),
                                                              std::move(checked.project_source_id),
                                                              context.store_manager.store(), context.window,
                                                              context.command_sender));
}

// Filled once in its constructor and only read after that. Each `row` call writes the slot of its
// kind, so a second row for the same kind would silently replace the first. `at` does not check
// its index, which must come from a command kind or stay below `kKindCount`.
class PreStoreTable {
public:
    PreStoreTable() {
        // A value-initialized rule checks nothing and has empty messages, which is right for
        // commands that take everything from their payload.
        const ScopeRule none{};
        // Leaves `other` empty, because this rule has a single error. The ProjectOnly helper below
        // asks for both texts, as that rule can fail in two ways.
        const auto project = [](std::string_view missing) { return ScopeRule{Rule::Project, missing, {}}; };
        const auto project_only = [](std::string_view missing, std::string_view other) {
            return ScopeRule{Rule::ProjectOnly, missing, other};
        };
        const auto window = [](std::string_view missing) { return ScopeRule{Rule::Window, missing, {}}; };

        row<K::RequestProjectActiveToolUpdate>(none, &start_active_tool);
        using Permission = store::RequestPermissionsTaskArgs;
        row<K::RequestAppPermissionsRefresh>(none, &start_permissions_refresh);
        row<K::RequestAppPermissionsScreenRequest>(none, &start_permission_request<Permission::Screen>);
        row<K::RequestAppPermissionsCameraRequest>(none, &start_permission_request<Permission::Camera>);
        row<K::RequestAppPermissionsMicrophoneRequest>(none, &start_permission_request<Permission::Microphone>);
        row<K::RequestAppPermissionsAccessibilityRequest>(none, &start_permission_request<Permission::Accessibility>);
        // The window rule is required by what the function reads, not only for the message: both
        // menu functions use `checked.window`.
        row<K::RequestMenuShow>(window("No window scope in menu show command"), &start_menu_show);
        row<K::RequestContextMenuShow>(window("No window scope in context menu show command"), &start_context_menu_show);
        row<K::RequestRecentProjectsRefresh>(none, &start_recent_projects_refresh);
        // The narrow rule: only the Project variant passes. A command whose scope is of another
        // variant is refused with the second message even when a project id could be read from it.
        row<K::RequestPlayerRegister>(project_only("No scope for player register command",
                                                   "Invalid scope for player register command, expected Project scope"),
                                      &start_player_register);
        row<K::RequestPlayerUnregister>(none, &start_player_unregister);
        row<K::RequestPlayerPlay>(none, &start_player_play);
        row<K::RequestPlayerPause>(none, &start_player_pause);
        row<K::RequestPlayerSeek>(none, &start_player_seek);
        row<K::RequestPlayerSetPlaybackSpeed>(none, &start_player_speed);
        row<K::RequestRecorderOpen>(none, &start_recorder_open, "Requested to open recorder");
        // The member function is a template argument, so each of these rows points to an instance
        // of its own. The text is logged once the rule has passed and before the recording actor
        // is asked.
        row<K::RequestRecorderCountdownStart>(none, &start_recording_request<&recording::RecordingActorHandle::start_countdown>,
                                             "Requested to start recorder countdown");
        row<K::RequestRecorderCountdownSkip>(none, &start_recording_request<&recording::RecordingActorHandle::skip_countdown>,
                                            "Requested to skip recorder countdown");
        row<K::RequestRecorderCountdownCancel>(none, &start_recording_request<&recording::RecordingActorHandle::cancel_countdown>,
                                              "Requested to cancel recorder countdown");
        row<K::RequestRecorderStartRecording>(none, &start_take_recording, "Requested to start recording");
        row<K::RequestRecorderStopRecording>(none, &stop_take_recording, "Requested to stop recording");
        row<K::RequestRecorderPauseRecording>(none, &start_recording_request<&recording::RecordingActorHandle::pause_recording>);
        row<K::RequestRecorderResumeRecording>(none, &start_recording_request<&recording::RecordingActorHandle::resume_recording>);
        row<K::RequestRecorderClose>(none, &start_recorder_close, "Requested to close recorder");
        row<K::RequestTeleprompterWindowOpen>(none, &start_teleprompter_open);
        row<K::RequestTeleprompterWindowClose>(none, &start_teleprompter_close);
        row<K::RequestCaptureRestart>(none, &start_capture_restart);
        // The only row here whose start function answers false: the command has a side effect and
        // is also a state change. Commands of the other registered kinds end at this table,
        // whether they succeed or fail.
        row<K::SourcesUpdate>(none, &start_sources_update);
        row<K::RequestSourcesPrepare>(none, &start_sources_prepare);
        row<K::RequestSourcesPreviewRegister>(window("No window scope in sources preview register command"),
                                              &offer_previews<K::RequestSourcesPreviewRegister,
                                                              &source_preview::SourcePreviewActorHandle::register_sources>);
        row<K::RequestSourcesPreviewUnregister>(window("No window scope in sources preview unregister command"),
                                                &offer_previews<K::RequestSourcesPreviewUnregister,
                                                                &source_preview::SourcePreviewActorHandle::unregister_sources>);
        row<K::RequestSourcesRefreshAutoBindings>(none, &start_refresh_auto_bindings);
        row<K::RequestSourcesRefreshAvailableSourceKinds>(none, &start_refresh_source_kinds);
        row<K::RequestPlaybackPlay>(none, &start_playback_play);
        row<K::RequestPlaybackPause>(none, &start_playback_pause);
        row<K::RequestPlaybackSeek>(none, &start_playback_seek);
        row<K::RequestPlaybackSetPlaybackSpeed>(none, &start_playback_speed);
        row<K::RequestPlaybackSetParameter>(none, &start_playback_parameter);
        row<K::RequestPlaybackRegister>(project_only("No scope for playback register command",
                                                     "Invalid scope for playback register command, expected Project scope"),
                                        &start_playback_register);
        row<K::RequestPlaybackUnregister>(
            project_only("No scope for playback unregister command",
                         "Invalid scope for playback unregister command, expected Project scope"),
            &start_playback_unregister);
        row<K::RequestPlaybackRestart>(none, &start_playback_restart);
        row<K::RequestProjectCreate>(none, &start_project_create);
        row<K::RequestProjectOpen>(none, &start_project_open);
        row<K::RequestProjectDuplicate>(none, &start_project_duplicate);
        row<K::RequestProjectClose>(project("No project scope in close project command"), &start_project_close);
        row<K::RequestProjectDelete>(none, &start_project_delete);
        row<K::RequestProjectRename>(none, &start_project_rename);
        // Built by hand since the helpers above do not cover this rule. The third text stays
        // empty: the rule gives the same message for a missing scope and a wrong one.
        row<K::RequestProjectSourceSelectRegionWithScreenPicker>(
            ScopeRule{Rule::ProjectSource, "No project source scope in select region with screen picker command", {}},
            &start_select_region);
        row<K::RequestProjectTimelineScreenZoomHints>(
            project("No project scope in project timeline screen zoom hints command"), &start_screen_zoom_hints);
        row<K::RequestProjectContentsDelete>(project("No project scope in project contents delete command"),
                                             &start_contents_delete);
        row<K::RequestProjectTimelineBackgroundMainKindUpdate>(
            project("No project scope in project timeline background main kind update command"), &start_background_main_kind);
        row<K::RequestProjectTimelineBackgroundMainKindImportFromMedia>(
            project("No project scope in project timeline background main kind import from media command"),
            &start_background_media_import);
        row<K::RequestProjectTranscribePendingMedias>(
            project("No project scope in project transcribe pending medias command"), &start_transcribe_pending);
        row<K::RequestProjectTranscribeMedias>(project("No project scope in project transcribe medias command"),
                                               &start_transcribe_medias);
        row<K::RequestCancelAllTranscriptions>(none, &start_cancel_all_transcriptions);
        row<K::RequestCancelTranscriptions>(project("No project scope in project cancel transcriptions command"),
                                            &start_cancel_transcriptions);
        row<K::RequestProjectExportVideo>(
            project_only("No scope for project export video command",
                         "Invalid scope for project export video command, expected Project scope"),
            &start_export_video);
        // Cancel rows have no scope rule, since the payload's task id says which export to stop.
        // The kind in the row and the one in the template argument must match, or the payload
        // would be read as the wrong type.
        row<K::RequestProjectExportVideoCancel>(
            none, &start_export_cancel<K::RequestProjectExportVideoCancel, exports::CancelledExport::Video>);
        row<K::RequestProjectExportTimeline>(
            project_only("No scope for project export timeline command",
                         "Invalid scope for project export timeline command, expected Project scope"),
            &start_export_timeline);
        row<K::RequestProjectExportTimelineCancel>(
            none, &start_export_cancel<K::RequestProjectExportTimelineCancel, exports::CancelledExport::Timeline>);
        row<K::RequestProjectExportTimelineDialogOpen>(
            project("No project scope in project export timeline dialog open command"), &start_export_timeline_dialog);
        row<K::RequestProjectExportRecordingsDialogOpen>(
            project("No project scope in project export recordings dialog open command"), &start_export_recordings_dialog);
        row<K::RequestProjectExportRecordings>(
            project_only("No scope for project export recordings command",
                         "Invalid scope for project export recordings command, expected Project scope"),
            &start_export_recordings);
        row<K::RequestProjectExportRecordingsCancel>(
            none, &start_export_cancel<K::RequestProjectExportRecordingsCancel, exports::CancelledExport::Recordings>);
        row<K::RequestAppAudioOutputDevicesRefresh>(none, &start_audio_outputs_refresh);
        row<K::RequestOpenFileInFolder>(none, &start_open_file_in_folder);
        row<K::RequestOpenFolder>(none, &start_open_folder);
        row<K::RequestOpenUrl>(none, &start_open_url);
        row<K::RequestOpenProjectsFolder>(none, &start_open_projects_folder);
        row<K::RequestFocusProjectFolder>(none, &start_focus_project_folder);
        row<K::RequestEventTrack>(none, &track_event);
        row<K::RequestDeepLinkOpen>(none, &start_deep_link_open);
        row<K::RequestExportDiagnostics>(none, &start_export_diagnostics);
        // The only row with this rule, and it uses both texts: without a project the first is
        // given, with a project but no scene the second.
        row<K::RequestProjectSceneDelete>(
            ScopeRule{Rule::ProjectAndScene, "No project scope in scene delete command", "No scene scope in scene delete command"},
            &start_scene_delete);
        // No rule, though the split concerns a scene: the function hands the scope on as it came.
        // The same holds for the merge and the take deletion.
        row<K::RequestProjectSceneSplit>(none, &start_split);
        row<K::RequestProjectSceneMergeWithPrevious>(none, &start_merge);
        row<K::RequestTakeDelete>(none, &start_take_delete);
        row<K::RequestMediaImport>(project("No project scope in media import command"), &start_media_import);
        row<K::RequestMediaImportCancel>(none, &start_media_import_cancel);
        row<K::RequestUndo>(project("No project scope in undo command"), &start_undo);
        row<K::RequestRedo>(project("No project scope in redo command"), &start_redo);
        row<K::RequestAccountAuthorize>(none, &start_account_authorize);
        row<K::RequestAccountRefreshData>(none, &start_account_refresh);
        row<K::RequestAccountLogout>(none, &start_account_logout);
        row<K::RequestAccountOpenLoginUrl>(none, &start_open_login_url);
        row<K::RequestExit>(none, &start_exit);
        row<K::RequestFeedbackReportingSend>(none, &start_feedback_send);
        row<K::RequestFeedbackReportingAttachmentAdd>(none, &start_attachment_add);
        row<K::RequestOpenDevtools>(none, &start_open_devtools);
        row<K::RequestDevExportRenderTimeline>(project("No project scope in dev export render timeline command"),
                                               &start_dev_export);
        row<K::RequestSettingsOverrideProjectsDirChoose>(none, &start_projects_dir_choose);
        row<K::RequestSettingsOverrideProjectsDirReset>(none, &start_projects_dir_reset);
        row<K::RequestSettingsOverrideProjectsDirValidate>(none, &start_projects_dir_validate);
    }

    [[nodiscard]] const PreStoreRow& at(std::size_t index) const { return rows_[index]; }

private:
    enum class Built { Yes, No };

    template <class T>
    void row(ScopeRule scope, PreStart start, std::string_view info = {}) {
        // Marked as unbuilt by comparing function addresses. Only a row registered with
        // `start_unavailable` itself counts; a function that falls back to it at run time, because
        // an actor is absent, does not.
        rows_[T::kIndex] = PreStoreRow{scope, info, start, start == &start_unavailable};
    }
    template <class T>
    void row(ScopeRule scope, PreStart start, Built built) {
        rows_[T::kIndex] = PreStoreRow{scope, {}, start, built == Built::No};
    }

    // Value-initialized, so a kind without a row has a null `start`. The lookup relies on that to
    // let such a command through.
    std::array<PreStoreRow, kKindCount> rows_{};
};

// ------------------------------------------------------------------ post-store rows

using PostStart = void (*)(const CommandActorContext&, const GenericCommand&);

// Besides being called, its address serves as the mark by which `unbuilt_commands` recognizes a
// post-store row without a handler.
void post_unavailable(const CommandActorContext& context, const GenericCommand& command) {
    spawn_dispatch(context, handlers::unavailable(std::string(store::command_name(command.kind))));
}

// The update actor's requests: queued, never awaited. The actor runs beside every command
// actor of the program; only a context made without one (a test's) lacks it.
rt::Task<base::Status> no_update_actor() { co_return base::fail("the update actor is not running"); }

template <auto Request>
void post_update_request(const CommandActorContext& context, const GenericCommand&) {
    // An absent actor is turned into a failing task, because this step has no return value through
    // which a failure could reach the command loop.
    if (!context.update) return spawn_dispatch(context, no_update_actor());
    spawn_dispatch(context, (*context.update.*Request)());
}

void post_changelog(const CommandActorContext& context, const GenericCommand&) {
    spawn_dispatch(context, handlers::open_changelog_dialog(context.command_sender));
}

void post_binding_update(const CommandActorContext& context, const GenericCommand& command) {
    // Checked here because post-store rows carry no rule of their own. The store has already
    // applied the binding, so a failure can only be logged and the follow-up left out; the change
    // itself stays.
    auto checked = check_scope(ScopeRule{Rule::Project, "No project scope in project source binding update command", {}},
                               command);
    if (!checked) {
        QLOG_ERROR(kLogTarget, "{}", checked.error().message());
        return;
    }
    spawn_dispatch(context, handlers::source_binding_updated(context.command_sender, std::move(checked->project_id)));
}

void post_teleprompter_transparency(const CommandActorContext& context, const GenericCommand& command) {
    // The value comes from the command's payload, so the window is given exactly what was asked
    // for, without a read of the store.
    spawn_dispatch(context, handlers::apply_teleprompter_transparency(
        context.window, context.command_sender,
        payload<K::RequestSettingsTeleprompterTransparencyUpdate>(command).teleprompter_transparency));
}

// The sound effect actor's copy of the countdown sound follows the settings. The actor runs
// beside every command actor of the program; only a context made without one (a test's)
// lacks it.
rt::Task<base::Status> no_sound_effect_actor() { co_return base::fail("the sound effect actor is not running"); }

// The coroutine keeps only a view until it runs, so the text must outlive the call. Callers pass
// constants of this file, which do.
rt::Task<base::Status> no_actor(std::string_view message) { co_return base::fail(std::string(message)); }

// `Reaction` is the handler to start, taking the actor and the sound. Two commands can change the
// sound, and the template lets them share the check for the actor while each keeps its own
// handler.
template <auto Reaction>
void post_countdown_sound(const CommandActorContext& context, std::optional<store::CountdownSound> sound) {
    if (!context.sound_effect) return spawn_dispatch(context, no_sound_effect_actor());
    spawn_dispatch(context, Reaction(*context.sound_effect, sound));
}

// Replacing the settings as a whole may change the sound too, so it is passed on with each such
// update, changed or not.
void post_settings_update(const CommandActorContext& context, const GenericCommand& command) {
    post_countdown_sound<&handlers::settings_updated>(context, payload<K::SettingsUpdate>(command).settings.countdown_sound);
}

// The narrow case: only the sound was set, so it is read straight from this command's payload.
void post_countdown_sound_update(const CommandActorContext& context, const GenericCommand& command) {
    post_countdown_sound<&handlers::countdown_sound_updated>(
        context, payload<K::SettingsCountdownSoundUpdate>(command).countdown_sound);
}

void post_active_tool(const CommandActorContext& context, const GenericCommand& command) {
    spawn_dispatch(context, handlers::active_tool_selected(context.window, payload<K::SelectActiveProjectTool>(command).tool));
}

// The capture child reads these settings when it starts: a restart applies them.
template <const char* Reason>
void post_restart_capture(const CommandActorContext& context, const GenericCommand& command) {
    // Without the capture actor nothing is restarted and the reason is not logged, so the log does
    // not claim a restart that was not asked for. The setting itself is already in the store.
    if (!context.local_capture) return post_unavailable(context, command);
    QLOG_INFO(kLogTarget, "{}", Reason);
    spawn_dispatch(context, context.local_capture->restart());
}
// Named arrays at namespace scope, because a string literal cannot be a template argument while
// the address of such an array can.
constexpr char kSourceSyncRestart[] = "Restarting local capture actor to apply source sync adjustment";
constexpr char kBluetoothSyncRestart[] = "Restarting local capture actor to apply bluetooth microphone sync adjustment";

// The playback child reads the quality when it starts: a restart applies it.
void post_restart_playback(const CommandActorContext& context, const GenericCommand&) {
    // The quality stays changed in the store even if the restart fails; the failure is only
    // logged.
    if (!context.playback) return spawn_dispatch(context, no_actor(kNoPlaybackActor));
    spawn_dispatch(context, context.playback->restart());
}

// The counterpart for work that needs the new state. It is consulted only for commands that got
// through the pre-store step and the store, so a kind whose pre-store function answers true would
// never reach a row placed here.
class PostStoreTable {
public:
    PostStoreTable() {
        // None of these kinds has a pre-store row, so each goes through the store first, the ones
        // named as requests included.
        row<K::SelectActiveProjectTool>(&post_active_tool);
        row<K::ProjectSourceBindingUpdate>(&post_binding_update);
        row<K::RequestCheckForUpdates>(&post_update_request<&update::UpdateActorHandle::check_for_updates>);
        row<K::RequestChangelogDialogOpen>(&post_changelog);
        row<K::RequestUpdate>(&post_update_request<&update::UpdateActorHandle::open_update_page>);
        row<K::SettingsUpdate>(&post_settings_update);
        row<K::SettingsPlaybackQualityUpdate>(&post_restart_playback);
        row<K::RequestSettingsTeleprompterTransparencyUpdate>(&post_teleprompter_transparency);
        row<K::SettingsCountdownSoundUpdate>(&post_countdown_sound_update);
        row<K::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate>(&post_restart_capture<kBluetoothSyncRestart>);
        // Adding and removing an adjustment have the same effect on capture, so both share one
        // function and one log text.
        row<K::SettingsSourceSyncAdjustmentsAdd>(&post_restart_capture<kSourceSyncRestart>);
        row<K::SettingsSourceSyncAdjustmentsRemove>(&post_restart_capture<kSourceSyncRestart>);
    }

    // May return null, for a kind that has nothing to do after the store; the caller has to test
    // it.
    [[nodiscard]] PostStart at(std::size_t index) const { return rows_[index]; }

private:
    template <class T>
    void row(PostStart start) {
        rows_[T::kIndex] = start;
    }

    // Value-initialized to null pointers, which stand for "no post-store work".
    std::array<PostStart, kKindCount> rows_{};
};

// Once the quit has begun the queues closing under a handler are how it is stopped, no fault.
rt::Task<void> run_dispatch(rt::Task<base::Status> effect, rt::CancellationToken quitting) {
    // The end of every spawned effect: nobody else sees its result, so a failure that is not
    // logged here would be lost. The quit token is read only after the effect has finished, so a
    // quit that began while it ran already counts for the log level.
    auto done = co_await std::move(effect);
    if (!done) QLOG(channel_end_level(quitting), kLogTarget, "Failed to dispatch command: {}", done.error().message());
}

const PreStoreTable& pre_store_table() {
    // Built on the first call and then shared. C++ makes this initialization happen once even with
    // several threads calling.
    static const PreStoreTable table;
    return table;
}

const PostStoreTable& post_store_table() {
    static const PostStoreTable table;
    return table;
}

}  // namespace

// Detaches the effect: the task's handle is dropped, so nothing can wait for it or cancel it
// through this call. The quit token is copied out of the context before the spawn, so the task
// holds no reference to the context itself. With no quit above, it gets a fresh token.
void spawn_dispatch(const CommandActorContext& context, rt::Task<base::Status> effect) {
    (void)rt::spawn(run_dispatch(std::move(effect), context.quit ? context.quit->quitting : rt::CancellationToken{}));
}

// Checks the scope before anything is logged or started. Take `RequestMenuShow` from window 3: the
// rule puts 3 into `Checked`, the menu task is spawned, and the answer true keeps the command from
// the store. Without a source window the rule fails, no task starts, and the caller reports "No
// window scope in menu show command".
base::Result<bool> dispatch_pre_store_effect(const CommandActorContext& context, const GenericCommand& command) {
    const PreStoreRow& row = pre_store_table().at(command.kind.index());
    // No row means no effect to run, and false sends the command on to the store. This is the
    // usual path of plain state commands.
    if (!row.start) return false;
    auto checked = check_scope(row.scope, command);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Logged only for a request whose scope has passed, so the line means the handler is about to
    // be started.
    if (!row.info.empty()) QLOG_INFO(kLogTarget, "{}", row.info);
    return row.start(context, command, std::move(*checked));
}

// To be called once the store has applied the command, as its functions assume the new state. It
// returns nothing: each function logs its own failure or leaves that to its task.
void dispatch_post_store_effect(const CommandActorContext& context, const GenericCommand& command) {
    if (PostStart start = post_store_table().at(command.kind.index())) start(context, command);
}

// Lists the kinds whose row is registered as having no handler, in variant order. The names are
// views into the static name list, so the result may be kept.
std::vector<std::string_view> unbuilt_commands() {
    std::vector<std::string_view> names;
    for (std::size_t index = 0; index < kKindCount; ++index) {
        // One test over both tables, so a kind that is unbuilt in both is listed once. Kinds
        // without any row are not listed, since having no effect is not the same as lacking a
        // handler.
        if (pre_store_table().at(index).unbuilt || post_store_table().at(index) == &post_unavailable)
            names.push_back(store::CommandKind::kNames[index]);
    }
    return names;
}

}  // namespace quenda::process::main::runtime::actors::command
