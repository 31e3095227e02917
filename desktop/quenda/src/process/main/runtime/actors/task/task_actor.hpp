#pragma once

// The task actor: the main process's one entry to background work. Its handle holds the
// task manager, the per-request update broadcasts and the command queue's sending end; its
// operations run in the caller's task. Its only task forwards the workers' progress to the
// broadcasts. Every execution is listed in the store as a running task while it lasts.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/task/updates.hpp"
#include "tasks/kind_info.hpp"

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/task/executor.hpp>
#include <quenda/task/manager.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace quenda::process::main::runtime::actors::task {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::task";
inline constexpr std::size_t kTaskUpdateBroadcastCapacity = 16;

using TaskUpdateReceiver = rt::broadcast::Receiver<quenda::task::TaskUpdate>;

// The end of a request's subscription, asked of the forwarder; `done` is answered once every
// update queued before the ask has been handed on and the broadcast is gone.
struct SubscriptionEnd {
    quenda::task::TaskRequestId id = 0;
    rt::oneshot::Sender<std::monostate> done;
};

// One broadcast per request id, from the first subscription until the request's execution
// through the handle ends.
struct TaskUpdateSubscriptions {
    rt::Mutex<std::unordered_map<quenda::task::TaskRequestId, rt::broadcast::Sender<quenda::task::TaskUpdate>,
                                 base::FxHash>>
        broadcasts;
    // To the forwarder: a run's last updates may still wait in the update queue when its
    // outcome arrives, so only the forwarder ends a broadcast, after handing those on.
    std::optional<rt::mpsc::UnboundedSender<SubscriptionEnd>> ends;
};
using SharedTaskUpdateSubscriptions = std::shared_ptr<TaskUpdateSubscriptions>;

// A receiver of the request's updates sent from now on.
rt::Task<TaskUpdateReceiver> subscribe_task_updates(SharedTaskUpdateSubscriptions subscriptions,
                                                    quenda::task::TaskRequestId id);

// Hands each update of the queue to its request's broadcast, and ends a subscription when
// asked once the updates queued before have been handed on; ends when the queue closes.
rt::Task<void> forward_task_updates(rt::mpsc::Receiver<TaskUpdateEntry> updates,
                                    rt::mpsc::Receiver<SubscriptionEnd> ends,
                                    SharedTaskUpdateSubscriptions subscriptions);

// Keeps a request listed among the store's running tasks while it lives: made by
// send_running_task_create, which lists it; its end offers "running_task.remove".
class RunningTaskGuard {
public:
    RunningTaskGuard(quenda::task::SharedTaskRequest request, CommandSender commands)
        : request_(std::move(request)), commands_(std::move(commands)) {}
    RunningTaskGuard(RunningTaskGuard&& other) noexcept = default;
    RunningTaskGuard& operator=(RunningTaskGuard&&) = delete;
    RunningTaskGuard(const RunningTaskGuard&) = delete;
    ~RunningTaskGuard();

private:
    quenda::task::SharedTaskRequest request_;
    std::optional<CommandSender> commands_;
};

// Offers "running_task.create" without waiting; a failure is logged, never returned.
RunningTaskGuard send_running_task_create(CommandSender commands, quenda::task::SharedTaskRequest request);
// Offers "running_task.remove" without waiting; a failure is logged, never returned.
void send_running_task_remove(const CommandSender& commands, const quenda::task::TaskRequest& request);

// The cache actor's task-result cache as the manager's cache.
class CacheActorResultCache final : public quenda::task::TaskResultCache {
public:
    explicit CacheActorResultCache(const cache::CacheActorHandle& handle) : cache_(handle) {}
    [[nodiscard]] rt::Task<std::optional<quenda::task::TaskResult>> get(std::string hash) const override;
    [[nodiscard]] rt::Task<void> set(std::string hash, quenda::task::TaskResult result) const override;
    [[nodiscard]] rt::Task<void> remove(std::string hash) const override;

private:
    cache::TaskResultCache cache_;
};

// The name of the kind whose arguments are `Args`, or the type's own name for a type that is
// no kind's arguments.
template <class Args>
std::string kind_name_of() {
    const std::string_view type = json::detail::desc_of<Args>()->name;
    const tasks::TaskKind* kind = tasks::find_task_kind_by_args(type);
    return std::string(kind != nullptr ? kind->name : type);
}

struct TaskActorHandle {
    quenda::task::TaskManager manager;
    SharedTaskUpdateSubscriptions subscriptions;
    CommandSender commands;

    [[nodiscard]] rt::Task<base::Result<quenda::task::SharedTaskRequest>> create_request(
        std::string kind, quenda::task::TaskArgs args, quenda::task::TaskPriority priority) const {
        return manager.create_request(std::move(kind), std::move(args), priority);
    }
    // The request of the kind whose arguments `args` are ("Unknown task kind: " and the type's
    // name for a type that is no kind's arguments).
    template <class Args>
    [[nodiscard]] rt::Task<base::Result<quenda::task::SharedTaskRequest>> create_request(
        Args args, quenda::task::TaskPriority priority) const {
        std::string kind = kind_name_of<Args>();
        return manager.create_request(std::move(kind), quenda::task::TaskArgs(std::move(args)), priority);
    }
    [[nodiscard]] rt::Task<TaskUpdateReceiver> subscribe_task_updates(quenda::task::TaskRequestId id) const {
        return task::subscribe_task_updates(subscriptions, id);
    }
    // Lists the request as running, runs it through the manager, closes its update
    // broadcast and unlists it.
    [[nodiscard]] rt::Task<quenda::task::TaskExecution> execute(quenda::task::SharedTaskRequest request) const;
    [[nodiscard]] rt::Task<base::Status> cancel(quenda::task::TaskRequestId id) const { return manager.cancel(id); }
    // Of that kind only: another kind's request with that id is not found.
    [[nodiscard]] rt::Task<base::Status> cancel(quenda::task::TaskRequestId id, std::string kind) const {
        return manager.cancel(id, std::move(kind));
    }
    [[nodiscard]] rt::Task<base::Status> cancel_matching(quenda::task::Labels labels) const {
        return manager.cancel_matching(std::move(labels));
    }
    [[nodiscard]] rt::Task<void> hold(quenda::task::TaskPriority priority, rt::Duration duration) const {
        return manager.hold(priority, duration);
    }
};

// Executes through the handle and gives the kind's own result type.
template <class Result>
rt::Task<std::expected<Result, quenda::task::TaskExecutionError>> execute_typed(
    TaskActorHandle handle, quenda::task::SharedTaskRequest request) {
    const std::string kind = request->kind;
    auto executing = handle.execute(std::move(request));
    quenda::task::TaskExecution outcome = co_await std::move(executing);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    auto typed = tasks::downcast_task_result<Result>(kind, *outcome);
    if (!typed) co_return std::unexpected(quenda::task::TaskExecutionError{std::move(typed.error())});
    co_return std::move(*typed);
}

// Makes the spawner of the executor's workers; it receives the update queue's sending end.
using TaskWorkerSpawnerFactory = std::function<quenda::task::SharedTaskWorkerSpawner(TaskUpdateSender updates)>;

// The kinds the task machinery knows: the manager's row of every kind, and the task-worker
// registry, whose kinds the executor accepts. Null entries stand for the product's tables.
struct TaskKindTables {
    quenda::task::TaskKindLookup kinds = nullptr;
    quenda::task::TaskKindLookup worker_registry = nullptr;
};

// Assembles the task machinery on the current runtime: the update queue, the executor over
// the spawner that `make_spawner` makes, the manager over the cache actor's cache, the
// subscriptions and the forwarder. Never fails.
TaskActorHandle init_task_actor(TaskWorkerSpawnerFactory make_spawner, quenda::task::SharedTaskResultCache cache,
                                CommandSender commands, TaskKindTables tables = {});
TaskActorHandle init_task_actor(TaskWorkerSpawnerFactory make_spawner, const cache::CacheActorHandle& cache,
                                CommandSender commands, TaskKindTables tables = {});
// The product's: every task runs in task-worker children on channels of `ipc`, started from
// `executable` (the running executable when unset).
TaskActorHandle init_task_actor(ipc::IpcManagerHandle ipc, const cache::CacheActorHandle& cache,
                                CommandSender commands, std::optional<std::filesystem::path> executable = std::nullopt);

}  // namespace quenda::process::main::runtime::actors::task
