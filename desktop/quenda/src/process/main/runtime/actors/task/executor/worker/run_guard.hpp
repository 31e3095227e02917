#pragma once

// The end of every run on a process task worker, however the run ends (with an outcome, a
// failure, or its task dropped while it waits): the run's request leaves the worker's active
// list, the worker's last activity becomes now, and only then is the execution lock released.
// The two updates run as detached tasks, so the clean-up also works from a destructor.

#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/request.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace quenda::process::main::runtime::actors::task {

// The requests running on a worker, in the order they were added.
using ActiveRequests = rt::Mutex<std::vector<quenda::task::SharedTaskRequest>>;
using SharedActiveRequests = std::shared_ptr<ActiveRequests>;
// The end of the worker's latest run (its creation before any).
using SharedLastActivity = std::shared_ptr<rt::Mutex<rt::Instant>>;

// Sets the last activity to the clock's present reading.
rt::Task<void> touch_worker_activity(SharedLastActivity last_activity, rt::Clock clock);
// Removes every entry of the finished request's id, keeping the others in order. (The id, not
// the shared object: one manager never gives two requests the same id.)
rt::Task<void> forget_finished_request(SharedActiveRequests active, quenda::task::SharedTaskRequest request);

// Held by one run from the moment it has the execution lock.
class ProcessWorkerRunGuard {
public:
    ProcessWorkerRunGuard(rt::MutexGuard<std::monostate> execution, SharedLastActivity last_activity, rt::Clock clock);
    ProcessWorkerRunGuard(const ProcessWorkerRunGuard&) = delete;
    ProcessWorkerRunGuard& operator=(const ProcessWorkerRunGuard&) = delete;
    // Starts the removal (once `listed`) and the activity stamp, then releases the lock.
    ~ProcessWorkerRunGuard();

    // The run's request is now in `active`: the end removes it.
    void listed(SharedActiveRequests active, quenda::task::SharedTaskRequest request);

private:
    rt::Handle runtime_;
    std::optional<rt::MutexGuard<std::monostate>> execution_;
    SharedLastActivity last_activity_;
    rt::Clock clock_;
    SharedActiveRequests active_;
    quenda::task::SharedTaskRequest request_;
};

}  // namespace quenda::process::main::runtime::actors::task
