#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/lifecycle.hpp"
#include "process/main/runtime/actors/project/operations.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/uuid.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store_persistence/project.hpp>

#include <ctime>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

namespace K = store::variants::CommandKind;

store::GenericCommand unscoped_command(store::CommandKind kind) { return store::GenericCommand{.kind = std::move(kind)}; }

store::GenericCommand session_scoped(store::CommandKind kind, std::string session_id) {
    return store::GenericCommand{.kind = std::move(kind),
                                 .scope = store::Scope(store::ProjectLoadingSessionScope{std::move(session_id)})};
}

// The operations run inside a loading session, with their wording.
struct LongOperation {
    const char* message;  // shown while it runs
    const char* context;  // the report's context and the error reply's prefix
    bool loop_logs_failure;
};

constexpr LongOperation kCreate{"Creating project...", "Failed to create project", true};
constexpr LongOperation kOpen{"Opening project...", "Failed to open project", false};
constexpr LongOperation kDuplicate{"Duplicating project...", "Failed to duplicate project", false};
constexpr LongOperation kRename{"Renaming project...", "Failed to rename project", false};

std::string debug_reply(const base::Result<OpenedProject>& reply) {
    return reply ? "Ok(" + debug_text(*reply) + ")" : "Err(" + debug_text(reply.error()) + ")";
}
std::string debug_reply(const base::Status& reply) { return reply ? "Ok(())" : "Err(" + debug_text(reply.error()) + ")"; }

// Hands the reply over; a requester that has gone is the request's error.
template <class T>
base::Status deliver(Reply<T> reply, base::Result<T> value) {
    const bool success = value.has_value();
    auto sent = std::move(reply).send(std::move(value));
    if (sent) return {};
    if (success) return base::fail("Failed to send reply to project actor: " + debug_reply(sent.error()));
    return base::fail("Failed to send reply to project actor " + debug_reply(sent.error()));
}

// Starts the session, runs the operation, then closes the session and answers, or fails the
// session, reports the failure and answers with it.
rt::Task<base::Status> in_loading_session(ProjectActorState state, LongOperation kind,
                                          rt::Task<base::Result<OpenedProject>> operation, Reply<OpenedProject> reply) {
    auto starting = start_project_loading_session(state.commands, kind.message);
    auto session = co_await std::move(starting);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto outcome = co_await std::move(operation);
    if (outcome) {
        auto closing = close_project_loading_session(std::move(*session));
        if (auto closed = co_await std::move(closing); !closed) co_return closed;
        co_return deliver(std::move(reply), std::move(outcome));
    }
    base::Error error = std::move(outcome.error());
    auto failing = fail_project_loading_session(std::move(*session), error.message());
    if (auto failed = co_await std::move(failing); !failed) co_return failed;
    error_reporting::capture_error_with_message(error, kind.context);
    base::Result<OpenedProject> answer =
        base::fail(std::string(kind.context) + ": " + error.detailed());
    if (auto delivered = deliver(std::move(reply), std::move(answer)); !delivered) co_return delivered;
    if (kind.loop_logs_failure) co_return std::unexpected(std::move(error));
    co_return base::Status{};
}

rt::Task<base::Status> save(ProjectActorState state, std::string project_id) {
    auto marking = set_project_storage_status(state.commands, project_id, store::ProjectStorageStatus::Saving);
    if (auto marked = co_await std::move(marking); !marked) co_return marked;
    auto saving = save_project(state, project_id);
    auto saved = co_await std::move(saving);
    store::ProjectStorageStatus status = store::ProjectStorageStatus::Saved;
    if (!saved) {
        QLOG_ERROR(kLogTarget, "Failed to save project: {}", saved.error().detailed());
        error_reporting::capture_error_with_message(saved.error(), "Failed to save project");
        status = store::ProjectStorageStatus::Error;
    }
    auto updating = set_project_storage_status(state.commands, std::move(project_id), status);
    co_return co_await std::move(updating);
}

rt::Task<base::Status> answer_save_on_quit(ProjectActorState state, UnwrittenProjects unwritten, Reply<void> reply) {
    auto saving = save_dirty_projects_on_quit(std::move(state), std::move(unwritten));
    co_await std::move(saving);
    co_return deliver(std::move(reply), base::Status{});
}

// Answers an operation without a loading session: success, or its failure reported under
// `context` and answered with `prefix` + its full form.
rt::Task<base::Status> answer_outcome(rt::Task<base::Status> operation, Reply<void> reply, const char* context,
                                      bool prefixed) {
    auto outcome = co_await std::move(operation);
    if (outcome) co_return deliver(std::move(reply), std::move(outcome));
    error_reporting::capture_error_with_message(outcome.error(), context);
    if (!prefixed) co_return deliver(std::move(reply), std::move(outcome));
    co_return deliver(std::move(reply), base::Status(base::fail(std::string(context) + ": " + outcome.error().detailed())));
}

// The closing flag first, for a request naming an id: a failed dispatch drops the reply.
rt::Task<base::Status> delete_request(ProjectActorState state, requests::Delete request) {
    if (request.project_id) {
        auto flagging = send_command(
            state.commands, store::GenericCommand{.kind = K::ProjectClosingUpdate{.closing = true},
                                                  .scope = store::Scope(store::ProjectScope{*request.project_id})});
        if (auto sent = co_await std::move(flagging); !sent) co_return sent;
    }
    auto deleting = delete_project(state, std::move(request.project_path), std::move(request.project_id));
    auto answering = answer_outcome(std::move(deleting), std::move(request.reply), "Failed to delete project", true);
    co_return co_await std::move(answering);
}

// Which operation each request runs.
struct Dispatch {
    ProjectActorState& state;

    rt::Task<base::Status> operator()(requests::Create& create) const {
        auto operation = create_project(state, std::move(create.template_name));
        return in_loading_session(state, kCreate, std::move(operation), std::move(create.reply));
    }
    rt::Task<base::Status> operator()(requests::Open& open) const {
        auto operation = open_project_from_path(state, std::move(open.project_path), std::move(open.create_if_not_exist));
        return in_loading_session(state, kOpen, std::move(operation), std::move(open.reply));
    }
    rt::Task<base::Status> operator()(requests::Save& save_request) const {
        return save(state, std::move(save_request.project_id));
    }
    rt::Task<base::Status> operator()(requests::Duplicate& duplicate) const {
        auto operation = duplicate_project(state, std::move(duplicate.project_path), std::move(duplicate.project_id));
        return in_loading_session(state, kDuplicate, std::move(operation), std::move(duplicate.reply));
    }
    rt::Task<base::Status> operator()(requests::Rename& rename) const {
        auto operation = rename_project(state, std::move(rename.params));
        return in_loading_session(state, kRename, std::move(operation), std::move(rename.reply));
    }
    rt::Task<base::Status> operator()(requests::Close& close) const {
        return answer_outcome(close_project(state, std::move(close.project_id)), std::move(close.reply),
                              "Failed to close project", true);
    }
    rt::Task<base::Status> operator()(requests::Delete& request) const { return delete_request(state, std::move(request)); }
    rt::Task<base::Status> operator()(requests::DeleteMedias& request) const {
        return answer_outcome(delete_project_medias(state, std::move(request.project_id)), std::move(request.reply),
                              "Failed to delete project medias", false);
    }
    rt::Task<base::Status> operator()(requests::RefreshRecentProjects&) const { return refresh_recent_projects(state); }
    rt::Task<base::Status> operator()(requests::SaveOnQuit& quit) const {
        return answer_save_on_quit(state, std::move(quit.unwritten), std::move(quit.reply));
    }
};

}  // namespace

std::string debug_template(const std::optional<std::string>& template_name) {
    return template_name ? "Some(" + json::debug_text(*template_name) + ")" : "None";
}

std::string local_time_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    return std::string(text, length);
}

rt::Task<base::Result<LoadingSessionHandle>> start_project_loading_session(CommandSender commands,
                                                                           std::string message) {
    std::string id = base::new_uuid_v4();
    store::ProjectLoadingSession session{
        .id = id, .status = store::ProjectLoadingSessionStatus::Loading{.progress = std::nullopt, .message = std::move(message)}};
    auto sending = send_command(commands, unscoped_command(K::ProjectLoadingSessionCreate{std::move(session)}));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return LoadingSessionHandle{std::move(id), std::move(commands)};
}

rt::Task<base::Status> close_project_loading_session(LoadingSessionHandle session) {
    return send_command(std::move(session.commands), session_scoped(K::ProjectLoadingSessionClose{}, std::move(session.id)));
}

rt::Task<base::Status> fail_project_loading_session(LoadingSessionHandle session, std::string error) {
    store::ProjectLoadingSessionStatus status = store::ProjectLoadingSessionStatus::Error{.error = std::move(error)};
    return send_command(std::move(session.commands),
                        session_scoped(K::ProjectLoadingSessionStatusUpdate{std::move(status)}, std::move(session.id)));
}

rt::Task<base::Status> set_project_storage_status(CommandSender commands, std::string project_id,
                                                  store::ProjectStorageStatus status) {
    return send_command(std::move(commands),
                        store::GenericCommand{.kind = K::ProjectStorageStatusUpdate{status},
                                              .scope = store::Scope(store::ProjectScope{std::move(project_id)})});
}

rt::Task<base::Status> save_project(ProjectActorState state, std::string project_id) {
    QLOG_INFO(kLogTarget, "Saving project... ({})", project_id);
    std::optional<store::Project> project;
    {
        auto reading = state.store_manager.store()->read();
        auto store = co_await reading;
        if (const store::Project* found = store::get_project(store->root, project_id)) project = *found;
    }
    if (!project) co_return base::fail("Project not found: " + project_id);
    auto locking = state.project_handles->write();
    auto handles = co_await locking;
    const auto it = handles->find(project_id);
    if (it == handles->end()) co_return base::fail("Project handle not found for project: " + project_id);
    // The map stays locked for the whole write: no scan, flagging or registration meanwhile.
    auto writing = store_persistence::save_project_tree(it->second.database, std::move(*project));
    if (auto written = co_await std::move(writing); !written) co_return written;
    it->second.dirty = false;
    QLOG_INFO(kLogTarget, "Project saved. ({})", project_id);
    co_return base::Status{};
}

rt::Task<std::vector<std::string>> dirty_projects(ProjectHandles project_handles) {
    std::vector<std::string> dirty;
    auto reading = project_handles->read();
    auto handles = co_await reading;
    for (const auto& [id, handle] : *handles)
        if (handle.dirty) dirty.push_back(id);
    co_return dirty;
}

rt::Task<void> save_dirty_projects_on_quit(ProjectActorState state, UnwrittenProjects unwritten) {
    auto listing = dirty_projects(state.project_handles);
    const std::vector<std::string> dirty = co_await std::move(listing);
    const auto tell_left = [&](std::size_t done) {
        if (unwritten) unwritten(std::vector<std::string>(dirty.begin() + static_cast<std::ptrdiff_t>(done), dirty.end()));
    };
    tell_left(0);
    for (std::size_t i = 0; i < dirty.size(); ++i) {
        const std::string& id = dirty[i];
        auto saving = save_project(state, id);
        if (auto saved = co_await std::move(saving); !saved) {
            QLOG_ERROR(kLogTarget, "Failed to save project {} before the program ends: {}", id, saved.error().detailed());
        } else {
            QLOG_INFO(kLogTarget, "Saved project {} before the program ends", id);
        }
        // A failed save has said so itself: it is not left for the quit's bound to say again.
        tell_left(i + 1);
    }
}

rt::Task<base::Result<OpenedProject>> create_project(ProjectActorState state, std::optional<std::string> template_name) {
    QLOG_INFO(kLogTarget, "Creating new project from template {}", debug_template(template_name));
    auto project = create_project_from_template(template_name.value_or(kDefaultTemplate));
    if (!project) co_return std::unexpected(std::move(project.error()));
    auto placing = path::new_project_path(state.store_manager, local_time_name());
    auto root = co_await std::move(placing);
    if (!root) co_return std::unexpected(std::move(root.error()));
    auto creating = create_project_bundle(*root, *project);
    auto handle = co_await std::move(creating);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    OpenedProject opened{project->id, *root, project->name, handle->medias_path};
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        handles->insert_or_assign(project->id, std::move(*handle));
    }
    auto dispatching = send_command(state.commands, unscoped_command(K::ProjectCreate{std::move(*project)}));
    if (auto sent = co_await std::move(dispatching); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return opened;
}

rt::Task<base::Status> handle_request(ProjectActorState state, ProjectActorRequest request) {
    return std::visit(Dispatch{state}, request);
}

}  // namespace quenda::process::main::runtime::actors::project
