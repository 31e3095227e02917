#pragma once

// The "dev_export_render_timeline" task body: the project's render timeline, built as the
// video export builds it, written to a file as pretty JSON for developers to read.

#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks_state.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <expected>

namespace quenda::tasks::dev_export_render_timeline {

// Never looks at the cancellation token and sends no update; an existing file is replaced.
rt::Task<std::expected<store::DevExportRenderTimelineTaskResult, task::TaskError>> run(
    store::DevExportRenderTimelineTaskArgs args, task::SharedTaskContext context);

}  // namespace quenda::tasks::dev_export_render_timeline
