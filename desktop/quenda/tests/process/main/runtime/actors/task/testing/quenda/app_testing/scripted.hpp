/*
 * Lets tests stand in for workers, spawners, executors and the result cache, and steer the runtime
 * by hand. Each scripted class is a thin shell over a shared script, in which the test sets
 * answers beforehand and reads the recorded calls afterwards. A run with a preset answer ends by
 * itself; otherwise it parks a oneshot sender in `pending` under its request id and waits until
 * finish() or cancel() sends the outcome. The resumed run goes on when the driver runs the
 * runtime, so effects such as leaving `active` are looked at after settle().
 */
#pragma once

// Scripted stand-ins behind the task framework's interfaces, and a current-thread runtime on
// a manual clock that the tests drive step by step.

#include <quenda/base/fatal.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/task/executor.hpp>
#include <quenda/task/manager.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenda::task::testing {

// A successful outcome. (Built in place: the result's converting constructor would make
// std::expected's own conversions recurse.)
inline TaskOutcome ok(TaskResult result) { return TaskOutcome(std::in_place, std::move(result)); }
inline TaskExecution done(TaskResult result) { return TaskExecution(std::in_place, std::move(result)); }

// How a scripted run ends at once. (A result and an error apart: copying a TaskOutcome that
// is not a temporary makes its constructors' constraints recurse.)
struct Answer {
    TaskResult result;
    // When set it wins over `result`, which answer_error leaves default-constructed.
    std::optional<TaskError> error;
    [[nodiscard]] TaskOutcome outcome() const {
        if (error) return std::unexpected(*error);
        return ok(result);
    }
};
inline Answer answer_ok(TaskResult result) { return {std::move(result), std::nullopt}; }
inline Answer answer_error(TaskError error) { return {TaskResult{}, std::move(error)}; }

// `body` is taken by value so that the coroutine's frame owns it while it runs.
inline rt::Task<void> run_call(std::function<void()> body) {
    body();
    co_return;
}

// Gives up the turn a fixed number of times without looking whether other tasks are still ready,
// so a longer chain of wake-ups may not reach its end.
inline rt::Task<void> yield_many(int times) {
    for (int i = 0; i < times; ++i) co_await rt::yield_now();
}

// A task that did not end normally goes to base::fatal, so callers get a plain T. For void the
// co_return is compiled out and the coroutine runs off its end.
template <class T>
rt::Task<T> join(rt::JoinHandle<T> handle) {
    auto joined = co_await handle;
    if (!joined) base::fatal(joined.error().message());
    if constexpr (!std::is_void_v<T>) co_return std::move(*joined);
}

// A runtime whose time moves only when a test advances it.
struct Driver {
    // Declared before `runtime`: members are initialized in this order and make(clock) reads it.
    rt::ManualClock clock;
    rt::Runtime runtime = make(clock);

    static rt::Runtime make(const rt::ManualClock& clock) {
        rt::RuntimeOptions options;
        options.clock = clock;
        auto built = rt::Runtime::build(std::move(options));
        if (!built) base::fatal(built.error().message());
        return std::move(*built);
    }
    // Runs `body` inside the runtime (for what must be made on it).
    void call(std::function<void()> body) { runtime.block_on(run_call(std::move(body))); }
    // Lets every spawned task run until nothing more happens.
    void settle() { runtime.block_on(yield_many(400)); }
    // The whole of `by` passes in one jump before settle() lets tasks run: after advance(10s), a
    // task due at 2 s finds the clock at 10 s. A test that needs the moments between splits the
    // step.
    void advance(rt::Duration by) {
        clock.advance(by);
        settle();
    }
    template <class T>
    rt::JoinHandle<T> spawn(rt::Task<T> task) {
        return runtime.spawn(std::move(task));
    }
    // Does not move the clock, so a task sleeping until a later time needs advance() before its
    // handle is waited for.
    template <class T>
    T wait(rt::JoinHandle<T> handle) {
        return runtime.block_on(join(std::move(handle)));
    }
};

// ------------------------------------------------------------------ workers

using PendingRuns = std::map<TaskRequestId, rt::oneshot::Sender<TaskOutcome>>;

// Ends the waiting run `id` with `outcome`.
inline void answer_pending(PendingRuns& pending, TaskRequestId id, TaskOutcome outcome) {
    // An id that is not waiting, be it unknown, already answered or cancelled, is fatal.
    auto it = pending.find(id);
    if (it == pending.end()) base::fatal("no pending request " + std::to_string(id));
    // The sender leaves the map before it is used, so the id is no longer pending when the run
    // goes on, and a second answer is caught above. The result of send is dropped because the run
    // may be gone by then.
    auto sender = std::move(it->second);
    pending.erase(it);
    (void)std::move(sender).send(std::move(outcome));
}

// State of one worker, shared by its ScriptedWorker, its runs and the test. A request sits in
// `active` for its whole run, but in `pending` only while it waits for finish().
struct WorkerScript {
    std::string name;
    std::function<bool(const TaskRequest&)> accepts = [](const TaskRequest&) { return true; };
    std::optional<Answer> answer;  // answers at once when set, else waits for finish()
    std::vector<SharedTaskRequest> active;
    rt::Instant last_activity{};
    PendingRuns pending;
    std::vector<TaskRequestId> cancels;
    // scripted_execute writes through this pointer, so a script made by hand needs a list before
    // its first run; scripted_spawn hands over the spawner's.
    std::shared_ptr<std::vector<TaskRequestId>> started;  // shared by every worker of a spawner
    rt::Clock clock = rt::Clock::real();

    void finish(TaskRequestId id, TaskOutcome outcome) {
        answer_pending(pending, id, std::move(outcome));
    }
    [[nodiscard]] bool runs(TaskRequestId id) const {
        return std::any_of(active.begin(), active.end(), [id](const SharedTaskRequest& r) { return r->id == id; });
    }
};

// Holds the script by its own shared_ptr, so a suspended run keeps it alive even when the worker
// object is gone.
inline rt::Task<TaskOutcome> scripted_execute(std::shared_ptr<WorkerScript> s, SharedTaskRequest request) {
    s->started->push_back(request->id);
    s->active.push_back(request);
    // Stays as it is when the reply's sender is destroyed unanswered: the await then yields no
    // value and the run counts as crashed.
    TaskOutcome outcome = std::unexpected(TaskError::crashed());
    if (s->answer) {
        outcome = s->answer->outcome();
    } else {
        auto [reply, answer] = rt::oneshot::channel<TaskOutcome>();
        s->pending.emplace(request->id, std::move(reply));
        auto got = co_await answer;
        if (got) outcome = std::move(*got);
    }
    // Reached from both branches, so the worker is busy up to here and its idle time counts from
    // the end of the run, not from its start.
    std::erase(s->active, request);
    s->last_activity = s->clock.now();
    co_return outcome;
}

template <class T>
rt::Task<T> ready(T value) {
    co_return value;
}

class ScriptedWorker final : public TaskWorker {
public:
    explicit ScriptedWorker(std::shared_ptr<WorkerScript> script) : s_(std::move(script)) {}
    [[nodiscard]] std::string describe() const override { return s_->name; }
    [[nodiscard]] bool accepts(const TaskRequest& request) const override { return s_->accepts(request); }
    // A snapshot: the argument of ready() is evaluated at the call, so a run that starts or ends
    // before the await does not change it.
    [[nodiscard]] rt::Task<bool> is_busy() override { return ready(!s_->active.empty()); }
    [[nodiscard]] rt::Task<std::vector<SharedTaskRequest>> active_requests() override { return ready(s_->active); }
    [[nodiscard]] rt::Task<rt::Instant> last_activity() override { return ready(s_->last_activity); }
    [[nodiscard]] rt::Task<TaskOutcome> execute(SharedTaskRequest request) override {
        return scripted_execute(s_, std::move(request));
    }
    // Not a coroutine, so it records and answers during the call itself. An id with no waiting run
    // is only noted, and the check keeps finish() from being fatal. The request leaves `active`
    // later, when its run resumes.
    [[nodiscard]] rt::Task<base::Status> cancel(TaskRequestId id) override {
        s_->cancels.push_back(id);
        if (s_->pending.contains(id)) s_->finish(id, std::unexpected(TaskError::cancelled()));
        return ready(base::Status{});
    }

private:
    std::shared_ptr<WorkerScript> s_;
};

// `workers` and `spawned_for` grow together, so entry i of one belongs to entry i of the other; a
// failed spawn adds to neither.
struct SpawnerScript {
    std::vector<std::shared_ptr<WorkerScript>> workers;
    std::vector<TaskRequestId> spawned_for;
    int failures = 0;  // the next calls that fail
    // Copied into each new worker, so a change reaches only those spawned later.
    std::optional<Answer> answer;
    std::shared_ptr<std::vector<TaskRequestId>> started = std::make_shared<std::vector<TaskRequestId>>();
    // Stamps the workers' last_activity; under a Driver it has to be the driver's clock, or idle
    // times would mix real and manual time.
    rt::Clock clock = rt::Clock::real();

    // The worker running `id`, or nullptr.
    [[nodiscard]] std::shared_ptr<WorkerScript> worker_of(TaskRequestId id) const {
        // Looks at running requests only, so the answer turns to nullptr once the run ends, while
        // started_request() stays true.
        for (const auto& w : workers)
            if (w->runs(id)) return w;
        return nullptr;
    }
    [[nodiscard]] bool started_request(TaskRequestId id) const {
        return std::find(started->begin(), started->end(), id) != started->end();
    }
};

inline rt::Task<base::Result<SharedTaskWorker>> scripted_spawn(std::shared_ptr<SpawnerScript> s,
                                                              SharedTaskRequest request) {
    // With `failures` at 2, two calls return the error and the third makes "[worker 1]", since the
    // number comes from the workers made so far.
    if (s->failures > 0) {
        --s->failures;
        co_return std::unexpected(base::Error("no worker available"));
    }
    auto script = std::make_shared<WorkerScript>();
    script->name = "[worker " + std::to_string(s->workers.size() + 1) + "]";
    script->answer = s->answer;
    script->started = s->started;
    script->clock = s->clock;
    script->last_activity = s->clock.now();
    s->workers.push_back(script);
    s->spawned_for.push_back(request->id);
    co_return std::make_shared<ScriptedWorker>(std::move(script));
}

class ScriptedSpawner final : public TaskWorkerSpawner {
public:
    explicit ScriptedSpawner(std::shared_ptr<SpawnerScript> script) : s_(std::move(script)) {}
    [[nodiscard]] rt::Task<base::Result<SharedTaskWorker>> spawn(SharedTaskRequest request) override {
        return scripted_spawn(s_, std::move(request));
    }

private:
    std::shared_ptr<SpawnerScript> s_;
};

class AnyKind final : public TaskFilter {
public:
    [[nodiscard]] bool can_execute(const TaskRequest&) const override { return true; }
};

// ------------------------------------------------------------------ executor and cache

struct ExecutorScript {
    SharedTaskFilter filter = std::make_shared<AnyKind>();
    std::optional<Answer> answer;  // answers at once when set, else waits for finish()
    // Keeps requests after their runs have ended, unlike WorkerScript::active.
    std::vector<SharedTaskRequest> executed;
    PendingRuns pending;
    std::vector<std::pair<TaskRequestId, TaskPriority>> raises;
    std::vector<TaskRequestId> cancels;
    std::vector<std::pair<TaskPriority, rt::Duration>> holds;

    void finish(TaskRequestId id, TaskOutcome outcome) {
        answer_pending(pending, id, std::move(outcome));
    }
};

inline rt::Task<TaskOutcome> scripted_run(std::shared_ptr<ExecutorScript> s, SharedTaskRequest request) {
    s->executed.push_back(request);
    if (s->answer) {
        co_return s->answer->outcome();
    }
    auto [reply, answer] = rt::oneshot::channel<TaskOutcome>();
    s->pending.emplace(request->id, std::move(reply));
    auto got = co_await answer;
    if (!got) co_return std::unexpected(TaskError::crashed());
    co_return std::move(*got);
}

class ScriptedExecutor final : public TaskExecutor {
public:
    explicit ScriptedExecutor(std::shared_ptr<ExecutorScript> script) : s_(std::move(script)) {}
    [[nodiscard]] bool can_execute(const TaskRequest& request) const override { return s_->filter->can_execute(request); }
    [[nodiscard]] rt::Task<TaskOutcome> execute(SharedTaskRequest request) override {
        return scripted_run(s_, std::move(request));
    }
    // Reports success for whatever id it is given, running or not.
    [[nodiscard]] rt::Task<std::expected<void, TaskError>> raise_priority(TaskRequestId id,
                                                                        TaskPriority priority) override {
        s_->raises.emplace_back(id, priority);
        return ready(std::expected<void, TaskError>{});
    }
    [[nodiscard]] rt::Task<base::Status> cancel(TaskRequestId id) override {
        s_->cancels.push_back(id);
        if (s_->pending.contains(id)) s_->finish(id, std::unexpected(TaskError::cancelled()));
        return ready(base::Status{});
    }
    [[nodiscard]] rt::Task<void> hold(TaskPriority priority, rt::Duration duration) override {
        s_->holds.emplace_back(priority, duration);
        return ready_void();
    }

private:
    // ready() needs a value to carry, so void has a coroutine of its own.
    static rt::Task<void> ready_void() { co_return; }
    std::shared_ptr<ExecutorScript> s_;
};

// A result cache in memory that counts its calls.
struct MemoryCache final : TaskResultCache {
    struct State {
        std::map<std::string, TaskResult> entries;
        int gets = 0;
        int sets = 0;
        int removes = 0;
    };
    // Behind a pointer because get, set and remove are const yet change entries and counts; copies
    // of a cache therefore share both.
    std::shared_ptr<State> state = std::make_shared<State>();

    // Static, with the state passed by value, so that an operation still suspended does not depend
    // on the cache object. Hits and misses both count in `gets`.
    static rt::Task<std::optional<TaskResult>> find(std::shared_ptr<State> s, std::string hash) {
        ++s->gets;
        const auto it = s->entries.find(hash);
        if (it == s->entries.end()) co_return std::nullopt;
        co_return it->second;
    }
    static rt::Task<void> store(std::shared_ptr<State> s, std::string hash, TaskResult result) {
        // A repeated hash replaces the entry and still counts: two stores under one hash leave one
        // entry and `sets` at 2.
        ++s->sets;
        s->entries.insert_or_assign(std::move(hash), std::move(result));
        co_return;
    }
    static rt::Task<void> erase(std::shared_ptr<State> s, std::string hash) {
        // Counts the call even when no entry has this hash.
        ++s->removes;
        s->entries.erase(hash);
        co_return;
    }
    [[nodiscard]] rt::Task<std::optional<TaskResult>> get(std::string hash) const override {
        return find(state, std::move(hash));
    }
    [[nodiscard]] rt::Task<void> set(std::string hash, TaskResult result) const override {
        return store(state, std::move(hash), std::move(result));
    }
    [[nodiscard]] rt::Task<void> remove(std::string hash) const override { return erase(state, std::move(hash)); }
};

}  // namespace quenda::task::testing
