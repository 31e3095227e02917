#pragma once

// The "compute_waveform" task body: two bytes per point of the file's normalised audio.
// Posts no update and never looks at the cancellation token.

#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <expected>

namespace quenda::tasks::compute_waveform {

rt::Task<std::expected<store::ComputeWaveformTaskResult, task::TaskError>> run(store::ComputeWaveformTaskArgs args,
                                                                                task::SharedTaskContext context);

}  // namespace quenda::tasks::compute_waveform
