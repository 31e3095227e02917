#include "service/services/task_worker/task_worker.hpp"
#include "service/services/task_worker/termination.hpp"

#include <atomic>

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>

#include "tasks/export_video/export_video.hpp"
#include "tasks/kinds.hpp"

namespace quenda::service::services {
namespace {

constexpr const char* kTarget = "quenda::service::services::task_worker";

std::atomic<ResultHold> g_result_hold{nullptr};

rt::Task<base::Result<void>> queue_update(rt::mpsc::Sender<TaskUpdateItem> updates, task::TaskRequestId id,
                                          task::TaskUpdate update) {
    TaskUpdateItem item{id, std::move(update)};
    auto sent = co_await updates.send(std::move(item));
    if (!sent) co_return base::fail(sent.error().to_error().message());
    co_return base::Result<void>{};
}

rt::Task<task::TaskOutcome> run_task(task::TaskRunner runner, task::SharedTaskRequest request,
                                     task::SharedTaskContext context) {
    auto run = runner(std::move(request), std::move(context));
    co_return co_await std::move(run);
}

rt::Task<void> watch_task(rt::JoinHandle<task::TaskOutcome> task, task::TaskRequestId id, std::uint64_t start,
                          rt::mpsc::Sender<TaskResultItem> results, SharedTaskWorkerState state) {
    auto ended = co_await task;
    task::TaskOutcome outcome;
    if (ended) {
        outcome = std::move(*ended);
    } else {
        QLOG_ERROR(kTarget, "Task '{}' panicked: {}", id, ended.error().message());
        outcome = std::unexpected(task::TaskError{task::TaskError::Crashed{}});
    }
    // Still counted as running: the loop takes the run out once it has sent the result on.
    TaskResultItem item{id, std::move(outcome), start};
    auto sent = co_await results.send(std::move(item));
    if (!sent) QLOG_ERROR(kTarget, "Failed to send task result: {}", sent.error().to_error().message());
    auto guard = co_await state->lock();
    // The next request may have come already, once the main process had this result.
    if (guard->current_task && guard->current_task->second == id) guard->current_task.reset();
}

// Nobody waits for a task's outcome once the service ends: every task still running is told
// at once, so that it ends by its own clean-up (an import removes its unfinished copy) rather
// than running on unseen or being cut short where it stands when the runtime goes.
rt::Task<void> cancel_running_tasks(SharedTaskWorkerState state) {
    auto locking = state->lock();
    auto guard = co_await locking;
    for (auto& [start, token] : guard->running) token.cancel();
}

rt::Task<bool> none_running(SharedTaskWorkerState state) {
    auto locking = state->lock();
    auto guard = co_await locking;
    co_return guard->running.empty();
}

task::TaskRunner product_lookup(std::string_view kind) {
    const auto* entry = tasks::find_task_worker(kind);
    return entry != nullptr ? entry->runner : nullptr;
}

}  // namespace

ScopedBeforeResult::ScopedBeforeResult(ResultHold hold) : previous_(g_result_hold.exchange(hold)) {}

ScopedBeforeResult::~ScopedBeforeResult() { g_result_hold.store(previous_); }

rt::Task<base::Result<void>> TaskWorkerContext::send_update(task::TaskUpdate update) {
    return queue_update(updates_, id_, std::move(update));
}

// The video export renders with the application's render pipeline, so its body is the
// application's to install; every process that runs the product's kinds has it.
ProductTaskWorkerService::ProductTaskWorkerService() : TaskWorkerService(&product_lookup) {
    tasks::export_video::install_export_video_task();
}

namespace {

// The service's loop, until it is told to end, its connection to the main process ends or a
// message cannot go to it.
// SIGTERM (`signalled`) cancels every running task and the loop goes on, forwarding their
// updates and results, until the last has ended and its result has been sent; a request that
// comes meanwhile is answered cancelled without running.
rt::Task<base::Status> serve(ServiceConnection<TaskWorkerKind> connection, rt::CancellationToken termination,
                             SharedTaskWorkerState state, rt::mpsc::Receiver<TaskResultItem> results,
                             rt::mpsc::Receiver<TaskUpdateItem> updates, TaskLookup lookup,
                             rt::CancellationToken signalled) {
    auto shutdown = termination.cancelled();  // pending across passes; it ends the loop
    bool ending = false;
    // Watched until it has come: a token nobody cancels takes its place.
    rt::CancellationToken watched = std::move(signalled);
    // A result the tests' seam keeps from going out, and the token that lets it go (one nobody
    // cancels while none is kept).
    std::optional<TaskResultItem> kept;
    rt::CancellationToken kept_until;
    for (;;) {
        auto result = results.recv();
        auto update = updates.recv();
        auto incoming = connection.receive();
        auto terminated = watched.cancelled();
        auto released = kept_until.cancelled();
        auto event = co_await rt::select(shutdown, result, update, incoming, terminated, released);
        // A result or an update to forward: sent once the switch has chosen.
        std::optional<task::TaskWorkerServiceMessage> forward;
        // The start of the run whose result that is: no longer running once it is sent.
        std::optional<std::uint64_t> forwarded_start;
        switch (event.index()) {
            case 0: {
                QLOG_DEBUG(kTarget, "Task worker service received shutdown request, terminating");
                co_return base::Status{};
            }
            case 1: {
                // A task's updates are all queued before its watcher queues the result: send
                // whatever is queued first, so no update of a run follows its result.
                for (auto queued = updates.try_recv(); queued; queued = updates.try_recv()) {
                    auto& [update_id, value] = *queued;
                    auto send = connection.send(task::TaskWorkerServiceMessage{
                        task::TaskWorkerServiceMessage::TaskUpdate{update_id, std::move(value)}});
                    if (auto sent = co_await std::move(send); !sent) co_return sent;
                }
                auto& item = *std::get<1>(event);
                if (const ResultHold hold = g_result_hold.load(std::memory_order_acquire); hold != nullptr && !kept) {
                    kept_until = hold(item.id);
                    kept.emplace(std::move(item));
                    break;
                }
                forward.emplace(task::TaskWorkerServiceMessage::TaskResult{item.id, std::move(item.outcome)});
                forwarded_start = item.start;
                break;
            }
            case 5: {
                TaskResultItem item = std::move(*kept);
                kept.reset();
                kept_until = rt::CancellationToken{};
                forward.emplace(task::TaskWorkerServiceMessage::TaskResult{item.id, std::move(item.outcome)});
                forwarded_start = item.start;
                break;
            }
            case 4: {
                ending = true;
                watched = rt::CancellationToken{};
                auto cancelling = cancel_running_tasks(state);
                co_await std::move(cancelling);
                break;
            }
            case 2: {
                auto& [id, value] = *std::get<2>(event);
                forward.emplace(task::TaskWorkerServiceMessage::TaskUpdate{id, std::move(value)});
                break;
            }
            case 3: {
                auto& received = std::get<3>(event);
                if (!received) {
                    QLOG_DEBUG(kTarget, "Task worker service received main channel close, terminating");
                    co_return base::Status{};
                }
                if (auto* cancel = std::get_if<task::TaskRequestId>(&received->value)) {
                    auto guard = co_await state->lock();
                    if (guard->current_task && guard->current_task->second == *cancel) {
                        guard->current_task->first.cancel();
                    } else {
                        QLOG_WARN(kTarget, "Received task cancellation for unknown request ID: {}", *cancel);
                    }
                    break;
                }
                auto request =
                    std::make_shared<const task::TaskRequest>(std::move(std::get<task::TaskRequest>(received->value)));
                QLOG_INFO(kTarget, "Received task request: {}", request->describe());
                if (ending) {
                    forward.emplace(task::TaskWorkerServiceMessage::TaskResult{
                        request->id, std::unexpected(task::TaskError::cancelled())});
                    break;
                }
                const task::TaskRunner runner = lookup(request->kind);
                if (runner == nullptr) co_return base::fail("Failed to find task for kind: " + request->kind);
                rt::CancellationToken token;
                std::optional<rt::mpsc::Sender<TaskResultItem>> result_sender;
                std::optional<rt::mpsc::Sender<TaskUpdateItem>> update_sender;
                std::uint64_t start = 0;
                {
                    auto guard = co_await state->lock();
                    guard->current_task.emplace(token, request->id);
                    start = ++guard->started;
                    guard->running.emplace(start, token);
                    result_sender.emplace(guard->results);
                    update_sender.emplace(guard->updates);
                }
                auto context = std::make_shared<TaskWorkerContext>(token, std::move(*update_sender), request->id);
                const task::TaskRequestId id = request->id;
                auto handle = rt::spawn(run_task(runner, std::move(request), std::move(context)));
                rt::spawn(watch_task(std::move(handle), id, start, std::move(*result_sender), state));
                break;
            }
        }
        if (forward) {
            auto send = connection.send(*forward);
            if (auto sent = co_await std::move(send); !sent) co_return sent;
        }
        if (forwarded_start) {
            auto guard = co_await state->lock();
            guard->running.erase(*forwarded_start);
        }
        if (ending) {
            auto asking = none_running(state);
            const bool ended = co_await std::move(asking);
            if (ended) {
                QLOG_INFO(kTarget, "Every task has ended after SIGTERM, ending the task worker");
                co_return base::Status{};
            }
        }
    }
}

}  // namespace

rt::Task<base::Status> TaskWorkerService::run(task::TaskWorkerArgs /*args*/,
                                              ServiceConnection<TaskWorkerKind> connection,
                                              rt::CancellationToken termination) {
    auto [results_tx, results] = rt::mpsc::channel<TaskResultItem>(1);
    auto [updates_tx, updates] = rt::mpsc::channel<TaskUpdateItem>(kTaskUpdateCapacity);
    auto state = std::make_shared<rt::Mutex<TaskWorkerState>>(
        TaskWorkerState{std::move(results_tx), std::move(updates_tx), std::nullopt, {}, 0});
    // A token nobody cancels where SIGTERM cannot be watched: it keeps its default then.
    rt::CancellationToken signalled = watch_termination_signal().value_or(rt::CancellationToken{});
    auto serving = serve(std::move(connection), std::move(termination), state, std::move(results), std::move(updates),
                         lookup_, std::move(signalled));
    base::Status outcome = co_await std::move(serving);
    // However the loop ended (told to, the main process gone, a message it could not send),
    // nobody waits for what still runs.
    auto cancelling = cancel_running_tasks(state);
    co_await std::move(cancelling);
    co_return outcome;
}

}  // namespace quenda::service::services
