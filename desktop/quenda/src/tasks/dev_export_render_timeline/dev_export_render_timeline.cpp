#include "tasks/dev_export_render_timeline/dev_export_render_timeline.hpp"

#include "shared/timeline/render/render_provider.hpp"

#include <quenda/rt/runtime.hpp>

#include <fstream>
#include <string>
#include <utility>

namespace quenda::tasks::dev_export_render_timeline {
namespace {

namespace fs = std::filesystem;

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

base::Status write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::fail(base::last_os_error());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return base::fail(base::last_os_error());
    return {};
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
