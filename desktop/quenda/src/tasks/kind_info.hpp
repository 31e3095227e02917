#pragma once

// The task manager's view of the thirteen kinds.

#include "tasks/kinds.hpp"

#include <quenda/task/manager.hpp>

#include <string_view>

namespace quenda::tasks {

// The manager's row of a kind name, or nullptr; a TaskKindLookup.
const task::TaskKindInfo* find_task_kind_info(std::string_view kind);

// The row of a kind of the task-worker registry (exact name), or nullptr: the kinds that run
// in task-worker processes; a TaskKindLookup.
const task::TaskKindInfo* find_task_worker_kind_info(std::string_view kind);

// The kind whose arguments have the registered type name `args_type`, or nullptr.
const TaskKind* find_task_kind_by_args(std::string_view args_type);

}  // namespace quenda::tasks
