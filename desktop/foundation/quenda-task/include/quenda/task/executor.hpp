#pragma once

// The interfaces between the task manager, its executors and the workers they run requests
// on. An executor decides when and where a request runs; a worker runs it; a spawner makes
// workers. Every asynchronous operation returns a task that owns what it needs, so a caller
// may drop its reference to the object while the task runs.

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/request.hpp>
#include <quenda/task/task_error.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quenda::task {

// Which requests belong to an executor.
class TaskFilter {
public:
    virtual ~TaskFilter() = default;
    [[nodiscard]] virtual bool can_execute(const TaskRequest& request) const = 0;
};
using SharedTaskFilter = std::shared_ptr<const TaskFilter>;

// A long-lived runner of requests, scoped: it decides itself which requests it accepts.
class TaskWorker {
public:
    virtual ~TaskWorker() = default;
    // Names the worker in log lines.
    [[nodiscard]] virtual std::string describe() const = 0;
    [[nodiscard]] virtual bool accepts(const TaskRequest& request) const = 0;
    [[nodiscard]] virtual rt::Task<bool> is_busy() = 0;
    [[nodiscard]] virtual rt::Task<std::vector<SharedTaskRequest>> active_requests() = 0;
    [[nodiscard]] virtual rt::Task<rt::Instant> last_activity() = 0;
    [[nodiscard]] virtual rt::Task<TaskOutcome> execute(SharedTaskRequest request) = 0;
    // Reaches the execution of `id` once execute() has been called for it, even before that
    // execution has started to run.
    [[nodiscard]] virtual rt::Task<base::Status> cancel(TaskRequestId id) = 0;
};
using SharedTaskWorker = std::shared_ptr<TaskWorker>;

class TaskWorkerSpawner {
public:
    virtual ~TaskWorkerSpawner() = default;
    // A new worker able to run `request`.
    [[nodiscard]] virtual rt::Task<base::Result<SharedTaskWorker>> spawn(SharedTaskRequest request) = 0;
};
using SharedTaskWorkerSpawner = std::shared_ptr<TaskWorkerSpawner>;

// How the task manager has requests run.
class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    [[nodiscard]] virtual bool can_execute(const TaskRequest& request) const = 0;
    // The worker's outcome, unchanged.
    [[nodiscard]] virtual rt::Task<TaskOutcome> execute(SharedTaskRequest request) = 0;
    [[nodiscard]] virtual rt::Task<std::expected<void, TaskError>> raise_priority(TaskRequestId id,
                                                                                TaskPriority priority) = 0;
    [[nodiscard]] virtual rt::Task<base::Status> cancel(TaskRequestId id) = 0;
    // No run of `priority` or less urgent starts for `duration` from now.
    [[nodiscard]] virtual rt::Task<void> hold(TaskPriority priority, rt::Duration duration) = 0;
};
using SharedTaskExecutor = std::shared_ptr<TaskExecutor>;

}  // namespace quenda::task
