#include "process/main/runtime/actors/project/project_actor.hpp"

#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/operations.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/content.hpp>
#include <quenda/store/model/routing.hpp>

#include <unordered_set>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSendFailed = "Failed to send request to project actor: ";

using StoreReceiver = rt::broadcast::Receiver<store::StoreUpdate>;
using IdSet = std::unordered_set<std::string, base::FxHash, std::equal_to<>>;

rt::Task<base::Status> send_request(RequestSender requests, ProjectActorRequest request, bool prefixed) {
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (sent) co_return base::Status{};
    base::Error error = sent.error().to_error();
    if (prefixed) co_return base::fail(std::string(kSendFailed) + error.message());
    co_return std::unexpected(std::move(error));
}

// Queues the request, then waits for its reply; a reply dropped unanswered is the reply
// channel's closed error.
template <class T>
rt::Task<base::Result<T>> ask(RequestSender requests, ProjectActorRequest request, rt::oneshot::Receiver<base::Result<T>> reply,
                              bool prefixed) {
    auto sending = send_request(std::move(requests), std::move(request), prefixed);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
    auto answer = co_await reply;
    if (!answer) co_return std::unexpected(answer.error().to_error());
    co_return std::move(*answer);
}

template <class T, class Request, class... Fields>
rt::Task<base::Result<T>> ask_with(const RequestSender& requests, bool prefixed, Fields... fields) {
    auto [tx, rx] = rt::oneshot::channel<base::Result<T>>();
    return ask<T>(requests, ProjectActorRequest(Request{std::move(fields)..., std::move(tx)}), std::move(rx), prefixed);
}

rt::Task<base::Status> close_each(ProjectActorHandle handle) {
    std::vector<std::string> ids;
    {
        auto reading = handle.project_handles->read();
        auto handles = co_await reading;
        for (const auto& [id, project] : *handles) ids.push_back(id);
    }
    for (auto& id : ids) {
        auto closing = handle.close(std::move(id));
        if (auto closed = co_await std::move(closing); !closed) co_return closed;
    }
    co_return base::Status{};
}

rt::Task<base::Result<fs::path>> find_medias_path(ProjectHandles project_handles, std::string project_id) {
    auto reading = project_handles->read();
    auto handles = co_await reading;
    const auto it = handles->find(project_id);
    if (it == handles->end()) co_return base::fail("Project not found");
    co_return it->second.medias_path;
}

// Flags the projects whose saved content a patch changed, then shows each newly dirty one
// as Dirty.
rt::Task<base::Status> handle_store_update(ProjectActorState state, store::StoreUpdate update) {
    const auto* records = update.patch();
    if (!records) co_return base::Status{};
    IdSet changed;
    for (const store::GenericPatchRecord& record : *records) {
        const std::string* project_id = store::routing::project_id(record.patch->scope);
        if (project_id && store::project_content_changed(record.patch->kind)) changed.insert(*project_id);
    }
    if (changed.empty()) co_return base::Status{};
    std::vector<std::string> newly_dirty;
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        for (const std::string& id : changed) {
            const auto it = handles->find(id);
            if (it == handles->end()) {
                QLOG_WARN(kLogTarget, "Received store update, but project handle not found for project: {}", id);
                continue;
            }
            if (it->second.dirty) continue;
            it->second.dirty = true;
            newly_dirty.push_back(id);
        }
    }
    for (std::string& id : newly_dirty) {
        auto updating = set_project_storage_status(state.commands, std::move(id), store::ProjectStorageStatus::Dirty);
        if (auto updated = co_await std::move(updating); !updated) co_return updated;
    }
    co_return base::Status{};
}

// Offers one Save per dirty project to the actor's own queue without waiting: the actor
// would wait on itself when the queue is full, so a project that finds no room stays dirty
// for the next tick.
rt::Task<base::Status> handle_auto_save_interval(ProjectActorState state) {
    std::vector<std::string> dirty;
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        for (const auto& [id, handle] : *handles)
            if (handle.dirty) dirty.push_back(id);
    }
    for (std::string& id : dirty) {
        auto offered = state.self.try_send(requests::Save{std::move(id)});
        if (offered) continue;
        if (offered.error().kind == rt::mpsc::TrySendError<ProjectActorRequest>::Kind::Full) break;
        co_return base::fail(std::string(kSendFailed) + offered.error().to_error().message());
    }
    co_return base::Status{};
}

rt::Task<void> run_project_actor(ProjectActorState state, RequestReceiver requests, StoreReceiver updates) {
    rt::Interval ticks(kAutoSavePeriod, rt::MissedTickBehavior::Delay, rt::current_clock());
    for (;;) {
        // Named futures: g++ 12 may destroy temporaries of a co_await expression twice.
        auto next_request = requests.recv();
        auto next_update = updates.recv();
        auto tick = ticks.tick();
        auto either = rt::select(next_request, next_update, tick);
        auto event = co_await either;
        if (event.index() == 0) {
            auto& request = std::get<0>(event);
            if (!request) co_return;  // cannot happen while the state holds a sender
            auto handling = handle_request(state, std::move(*request));
            if (auto handled = co_await std::move(handling); !handled)
                QLOG_ERROR(kLogTarget, "Failed to handle project actor request: {}", handled.error().detailed());
        } else if (event.index() == 1) {
            auto& update = std::get<1>(event);
            if (!update) {
                if (update.error().is_lagged()) {
                    QLOG_WARN(kLogTarget, "Project actor lagged store updates: {}", update.error().skipped);
                    continue;
                }
                QLOG_ERROR(kLogTarget, "Failed to receive store update: {}", update.error().to_error().detailed());
                co_return;
            }
            auto handling = handle_store_update(state, std::move(*update));
            if (auto handled = co_await std::move(handling); !handled)
                QLOG_ERROR(kLogTarget, "Failed to handle store update: {}", handled.error().detailed());
        } else {
            auto saving = handle_auto_save_interval(state);
            if (auto offered = co_await std::move(saving); !offered)
                QLOG_ERROR(kLogTarget, "Failed to handle auto save interval: {}", offered.error().detailed());
        }
    }
}

}  // namespace

std::string debug_text(const OpenedProject& project) {
    return "OpenedProject { project_id: " + json::debug_text(project.project_id) +
           ", project_path: " + base::quoted_path(project.project_path) + ", name: " + json::debug_text(project.name) +
           ", medias_path: " + base::quoted_path(project.medias_path) + " }";
}

std::string debug_text(const ProjectMetadata& metadata) {
    return "ProjectMetadata { id: " + json::debug_text(metadata.id) + ", path: " + base::quoted_path(metadata.path) +
           ", name: " + json::debug_text(metadata.name) + ", medias_path: " + base::quoted_path(metadata.medias_path) +
           " }";
}

rt::Task<base::Result<OpenedProject>> ProjectActorHandle::create(std::optional<std::string> template_name) const {
    return ask_with<OpenedProject, requests::Create>(requests, true, std::move(template_name));
}

rt::Task<base::Result<OpenedProject>> ProjectActorHandle::open(
    fs::path project_path, std::optional<std::optional<std::string>> create_if_not_exist) const {
    return ask_with<OpenedProject, requests::Open>(requests, true, std::move(project_path), std::move(create_if_not_exist));
}

rt::Task<base::Result<OpenedProject>> ProjectActorHandle::duplicate(std::optional<fs::path> project_path,
                                                                    std::optional<std::string> project_id) const {
    return ask_with<OpenedProject, requests::Duplicate>(requests, true, std::move(project_path), std::move(project_id));
}

rt::Task<base::Status> ProjectActorHandle::delete_project(std::optional<fs::path> project_path,
                                                          std::optional<std::string> project_id) const {
    return ask_with<void, requests::Delete>(requests, false, std::move(project_path), std::move(project_id));
}

rt::Task<base::Status> ProjectActorHandle::delete_medias(std::string project_id) const {
    return ask_with<void, requests::DeleteMedias>(requests, false, std::move(project_id));
}

rt::Task<base::Result<OpenedProject>> ProjectActorHandle::rename(RenameProjectParams params) const {
    return ask_with<OpenedProject, requests::Rename>(requests, false, std::move(params));
}

rt::Task<base::Status> ProjectActorHandle::close(std::string project_id) const {
    return ask_with<void, requests::Close>(requests, true, std::move(project_id));
}

rt::Task<base::Status> ProjectActorHandle::refresh_recent_projects() const {
    return send_request(requests, requests::RefreshRecentProjects{}, false);
}

rt::Task<base::Status> ProjectActorHandle::close_all() const { return close_each(*this); }

rt::Task<base::Result<fs::path>> ProjectActorHandle::medias_path(std::string project_id) const {
    return find_medias_path(project_handles, std::move(project_id));
}

ProjectActorHandle spawn_project_actor(store::StoreManager store_manager, CommandSender commands) {
    auto [tx, rx] = rt::mpsc::channel<ProjectActorRequest>(kRequestCapacity);
    ProjectHandles handles = std::make_shared<rt::RwLock<ProjectHandleMap>>();
    // Subscribed here, before the loop's task exists, so no update applied after the spawn
    // is missed.
    StoreReceiver updates = store_manager.subscribe();
    ProjectActorState state{tx, handles, std::move(store_manager), std::move(commands)};
    rt::spawn(run_project_actor(std::move(state), std::move(rx), std::move(updates)));
    return ProjectActorHandle{std::move(tx), std::move(handles)};
}

}  // namespace quenda::process::main::runtime::actors::project
