#pragma once

// The export commands: each start asks where the export goes (a save dialog for a file, a
// folder picker for a folder, starting in the user's videos folder) and hands the choice to
// the export actor; a dismissed dialog does nothing. The cancel commands cancel the export
// task their notification's Cancel action names.

#include "process/main/runtime/actors/command/context.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quenda::process::main::runtime::actors::command::exports {

// The user's videos folder, neither created nor checked; "Failed to obtain the default
// video directory for the current user." without a home folder.
[[nodiscard]] base::Result<std::filesystem::path> default_video_directory();

// The save dialog's suggestion: the project's name and ".mp4" ("Untitled.mp4" for no name).
[[nodiscard]] std::string default_video_file_name(const std::string& project_name);

// The bounds of an export's frame rate (frames per second) and of each side of its picture.
inline constexpr std::int32_t kMinExportFps = 1;
inline constexpr std::int32_t kMaxExportFps = 240;
inline constexpr std::uint32_t kMaxExportSide = 8192;

// Why an export of a project whose render target is `width` x `height` at this multiplier
// and frame rate cannot be made, or nothing when it can.
[[nodiscard]] std::optional<std::string> export_video_refusal(std::int32_t width, std::int32_t height,
                                                              double resolution_multiplier, std::int32_t fps);

// A request that cannot be exported is refused before the save dialog opens, with an
// "Export failed" notification that gives the reason; nothing is written.
[[nodiscard]] rt::Task<base::Status> handle_export_video(std::string project_id, double resolution_multiplier,
                                                         std::int32_t fps,
                                                         store::StoreLock store, dialog::DialogActor dialog,
                                                         export_::ExportActor exporter, CommandSender commands);
[[nodiscard]] rt::Task<base::Status> handle_export_timeline(std::string project_id, store::ExportTimelineOptions options,
                                                            dialog::DialogActor dialog, export_::ExportActor exporter,
                                                            CommandSender commands);
[[nodiscard]] rt::Task<base::Status> handle_export_recordings(std::string project_id,
                                                              store::ExportRecordingsOptions options,
                                                              dialog::DialogActor dialog, export_::ExportActor exporter,
                                                              CommandSender commands);
[[nodiscard]] rt::Task<base::Status> handle_dev_export_render_timeline(std::string project_id, dialog::DialogActor dialog,
                                                                       export_::ExportActor exporter);

enum class CancelledExport : std::uint8_t { Video, Timeline, Recordings };

// A negative id fails with "unable to convert task id from command to TaskRequestId".
[[nodiscard]] rt::Task<base::Status> cancel_export(CancelledExport kind, std::int32_t task_id,
                                                   export_::ExportActor exporter);

}  // namespace quenda::process::main::runtime::actors::command::exports
