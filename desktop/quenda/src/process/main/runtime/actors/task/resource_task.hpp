#pragma once

// A page service request answered by one task run at low priority: the request's creation
// and the run's failures become the request's Other errors.

#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/window/resource.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::task {

template <class Result, class Args>
rt::Task<quenda::window::ResourceResult<Result>> run_resource_task(TaskActorHandle tasks, Args args) {
    using quenda::window::ResourceError;
    auto creating = tasks.create_request(std::move(args), quenda::task::TaskPriority::Low);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(ResourceError::other(std::move(created.error())));
    auto executing = execute_typed<Result>(tasks, std::move(*created));
    auto outcome = co_await std::move(executing);
    if (!outcome) co_return std::unexpected(ResourceError::other(base::Error(outcome.error().message())));
    co_return std::move(*outcome);
}

}  // namespace quenda::process::main::runtime::actors::task
