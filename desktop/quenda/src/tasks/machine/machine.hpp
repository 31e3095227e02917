#pragma once

// The task bodies that look at the machine: the space of the volumes holding given paths,
// and the capture permissions. None posts an update or looks at the cancellation token.

#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <expected>

namespace quenda::tasks::machine {

// One entry per path, in order; the first path whose volume cannot be read ends the run.
rt::Task<std::expected<store::DiskStatsTaskResult, task::TaskError>> read_disk_stats(store::ReadDiskStatsTaskArgs args,
                                                                                   task::SharedTaskContext context);

// The three capture checks; accessibility is always granted. Never fails.
rt::Task<std::expected<store::CheckPermissionsTaskResult, task::TaskError>> check_permissions(
    store::CheckPermissionsTaskArgs args, task::SharedTaskContext context);

// Opens the privacy settings of the kind; `granted` says whether they could be opened
// (accessibility: true, nothing opened). Never fails.
rt::Task<std::expected<store::RequestPermissionsTaskResult, task::TaskError>> request_permissions(
    store::RequestPermissionsTaskArgs args, task::SharedTaskContext context);

}  // namespace quenda::tasks::machine
