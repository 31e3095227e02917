#include "tasks/dev_export_render_timeline/dev_export_render_timeline.hpp"

#include "shared/timeline/render/render_provider.hpp"

#include <quenda/base/uuid.hpp>
#include <quenda/rt/runtime.hpp>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace quenda::tasks::dev_export_render_timeline {
namespace {

namespace fs = std::filesystem;

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

// Written under a hidden name beside the chosen one and renamed over it once complete, so a
// failed write never leaves a partial file where the user asked for one (nor truncates the
// file it was to replace).
base::Status write_text(const fs::path& path, const std::string& text) {
    const fs::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + base::new_uuid_v4().substr(0, 8));
    std::FILE* file = std::fopen(temporary.c_str(), "wxe");
    if (file == nullptr) return base::fail(base::last_os_error());
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    base::Error failure = base::last_os_error();
    bool closed = std::fclose(file) == 0;
    if (written && !closed) failure = base::last_os_error();
    std::error_code renamed;
    if (written && closed) fs::rename(temporary, path, renamed);
    if (written && closed && !renamed) return {};
    std::error_code ignored;
    fs::remove(temporary, ignored);
    if (renamed) return base::fail(renamed.message());
    return base::fail(failure);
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
