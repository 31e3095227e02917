/*
 * Queues task requests and runs them on workers that one background loop spawns, reuses and drops.
 * execute() lists a request, wakes the loop through a bounded channel and waits for a one-shot
 * reply; a scheduling pass picks what to start by urgency, holds, concurrency limits and CPU
 * budgets. Two spawned tasks follow a started request: one delivers the outcome and unlists the
 * entry, the other passes a cancellation on to the worker. The list and the holds are shared
 * behind async mutexes, while the workers belong to the loop alone. Destroying the executor ends
 * the loop.
 */
#include <quenda/task/scoped_worker.hpp>

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/time.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenda::task {

std::string ScopedWorkerExecutorConstraints::debug() const { return json::debug_text(*this); }

namespace scoped_worker {

constexpr std::string_view kTarget = kScopedWorkerTarget;
constexpr rt::Duration kPeriod = std::chrono::seconds(1);
// A worker idle for longer than this is dropped.
constexpr rt::Duration kIdleLimit = std::chrono::seconds(1);
constexpr std::size_t kNotifyCapacity = 8;

// An entry stays listed while its request runs, so cancel() can still reach its token.
struct RequestEntry {
    std::optional<rt::oneshot::Sender<TaskOutcome>> sender;  // until started
    SharedTaskRequest request;
    rt::CancellationToken token;
    bool started = false;
    // Orders the waiting requests only; the hold check and the CPU budget read the request's own
    // priority.
    TaskPriority priority = TaskPriority::Normal;  // raised by raise_priority
};

// Keeps back requests no more urgent than `priority` until `duration` has passed since
// `started_at`.
struct PriorityHold {
    rt::Duration duration{};
    rt::Instant started_at{};
    TaskPriority priority = TaskPriority::Normal;
};

// The token of each request from execute() until its execution ends or is dropped, so that a
// cancellation that comes before the request is listed is kept in the token its entry gets.
struct KnownTokens {
    // A plain mutex will do, since no holder suspends: it is taken in a constructor, a destructor
    // and a block without co_await.
    std::mutex mutex;
    std::unordered_map<TaskRequestId, rt::CancellationToken> by_id;
};

struct Shared {
    rt::Mutex<std::vector<RequestEntry>> requests;
    rt::Mutex<std::vector<PriorityHold>> holds;
    // Apart from the list: an execution holds it without keeping the list's reply senders.
    std::shared_ptr<KnownTokens> tokens = std::make_shared<KnownTokens>();
};

// A request's token in KnownTokens, made and registered in execute().
class KnownToken {
public:
    KnownToken(std::shared_ptr<KnownTokens> tokens, TaskRequestId id) : tokens_(std::move(tokens)), id_(id) {
        const std::lock_guard lock(tokens_->mutex);
        tokens_->by_id.insert_or_assign(id_, token_);
    }
    // Leaves the source with a null `tokens_`, so its destructor returns early instead of erasing
    // an id the new owner still needs. The token is copied, and copies share one cancellation
    // state.
    KnownToken(KnownToken&& other) noexcept : tokens_(std::move(other.tokens_)), id_(other.id_), token_(other.token_) {}
    KnownToken(const KnownToken&) = delete;
    KnownToken& operator=(const KnownToken&) = delete;
    KnownToken& operator=(KnownToken&&) = delete;
    ~KnownToken() {
        if (!tokens_) return;
        const std::lock_guard lock(tokens_->mutex);
        tokens_->by_id.erase(id_);
    }
    [[nodiscard]] const rt::CancellationToken& token() const { return token_; }

private:
    std::shared_ptr<KnownTokens> tokens_;
    TaskRequestId id_;
    rt::CancellationToken token_;
};

// Owned by the loop task alone.
struct LoopState {
    std::vector<SharedTaskWorker> workers;
    SharedTaskWorkerSpawner spawner;
    ScopedWorkerExecutorConstraints constraints;
    rt::mpsc::Sender<Notify> notify;
    std::shared_ptr<Shared> shared;
    rt::Clock clock;
    // May be empty; then no queued request is refused.
    QueuedRefusal refusal;
};

enum class PriorityClass : std::uint8_t { High, Normal, Low };

// Critical shares a class with High, and Background with Low.
PriorityClass class_of(TaskPriority priority) {
    switch (priority) {
        case TaskPriority::Critical:
        case TaskPriority::High: return PriorityClass::High;
        case TaskPriority::Normal: return PriorityClass::Normal;
        default: return PriorityClass::Low;
    }
}

// Each class has its own limit. With counts {1, 2, 0} and a normal limit of 2, a Normal request
// gets no new CPU worker, while a High one does if max_cpu_workers is at least 2.
std::size_t budget_of(const ScopedWorkerExecutorConstraints& c, PriorityClass cls) {
    switch (cls) {
        case PriorityClass::High: return c.max_cpu_workers;
        case PriorityClass::Normal: return c.max_normal_priority_cpu_workers;
        default: return c.max_low_priority_cpu_workers;
    }
}

// A smaller enumerator value is more urgent: Critical (0) beats High (1). Equal priorities give
// false, which the sort, the holds and raise_entry() rely on.
bool more_urgent(TaskPriority a, TaskPriority b) { return static_cast<int>(a) < static_cast<int>(b); }

// `worker` is held until the execution ends.
rt::Task<void> run_request(std::string kind, [[maybe_unused]] SharedTaskWorker worker,
                           rt::Task<TaskOutcome> executing, rt::oneshot::Sender<TaskOutcome> reply,
                           rt::mpsc::Sender<Notify> notify, rt::CancellationToken done, std::shared_ptr<Shared> shared,
                           TaskRequestId id) {
    TaskOutcome outcome = co_await std::move(executing);
    // The reply goes out before the notification, so the caller does not wait while a full channel
    // holds this task up.
    if (!std::move(reply).send(std::move(outcome))) QLOG_ERROR(kTarget, "Failed to send result to request: {}", kind);
    auto notifying = notify.send(Notify{});
    auto notified = co_await notifying;
    if (!notified) QLOG_ERROR(kTarget, "Failed to notify worker: {}", kind);
    // Releases watch_cancellation(), which would otherwise go on waiting for the request's token
    // and holding the worker.
    done.cancel();
    auto locking = shared->requests.lock();
    auto requests = co_await locking;
    std::erase_if(*requests, [id](const RequestEntry& e) { return e.request->id == id; });
}

rt::Task<void> watch_cancellation(SharedTaskWorker worker, TaskRequestId id, rt::CancellationToken done,
                                  rt::CancellationToken token) {
    auto finished = done.cancelled();
    auto cancelled = token.cancelled();
    auto either = rt::select(finished, cancelled);
    auto event = co_await either;
    // Index 0 means the execution finished first, and then there is nothing to cancel.
    if (event.index() != 1) co_return;
    auto cancelling = worker->cancel(id);
    auto result = co_await std::move(cancelling);
    if (!result) QLOG_WARN(kTarget, "Failed to cancel task worker: {}", result.error().message());
}

// Needs an entry that has not started and still has its sender, and a caller holding the list's
// lock, which keeps `entry` in place. `done` is shared by the two spawned tasks: the first cancels
// it to end the second.
void start_request(LoopState& state, RequestEntry& entry, SharedTaskWorker worker) {
    entry.started = true;
    rt::oneshot::Sender<TaskOutcome> reply = std::move(*entry.sender);
    // Moving the value out leaves the optional engaged, hence the reset.
    entry.sender.reset();
    rt::CancellationToken done;
    const SharedTaskRequest& r = entry.request;
    // The execution exists before its watcher can ask to cancel it: a worker's cancellation
    // reaches an execution it was given, however early it comes.
    rt::Task<TaskOutcome> executing = worker->execute(r);
    rt::spawn(run_request(r->kind, worker, std::move(executing), std::move(reply), state.notify, done, state.shared,
                          r->id));
    rt::spawn(watch_cancellation(std::move(worker), r->id, done, entry.token));
}

// Workers per priority class that run CPU-bound work, each in the class of its most urgent
// CPU-bound request.
rt::Task<std::array<std::size_t, 3>> cpu_workers_per_class(std::shared_ptr<LoopState> state) {
    std::array<std::size_t, 3> counts{};
    for (const SharedTaskWorker& w : state->workers) {
        auto listing = w->active_requests();
        const std::vector<SharedTaskRequest> active = co_await std::move(listing);
        // Stays empty for a worker that is idle or has IO-bound work only, which then counts in no
        // class. A worker with a Low and a High CPU-bound request and a Critical IO-bound one adds
        // 1 to High alone.
        std::optional<TaskPriority> top;
        for (const SharedTaskRequest& r : active) {
            if (r->profile != TaskProfile::CPUBound) continue;
            if (!top || more_urgent(r->priority, *top)) top = r->priority;
        }
        if (top) ++counts[static_cast<std::size_t>(class_of(*top))];
    }
    co_return counts;
}

// Answers, at once, each queued request that the refusal sets aside, and takes it off the list.
void answer_refused(const LoopState& state, std::vector<RequestEntry>& requests) {
    if (!state.refusal) return;
    std::erase_if(requests, [&](RequestEntry& entry) {
        // A started entry has already given its sender away.
        if (entry.started) return false;
        std::optional<TaskError> refused = state.refusal(*entry.request);
        if (!refused) return false;
        QLOG_INFO(kTarget, "Task {} is answered without a worker: {}", entry.request->id, refused->to_string());
        if (!std::move(*entry.sender).send(std::unexpected(std::move(*refused))))
            QLOG_ERROR(kTarget, "Failed to send result to request: {}", entry.request->kind);
        return true;
    });
}

// Starts at most one request, once the requests set aside are answered.
rt::Task<base::Status> scheduling_pass(std::shared_ptr<LoopState> state) {
    // The list stays locked for the whole pass, across its co_awaits, so the indices and entry
    // references taken below remain valid.
    auto locking = state->shared->requests.lock();
    auto requests = co_await locking;
    // Must come before the indices are collected, as it erases entries and shifts the rest. A
    // refused request is answered whatever the holds and limits say.
    answer_refused(*state, *requests);

    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < requests->size(); ++i)
        if (!(*requests)[i].started) pending.push_back(i);
    // Equal priorities keep their list order, so the older request is tried first: Normal, High,
    // Normal at indices 0, 1, 2 are tried as 1, 0, 2.
    std::stable_sort(pending.begin(), pending.end(), [&](std::size_t a, std::size_t b) {
        return more_urgent((*requests)[a].priority, (*requests)[b].priority);
    });
    if (pending.empty()) co_return base::Status{};

    std::unordered_map<std::string, std::uint64_t> running;
    for (const SharedTaskWorker& w : state->workers) {
        auto listing = w->active_requests();
        const std::vector<SharedTaskRequest> active = co_await std::move(listing);
        for (const SharedTaskRequest& r : active) ++running[r->kind];
    }

    std::optional<TaskPriority> held;
    {
        auto hold_locking = state->shared->holds.lock();
        auto holds = co_await hold_locking;
        const rt::Instant now = state->clock.now();
        // A 500 ms hold taken at 0 ms is gone for a pass at 500 ms. Among those left the most
        // urgent one counts, as it keeps back the most: with Low and High held, only Critical
        // requests start.
        std::erase_if(*holds, [now](const PriorityHold& h) { return now - h.started_at >= h.duration; });
        for (const PriorityHold& h : *holds)
            if (!held || more_urgent(h.priority, *held)) held = h.priority;
    }

    std::optional<std::array<std::size_t, 3>> cpu_counts;
    // A request that cannot start now is passed over with `continue`, so it does not block the
    // less urgent ones behind it.
    for (const std::size_t index : pending) {
        RequestEntry& entry = (*requests)[index];
        const SharedTaskRequest r = entry.request;
        if (r->max_concurrency) {
            const auto it = running.find(r->kind);
            // With a limit of 2 and two of the kind active, a third waits for a later pass.
            if (it != running.end() && it->second >= *r->max_concurrency) continue;
        }
        // A hold keeps back its own priority too: under a Normal hold, High and Critical start but
        // Normal does not.
        if (held && !more_urgent(r->priority, *held)) continue;

        SharedTaskWorker worker;
        // A poisonous request is not offered to existing workers and gets a newly spawned one.
        if (!r->poisonous) {
            for (const SharedTaskWorker& w : state->workers) {
                auto asking = w->is_busy();
                const bool busy = co_await std::move(asking);
                if (busy) continue;
                if (w->accepts(*r)) {
                    worker = w;
                    break;
                }
            }
        }
        // The budget is checked only when CPU-bound work needs a new worker; an idle worker that
        // accepts the request is used without it.
        if (!worker && r->profile == TaskProfile::CPUBound) {
            // Counted when first needed and kept for the rest of the pass, which ends at its first
            // start and so adds no worker load that the counts miss.
            if (!cpu_counts) {
                auto counting = cpu_workers_per_class(state);
                cpu_counts = co_await std::move(counting);
            }
            const PriorityClass cls = class_of(r->priority);
            if ((*cpu_counts)[static_cast<std::size_t>(cls)] >= budget_of(state->constraints, cls)) continue;
        }
        if (!worker) {
            auto spawning = state->spawner->spawn(r);
            auto spawned = co_await std::move(spawning);
            // The entry is still listed as not started and keeps its sender, so a later pass tries
            // it again.
            if (!spawned) co_return std::unexpected(std::move(spawned.error()));
            worker = std::move(*spawned);
            state->workers.push_back(worker);
        }
        start_request(*state, entry, std::move(worker));
        // The counts taken above no longer hold after a start, so the pass ends. Other waiting
        // requests get their turn at the next notification or tick.
        co_return base::Status{};
    }
    co_return base::Status{};
}

rt::Task<void> collect_workers(std::shared_ptr<LoopState> state) {
    std::vector<SharedTaskWorker> kept;
    for (SharedTaskWorker& w : state->workers) {
        auto asking = w->is_busy();
        const bool busy = co_await std::move(asking);
        if (!busy) {
            auto reading = w->last_activity();
            const rt::Instant last = co_await std::move(reading);
            // Checked at each collection tick, so a worker can idle somewhat longer than the
            // limit: one last active half a second before a tick is kept then (0.5 s) and dropped
            // at the next (1.5 s).
            if (state->clock.now() - last > kIdleLimit) {
                QLOG_DEBUG(kTarget, "Dropping task worker after inactivity period {}", w->describe());
                continue;
            }
        }
        // Leaves a null pointer behind in `state->workers` until the assignment below; nothing
        // reads the vector meanwhile, as the loop waits for this coroutine.
        kept.push_back(std::move(w));
    }
    state->workers = std::move(kept);
}

rt::Task<void> run_pass_logged(std::shared_ptr<LoopState> state) {
    // A failed pass is logged and goes no further, so the loop keeps running.
    auto passing = scheduling_pass(std::move(state));
    auto passed = co_await std::move(passing);
    if (!passed) QLOG_ERROR(kTarget, "Failed to handle scoped worker request: {}", passed.error().message());
}

rt::Task<void> run_loop(std::shared_ptr<LoopState> state, rt::mpsc::Receiver<Notify> notifications,
                        rt::CancellationToken shutdown) {
    rt::Interval collection(kPeriod, rt::MissedTickBehavior::Delay, state->clock);
    rt::Interval scheduling(kPeriod, rt::MissedTickBehavior::Delay, state->clock);
    // Passes and collections run one after the other inside this task, which is why LoopState
    // needs no lock.
    for (;;) {
        auto notified = notifications.recv();
        auto schedule_tick = scheduling.tick();
        auto collect_tick = collection.tick();
        auto stopping = shutdown.cancelled();
        auto any = rt::select(notified, schedule_tick, collect_tick, stopping);
        const auto event = co_await any;
        // The indices follow the argument order of select(): notification, scheduling tick,
        // collection tick, shutdown.
        switch (event.index()) {
            case 0:
            // The tick picks up changes that send no notification, such as a hold running out or a
            // raised priority.
            case 1: {
                auto pass = run_pass_logged(state);
                co_await std::move(pass);
                break;
            }
            case 2: {
                auto collecting = collect_workers(state);
                co_await std::move(collecting);
                break;
            }
            default: co_return;  // the state, the queue's receiving end and every clone go with the frame
        }
    }
}

rt::Task<TaskOutcome> execute_request(std::shared_ptr<Shared> shared, rt::mpsc::Sender<Notify> notify,
                                      SharedTaskRequest request, KnownToken known) {
    auto [reply, answer] = rt::oneshot::channel<TaskOutcome>();
    {
        // The lock must end with this block, before the notification is sent: a sender waiting on
        // a full channel with the list locked would block the pass, and with it the loop that
        // drains the channel.
        auto locking = shared->requests.lock();
        auto requests = co_await locking;
        // Read first, because `request` is moved away within the braces below.
        const TaskPriority priority = request->priority;
        requests->push_back(RequestEntry{std::move(reply), std::move(request), known.token(), false, priority});
    }
    // The list belongs to the executor: once it is gone, so is the entry and its reply sender.
    shared.reset();
    // Sent once the entry is listed, so that the pass it triggers can find it.
    auto notifying = notify.send(Notify{});
    auto notified = co_await notifying;
    if (!notified) co_return std::unexpected(TaskError::other("Failed to notify worker: " + notified.error().to_error().message()));
    auto outcome = co_await answer;
    if (!outcome) co_return std::unexpected(TaskError::other("Failed to receive result from worker: channel closed"));
    co_return std::move(*outcome);
}

// Only ever raises: an equal or lower priority and an unknown id change nothing and still succeed.
// The new order takes effect at the next pass.
rt::Task<std::expected<void, TaskError>> raise_entry(std::shared_ptr<Shared> shared, TaskRequestId id,
                                                     TaskPriority priority) {
    auto locking = shared->requests.lock();
    auto requests = co_await locking;
    for (RequestEntry& e : *requests) {
        if (e.request->id == id && more_urgent(priority, e.priority)) {
            e.priority = priority;
            break;
        }
    }
    co_return std::expected<void, TaskError>{};
}

rt::Task<base::Status> cancel_entries(std::shared_ptr<Shared> shared, TaskRequestId id) {
    // Copied out under the mutex, so that cancel() runs after it is released.
    std::optional<rt::CancellationToken> known;
    {
        const std::lock_guard lock(shared->tokens->mutex);
        if (const auto it = shared->tokens->by_id.find(id); it != shared->tokens->by_id.end()) known = it->second;
    }
    if (known) known->cancel();
    auto locking = shared->requests.lock();
    auto requests = co_await locking;
    // The list is searched as well, since an entry can outlast its KnownToken when the caller
    // drops the execution. A request that is still waiting stays listed, and its watcher acts on
    // the cancelled token once it starts.
    for (RequestEntry& e : *requests)
        if (e.request->id == id) e.token.cancel();
    co_return base::Status{};
}

rt::Task<void> add_hold(std::shared_ptr<Shared> shared, PriorityHold hold) {
    auto locking = shared->holds.lock();
    auto holds = co_await locking;
    holds->push_back(hold);
}

}  // namespace scoped_worker

std::shared_ptr<ScopedWorkerExecutor> ScopedWorkerExecutor::create(SharedTaskWorkerSpawner spawner,
                                                                   SharedTaskFilter filter,
                                                                   ScopedWorkerExecutorConstraints constraints,
                                                                   QueuedRefusal refusal) {
    auto shared = std::make_shared<scoped_worker::Shared>();
    auto [notify, notifications] = rt::mpsc::channel<scoped_worker::Notify>(scoped_worker::kNotifyCapacity);
    // One clock serves both the executor and the loop, so the start of a hold and the time it is
    // checked against can be compared.
    const rt::Clock clock = rt::current_clock();
    std::shared_ptr<ScopedWorkerExecutor> executor(
        new ScopedWorkerExecutor(std::move(filter), shared, notify, clock));
    auto state = std::make_shared<scoped_worker::LoopState>(
        scoped_worker::LoopState{{}, std::move(spawner), constraints, notify, shared, clock, std::move(refusal)});
    // The loop gets the shutdown token but no pointer to the executor; owning the executor would
    // keep its destructor, which stops the loop, from running.
    rt::spawn(scoped_worker::run_loop(std::move(state), std::move(notifications), executor->shutdown_));
    return executor;
}

ScopedWorkerExecutor::ScopedWorkerExecutor(SharedTaskFilter filter, std::shared_ptr<scoped_worker::Shared> shared,
                                           rt::mpsc::Sender<scoped_worker::Notify> notify, rt::Clock clock)
    : filter_(std::move(filter)), shared_(std::move(shared)), notify_(std::move(notify)), clock_(std::move(clock)) {}

ScopedWorkerExecutor::~ScopedWorkerExecutor() { shutdown_.cancel(); }

bool ScopedWorkerExecutor::can_execute(const TaskRequest& request) const { return filter_->can_execute(request); }

rt::Task<TaskOutcome> ScopedWorkerExecutor::execute(SharedTaskRequest request) {
    // Registered in this plain function, not in the coroutine, so a cancel() made right after the
    // call finds the token however late the coroutine runs.
    scoped_worker::KnownToken known(shared_->tokens, request->id);
    return scoped_worker::execute_request(shared_, notify_, std::move(request), std::move(known));
}

rt::Task<std::expected<void, TaskError>> ScopedWorkerExecutor::raise_priority(TaskRequestId id, TaskPriority priority) {
    return scoped_worker::raise_entry(shared_, id, priority);
}

rt::Task<base::Status> ScopedWorkerExecutor::cancel(TaskRequestId id) {
    return scoped_worker::cancel_entries(shared_, id);
}

rt::Task<void> ScopedWorkerExecutor::hold(TaskPriority priority, rt::Duration duration) {
    // The time is read at the call, so any wait for the lock counts towards the duration.
    return scoped_worker::add_hold(shared_, scoped_worker::PriorityHold{duration, clock_.now(), priority});
}

}  // namespace quenda::task
