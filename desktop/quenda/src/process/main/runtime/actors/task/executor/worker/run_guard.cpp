/*
 * Carries out the end of a run for its guard: two small coroutines each lock one piece of shared
 * worker state and change it, and the guard's destructor spawns them because it cannot await a
 * lock itself.
 */
#include "process/main/runtime/actors/task/executor/worker/run_guard.hpp"

#include <algorithm>
#include <utility>

namespace quenda::process::main::runtime::actors::task {

rt::Task<void> touch_worker_activity(SharedLastActivity last_activity, rt::Clock clock) {
    auto locking = last_activity->lock();
    auto last = co_await locking;
    *last = clock.now();
}

rt::Task<void> forget_finished_request(SharedActiveRequests active, quenda::task::SharedTaskRequest request) {
    {
        auto locking = active->lock();
        auto requests = co_await locking;
        const quenda::task::TaskRequestId id = request->id;
        std::erase_if(*requests, [id](const quenda::task::SharedTaskRequest& r) { return r->id == id; });
    }
    // The parameter keeps the request alive through the erase, so if this was its last owner, it
    // is destroyed here, after the list's lock is released.
    request.reset();
}

// Takes the runtime handle now, so the destructor can spawn without relying on a current runtime
// where it runs.
ProcessWorkerRunGuard::ProcessWorkerRunGuard(rt::MutexGuard<std::monostate> execution,
                                             SharedLastActivity last_activity, rt::Clock clock)
    : runtime_(rt::Handle::current()),
      execution_(std::move(execution)),
      last_activity_(std::move(last_activity)),
      clock_(std::move(clock)) {}

void ProcessWorkerRunGuard::listed(SharedActiveRequests active, quenda::task::SharedTaskRequest request) {
    active_ = std::move(active);
    request_ = std::move(request);
}

ProcessWorkerRunGuard::~ProcessWorkerRunGuard() {
    // Still null when the run ended before listed(); then there is nothing to remove and just the
    // activity is stamped.
    if (active_) runtime_.spawn(forget_finished_request(std::move(active_), std::move(request_)));
    runtime_.spawn(touch_worker_activity(std::move(last_activity_), std::move(clock_)));
    execution_.reset();
}

}  // namespace quenda::process::main::runtime::actors::task
