#pragma once

// The "source_thumbnail" task body: a PNG still of one screen or window at half its size,
// taken without a capture session from a fresh source list. Posts no update and never looks
// at the cancellation token.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace quenda::tasks::source_thumbnail {

// The sample's pixels as rows of 8-bit RGB, top first (BGRA or RGBA only; the first plane's
// row stride is honoured).
base::Result<std::vector<std::uint8_t>> rgb_pixels(const sample::NativeVideoSample& sample);

// An 8-bit RGB PNG, fast compression, every row filter chosen per row.
base::Result<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                   std::uint32_t height);

rt::Task<std::expected<store::SourceThumbnailTaskResult, task::TaskError>> run(store::SourceThumbnailTaskArgs args,
                                                                                task::SharedTaskContext context);

}  // namespace quenda::tasks::source_thumbnail
