/*
 * Coroutines that carry an export command from its arguments to a call on the export actor, with
 * the checks and early exits in between. The video export reads the project from the store first,
 * because it needs the name and render target to judge the request and suggest a file name. The
 * timeline and recordings exports share one template and never read the store here; they differ in
 * title, options type and closing command. Parameters are taken by value, so each coroutine owns
 * what it uses after a suspension. Failures return as a status, except a refused video export,
 * which becomes a notification.
 */
#include "process/main/runtime/actors/command/export_handlers.hpp"

#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/notification/notification.hpp"
#include "tasks/export_video/export_video.hpp"
#include "util/paths.hpp"

#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>

#include <fmt/format.h>

#include <cmath>
#include <quenda/store/lookup.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::command::exports {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;

// The part of a project that the video export needs, copied out so that no pointer into the store
// is kept while a dialog is open.
struct ProjectFacts {
    std::string name;
    store::RenderTarget render_target;
};

// Looks the project up and copies its facts while `state` is still alive, since `project` points
// into it. An unknown id gives an empty optional, which the caller turns into an error.
rt::Task<std::optional<ProjectFacts>> project_facts(store::StoreLock store, std::string project_id) {
    auto state = co_await store->read();
    const store::Project* project = store::find_in(state->root.projects, project_id);
    if (project == nullptr) co_return std::nullopt;
    co_return ProjectFacts{project->name, project->render_target};
}

// Logs the reason before moving it into the notification. Once the notification is created the
// result is success, so a refusal does not count as a failed command; only failing to create the
// notification returns an error.
rt::Task<base::Status> refuse_export_video(std::string reason, CommandSender commands) {
    QLOG_ERROR(kLogTarget, "Refused to export video: {}", reason);
    notification::NewNotification refused{.title = "Export failed",
                                          .description = std::move(reason),
                                          .kind = store::NotificationKind::Failure};
    auto creating = notification::create_notification(std::move(commands), std::move(refused));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return base::Status{};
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
    // Starts out as success and is overwritten in whichever branch is compiled.
    base::Status started;
    // Chosen at compile time because the two actor calls take different option types. Any
    // `Options` other than the timeline's takes the recordings branch. `project_id` is passed
    // without a move since the closing command needs it again.
    if constexpr (std::is_same_v<Options, store::ExportTimelineOptions>) {
        auto starting = exporter.export_timeline(project_id, *folder, std::move(options));
        started = co_await std::move(starting);
    } else {
        auto starting = exporter.export_recordings(project_id, *folder, std::move(options));
        started = co_await std::move(starting);
    }
    // A failed start returns before the closing command is sent, so the export dialog is not
    // closed from here, just as when the folder picker is dismissed.
    if (!started) co_return started;
    store::GenericCommand closing{.kind = std::move(close), .scope = store::Scope(store::ProjectScope{project_id})};
    auto sending = actors::send_command(std::move(commands), std::move(closing));
    co_return co_await std::move(sending);
}

}  // namespace

base::Result<fs::path> default_video_directory() { return util::paths::videos_directory(); }

std::string default_video_file_name(const std::string& project_name) {
    return (project_name.empty() ? std::string("Untitled") : project_name) + ".mp4";
}

// Checks run in order and the first failure gives the reason. Both frame rate bounds are allowed:
// 1 and 240 pass, 0 and 241 are refused.
std::optional<std::string> export_video_refusal(std::int32_t width, std::int32_t height, double resolution_multiplier,
                                                std::int32_t fps) {
    if (fps < kMinExportFps || fps > kMaxExportFps)
        return fmt::format("Unsupported frame rate: {} (it must be between {} and {} frames per second)", fps,
                           kMinExportFps, kMaxExportFps);
    // Must come before the sizes are computed, so that `output_dimension` only sees a finite
    // multiplier above 0. NaN needs the `isfinite` test, as `NaN <= 0.0` is false.
    if (!std::isfinite(resolution_multiplier) || resolution_multiplier <= 0.0)
        return fmt::format("Unsupported resolution multiplier: {} (it must be a finite number above 0)",
                           base::format_plain_shortest(resolution_multiplier));
    // The limits apply to the scaled size, not the render target: an output side of 8192 passes,
    // while 8193 or 0 is refused. The message shows both sizes so the user can see which input to
    // change.
    const std::uint32_t out_width = tasks::export_video::output_dimension(width, resolution_multiplier);
    const std::uint32_t out_height = tasks::export_video::output_dimension(height, resolution_multiplier);
    if (out_width == 0 || out_height == 0 || out_width > kMaxExportSide || out_height > kMaxExportSide)
        return fmt::format("Unsupported export resolution: {}x{} (render target {}x{}, resolution multiplier {}); "
                           "each side must be between 1 and {} pixels",
                           out_width, out_height, width, height, base::format_plain_shortest(resolution_multiplier),
                           kMaxExportSide);
    return std::nullopt;
}

rt::Task<base::Status> handle_export_video(std::string project_id, double resolution_multiplier, std::int32_t fps,
                                           store::StoreLock store, dialog::DialogActor dialog,
                                           export_::ExportActor exporter, CommandSender commands) {
    // The id is copied here because the exporter takes it at the end.
    auto reading = project_facts(std::move(store), project_id);
    const std::optional<ProjectFacts> facts = co_await std::move(reading);
    if (!facts) co_return base::fail("Project not found for export video command");
    // Judges the render target as it was read above; it is not read again after the save dialog
    // closes.
    if (auto refusal = export_video_refusal(facts->render_target.width, facts->render_target.height,
                                            resolution_multiplier, fps)) {
        auto refusing = refuse_export_video(std::move(*refusal), std::move(commands));
        co_return co_await std::move(refusing);
    }
    auto videos = default_video_directory();
    if (!videos) co_return std::unexpected(std::move(videos.error()));
    std::vector<dialog::FileDialogFilter> filters{dialog::FileDialogFilter{"MP4 Video", {"mp4"}}};
    auto asking = dialog.save_file(std::move(filters), *videos, std::string("Export Video"),
                                   default_video_file_name(facts->name));
    const std::optional<fs::path> output = co_await std::move(asking);
    if (!output) co_return base::Status{};
    // The refusal check has already held `fps` to 1 through 240, so the cast to unsigned cannot
    // wrap a negative value.
    auto starting = exporter.export_video(std::move(project_id), *output, resolution_multiplier,
                                          static_cast<std::uint32_t>(fps));
    co_return co_await std::move(starting);
}

rt::Task<base::Status> handle_export_timeline(std::string project_id, store::ExportTimelineOptions options,
                                              dialog::DialogActor dialog, export_::ExportActor exporter,
                                              CommandSender commands) {
    // The closing command is chosen here, so the shared template need not know which dialog it
    // closes.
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
    // Unlike the video export, this passes no filter, starting folder or suggested name, and it
    // does not check that the project exists.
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
    // Tested before the cast, so a negative number never turns into some other task's id; 0 is
    // accepted.
    if (task_id < 0) co_return base::fail("unable to convert task id from command to TaskRequestId");
    const auto id = static_cast<quenda::task::TaskRequestId>(task_id);
    // Only the selected call is made. Recordings is the fallback, so a new `CancelledExport` value
    // would be cancelled as a recordings export until it gets its own case.
    rt::Task<base::Status> cancelling = kind == CancelledExport::Video      ? exporter.cancel_export_video(id)
                                        : kind == CancelledExport::Timeline ? exporter.cancel_export_timeline(id)
                                                                            : exporter.cancel_export_recordings(id);
    co_return co_await std::move(cancelling);
}

}  // namespace quenda::process::main::runtime::actors::command::exports
