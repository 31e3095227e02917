#include "process/main/runtime/actors/command/export_handlers.hpp"

#include "process/main/runtime/actors/command/handlers.hpp"
#include "util/paths.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::command::exports {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;

rt::Task<std::optional<std::string>> project_name(store::StoreLock store, std::string project_id) {
    auto state = co_await store->read();
    const store::Project* project = store::find_in(state->root.projects, project_id);
    if (project == nullptr) co_return std::nullopt;
    co_return project->name;
}

// The timeline and recordings exports: a folder, the start, then the export dialog closed.
template <class Options>
rt::Task<base::Status> export_into_folder(std::string project_id, Options options, std::string title,
                                          dialog::DialogActor dialog, export_::ExportActor exporter,
                                          CommandSender commands, store::CommandKind close) {
    auto videos = default_video_directory();
    if (!videos) co_return std::unexpected(std::move(videos.error()));
    auto picking = dialog.pick_folder(std::move(title), *videos);
    const std::optional<fs::path> folder = co_await std::move(picking);
    if (!folder) co_return base::Status{};
    base::Status started;
    if constexpr (std::is_same_v<Options, store::ExportTimelineOptions>) {
        auto starting = exporter.export_timeline(project_id, *folder, std::move(options));
        started = co_await std::move(starting);
    } else {
        auto starting = exporter.export_recordings(project_id, *folder, std::move(options));
        started = co_await std::move(starting);
    }
    if (!started) co_return started;
    store::GenericCommand closing{.kind = std::move(close), .scope = store::Scope(store::ProjectScope{project_id})};
    auto sending = handlers::send_command(std::move(commands), std::move(closing));
    co_return co_await std::move(sending);
}

}  // namespace

base::Result<fs::path> default_video_directory() { return util::paths::videos_directory(); }

std::string default_video_file_name(const std::string& project_name) {
    return (project_name.empty() ? std::string("Untitled") : project_name) + ".mp4";
}

rt::Task<base::Status> handle_export_video(std::string project_id, double resolution_multiplier, std::uint32_t fps,
                                           store::StoreLock store, dialog::DialogActor dialog,
                                           export_::ExportActor exporter) {
    auto reading = project_name(std::move(store), project_id);
    const std::optional<std::string> name = co_await std::move(reading);
    if (!name) co_return base::fail("Project not found for export video command");
    auto videos = default_video_directory();
    if (!videos) co_return std::unexpected(std::move(videos.error()));
    std::vector<dialog::FileDialogFilter> filters{dialog::FileDialogFilter{"MP4 Video", {"mp4"}}};
    auto asking = dialog.save_file(std::move(filters), *videos, std::string("Export Video"),
                                   default_video_file_name(*name));
    const std::optional<fs::path> output = co_await std::move(asking);
    if (!output) co_return base::Status{};
    auto starting = exporter.export_video(std::move(project_id), *output, resolution_multiplier, fps);
    co_return co_await std::move(starting);
}

rt::Task<base::Status> handle_export_timeline(std::string project_id, store::ExportTimelineOptions options,
                                              dialog::DialogActor dialog, export_::ExportActor exporter,
                                              CommandSender commands) {
    auto exporting = export_into_folder(std::move(project_id), std::move(options), "Export Timeline", std::move(dialog),
                                        std::move(exporter), std::move(commands),
                                        store::CommandKind(K::ProjectExportTimelineDialogClose{}));
    co_return co_await std::move(exporting);
}

rt::Task<base::Status> handle_export_recordings(std::string project_id, store::ExportRecordingsOptions options,
                                                dialog::DialogActor dialog, export_::ExportActor exporter,
                                                CommandSender commands) {
    auto exporting = export_into_folder(std::move(project_id), std::move(options), "Export Recordings",
                                        std::move(dialog), std::move(exporter), std::move(commands),
                                        store::CommandKind(K::ProjectExportRecordingsDialogClose{}));
    co_return co_await std::move(exporting);
}

rt::Task<base::Status> handle_dev_export_render_timeline(std::string project_id, dialog::DialogActor dialog,
                                                         export_::ExportActor exporter) {
    auto asking = dialog.save_file({}, std::nullopt, std::string("Export Dev Render Timeline"), std::nullopt);
    const std::optional<fs::path> output = co_await std::move(asking);
    if (!output) {
        QLOG_WARN(kLogTarget, "No output path in dev export render timeline command");
        co_return base::Status{};
    }
    auto starting = exporter.dev_export_render_timeline(std::move(project_id), *output);
    co_return co_await std::move(starting);
}

rt::Task<base::Status> cancel_export(CancelledExport kind, std::int32_t task_id, export_::ExportActor exporter) {
    if (task_id < 0) co_return base::fail("unable to convert task id from command to TaskRequestId");
    const auto id = static_cast<quenda::task::TaskRequestId>(task_id);
    rt::Task<base::Status> cancelling = kind == CancelledExport::Video      ? exporter.cancel_export_video(id)
                                        : kind == CancelledExport::Timeline ? exporter.cancel_export_timeline(id)
                                                                            : exporter.cancel_export_recordings(id);
    co_return co_await std::move(cancelling);
}

}  // namespace quenda::process::main::runtime::actors::command::exports
