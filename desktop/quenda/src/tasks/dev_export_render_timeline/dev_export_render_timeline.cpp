#include "tasks/dev_export_render_timeline/dev_export_render_timeline.hpp"

#include "shared/timeline/render/render_provider.hpp"
#include "tasks/kinds.hpp"
#include "util/directory.hpp"

#include <quenda/base/fd.hpp>
#include <quenda/rt/runtime.hpp>

#include <string>
#include <utility>

namespace quenda::tasks::dev_export_render_timeline {
namespace {

namespace fs = std::filesystem;

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

// Written under a hidden name beside the chosen one, as a video export's file is, and renamed over
// it once complete, so a failed write never leaves a partial file where the user asked for one
// (nor truncates the file it was to replace). The hidden file holds its lock while the run lives:
// what a killed run left is told from a live run's, and swept as a video export's.
base::Status write_text(const fs::path& path, const std::string& text) {
    util::directory::TemporaryFile temporary(new_video_export_part(path));
    if (auto made = temporary.create(0666); !made) return made;
    if (auto written = base::write_all(temporary.fd(), text); !written) return written;
    return temporary.replace(path);
}

}  // namespace

rt::Task<std::expected<store::DevExportRenderTimelineTaskResult, task::TaskError>> run(
    store::DevExportRenderTimelineTaskArgs args, task::SharedTaskContext /*context*/) {
    auto built = timeline::render::build_render_timeline(args.project, false);
    if (!built) co_return other(built.error().message());
    auto text = render::timeline_to_pretty_json(built->timeline);
    if (!text) co_return other("Failed to serialize timeline to JSON: " + text.error().message());
    // Named first: the co_await rule (CONTRIBUTING.md).
    auto job = [path = args.output_path, bytes = std::move(*text)] { return write_text(path, bytes); };
    auto writing = rt::spawn_blocking(std::move(job));
    auto written = co_await std::move(writing);
    if (!written) co_return other("Failed to write timeline to file: background task failed");
    if (!*written) co_return other("Failed to write timeline to file: " + written->error().message());
    co_return store::DevExportRenderTimelineTaskResult{};
}

}  // namespace quenda::tasks::dev_export_render_timeline
