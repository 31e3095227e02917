#pragma once

// Runtimes run tasks.
//
// - A current-thread runtime runs its tasks only on the thread that calls block_on, between
//   polls of the top-level task; nothing runs while nobody is inside block_on.
// - A multi-thread runtime runs its tasks on its own named worker threads; block_on then
//   waits on the calling thread for the top-level task.
// - Each runtime has a blocking pool for work that blocks a thread (spawn_blocking), and a
//   clock that its sleeps and intervals read.
// - Destroying a runtime stops it: every task still spawned on it is dropped at its current
//   suspension point (its join handle reports cancellation), blocking jobs that have not
//   started are cancelled, and running ones are waited for up to `blocking_end_bound`; a job
//   still running then (one a drive holds) is left to end on its detached thread, its answer
//   dropped.
//
// spawn() and spawn_blocking() called from a task or a blocking job use the runtime that
// runs it; from elsewhere, use a Handle.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::rt {

struct RuntimeOptions {
    enum class Flavor { CurrentThread, MultiThread };
    Flavor flavor = Flavor::CurrentThread;
    // Worker threads of a multi-thread runtime; 0 means one per processor.
    std::size_t worker_threads = 0;
    // Name of the worker threads.
    std::string worker_name = "runtime-worker";
    // Threads of the blocking pool are started on demand up to this many and end after
    // `blocking_keep_alive` without work.
    std::size_t max_blocking_threads = 64;
    std::string blocking_name = "blocking-worker";
    Duration blocking_keep_alive = std::chrono::seconds(10);
    // How long the runtime's end waits for blocking jobs under way.
    Duration blocking_end_bound = std::chrono::seconds(1);
    // The clock of every sleep and interval created inside this runtime.
    Clock clock = Clock::real();
    // Current-thread runtimes with a ManualClock only: when every task waits, no blocking
    // job or announced outside work (OutsideWork) runs and nothing is ready, block_on moves
    // the clock to the next armed timer instead of sleeping. Lets tests run code that sleeps
    // for seconds without waiting. Other wakes that only a plain thread could deliver are
    // not waited for, so use it only where the tasks depend on nothing else outside the
    // runtime but time.
    bool auto_advance = false;
};

namespace detail {

class RuntimeCore;

// Starts `root` on the runtime; `slot` receives its cancellation when the task is dropped
// unfinished (aborted, or still there when the runtime stops).
void spawn_root(const std::shared_ptr<RuntimeCore>& core, std::coroutine_handle<> root,
                std::shared_ptr<JoinSlotBase> slot, bool log_fatal);
void submit_blocking(const std::shared_ptr<RuntimeCore>& core, std::move_only_function<void(bool run)> job);
// Drives (current-thread) or waits for (multi-thread) the runtime until `slot` finishes.
void drive_until(const std::shared_ptr<RuntimeCore>& core, JoinSlotBase& slot);
const Clock& core_clock(const RuntimeCore& core);
// Logs the fatal error of a task or job (every fatal error of the process is logged).
void log_task_fatal(const std::string& message);

// The top-level coroutine of every spawned task: runs the user's task, releases its frame
// (and so the channel ends it owned), then publishes its outcome. A fatal error is logged
// here unless the caller raises it again itself (block_on).
template <class T>
Task<void> run_task(Task<T> task, std::shared_ptr<JoinSlot<T>> slot, bool log_fatal) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::optional<std::string> fatal;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        fatal = describe_exception(std::current_exception());
    }
    task = Task<T>();
    if (fatal) {
        if (log_fatal) log_task_fatal(*fatal);
        slot->set_error(JoinError::fatal(std::move(*fatal)));
    } else if constexpr (std::is_void_v<T>) {
        slot->set_value();
    } else {
        slot->set_value(std::move(*value));
    }
}

}  // namespace detail

// A cloneable reference to a runtime, usable from any thread. Spawning through a handle of
// a runtime that has been destroyed yields a handle that reports cancellation.
class Handle {
public:
    explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

    // The runtime running the calling task or blocking job; fatal elsewhere.
    static Handle current();
    // Whether the calling code runs inside a runtime.
    static bool has_current();

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        auto slot = std::make_shared<detail::JoinSlot<T>>();
        Task<void> root = detail::run_task<T>(std::move(task), slot, true);
        detail::spawn_root(core_, root.release(), slot, true);
        return JoinHandle<T>(std::move(slot));
    }

    // Runs `job` (a callable that owns its inputs) on the blocking pool.
    template <class F>
    JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F job) const {
        using R = std::invoke_result_t<F&>;
        auto slot = std::make_shared<detail::JoinSlot<R>>();
        detail::submit_blocking(core_, [slot, job = std::move(job)](bool run) mutable {
            if (!run || slot->abort_requested()) {
                slot->set_error(JoinError::cancelled());
                return;
            }
            detail::run_into_slot(*slot, job, &detail::log_task_fatal);
        });
        return JoinHandle<R>(std::move(slot));
    }

    [[nodiscard]] const Clock& clock() const { return detail::core_clock(*core_); }
    [[nodiscard]] const std::shared_ptr<detail::RuntimeCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
public:
    static base::Result<Runtime> build(RuntimeOptions options);
    // Shorthands: a current-thread runtime, or a multi-thread one with `workers` threads.
    static base::Result<Runtime> current_thread(Clock clock = Clock::real());
    static base::Result<Runtime> multi_thread(std::size_t workers = 0, std::string worker_name = "runtime-worker");

    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) noexcept;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the runtime (see the top of this file).
    ~Runtime();

    // Runs `task` to completion and returns its value. Fatal when called on a thread that
    // already drives a runtime. A fatal error of the task becomes a fatal error of the
    // calling thread (ending only that thread inside a thread frame, the process otherwise).
    template <class T>
    T block_on(Task<T> task) {
        auto slot = std::make_shared<detail::JoinSlot<T>>();
        Task<void> root = detail::run_task<T>(std::move(task), slot, false);
        detail::spawn_root(core_, root.release(), slot, false);
        detail::drive_until(core_, *slot);
        auto outcome = slot->take();
        if (!outcome) base::fatal(outcome.error().message());
        if constexpr (!std::is_void_v<T>) return std::move(*outcome);
    }

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        return handle().spawn(std::move(task));
    }
    template <class F>
    auto spawn_blocking(F job) const {
        return handle().spawn_blocking(std::move(job));
    }

    [[nodiscard]] Handle handle() const { return Handle(core_); }
    [[nodiscard]] const Clock& clock() const { return detail::core_clock(*core_); }

private:
    explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    void shutdown();

    std::shared_ptr<detail::RuntimeCore> core_;
};

// Spawns on the runtime running the calling task or blocking job (fatal elsewhere).
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    return Handle::current().spawn(std::move(task));
}

template <class F>
auto spawn_blocking(F job) {
    return Handle::current().spawn_blocking(std::move(job));
}

// Work that a thread outside the runtime does for one of its tasks (a database connection's
// thread, say) and that ends with a wake of that task. While such work is announced, a
// runtime with auto_advance waits for it as for a blocking job instead of moving its manual
// clock on. Elsewhere announcing costs nothing. Announce before the task suspends; end the
// announcement after the wake (dropping it ends it; any thread may).
class OutsideWork {
public:
    OutsideWork() = default;
    // Announces work for the runtime running the calling task; empty when there is none or
    // it does not advance its clock by itself.
    static OutsideWork begin();

    OutsideWork(OutsideWork&& other) noexcept : core_(std::move(other.core_)) {}
    OutsideWork& operator=(OutsideWork&& other) noexcept {
        if (this != &other) {
            end();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    OutsideWork(const OutsideWork&) = delete;
    OutsideWork& operator=(const OutsideWork&) = delete;
    ~OutsideWork() { end(); }

    void end() noexcept;
    [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }

private:
    explicit OutsideWork(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RuntimeCore> core_;
};

// Runs one task to completion on a fresh current-thread runtime on the calling thread, then
// drops the runtime. Fatal if the runtime cannot be built or the task ends with a fatal
// error.
template <class T>
T block_on(Task<T> task) {
    auto runtime = Runtime::current_thread();
    if (!runtime) base::fatal("Failed to create runtime: " + runtime.error().detailed());
    return runtime->block_on(std::move(task));
}

}  // namespace quenda::rt
