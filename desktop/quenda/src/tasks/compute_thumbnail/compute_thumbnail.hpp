#pragma once

// The "compute_thumbnail" task body: a JPEG of an image file, or of the video frame at the
// asked time, fitted into 400 x 400. Posts no update and never looks at the cancellation
// token.

#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <cstdint>
#include <expected>

namespace quenda::tasks::compute_thumbnail {

inline constexpr std::uint32_t kThumbnailBox = 400;

rt::Task<std::expected<store::ComputeThumbnailTaskResult, task::TaskError>> run(store::ComputeThumbnailTaskArgs args,
                                                                                 task::SharedTaskContext context);

}  // namespace quenda::tasks::compute_thumbnail
