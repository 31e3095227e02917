/*
 * Generates the whole waveform in one call without a co_await, so the thread running the task is
 * held until it returns.
 */
#include "tasks/compute_waveform/compute_waveform.hpp"

#include <quenda/waveform/waveform.hpp>

#include <utility>

namespace quenda::tasks::compute_waveform {

rt::Task<std::expected<store::ComputeWaveformTaskResult, task::TaskError>> run(store::ComputeWaveformTaskArgs args,
                                                                                task::SharedTaskContext) {
    auto waveform = waveform::generate_waveform({std::move(args.path), args.pps, /*normalize=*/true});
    // Leaves before the dereference below, which needs a value; the error becomes text first.
    if (!waveform) co_return std::unexpected(task::TaskError::other(task::error_to_string(std::move(waveform.error()))));
    co_return store::ComputeWaveformTaskResult{std::move(*waveform)};
}

}  // namespace quenda::tasks::compute_waveform
