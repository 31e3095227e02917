#include "process/main/runtime/actors/task/executor/worker/process.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::task {
namespace {

using quenda::task::SharedTaskRequest;
using quenda::task::TaskError;
using quenda::task::TaskOutcome;
using quenda::task::TaskRequestId;
using quenda::task::TaskWorkerMainMessage;
using quenda::task::TaskWorkerServiceMessage;

constexpr std::string_view kTarget = kProcessWorkerTarget;

// Answers every waiting execution with Crashed (Cancelled for the one whose child was ended
// for it) and closes the map. An execution that is gone does not keep the others from their
// answer.
rt::Task<void> fail_pending(SharedPendingResults pending) {
    std::vector<std::pair<TaskRequestId, PendingResults::Reply>> replies;
    {
        auto locking = pending->lock();
        auto results = co_await locking;
        for (auto& [id, reply] : results->senders) replies.emplace_back(id, std::move(reply));
        results->senders.clear();
        results->closed = true;
    }
    for (auto& [id, reply] : replies) {
        TaskError error = reply.ending_child ? TaskError::cancelled() : TaskError::crashed();
        if (!std::move(reply.sender).send(std::unexpected(std::move(error))))
            QLOG_ERROR(kTarget, "Failed to handle worker crash: Failed to send task result: {}", id);
    }
}

rt::Task<base::Status> deliver_result(SharedPendingResults pending, TaskRequestId id, TaskOutcome outcome) {
    std::optional<rt::oneshot::Sender<TaskOutcome>> sender;
    {
        auto locking = pending->lock();
        auto results = co_await locking;
        if (const auto it = results->senders.find(id); it != results->senders.end()) {
            sender.emplace(std::move(it->second.sender));
            results->senders.erase(it);
        }
    }
    if (!sender) {
        QLOG_WARN(kTarget, "Received task result for unknown request ID: {}", id);
        co_return base::Status{};
    }
    if (!std::move(*sender).send(std::move(outcome))) co_return base::fail(fmt::format("Failed to send task result: {}", id));
    co_return base::Status{};
}

rt::Task<base::Status> handle_message(TaskWorkerServiceMessage message, SharedPendingResults pending,
                                      TaskUpdateSender updates) {
    if (auto* update = std::get_if<TaskWorkerServiceMessage::TaskUpdate>(&message.value)) {
        auto sending = updates.send(TaskUpdateEntry{update->request_id, std::move(update->update)});
        auto sent = co_await sending;
        if (!sent) QLOG_WARN(kTarget, "Failed to send task update: {}", sent.error().to_error().message());
        co_return base::Status{};
    }
    auto& result = std::get<TaskWorkerServiceMessage::TaskResult>(message.value);
    auto delivering = deliver_result(std::move(pending), result.request_id, std::move(result.result));
    co_return co_await std::move(delivering);
}

rt::Task<bool> ended_here(SharedPendingResults pending) {
    auto locking = pending->lock();
    auto results = co_await locking;
    co_return results->ended;
}

// The only reader of the child's messages; ends with the worker, with the child's connection
// (a crash, or its end by a cancellation it did not heed), or when a message cannot be handled.
rt::Task<void> run_message_loop(quenda::task::Labels affinity, rt::CancellationToken shutdown,
                                rt::mpsc::Receiver<TaskWorkerServiceMessage> messages, SharedPendingResults pending,
                                TaskUpdateSender updates, SharedTaskWorkerService service) {
    auto stopping = shutdown.cancelled();  // pending across turns; it ends the loop
    for (;;) {
        auto next = messages.recv();
        auto event = co_await rt::select(stopping, next);
        if (event.index() == 0) co_return;
        auto& message = std::get<1>(event);
        if (!message) {
            auto asking = ended_here(pending);
            const bool ended = co_await std::move(asking);
            if (!ended) QLOG_ERROR(kTarget, "Process task worker crashed, affinity {}", describe_process_worker(affinity));
            auto failing = fail_pending(std::move(pending));
            co_await std::move(failing);
            co_return;
        }
        auto handling = handle_message(std::move(*message), pending, updates);
        auto handled = co_await std::move(handling);
        if (!handled) {
            QLOG_ERROR(kTarget, "Failed to handle task worker message: {}", handled.error().message());
            // Nobody reads the child any more: it counts as crashed, and it is ended so that
            // later executions fail at their send.
            auto failing = fail_pending(std::move(pending));
            co_await std::move(failing);
            rt::spawn(service->terminate(service::kReleaseTimeout));
            co_return;
        }
    }
}

rt::Task<base::Status> send_cancel(SharedTaskWorkerService service, TaskRequestId id) {
    auto sending = service->send(TaskWorkerMainMessage{id});
    co_return co_await std::move(sending);
}

// The running request `id` with its kind's row, if its kind is one whose worker is ended when
// its Cancel stalls.
struct StalledRun {
    SharedTaskRequest request;
    const quenda::task::TaskKindInfo* kind = nullptr;
};
rt::Task<std::optional<StalledRun>> run_ended_when_cancel_stalls(SharedActiveRequests active,
                                                                 quenda::task::TaskKindLookup kinds, TaskRequestId id) {
    auto locking = active->lock();
    auto requests = co_await locking;
    for (const SharedTaskRequest& request : *requests) {
        if (request->id != id) continue;
        const quenda::task::TaskKindInfo* info = kinds != nullptr ? kinds(request->kind) : nullptr;
        if (info == nullptr || !info->worker_ended_when_cancel_stalls) co_return std::nullopt;
        co_return StalledRun{request, info};
    }
    co_return std::nullopt;
}

std::function<void(bool cleared)>& clearing_watch() {
    static std::function<void(bool cleared)> watch;
    return watch;
}

// One pass of the clearing, on the blocking pool: whether everything was let go.
bool clear_once(const StalledRun& run) {
    const bool cleared = run.kind->after_ended_worker(run.request->args);
    if (const std::function<void(bool cleared)>& watch = clearing_watch(); watch) watch(cleared);
    return cleared;
}

// Once the ended child has really gone, what its run held until then is cleared; what still
// holds part of it (a process the child forked shares its files until it ends too) is waited
// out, each pass on the blocking pool and the pauses between them on the clock, no thread held.
rt::Task<void> clear_after_child(rt::CancellationToken gone, StalledRun run) {
    auto ending = gone.cancelled();
    co_await std::move(ending);
    rt::Duration waited{0};
    for (rt::Duration pause = kClearAgainFirstPause;; pause = std::min(pause * 2, kClearAgainLongestPause)) {
        auto clearing = rt::spawn_blocking([run] { return clear_once(run); });
        auto cleared = co_await clearing;
        // A runtime that stops runs no more passes.
        if (!cleared || *cleared) co_return;
        if (waited >= kClearAgainBound) {
            QLOG_WARN(kTarget, "What task {} left is still held {} s after its worker ended: it stays until its next sweep",
                      run.request->id, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
            co_return;
        }
        auto pausing = rt::sleep(pause);
        co_await std::move(pausing);
        waited += pause;
    }
}

// A second after the cancellation of `id` went out, for a kind that allows it: an execution
// still waiting for it has its child ended, killed rather than asked to exit (its task holds
// it), and is answered Cancelled once the child has gone (its files closed, an import's
// unfinished copy no longer held), when the other executions on the worker fail as after any
// loss of the child. A child that does not go within another such bound leaves its execution
// answered Cancelled anyway, and what it held is cleared once it has gone. Holds the worker's
// parts weakly: a worker gone is no longer to end.
rt::Task<void> end_run_not_ended(std::weak_ptr<ProcessTaskWorker::Parts> weak, TaskRequestId id) {
    auto waiting = rt::sleep(kCancelledRunBound);
    co_await std::move(waiting);
    std::shared_ptr<ProcessTaskWorker::Parts> parts = weak.lock();
    if (!parts) co_return;
    auto asking = run_ended_when_cancel_stalls(parts->active, parts->kinds, id);
    const std::optional<StalledRun> stalled = co_await std::move(asking);
    if (!stalled) co_return;
    {
        auto locking = parts->pending->lock();
        auto results = co_await locking;
        const auto it = results->senders.find(id);
        // Ended in time, or abandoned: nobody waits.
        if (it == results->senders.end() || it->second.sender.is_closed() || it->second.ending_child) co_return;
        it->second.ending_child = true;
        results->ended = true;
    }
    QLOG_WARN(kTarget, "Ending task worker {}: its task {} did not end within {} ms of its cancellation",
              parts->description, id, std::chrono::duration_cast<std::chrono::milliseconds>(kCancelledRunBound).count());
    parts->service->kill();
    if (stalled->kind->after_ended_worker != nullptr) rt::spawn(clear_after_child(parts->service->gone(), *stalled));
    const SharedPendingResults pending = parts->pending;
    parts.reset();
    auto lingering = rt::sleep(kCancelledRunBound);
    co_await std::move(lingering);
    std::optional<rt::oneshot::Sender<TaskOutcome>> sender;
    {
        auto locking = pending->lock();
        auto results = co_await locking;
        const auto it = results->senders.find(id);
        if (it == results->senders.end()) co_return;
        sender.emplace(std::move(it->second.sender));
        results->senders.erase(it);
    }
    (void)std::move(*sender).send(std::unexpected(TaskError::cancelled()));
}

// The cancellation goes to the child, and the bound on its effect starts with it.
rt::Task<base::Status> send_bounded_cancel(std::shared_ptr<ProcessTaskWorker::Parts> parts, TaskRequestId id) {
    auto sending = send_cancel(parts->service, id);
    auto sent = co_await std::move(sending);
    if (sent) rt::spawn(end_run_not_ended(parts, id));
    co_return sent;
}

using Stage = SentRequests::Stage;

// An execution's entry in the sent requests, from execute() until the execution ends or is
// dropped unstarted.
class ListedExecution {
public:
    ListedExecution(std::shared_ptr<ProcessTaskWorker::Parts> parts, TaskRequestId id)
        : parts_(std::move(parts)), id_(id) {
        const std::lock_guard lock(parts_->sent.mutex);
        parts_->sent.stages.insert_or_assign(id_, Stage::Waiting);
    }
    ListedExecution(ListedExecution&& other) noexcept : parts_(std::move(other.parts_)), id_(other.id_) {}
    ListedExecution(const ListedExecution&) = delete;
    ListedExecution& operator=(const ListedExecution&) = delete;
    ListedExecution& operator=(ListedExecution&&) = delete;
    ~ListedExecution() {
        if (!parts_) return;
        const std::lock_guard lock(parts_->sent.mutex);
        parts_->sent.stages.erase(id_);
    }

    // Marks the request sent; true when a cancellation was asked for while it waited.
    bool sent() {
        const std::lock_guard lock(parts_->sent.mutex);
        Stage& stage = parts_->sent.stages[id_];
        const bool cancelled = stage == Stage::WaitingCancelled;
        stage = Stage::Sent;
        return cancelled;
    }

private:
    std::shared_ptr<ProcessTaskWorker::Parts> parts_;
    TaskRequestId id_;
};

// Held back for a request still waiting to go out (its execution sends it), sent otherwise.
rt::Task<base::Status> cancel_execution(std::shared_ptr<ProcessTaskWorker::Parts> parts, TaskRequestId id) {
    {
        const std::lock_guard lock(parts->sent.mutex);
        const auto it = parts->sent.stages.find(id);
        if (it != parts->sent.stages.end() && it->second != Stage::Sent) {
            it->second = Stage::WaitingCancelled;
            co_return base::Status{};
        }
    }
    auto sending = send_bounded_cancel(std::move(parts), id);
    co_return co_await std::move(sending);
}

rt::Task<TaskOutcome> run_execution(std::shared_ptr<ProcessTaskWorker::Parts> parts, SharedTaskRequest request,
                                    ListedExecution listed) {
    auto locking = parts->execution.lock();
    auto execution = co_await locking;
    ProcessWorkerRunGuard guard(std::move(execution), parts->last_activity, parts->clock);
    auto [reply, answer] = rt::oneshot::channel<TaskOutcome>();
    {
        auto pending_locking = parts->pending->lock();
        auto pending = co_await pending_locking;
        // A sender already there belonged to an abandoned execution; a closed map drops the
        // new one, which ends this execution with the receive error below.
        if (!pending->closed) pending->senders.insert_or_assign(request->id, PendingResults::Reply{.sender = std::move(reply)});
    }
    {
        auto active_locking = parts->active->lock();
        auto active = co_await active_locking;
        active->push_back(request);
    }
    guard.listed(parts->active, request);
    auto sending = parts->service->send(TaskWorkerMainMessage{*request});
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(TaskError::other(quenda::task::error_to_string(std::move(sent.error()))));
    if (listed.sent()) {
        auto cancelling = send_bounded_cancel(parts, request->id);
        if (auto cancelled = co_await std::move(cancelling); !cancelled)
            QLOG_WARN(kTarget, "Failed to cancel task worker: {}", cancelled.error().message());
    }
    auto got = co_await answer;
    if (!got) co_return std::unexpected(TaskError::other("Failed to receive task result: channel closed"));
    co_return std::move(*got);
}

rt::Task<bool> busy(std::shared_ptr<ProcessTaskWorker::Parts> parts) {
    co_return !parts->execution.try_lock().has_value();
}

rt::Task<std::vector<SharedTaskRequest>> copy_active(SharedActiveRequests active) {
    auto locking = active->lock();
    auto requests = co_await locking;
    co_return *requests;
}

rt::Task<rt::Instant> read_activity(SharedLastActivity last_activity) {
    auto locking = last_activity->lock();
    auto last = co_await locking;
    co_return *last;
}

}  // namespace

ScopedClearingWatch::ScopedClearingWatch(std::function<void(bool cleared)> watch)
    : previous_(std::exchange(clearing_watch(), std::move(watch))) {}

ScopedClearingWatch::~ScopedClearingWatch() { clearing_watch() = std::move(previous_); }

std::string labels_debug(const quenda::task::Labels& labels) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : labels) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\": \"{}\"", key, value);
    }
    out += "}";
    return out;
}

std::string describe_process_worker(const quenda::task::Labels& affinity) {
    return "[Process (" + labels_debug(affinity) + ")]";
}

std::optional<quenda::task::Labels> request_labels(quenda::task::TaskKindLookup kinds,
                                                   const quenda::task::TaskRequest& request) {
    const quenda::task::TaskKindInfo* info = kinds(request.kind);
    if (info == nullptr) return std::nullopt;
    if (info->labels == nullptr) return quenda::task::Labels{};
    return info->labels(request.args);
}

std::shared_ptr<ProcessTaskWorker> ProcessTaskWorker::start(
    quenda::task::Labels affinity, quenda::task::TaskKindLookup kinds, TaskWorkerServiceHandle service,
    rt::mpsc::Receiver<TaskWorkerServiceMessage> messages, TaskUpdateSender updates) {
    const rt::Clock clock = rt::current_clock();
    auto shared_service = std::make_shared<const TaskWorkerServiceHandle>(std::move(service));
    auto pending = std::make_shared<rt::Mutex<PendingResults>>();
    rt::CancellationToken shutdown;
    rt::spawn(run_message_loop(affinity, shutdown, std::move(messages), pending, std::move(updates), shared_service));
    auto parts = std::make_shared<Parts>();
    parts->last_activity = std::make_shared<rt::Mutex<rt::Instant>>(clock.now());
    parts->service = std::move(shared_service);
    parts->pending = std::move(pending);
    parts->active = std::make_shared<ActiveRequests>();
    parts->clock = clock;
    parts->description = describe_process_worker(affinity);
    parts->kinds = kinds;
    return std::shared_ptr<ProcessTaskWorker>(
        new ProcessTaskWorker(std::move(affinity), kinds, std::move(parts), std::move(shutdown)));
}

ProcessTaskWorker::~ProcessTaskWorker() { shutdown_.cancel(); }

bool ProcessTaskWorker::accepts(const quenda::task::TaskRequest& request) const {
    // Not labels_match: a worker runs only its own scope, not a wider one.
    const std::optional<quenda::task::Labels> labels = request_labels(kinds_, request);
    return labels && *labels == affinity_;
}

rt::Task<bool> ProcessTaskWorker::is_busy() { return busy(parts_); }

rt::Task<std::vector<SharedTaskRequest>> ProcessTaskWorker::active_requests() { return copy_active(parts_->active); }

rt::Task<rt::Instant> ProcessTaskWorker::last_activity() { return read_activity(parts_->last_activity); }

rt::Task<TaskOutcome> ProcessTaskWorker::execute(SharedTaskRequest request) {
    ListedExecution listed(parts_, request->id);
    return run_execution(parts_, std::move(request), std::move(listed));
}

rt::Task<base::Status> ProcessTaskWorker::cancel(TaskRequestId id) { return cancel_execution(parts_, id); }

}  // namespace quenda::process::main::runtime::actors::task
