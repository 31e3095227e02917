/*
 * Runs task requests through the task manager while keeping two outside views of them current: the
 * running-task entries sent as store commands, and a broadcast of updates per request id. Workers
 * put their updates in one shared queue, and a single forwarder task moves each to the broadcast
 * of its id. When a run has its outcome, it asks the forwarder over a second queue to end its
 * subscription, waits for the answer, and only then returns. The broadcast map is shared by
 * subscribers, runs and the forwarder, under one async lock.
 */
#include "process/main/runtime/actors/task/task_actor.hpp"

#include "process/main/runtime/actors/task/executor.hpp"
#include "process/main/runtime/actors/task/executor/spawner.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/model/builders.hpp>

namespace quenda::process::main::runtime::actors::task {
namespace {

using quenda::task::SharedTaskRequest;
using quenda::task::TaskRequest;
using quenda::task::TaskRequestId;
using quenda::task::TaskResult;
using quenda::task::TaskUpdate;

// Offers `kind` to the command queue without waiting; `what` names it in the warnings.
void offer_command(const CommandSender& commands, store::CommandKind kind, std::string_view what) {
    // A command that cannot be built or queued is logged and dropped; the caller is not told, so
    // the task itself goes on regardless.
    auto command = store::GenericCommandBuilder().set_kind(std::move(kind)).build();
    if (!command) {
        QLOG_WARN(kLogTarget, "Failed to build running task {} command: {}", what, command.error().message());
        return;
    }
    auto sent = commands.try_send(std::move(*command));
    if (!sent) {
        QLOG_WARN(kLogTarget, "Failed to send running task {} command: {}", what,
                  sent.error().is_full() ? "Full(..)" : "Closed(..)");
    }
}

// Erasing an id that has no entry does nothing, so a request nobody subscribed to ends the same
// way.
rt::Task<void> remove_subscription(SharedTaskUpdateSubscriptions subscriptions, TaskRequestId id) {
    auto locking = subscriptions->broadcasts.lock();
    auto broadcasts = co_await locking;
    broadcasts->erase(id);
}

// An update whose id has no broadcast is discarded, so a subscriber must register before the run
// starts to be sure of its first updates. The lock is held across the send, which keeps a removal
// from destroying the sender meanwhile.
rt::Task<void> hand_on(SharedTaskUpdateSubscriptions subscriptions, TaskUpdateEntry entry) {
    auto locking = subscriptions->broadcasts.lock();
    auto broadcasts = co_await locking;
    const auto it = broadcasts->find(entry.first);
    if (it == broadcasts->end()) co_return;
    if (!it->second.send(std::move(entry.second))) QLOG_WARN(kLogTarget, "Failed to send task update to subscription");
}

// Ends the request's subscription after the updates already queued for it.
rt::Task<void> end_subscription(SharedTaskUpdateSubscriptions subscriptions, TaskRequestId id) {
    auto [done, ended] = rt::oneshot::channel<std::monostate>();
    if (subscriptions->ends && subscriptions->ends->send(SubscriptionEnd{id, std::move(done)})) {
        // Unanswered only when the forwarder has ended: its queue then holds nothing more.
        auto answered = co_await ended;
        // An answer means the forwarder has already removed the entry.
        if (answered) co_return;
    }
    // Reached when there is no end queue, the send failed or the forwarder went without answering;
    // the entry is then removed directly.
    auto removing = remove_subscription(std::move(subscriptions), id);
    co_await std::move(removing);
}

// The handle and request are held by value, so they outlive the caller's copies while the run is
// suspended. The guard is declared first and so destroyed last: the remove command goes out after
// the subscription has ended, and also when this coroutine is dropped midway.
rt::Task<quenda::task::TaskExecution> execute_listed(TaskActorHandle handle, SharedTaskRequest request) {
    const RunningTaskGuard guard = send_running_task_create(handle.commands, request);
    auto executing = handle.manager.execute(request);
    quenda::task::TaskExecution outcome = co_await std::move(executing);
    // The outcome is held back until the subscription has ended, so updates queued before it are
    // handed on before the caller sees the result.
    auto ending = end_subscription(handle.subscriptions, request->id);
    co_await std::move(ending);
    co_return outcome;
}

}  // namespace

// The first subscriber of an id creates its broadcast and later ones join it. The lock is held
// from the lookup to the insertion, so two first subscribers cannot replace each other's sender.
rt::Task<TaskUpdateReceiver> subscribe_task_updates(SharedTaskUpdateSubscriptions subscriptions, TaskRequestId id) {
    auto locking = subscriptions->broadcasts.lock();
    auto broadcasts = co_await locking;
    if (const auto it = broadcasts->find(id); it != broadcasts->end()) co_return it->second.subscribe();
    auto [sender, unused] = rt::broadcast::channel<TaskUpdate>(kTaskUpdateBroadcastCapacity);
    const auto it = broadcasts->insert_or_assign(id, std::move(sender)).first;
    co_return it->second.subscribe();
}

rt::Task<void> forward_task_updates(rt::mpsc::Receiver<TaskUpdateEntry> updates,
                                    rt::mpsc::Receiver<SubscriptionEnd> ends,
                                    SharedTaskUpdateSubscriptions subscriptions) {
    for (;;) {
        auto receiving = updates.recv();
        auto ending = ends.recv();
        auto event = co_await rt::select(receiving, ending);  // fair: a flood of updates does not hold up an end
        // The index follows the order of the arguments to select: 0 is an update, 1 an end.
        if (event.index() == 0) {
            std::optional<TaskUpdateEntry> entry = std::move(std::get<0>(event));
            // Empty once the update senders are gone. Returning also drops the end queue's
            // receiver, which sends later ends down the direct removal in end_subscription.
            if (!entry) {
                QLOG_DEBUG(kLogTarget, "Task actor updates channel closed");
                co_return;
            }
            auto handing = hand_on(subscriptions, std::move(*entry));
            co_await std::move(handing);
            continue;
        }
        std::optional<SubscriptionEnd> end = std::move(std::get<1>(event));
        if (!end) continue;  // the subscriptions hold a sender while this runs
        // The run's outcome came after its updates were queued: hand on everything queued now.
        for (auto queued = updates.try_recv(); queued; queued = updates.try_recv()) {
            // The queue is shared, so these may belong to other running requests too; each goes to
            // the broadcast of its own id, in queue order.
            auto handing = hand_on(subscriptions, std::move(*queued));
            co_await std::move(handing);
        }
        // Removal comes before the answer, because the waiting run takes the answer as proof that
        // its entry is gone.
        auto removing = remove_subscription(subscriptions, end->id);
        co_await std::move(removing);
        (void)std::move(end->done).send(std::monostate{});
    }
}

RunningTaskGuard::~RunningTaskGuard() {
    if (request_ && commands_) send_running_task_remove(*commands_, *request_);
}

// The entry's key is the id as decimal text: request 42 is listed as "42", and the removal must
// build the same text to match it. The command is offered before the request and the sender are
// moved into the guard.
RunningTaskGuard send_running_task_create(CommandSender commands, SharedTaskRequest request) {
    offer_command(commands,
                  store::CommandKind::RunningTaskCreate{store::RunningTask{std::to_string(request->id), request->kind}},
                  "create");
    return RunningTaskGuard(std::move(request), std::move(commands));
}

void send_running_task_remove(const CommandSender& commands, const TaskRequest& request) {
    offer_command(commands, store::CommandKind::RunningTaskRemove{std::to_string(request.id)}, "remove");
}

// These three pass the cache's own task straight back, adding no coroutine of their own.
rt::Task<std::optional<TaskResult>> CacheActorResultCache::get(std::string hash) const {
    return cache_.get(std::move(hash));
}
rt::Task<void> CacheActorResultCache::set(std::string hash, TaskResult result) const {
    return cache_.set(std::move(hash), std::move(result));
}
rt::Task<void> CacheActorResultCache::remove(std::string hash) const { return cache_.remove(std::move(hash)); }

// Not a coroutine itself: it copies the handle into execute_listed's parameters at the call, so
// the returned task does not depend on this object staying alive.
rt::Task<quenda::task::TaskExecution> TaskActorHandle::execute(SharedTaskRequest request) const {
    return execute_listed(*this, std::move(request));
}

// Must be called on a runtime, since it spawns the forwarder.
TaskActorHandle init_task_actor(TaskWorkerSpawnerFactory make_spawner, quenda::task::SharedTaskResultCache cache,
                                CommandSender commands, TaskKindTables tables) {
    auto [updates, update_receiver] = rt::mpsc::channel<TaskUpdateEntry>(kTaskUpdateQueueCapacity);
    // The factory receives the sending side of the update queue; once that sender and its copies
    // are gone, the queue closes and the forwarder ends.
    std::shared_ptr<quenda::task::ScopedWorkerExecutor> executor = create_scoped_worker_executor(
        make_spawner(std::move(updates)), available_processors(), tables.worker_registry);
    // Without a kind table of its own, the caller gets tasks::find_task_kind_info.
    quenda::task::TaskManager manager(std::move(cache), {std::move(executor)},
                                      tables.kinds != nullptr ? tables.kinds : &tasks::find_task_kind_info);
    auto subscriptions = std::make_shared<TaskUpdateSubscriptions>();
    auto [ends, end_receiver] = rt::mpsc::unbounded_channel<SubscriptionEnd>();
    // Set before the forwarder starts and before the handle is returned, so no run finds it
    // missing. The forwarder's share of the subscriptions keeps this sender alive, so closing the
    // update queue is what stops the loop.
    subscriptions->ends.emplace(std::move(ends));
    rt::spawn(forward_task_updates(std::move(update_receiver), std::move(end_receiver), subscriptions));
    return TaskActorHandle{std::move(manager), std::move(subscriptions), std::move(commands)};
}

TaskActorHandle init_task_actor(TaskWorkerSpawnerFactory make_spawner, const cache::CacheActorHandle& cache,
                                CommandSender commands, TaskKindTables tables) {
    return init_task_actor(std::move(make_spawner), std::make_shared<CacheActorResultCache>(cache),
                           std::move(commands), tables);
}

TaskActorHandle init_task_actor(ipc::IpcManagerHandle ipc, const cache::CacheActorHandle& cache,
                                CommandSender commands, std::optional<std::filesystem::path> executable) {
    return init_task_actor(
        [ipc = std::move(ipc), executable = std::move(executable)](TaskUpdateSender updates)
            -> quenda::task::SharedTaskWorkerSpawner {
            // The captures are const inside this lambda, so the spawner gets copies of both and
            // the factory keeps its own.
            return std::make_shared<ProcessTaskWorkerSpawner>(ipc, std::move(updates),
                                                              ProcessTaskWorkerOptions{nullptr, executable});
        },
        cache, std::move(commands));
}

}  // namespace quenda::process::main::runtime::actors::task
