#include "process/main/runtime/actors/project/project_actor.hpp"

#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/lifecycle.hpp"
#include "process/main/runtime/actors/project/operations.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/content.hpp>
#include <quenda/store/model/routing.hpp>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSendFailed = "Failed to send request to project actor: ";
// Store updates handled in a row before the loop waits on all its sources again.
constexpr std::size_t kStoreUpdateBurst = 64;

using StoreReceiver = rt::broadcast::Receiver<store::StoreUpdate>;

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

rt::Task<base::Status> refusal_as_failure(ProjectActorHandle handle, std::string project_id) {
    auto closing = handle.close_answering(std::move(project_id), CloseWay::RefusedWhileUnderWay);
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    if (closed->refused) co_return std::unexpected(std::move(*closed->refused));
    co_return base::Status{};
}

rt::Task<base::Result<OpenedProject>> rename_refusal_as_failure(ProjectActorHandle handle, RenameProjectParams params) {
    auto renaming = handle.rename_answering(std::move(params));
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    if (renamed->refused) co_return std::unexpected(std::move(*renamed->refused));
    co_return std::move(renamed->opened);
}

// One failed close (a project whose close is under way already is "Project not found") leaves the
// others to close all the same; the first failure is the answer.
rt::Task<base::Status> close_each(ProjectActorHandle handle) {
    std::vector<std::string> ids;
    {
        auto reading = handle.project_handles->read();
        auto handles = co_await reading;
        for (const auto& [id, project] : *handles) ids.push_back(id);
    }
    base::Status outcome;
    for (auto& id : ids) {
        auto closing = handle.close(std::move(id));
        if (auto closed = co_await std::move(closing); !closed && outcome) outcome = std::move(closed);
    }
    co_return outcome;
}

rt::Task<base::Result<fs::path>> find_medias_path(ProjectHandles project_handles, std::shared_ptr<ProjectTakes> takes,
                                                  std::string project_id) {
    auto reading = project_handles->read();
    auto handles = co_await reading;
    const auto it = handles->find(project_id);
    // A project whose close, rename or delete is under way takes no new media.
    if (it == handles->end() || takes->find(project_id, std::nullopt)) co_return base::fail("Project not found");
    co_return it->second.medias_path;
}

// The projects whose saved content an update changes, each once (views into the update).
std::vector<std::string_view> changed_projects(const store::StoreUpdate& update) {
    std::vector<std::string_view> changed;
    const auto* records = update.patch();
    if (!records) return changed;  // history counts change nothing saved
    for (const store::GenericPatchRecord& record : *records) {
        const std::string* project_id = store::routing::project_id(record.patch->scope);
        if (!project_id || !store::project_content_changed(record.patch->kind)) continue;
        if (std::find(changed.begin(), changed.end(), *project_id) == changed.end()) changed.push_back(*project_id);
    }
    return changed;
}

// Under the map's write lock: flags each project dirty and answers those that were not.
std::vector<std::string> flag_dirty(ProjectHandleMap& handles, const std::vector<std::string_view>& changed) {
    std::vector<std::string> newly_dirty;
    for (const std::string_view id : changed) {
        const auto it = handles.find(id);
        if (it == handles.end()) {
            QLOG_WARN(kLogTarget, "Received store update, but project handle not found for project: {}", id);
            continue;
        }
        if (it->second.dirty) continue;
        it->second.dirty = true;
        newly_dirty.emplace_back(id);
    }
    return newly_dirty;
}

// Shows each newly dirty project as Dirty; the first failure ends the step.
rt::Task<base::Status> show_dirty(CommandSender commands, std::vector<std::string> newly_dirty) {
    for (std::string& id : newly_dirty) {
        auto updating = set_project_storage_status(commands, std::move(id), store::ProjectStorageStatus::Dirty);
        if (auto updated = co_await std::move(updating); !updated) co_return updated;
    }
    co_return base::Status{};
}

// Flags the projects whose saved content the update changed, then shows each newly dirty
// one.
rt::Task<base::Status> handle_store_update(ProjectActorState state, store::StoreUpdate update) {
    const std::vector<std::string_view> changed = changed_projects(update);
    if (changed.empty()) co_return base::Status{};
    std::vector<std::string> newly_dirty;
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        newly_dirty = flag_dirty(*handles, changed);
    }
    if (newly_dirty.empty()) co_return base::Status{};
    auto showing = show_dirty(std::move(state.commands), std::move(newly_dirty));
    co_return co_await std::move(showing);
}

// Under the map's write lock: flags every open project and answers those that were not.
std::vector<std::string> flag_all_dirty(ProjectHandleMap& handles) {
    std::vector<std::string> newly_dirty;
    for (auto& [id, handle] : handles) {
        if (handle.dirty) continue;
        handle.dirty = true;
        newly_dirty.push_back(id);
    }
    return newly_dirty;
}

// A lagged receiver lost updates it cannot name, so any open project may have changed:
// each is flagged, and each newly dirty one shown, so that the next tick saves it.
rt::Task<base::Status> handle_lagged_updates(ProjectActorState state, std::uint64_t skipped) {
    QLOG_WARN(kLogTarget, "Project actor lagged store updates: {}", skipped);
    std::vector<std::string> newly_dirty;
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        newly_dirty = flag_all_dirty(*handles);
    }
    auto showing = show_dirty(std::move(state.commands), std::move(newly_dirty));
    co_return co_await std::move(showing);
}

// Before the quit's save, and before a close at the quit reads its project's flag: the updates
// the store published before it asked, which the loop may not have taken yet, flag their
// projects. Nothing is shown: the command actor has stopped, or the project is closing.
rt::Task<void> flag_published_updates(ProjectActorState state, StoreReceiver& updates) {
    auto locking = state.project_handles->write();
    auto handles = co_await locking;
    for (;;) {
        auto update = updates.try_recv();
        if (update) {
            (void)flag_dirty(*handles, changed_projects(*update));
            continue;
        }
        if (!update.error().is_lagged()) break;  // none left, or closed
        QLOG_WARN(kLogTarget, "Project actor lagged store updates: {}", update.error().skipped);
        (void)flag_all_dirty(*handles);
    }
}

// The map's lock kept through a burst of updates, with the id of the last project found
// dirty under it: a burst's edits are mostly of one project, which is then not looked up again.
struct MapHold {
    std::optional<rt::WriteGuard<ProjectHandleMap>> map;
    std::string_view dirty_id;  // a key of `map`, or empty

    void reset() {
        dirty_id = {};
        map.reset();
    }
};

// The same without suspending, for the usual case of a free map and nothing newly dirty:
// a burst of edits of a project already dirty costs one lookup. The map's lock, once taken, is kept in
// `held` for the updates that follow in the same burst. False when the update needs the
// suspending path (the map is locked elsewhere, or a status is to be shown); nothing is
// changed then.
bool handled_at_once(const ProjectActorState& state, const store::StoreUpdate& update, MapHold& held) {
    const auto* records = update.patch();
    if (!records) return true;
    for (const store::GenericPatchRecord& record : *records) {
        const std::string* project_id = store::routing::project_id(record.patch->scope);
        if (!project_id) continue;
        if (!held.map) {
            if (auto free = state.project_handles->try_write()) held.map.emplace(std::move(*free));
        }
        // A project already dirty stays so whatever the patch changes: its fields are not read.
        if (held.map) {
            if (!held.dirty_id.empty() && *project_id == held.dirty_id) continue;
            const auto it = (*held.map)->find(*project_id);
            if (it != (*held.map)->end() && it->second.dirty) {
                held.dirty_id = it->first;
                continue;
            }
        }
        if (store::project_content_changed(record.patch->kind)) return false;
    }
    return true;
}

std::atomic<int>& auto_save_holds() {
    static std::atomic<int> holds = 0;
    return holds;
}

// Offers one Save per dirty project to the actor's own queue without waiting: the actor
// would wait on itself when the queue is full, so a project that finds no room stays dirty
// for the next tick.
rt::Task<base::Status> handle_auto_save_interval(ProjectActorState state) {
    if (auto_save_holds().load() > 0) co_return base::Status{};
    auto listing = dirty_projects(state.project_handles);
    std::vector<std::string> dirty = co_await std::move(listing);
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
    std::vector<store::StoreUpdate> burst;  // kept between bursts for its room
    burst.reserve(kStoreUpdateBurst);
    for (;;) {
        // Named first: the co_await rule (CONTRIBUTING.md).
        auto next_request = requests.recv();
        auto next_update = updates.recv();
        auto tick = ticks.tick();
        auto either = rt::select(next_request, next_update, tick);
        auto event = co_await either;
        if (event.index() == 0) {
            auto& request = std::get<0>(event);
            if (!request) co_return;  // cannot happen while the state holds a sender
            if (std::holds_alternative<requests::SaveOnQuit>(*request) ||
                std::holds_alternative<requests::FlagPublished>(*request)) {
                auto flagging = flag_published_updates(state, updates);
                co_await std::move(flagging);
            }
            auto handling = handle_request(state, std::move(*request));
            if (auto handled = co_await std::move(handling); !handled)
                QLOG(channel_end_level(state.links.quitting), kLogTarget, "Failed to handle project actor request: {}",
                     handled.error().detailed());
        } else if (event.index() == 1) {
            auto& first = std::get<1>(event);
            if (!first) {
                if (first.error().is_lagged()) {
                    auto flagging = handle_lagged_updates(state, first.error().skipped);
                    auto flagged = co_await std::move(flagging);
                    if (!flagged)
                        QLOG(channel_end_level(state.links.quitting), kLogTarget, "Failed to handle store update: {}",
                             flagged.error().detailed());
                    continue;
                }
                QLOG_ERROR(kLogTarget, "Failed to receive store update: {}", first.error().to_error().detailed());
                co_return;
            }
            // Updates come in bursts: the ones already there are taken without a new wait, a
            // batch under one lock, a bounded number of them so that requests and ticks still
            // get their turn.
            burst.clear();
            burst.push_back(std::move(*first));
            MapHold held;
            for (std::size_t taken = 1;;) {
                for (store::StoreUpdate& update : burst) {
                    if (handled_at_once(state, update, held)) continue;
                    held.reset();  // never kept across a wait
                    auto handling = handle_store_update(state, std::move(update));
                    if (auto handled = co_await std::move(handling); !handled)
                        QLOG(channel_end_level(state.links.quitting), kLogTarget, "Failed to handle store update: {}",
                             handled.error().detailed());
                }
                burst.clear();
                if (taken >= kStoreUpdateBurst) break;
                auto more = updates.try_recv_many(burst, kStoreUpdateBurst - taken);
                if (more) {
                    taken += *more;
                } else if (more.error().is_lagged()) {
                    held.reset();  // never kept across a wait
                    auto flagging = handle_lagged_updates(state, more.error().skipped);
                    auto flagged = co_await std::move(flagging);
                    if (!flagged)
                        QLOG(channel_end_level(state.links.quitting), kLogTarget, "Failed to handle store update: {}",
                             flagged.error().detailed());
                } else {
                    break;  // none waiting, or closed: the next wait tells
                }
            }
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

std::string debug_text(const RenameProjectParams& params) {
    const std::string path = params.project_path ? "Some(" + base::quoted_path(*params.project_path) + ")" : "None";
    const std::string id = params.project_id ? "Some(" + json::debug_text(*params.project_id) + ")" : "None";
    return "RenameProjectParams { project_path: " + path + ", project_id: " + id +
           ", new_name: " + json::debug_text(params.new_name) + " }";
}

std::string RenameProjectError::debug() const {
    switch (kind) {
        case Kind::ProjectNotFound: return "ProjectNotFound";
        case Kind::MalformedProject: return "MalformedProject(" + json::debug_text(value) + ")";
        case Kind::Other: break;
    }
    return "Other(" + json::debug_text(value) + ")";
}

std::string debug_text(const ProjectMetadata& metadata) {
    return "ProjectMetadata { id: " + json::debug_text(metadata.id) + ", path: " + base::quoted_path(metadata.path) +
           ", name: " + json::debug_text(metadata.name) + ", medias_path: " + base::quoted_path(metadata.medias_path) +
           " }";
}

ScopedAutoSaveHold::ScopedAutoSaveHold() { ++auto_save_holds(); }

ScopedAutoSaveHold::~ScopedAutoSaveHold() { --auto_save_holds(); }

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
    return rename_refusal_as_failure(*this, std::move(params));
}

rt::Task<base::Result<RenameEnd>> ProjectActorHandle::rename_answering(RenameProjectParams params) const {
    return ask_with<RenameEnd, requests::Rename>(requests, false, std::move(params));
}

rt::Task<base::Status> ProjectActorHandle::close(std::string project_id) const {
    return refusal_as_failure(*this, std::move(project_id));
}

rt::Task<base::Result<CloseEnd>> ProjectActorHandle::close_answering(std::string project_id, CloseWay way) const {
    auto [tx, rx] = rt::oneshot::channel<base::Result<CloseEnd>>();
    requests::Close close{.project_id = std::move(project_id), .reply = std::move(tx), .way = way};
    return ask<CloseEnd>(requests, ProjectActorRequest(std::move(close)), std::move(rx), true);
}

rt::Task<base::Status> ProjectActorHandle::refresh_recent_projects() const {
    return send_request(requests, requests::RefreshRecentProjects{}, false);
}

rt::Task<base::Status> ProjectActorHandle::close_all() const { return close_each(*this); }

rt::Task<base::Status> ProjectActorHandle::save_on_quit(UnwrittenProjects unwritten) const {
    return ask_with<void, requests::SaveOnQuit>(requests, true, std::move(unwritten));
}

rt::Task<base::Result<fs::path>> ProjectActorHandle::medias_path(std::string project_id) const {
    return find_medias_path(project_handles, takes, std::move(project_id));
}

ProjectActorHandle spawn_project_actor(store::StoreManager store_manager, CommandSender commands,
                                       ProjectActorLinks links) {
    auto [tx, rx] = rt::mpsc::channel<ProjectActorRequest>(kRequestCapacity);
    ProjectHandles handles = std::make_shared<rt::RwLock<ProjectHandleMap>>();
    // Subscribed here, before the loop's task exists, so no update applied after the spawn
    // is missed.
    StoreReceiver updates = store_manager.subscribe();
    auto takes = std::make_shared<ProjectTakes>();
    ProjectActorState state{tx, handles, std::move(store_manager), std::move(commands), std::move(links), takes};
    (void)rt::spawn(sweep_unfinished_copies(state));
    rt::spawn(run_project_actor(std::move(state), std::move(rx), std::move(updates)));
    return ProjectActorHandle{std::move(tx), std::move(handles), std::move(takes)};
}

}  // namespace quenda::process::main::runtime::actors::project
