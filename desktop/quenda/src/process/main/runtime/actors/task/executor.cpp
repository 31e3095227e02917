#include "process/main/runtime/actors/task/executor.hpp"

#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "tasks/kind_info.hpp"

#include <quenda/log/log.hpp>

#include <sched.h>

#include <algorithm>

namespace quenda::process::main::runtime::actors::task {

WorkerKindFilter::WorkerKindFilter(quenda::task::TaskKindLookup registry)
    : registry_(registry != nullptr ? registry : &tasks::find_task_worker_kind_info) {}

bool WorkerKindFilter::can_execute(const quenda::task::TaskRequest& request) const {
    return registry_(request.kind) != nullptr;
}

std::optional<std::size_t> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
    const int count = CPU_COUNT(&set);
    if (count <= 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

quenda::task::ScopedWorkerExecutorConstraints executor_constraints(std::optional<std::size_t> processors) {
    const std::size_t n = processors.value_or(8);
    return {n, std::max<std::size_t>(2, n / 2), std::max<std::size_t>(1, n / 4)};
}

std::shared_ptr<quenda::task::ScopedWorkerExecutor> create_scoped_worker_executor(
    quenda::task::SharedTaskWorkerSpawner spawner, std::optional<std::size_t> processors,
    quenda::task::TaskKindLookup registry) {
    const quenda::task::ScopedWorkerExecutorConstraints constraints = executor_constraints(processors);
    QLOG_INFO(kExecutorLogTarget, "Using task executor constraints: {}", constraints.debug());
    const quenda::task::TaskKindLookup kinds = registry != nullptr ? registry : &tasks::find_task_worker_kind_info;
    // A queued run whose drive does not answer now fails at once rather than take a worker.
    quenda::task::QueuedRefusal refusal = [kinds](const quenda::task::TaskRequest& request) {
        return refused_for_held_drive(kinds, request);
    };
    return quenda::task::ScopedWorkerExecutor::create(std::move(spawner), std::make_shared<WorkerKindFilter>(registry),
                                                      constraints, std::move(refusal));
}

}  // namespace quenda::process::main::runtime::actors::task
