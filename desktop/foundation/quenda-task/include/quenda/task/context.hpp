#pragma once

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/families.hpp>
#include <quenda/task/request.hpp>
#include <quenda/task/task_error.hpp>

#include <expected>
#include <memory>

namespace quenda::task {

// What a kind's body receives beside its arguments; the task-worker service implements it.
class TaskContext {
public:
    virtual ~TaskContext() = default;
    // A copy of the run's token, cancelled when the request is.
    [[nodiscard]] virtual rt::CancellationToken cancellation_token() const = 0;
    // Delivers a progress update to the requester.
    virtual rt::Task<base::Result<void>> send_update(TaskUpdate update) = 0;
};

using SharedTaskContext = std::shared_ptr<TaskContext>;
using TaskOutcome = std::expected<TaskResult, TaskError>;

// Starts a kind's body for a request: checks the arguments' type, runs the body, wraps its
// result. Stateless.
using TaskRunner = rt::Task<TaskOutcome> (*)(SharedTaskRequest request, SharedTaskContext context);

}  // namespace quenda::task
