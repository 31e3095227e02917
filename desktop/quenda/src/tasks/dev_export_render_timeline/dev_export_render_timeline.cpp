#include "tasks/dev_export_render_timeline/dev_export_render_timeline.hpp"

#include "shared/timeline/render/render_provider.hpp"

#include <quenda/rt/runtime.hpp>

#include <cstdio>
#include <string>
#include <utility>

namespace quenda::tasks::dev_export_render_timeline {
namespace {

namespace fs = std::filesystem;

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

base::Status write_text(const fs::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) return base::fail(base::last_os_error());
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const base::Error failure = base::last_os_error();
    if (std::fclose(file) != 0 && written) return base::fail(base::last_os_error());
    if (!written) return base::fail(failure);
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
