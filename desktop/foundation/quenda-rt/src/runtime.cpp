#include <quenda/rt/runtime.hpp>

#include <sched.h>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/spin.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/workers.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "context.hpp"

namespace quenda::rt::detail {

namespace {

constexpr const char* kTaskTarget = "quenda::rt::task";
constexpr const char* kRuntimeTarget = "quenda::rt::runtime";

// How long an idle worker of a multi-thread runtime looks for a ready task before it sleeps
// in the reactor: a task woken from another thread meanwhile is taken without a thread
// wake-up, which costs both threads more than the look.
constexpr auto kLookForWork = std::chrono::microseconds(50);
// A worker with ready tasks in a row still serves the reactor (descriptors) between every so
// many of them.
constexpr unsigned kTasksBetweenPolls = 32;
// A worker runs at most so many tasks in a row that the task before woke (the rest of the
// time it takes the oldest ready task), so that two tasks waking each other cannot keep it
// from the shared queue.
constexpr unsigned kNextInRow = 3;
// How often an idle worker looks at the slots of the workers that run tasks meanwhile: a task
// kept in one longer than a poll normally lasts is taken from it (its worker may be blocked).
constexpr auto kWatchBusyWorkers = std::chrono::milliseconds(10);

}  // namespace

ThreadContext& thread_context() {
    thread_local ThreadContext context;
    return context;
}

CoreScope::CoreScope(RuntimeCore* core, bool driving) {
    auto& ctx = thread_context();
    previous_core_ = ctx.core;
    previous_driving_ = ctx.driving;
    ctx.core = core;
    ctx.driving = driving;
}

CoreScope::~CoreScope() {
    auto& ctx = thread_context();
    ctx.core = previous_core_;
    ctx.driving = previous_driving_;
}

// ---------------------------------------------------------------------------------------
// Parking plain threads.

class Parker final : public WakeTarget {
public:
    void wake() noexcept override {
        {
            std::lock_guard lock(mutex_);
            notified_ = true;
        }
        cv_.notify_one();
    }
    void park() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return notified_; });
        notified_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool notified_ = false;
};

namespace {

struct ParkerHolder {
    Parker* parker = new Parker();
    ~ParkerHolder() { parker->release(); }
};

}  // namespace

Parker& current_parker() {
    thread_local ParkerHolder holder;
    return *holder.parker;
}

Waker parker_waker(Parker& parker) {
    parker.retain();
    return Waker::adopt(&parker);
}

void park(Parker& parker) { parker.park(); }

void assert_blocking_allowed(const char* what) {
    if (thread_context().driving) {
        base::fatal(std::string("Cannot block the current thread from within a runtime: ") + what +
                    " was called on a thread that drives asynchronous tasks");
    }
}

// ---------------------------------------------------------------------------------------
// Small helpers.

std::size_t random_below(std::size_t n) {
    thread_local std::uint64_t state = [] {
        std::random_device device;
        std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
        return seed | 1;
    }();
    // xorshift64*: fast and good enough for fair branch order.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t x = state * 0x2545F4914F6CDD1DULL;
    __extension__ using U128 = unsigned __int128;
    return static_cast<std::size_t>((static_cast<U128>(x) * n) >> 64);
}

std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::FatalError& fatal) {
        return fatal.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void log_task_fatal(const std::string& message) {
    QLOG_ERROR(kTaskTarget, "{}", message);
    base::notify_fatal_observer(message, base::FatalEnd::Thread);
}

// ---------------------------------------------------------------------------------------
// Tasks.

class TaskCore;

// An owning reference to a task, safe to keep in asio handlers that may never run.
class TaskRef {
public:
    explicit TaskRef(TaskCore* task) noexcept : task_(task) {}  // adopts one reference
    TaskRef(TaskRef&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
    TaskRef(const TaskRef&) = delete;
    TaskRef& operator=(const TaskRef&) = delete;
    TaskRef& operator=(TaskRef&&) = delete;
    ~TaskRef();
    TaskCore* operator->() const { return task_; }
    // Gives up the reference without releasing it.
    TaskCore* release() noexcept { return std::exchange(task_, nullptr); }

private:
    TaskCore* task_;
};

class BlockingPool;

// What a worker of a multi-thread runtime keeps for itself: the task woken by the task it
// polls, which it runs next (holding one reference; only its own worker puts one there, any
// worker may take it), and how many tasks it has started, by which the others tell a poll
// that lasts. A line of its own: the owner writes both at every task.
struct alignas(64) WorkerSlot {
    std::atomic<TaskCore*> next{nullptr};
    std::atomic<std::uint64_t> runs{0};
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
public:
    explicit RuntimeCore(RuntimeOptions options) : options(std::move(options)) {}

    RuntimeOptions options;
    std::optional<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<ThreadJoinHandle<void>> workers;

    std::shared_mutex post_mutex;
    bool closed = false;  // under post_mutex: nothing is posted any more

    std::mutex registry_mutex;
    bool stopping = false;  // under registry_mutex: new tasks are refused
    TaskCore* registry_head = nullptr;

    std::unique_ptr<BlockingPool> pool;
    std::atomic<std::size_t> blocking_in_flight{0};

    // The ready tasks of a multi-thread runtime, in the order they were woken, each holding
    // one reference. Its workers take them from here rather than through the reactor's
    // queue, so that a task woken from any thread while a worker looks for work is taken
    // without waking a thread.
    std::mutex ready_mutex;
    TaskCore* ready_head = nullptr;  // under ready_mutex
    TaskCore* ready_tail = nullptr;  // under ready_mutex
    std::atomic<std::size_t> ready_count{0};
    std::atomic<std::size_t> looking{0};   // workers looking for a ready task
    std::atomic<std::size_t> sleeping{0};  // workers in (or on their way into) the reactor's wait
    std::atomic<std::size_t> wakes_on_way{0};  // wake-ups posted to the reactor and not yet run
    // Sleeping workers that wake at kWatchBusyWorkers to look at the others' slots.
    std::atomic<std::size_t> watching{0};
    std::atomic<bool> workers_stop{false};
    // One slot per worker, made before the workers start.
    std::unique_ptr<WorkerSlot[]> slots;
    std::size_t slot_count = 0;

    std::mutex io_registrations_mutex;
    bool io_closed = false;  // under io_registrations_mutex
    std::unordered_set<IoRegistration*> io_registrations;

    [[nodiscard]] bool multi_thread() const { return options.flavor == RuntimeOptions::Flavor::MultiThread; }

    void post(TaskRef task);
    // A task woken: on a worker of this runtime polling another task, it runs on that worker
    // once the poll ends (the waker's data is in that worker's cache, and no other thread has
    // to be told); elsewhere it is posted.
    void post_woken(TaskRef task);
    // The loop of a multi-thread runtime's worker thread, the `index`th.
    void run_worker(std::size_t index);
    // The other workers' counts of started tasks, read now into `seen`.
    void read_runs(std::size_t self, std::uint64_t* seen) const;
    // Takes (with its reference) a task waiting in the slot of a worker that has started no
    // task since `seen` was read: that worker has been in one poll since. Null if none.
    TaskCore* take_kept(std::size_t self, const std::uint64_t* seen);
    // Called by a worker that no longer looks or watches: if it was the last to, and a task
    // waits in a slot, a sleeping worker is woken to watch in its place (should this worker
    // and that slot's both block, the task still runs).
    void hand_over_watch(std::size_t self);
    // Takes the oldest ready task (with its reference), or null.
    TaskCore* take_ready();
    // Sends a worker back to the ready queue from the reactor, if a worker sleeps there and
    // is not already on its way back (the no-op it runs may also be taken by a worker that
    // only polls the reactor, which looks at the queue next as well).
    void wake_sleeper();
    // Wakes a current-thread driver that may be sleeping in run_one.
    void poke();
    bool register_task(TaskCore* task);
    void unregister_task(TaskCore* task);
    void shutdown();
};

class TaskCore final : public WakeTarget {
public:
    TaskCore(std::shared_ptr<RuntimeCore> core, std::coroutine_handle<> root, std::shared_ptr<JoinSlotBase> slot,
             bool log_fatal)
        : core_(std::move(core)), root_(root), slot_(std::move(slot)), log_fatal_(log_fatal) {}

    void wake() noexcept override {
        int s = state_.load(std::memory_order_acquire);
        for (;;) {
            if (s == kIdle) {
                if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
                    retain();
                    core_->post_woken(TaskRef(this));
                    return;
                }
            } else if (s == kRunning) {
                if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
            } else {
                return;  // already scheduled, already notified, or done
            }
        }
    }

    void abort() noexcept override {
        cancel_.store(true, std::memory_order_release);
        wake();
    }

    void schedule_first() {
        state_.store(kScheduled, std::memory_order_release);
        retain();
        core_->post(TaskRef(this));
    }

    void run() {
        auto& ctx = thread_context();
        TaskCore* previous_task = ctx.task;
        ctx.task = this;
        base::ThreadFatalScope fatal_scope;
        state_.store(kRunning, std::memory_order_release);
        step();
        ctx.task = previous_task;
        if (done_) {
            state_.store(kDone, std::memory_order_release);
            core_->unregister_task(this);
            return;
        }
        int expected = kRunning;
        if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
        // Woken while running: poll again after the other ready tasks.
        state_.store(kScheduled, std::memory_order_release);
        retain();
        core_->post(TaskRef(this));
    }

    // Drops the frame of a task that never finished (runtime shutdown). Not running.
    void drop_frame() {
        if (done_) return;
        state_.store(kDone, std::memory_order_release);
        finish(true);
    }

    void suspend_on(bool (*poll)(void*, const Waker&), void* future, std::coroutine_handle<> handle) {
        leaf_poll_ = poll;
        leaf_ = future;
        leaf_handle_ = handle;
    }

    Waker waker() {
        retain();
        return Waker::adopt(this);
    }

    TaskCore* registry_prev = nullptr;
    TaskCore* registry_next = nullptr;
    TaskCore* ready_next = nullptr;  // under the runtime's ready_mutex

private:
    static constexpr int kIdle = 0;
    static constexpr int kScheduled = 1;
    static constexpr int kRunning = 2;
    static constexpr int kNotified = 3;
    static constexpr int kDone = 4;

    // Destroys the frame; a frame dropped before it published an outcome reports
    // cancellation (whether or not it had started).
    void finish(bool cancelled) {
        done_ = true;
        root_.destroy();
        if (cancelled) slot_->set_error(JoinError::cancelled());
        slot_.reset();
    }

    void fail(std::string message) {
        if (log_fatal_) log_task_fatal(message);
        done_ = true;
        root_.destroy();
        slot_->set_error(JoinError::fatal(std::move(message)));
        slot_.reset();
    }

    void step() {
        if (cancel_.load(std::memory_order_acquire)) {
            finish(true);
            return;
        }
        if (!started_) {
            started_ = true;
            root_.resume();
        } else if (leaf_poll_) {
            const Waker self = waker();
            bool ready = false;
            try {
                ready = leaf_poll_(leaf_, self);
            } catch (...) {
                // A poll runs outside the coroutine body, so nothing there can catch it: it is
                // a fatal error of this task.
                fail(describe_exception(std::current_exception()));
                return;
            }
            if (ready) {
                auto handle = leaf_handle_;
                leaf_poll_ = nullptr;
                leaf_ = nullptr;
                handle.resume();
            }
        }
        if (root_.done()) finish(false);
    }

    // Strong: a waker kept in some channel may outlive the runtime and still call wake().
    std::shared_ptr<RuntimeCore> core_;
    std::coroutine_handle<> root_;
    std::shared_ptr<JoinSlotBase> slot_;
    bool log_fatal_;
    std::atomic<int> state_{kIdle};
    std::atomic<bool> cancel_{false};
    bool started_ = false;
    bool done_ = false;
    bool (*leaf_poll_)(void*, const Waker&) = nullptr;
    void* leaf_ = nullptr;
    std::coroutine_handle<> leaf_handle_;
};

TaskRef::~TaskRef() {
    if (task_) task_->release();
}

Waker current_task_waker() {
    TaskCore* task = thread_context().task;
    if (!task) base::fatal("a future was awaited outside of a task running on a runtime");
    return task->waker();
}

void suspend_current_task(bool (*poll)(void*, const Waker&), void* future, std::coroutine_handle<> handle) {
    TaskCore* task = thread_context().task;
    if (!task) base::fatal("a future was awaited outside of a task running on a runtime");
    task->suspend_on(poll, future, handle);
}

// ---------------------------------------------------------------------------------------
// The blocking pool.

class BlockingPool {
public:
    BlockingPool(RuntimeCore* core) : core_(core) {}

    void submit(std::move_only_function<void(bool)> job) {
        std::unique_lock lock(mutex_);
        if (shutdown_) {
            lock.unlock();
            job(false);
            return;
        }
        core_->blocking_in_flight.fetch_add(1, std::memory_order_acq_rel);
        queue_.push_back(std::move(job));
        if (idle_ >= queue_.size()) {
            cv_.notify_one();
            return;
        }
        if (threads_ >= core_->options.max_blocking_threads) return;
        reap_locked();
        auto worker = std::make_shared<Worker>();
        // The thread keeps the runtime's core: one its end leaves behind still has the pool to
        // come back to once its job returns.
        auto started = spawn_thread(ThreadOptions{core_->options.blocking_name, std::nullopt, std::nullopt},
                                    [this, worker, kept = core_->shared_from_this()] { run(*worker); });
        if (started) {
            ++threads_;
            worker->handle.emplace(std::move(*started));
            workers_.push_back(std::move(worker));
            return;
        }
        QLOG_ERROR(kRuntimeTarget, "Failed to start a blocking thread: {}", started.error().detailed());
        if (threads_ == 0) {
            // Nobody would ever run the queue: cancel what is in it.
            std::deque<std::move_only_function<void(bool)>> jobs;
            jobs.swap(queue_);
            lock.unlock();
            for (auto& j : jobs) {
                j(false);
                finish_job();
            }
        }
    }

    void shutdown() {
        std::deque<std::move_only_function<void(bool)>> jobs;
        std::vector<std::shared_ptr<Worker>> workers;
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
            jobs.swap(queue_);
            workers.swap(workers_);
        }
        cv_.notify_all();
        for (auto& job : jobs) {
            job(false);
            finish_job();
        }
        // A job may wait on a drive that never answers, where no signal ends the call: past the
        // bound its thread is left detached rather than hold the runtime's end for good. That
        // is safe because a job owns its inputs and its thread owns the core it returns to;
        // whatever the job answers then is taken by nobody.
        // Which threads have ended is read once, under the lock: a thread left behind sets its
        // own mark later, when its job returns.
        std::size_t left = 0;
        std::vector<ThreadJoinHandle<void>> ended;
        {
            std::unique_lock lock(mutex_);
            const auto all_ended = [&workers] {
                return std::all_of(workers.begin(), workers.end(), [](const auto& worker) { return worker->exited; });
            };
            (void)ended_.wait_for(lock, core_->options.blocking_end_bound, all_ended);
            for (auto& worker : workers) {
                if (!worker->exited) {
                    ++left;
                    worker->handle.reset();
                } else if (worker->handle) {
                    ended.push_back(std::move(*worker->handle));
                    worker->handle.reset();
                }
            }
        }
        for (auto& handle : ended) (void)handle.join();
        if (left > 0) {
            QLOG_WARN(kRuntimeTarget,
                      "The runtime ends with {} blocking jobs still running: their threads are left to end by themselves",
                      left);
        }
    }

private:
    struct Worker {
        std::optional<ThreadJoinHandle<void>> handle;
        bool exited = false;
    };

    void run(Worker& worker) {
        CoreScope scope(core_, false);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                auto job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                job(true);
                job = nullptr;
                finish_job();
                lock.lock();
                continue;
            }
            if (shutdown_) break;
            ++idle_;
            const bool woken = cv_.wait_for(lock, core_->options.blocking_keep_alive,
                                            [this] { return !queue_.empty() || shutdown_; });
            --idle_;
            if (!woken) break;
        }
        --threads_;
        worker.exited = true;
        ended_.notify_all();
    }

    void finish_job() {
        if (core_->blocking_in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->poke();
    }

    // Joins workers that ended for lack of work. Under the lock.
    void reap_locked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->exited) {
                // The thread has left its loop and is about to end: the join is short.
                if ((*it)->handle) (void)(*it)->handle->join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    RuntimeCore* core_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable ended_;  // a worker left its loop
    std::deque<std::move_only_function<void(bool)>> queue_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool shutdown_ = false;
};

// ---------------------------------------------------------------------------------------
// The runtime core.

void RuntimeCore::post(TaskRef task) {
    std::shared_lock lock(post_mutex);
    if (closed) return;
    if (!multi_thread()) {
        asio::post(*io, [task = std::move(task)]() mutable { task->run(); });
        return;
    }
    {
        std::lock_guard ready_lock(ready_mutex);
        TaskCore* added = task.release();
        if (ready_tail) {
            ready_tail->ready_next = added;
        } else {
            ready_head = added;
        }
        ready_tail = added;
    }
    // Counted once linked: whoever claims a count finds a task.
    ready_count.fetch_add(1, std::memory_order_seq_cst);
    // Pairs with a worker's way to sleep in run_worker(): a worker seen looking either takes this
    // task or, going to sleep, finds it there; with nobody looking, wake a sleeping worker.
    if (looking.load(std::memory_order_seq_cst) == 0) wake_sleeper();
}

void RuntimeCore::post_woken(TaskRef task) {
    auto& ctx = thread_context();
    // The worker's loop takes its slot's task before anything else and never looks or sleeps
    // with one there, and hands it to the queue when it stops: a task kept there is never lost.
    // Should the poll under way block its thread, an idle worker takes the task (run_worker).
    if (ctx.worker_of == this && ctx.task != nullptr && ctx.next_in_row < kNextInRow &&
        ctx.slot->next.load(std::memory_order_relaxed) == nullptr) {
        // Only this worker fills its slot, so it stays empty until this store. Sequentially
        // consistent, like the reads after it: pairs with hand_over_watch.
        ctx.slot->next.store(task.release(), std::memory_order_seq_cst);
        // A worker looking or watching will see the task if it waits; with none, one is woken to
        // watch (it then watches for as long as this worker runs tasks: one wake-up).
        if (looking.load(std::memory_order_seq_cst) == 0 && watching.load(std::memory_order_seq_cst) == 0) {
            wake_sleeper();
        }
        return;
    }
    post(std::move(task));
}

void RuntimeCore::read_runs(std::size_t self, std::uint64_t* seen) const {
    for (std::size_t i = 0; i < slot_count; ++i) {
        if (i != self) seen[i] = slots[i].runs.load(std::memory_order_relaxed);
    }
}

TaskCore* RuntimeCore::take_kept(std::size_t self, const std::uint64_t* seen) {
    for (std::size_t i = 0; i < slot_count; ++i) {
        if (i == self) continue;
        WorkerSlot& slot = slots[i];
        if (slot.next.load(std::memory_order_relaxed) == nullptr) continue;
        if (slot.runs.load(std::memory_order_relaxed) != seen[i]) continue;
        // Whoever exchanges the task out (its own worker or this one) holds its reference.
        if (TaskCore* task = slot.next.exchange(nullptr, std::memory_order_acq_rel)) return task;
    }
    return nullptr;
}

void RuntimeCore::hand_over_watch(std::size_t self) {
    if (looking.load(std::memory_order_seq_cst) != 0 || watching.load(std::memory_order_seq_cst) != 0) return;
    for (std::size_t i = 0; i < slot_count; ++i) {
        if (i != self && slots[i].next.load(std::memory_order_seq_cst) != nullptr) {
            wake_sleeper();
            return;
        }
    }
}

TaskCore* RuntimeCore::take_ready() {
    // Claim one of the counted tasks first, so that workers that find the queue empty never
    // queue up on its lock.
    std::size_t count = ready_count.load(std::memory_order_seq_cst);
    do {
        if (count == 0) return nullptr;
    } while (!ready_count.compare_exchange_weak(count, count - 1, std::memory_order_seq_cst));
    std::lock_guard lock(ready_mutex);
    TaskCore* task = ready_head;
    ready_head = std::exchange(task->ready_next, nullptr);
    if (!ready_head) ready_tail = nullptr;
    return task;
}

void RuntimeCore::wake_sleeper() {
    // Whichever worker runs a wake-up that is on its way looks at the queue after it, so a
    // task queued before this read is found then: more wake-ups than sleepers are not needed.
    if (sleeping.load(std::memory_order_seq_cst) <= wakes_on_way.load(std::memory_order_seq_cst)) return;
    wakes_on_way.fetch_add(1, std::memory_order_seq_cst);
    // Any handler ends a sleeping worker's wait in the reactor.
    asio::post(*io, [this] { wakes_on_way.fetch_sub(1, std::memory_order_seq_cst); });
}

void RuntimeCore::run_worker(std::size_t index) {
    CoreScope scope(this, true);
    auto& ctx = thread_context();
    ctx.worker_of = this;
    WorkerSlot& own = slots[index];
    ctx.slot = &own;
    // What the other workers had started when this one began to look or to watch.
    std::vector<std::uint64_t> seen(slot_count, 0);
    unsigned since_poll = 0;
    TaskCore* task = nullptr;  // taken from another worker's slot, to run first
    while (!workers_stop.load(std::memory_order_acquire)) {
        if (task) {
            ctx.next_in_row = 0;
        } else if (own.next.load(std::memory_order_relaxed) != nullptr &&
                   (task = own.next.exchange(nullptr, std::memory_order_acq_rel))) {
            ++ctx.next_in_row;
        } else if ((task = take_ready())) {
            ctx.next_in_row = 0;
            // More is ready and nobody looks for it: let a sleeping worker share it.
            if (ready_count.load(std::memory_order_seq_cst) > 0 && looking.load(std::memory_order_seq_cst) == 0) {
                wake_sleeper();
            }
        }
        if (task) {
            own.runs.store(own.runs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            TaskRef(std::exchange(task, nullptr))->run();
            if (++since_poll == kTasksBetweenPolls) {
                since_poll = 0;
                io->poll();
            }
            continue;
        }
        since_poll = 0;
        if (io->poll() > 0) continue;
        read_runs(index, seen.data());
        looking.fetch_add(1, std::memory_order_seq_cst);
        const bool found = spin_until(kLookForWork, [this] {
            return ready_count.load(std::memory_order_acquire) > 0 || workers_stop.load(std::memory_order_relaxed);
        });
        if (!found) task = take_kept(index, seen.data());
        if (found || task) {
            looking.fetch_sub(1, std::memory_order_seq_cst);
            hand_over_watch(index);
            continue;
        }
        // Counted as sleeping before no longer looking, then one more look: a task posted
        // meanwhile is either seen here, or its poster sees this worker asleep and wakes it
        // (or finds a wake-up already on its way, after which a worker looks again).
        sleeping.fetch_add(1, std::memory_order_seq_cst);
        watching.fetch_add(1, std::memory_order_seq_cst);
        looking.fetch_sub(1, std::memory_order_seq_cst);
        bool watched = true;
        for (;;) {
            if (ready_count.load(std::memory_order_seq_cst) != 0) break;
            // Out of the watch before looking whether another worker runs tasks: a worker that
            // fills its slot after this look sees nobody watching and wakes one.
            watching.fetch_sub(1, std::memory_order_seq_cst);
            watched = false;
            if (sleeping.load(std::memory_order_seq_cst) == slot_count) {
                // Every worker sleeps: nothing is kept in a slot, nothing is to watch.
                io->run_one();
                break;
            }
            watching.fetch_add(1, std::memory_order_seq_cst);
            watched = true;
            read_runs(index, seen.data());
            if (io->run_one_for(kWatchBusyWorkers) > 0) break;
            if ((task = take_kept(index, seen.data()))) break;
            if (workers_stop.load(std::memory_order_acquire)) break;
        }
        if (watched) watching.fetch_sub(1, std::memory_order_seq_cst);
        sleeping.fetch_sub(1, std::memory_order_seq_cst);
        if (watched) hand_over_watch(index);
    }
    // Stopping: a task kept for this worker goes to the queue, which the runtime's end empties.
    if (task) post(TaskRef(task));
    if (TaskCore* kept = own.next.exchange(nullptr, std::memory_order_acq_rel)) post(TaskRef(kept));
    ctx.worker_of = nullptr;
    ctx.slot = nullptr;
    ctx.next_in_row = 0;
}

void RuntimeCore::poke() {
    if (multi_thread()) return;
    std::shared_lock lock(post_mutex);
    if (closed) return;
    asio::post(*io, [] {});
}

bool RuntimeCore::register_task(TaskCore* task) {
    std::lock_guard lock(registry_mutex);
    if (stopping) return false;
    task->retain();
    task->registry_next = registry_head;
    if (registry_head) registry_head->registry_prev = task;
    registry_head = task;
    return true;
}

void RuntimeCore::unregister_task(TaskCore* task) {
    {
        std::lock_guard lock(registry_mutex);
        if (task->registry_prev) {
            task->registry_prev->registry_next = task->registry_next;
        } else if (registry_head == task) {
            registry_head = task->registry_next;
        } else {
            return;  // already taken out by shutdown
        }
        if (task->registry_next) task->registry_next->registry_prev = task->registry_prev;
        task->registry_prev = task->registry_next = nullptr;
    }
    task->release();
}

void RuntimeCore::shutdown() {
    {
        std::lock_guard lock(registry_mutex);
        stopping = true;
    }
    // Stop the workers; tasks stay where they are suspended.
    if (multi_thread()) {
        workers_stop.store(true, std::memory_order_seq_cst);
        io->stop();
        for (auto& worker : workers) (void)worker.join();
        workers.clear();
    }
    {
        std::unique_lock lock(post_mutex);
        closed = true;
    }
    // Drop every unfinished task at its suspension point. Their destructors may spawn or
    // wake: spawns are refused (cancelled at once) and wakes post nothing.
    {
        CoreScope scope(this, false);
        for (;;) {
            TaskCore* task;
            {
                std::lock_guard lock(registry_mutex);
                task = registry_head;
                if (!task) break;
                registry_head = task->registry_next;
                if (registry_head) registry_head->registry_prev = nullptr;
                task->registry_prev = task->registry_next = nullptr;
            }
            task->drop_frame();
            task->release();
        }
    }
    {
        std::lock_guard lock(io_registrations_mutex);
        io_closed = true;
        for (IoRegistration* registration : io_registrations) registration->detach();
        io_registrations.clear();
    }
    // Tasks still ready and pending handlers release the tasks they referenced.
    while (TaskCore* task = take_ready()) task->release();
    work.reset();
    io.reset();
    pool->shutdown();
}

void spawn_root(const std::shared_ptr<RuntimeCore>& core, std::coroutine_handle<> root,
                std::shared_ptr<JoinSlotBase> slot, bool log_fatal) {
    JoinSlotBase& target = *slot;
    auto* task = new TaskCore(core, root, std::move(slot), log_fatal);
    target.set_abort_target(task->waker());
    if (!core->register_task(task)) {
        task->drop_frame();  // reports cancellation
        task->release();
        return;
    }
    task->schedule_first();
    task->release();
}

void submit_blocking(const std::shared_ptr<RuntimeCore>& core, std::move_only_function<void(bool run)> job) {
    core->pool->submit(std::move(job));
}

void drive_until(const std::shared_ptr<RuntimeCore>& core, JoinSlotBase& slot) {
    auto& ctx = thread_context();
    if (ctx.driving) {
        base::fatal(
            "Cannot start a runtime from within a runtime: block_on was called on a thread that drives asynchronous "
            "tasks");
    }
    if (core->multi_thread()) {
        auto& parker = current_parker();
        const Waker waker = parker_waker(parker);
        while (!slot.poll_finished(waker)) park(parker);
        return;
    }
    CoreScope scope(core.get(), true);
    auto& io = *core->io;
    const bool auto_advance = core->options.auto_advance && core->options.clock.is_manual();
    while (!slot.finished()) {
        if (auto_advance) {
            // Read before polling: work that ended after the read has posted its wake by
            // then, so the poll sees it and the clock stays.
            const bool nothing_in_flight = core->blocking_in_flight.load(std::memory_order_acquire) == 0;
            if (io.poll_one() > 0) continue;
            if (nothing_in_flight && advance_manual_clock(core->options.clock)) continue;
        }
        io.run_one();
    }
}

const Clock& core_clock(const RuntimeCore& core) { return core.options.clock; }

asio::io_context& core_io(RuntimeCore& core) { return *core.io; }

bool add_io_registration(RuntimeCore& core, IoRegistration* registration) {
    std::lock_guard lock(core.io_registrations_mutex);
    if (core.io_closed) return false;
    core.io_registrations.insert(registration);
    return true;
}

void remove_io_registration(RuntimeCore& core, IoRegistration* registration) {
    std::lock_guard lock(core.io_registrations_mutex);
    core.io_registrations.erase(registration);
}

}  // namespace quenda::rt::detail

namespace quenda::rt {

Clock current_clock() {
    auto* core = detail::thread_context().core;
    return core ? core->options.clock : Clock::real();
}

namespace {

// The processors this process may run on: its affinity, which taskset or a container's CPU set
// narrows, where the count of the machine's own would start workers that only take turns.
std::size_t processors_this_process_may_use() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

base::Result<Runtime> Runtime::build(RuntimeOptions options) {
    auto core = std::make_shared<detail::RuntimeCore>(std::move(options));
    try {
        core->io.emplace();
    } catch (const std::exception& e) {
        return base::fail("Failed to build the runtime", base::Error(e.what()));
    }
    core->work.emplace(asio::make_work_guard(*core->io));
    core->pool = std::make_unique<detail::BlockingPool>(core.get());
    Runtime runtime(core);
    if (core->multi_thread()) {
        std::size_t count = core->options.worker_threads;
        if (count == 0) count = processors_this_process_may_use();
        core->slots = std::make_unique<detail::WorkerSlot[]>(count);
        core->slot_count = count;
        for (std::size_t i = 0; i < count; ++i) {
            detail::RuntimeCore* raw = core.get();
            auto worker = spawn_thread(ThreadOptions{core->options.worker_name, std::nullopt, std::nullopt},
                                       [raw, i] { raw->run_worker(i); });
            if (!worker) return base::fail("Failed to start a runtime worker thread", std::move(worker.error()));
            core->workers.push_back(std::move(*worker));
        }
    }
    return runtime;
}

base::Result<Runtime> Runtime::current_thread(Clock clock) {
    RuntimeOptions options;
    options.clock = std::move(clock);
    return build(std::move(options));
}

base::Result<Runtime> Runtime::multi_thread(std::size_t workers, std::string worker_name) {
    RuntimeOptions options;
    options.flavor = RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = workers;
    options.worker_name = std::move(worker_name);
    return build(std::move(options));
}

Runtime::Runtime(Runtime&& other) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
    if (this != &other) {
        shutdown();
        core_ = std::move(other.core_);
    }
    return *this;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (!core_) return;
    auto& ctx = detail::thread_context();
    if (ctx.driving && ctx.core == core_.get()) {
        base::fatal("Cannot drop a runtime from one of its own threads");
    }
    core_->shutdown();
    core_.reset();
}

OutsideWork OutsideWork::begin() {
    auto* core = detail::thread_context().core;
    if (!core || core->multi_thread() || !core->options.auto_advance || !core->options.clock.is_manual()) return {};
    core->blocking_in_flight.fetch_add(1, std::memory_order_acq_rel);
    return OutsideWork(core->shared_from_this());
}

void OutsideWork::end() noexcept {
    if (!core_) return;
    if (core_->blocking_in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->poke();
    core_.reset();
}

Handle Handle::current() {
    auto* core = detail::thread_context().core;
    if (!core) base::fatal("there is no runtime running on this thread: spawn must be called from a runtime's task");
    return Handle(core->shared_from_this());
}

bool Handle::has_current() { return detail::thread_context().core != nullptr; }

std::size_t current_runtime_workers() {
    auto* core = detail::thread_context().core;
    if (core == nullptr) base::fatal("current_runtime_workers() called outside a runtime");
    return core->slot_count;
}

}  // namespace quenda::rt
