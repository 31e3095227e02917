/*
 * Turns one request into one thumbnail in a single pass without a co_await: the library's image is
 * repackaged as the store's result, and its error as a task error.
 */
#include "tasks/compute_thumbnail/compute_thumbnail.hpp"

#include <quenda/thumbnail/thumbnail.hpp>

#include <utility>

namespace quenda::tasks::compute_thumbnail {
namespace {

store::ThumbnailFormat format_of(thumbnail::ThumbnailFormat format) {
    // There is no default label, so a compiler that checks enum switches can point here when a
    // format is added; a value matching no case still returns Jpeg.
    switch (format) {
        case thumbnail::ThumbnailFormat::Jpeg: break;
    }
    return store::ThumbnailFormat::Jpeg;
}

}  // namespace

rt::Task<std::expected<store::ComputeThumbnailTaskResult, task::TaskError>> run(store::ComputeThumbnailTaskArgs args,
                                                                                 task::SharedTaskContext) {
    // The decode holds this runtime thread to its end: nothing in the run can interrupt it.
    auto thumbnail = thumbnail::create_thumbnail({std::move(args.path), args.time, kThumbnailBox, kThumbnailBox});
    if (!thumbnail) co_return std::unexpected(task::TaskError::other(task::error_to_string(std::move(thumbnail.error()))));
    co_return store::ComputeThumbnailTaskResult{store::Thumbnail{format_of(thumbnail->format), std::move(thumbnail->bytes),
                                                                 thumbnail->width, thumbnail->height}};
}

}  // namespace quenda::tasks::compute_thumbnail
