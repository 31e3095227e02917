#pragma once

// Outside media brought into a project: a file from the command or an open-file dialog,
// imported by the import actor with an "Importing media..." notification whose Cancel action
// follows the import task (an import that its project's close, rename or deletion cancels ends
// it as "Import cancelled", saying which), then a take of one clip per track in the chosen scene
// (and, when asked, on its timeline); a picture imported as the timeline's main background; and
// the cancellation of a running import.

#include "process/main/runtime/actors/command/context.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/request.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quenda::process::main::runtime::actors::command::media_import {

// Only an existing regular file is imported: a folder, a device or a FIFO (whose read would
// never end) fails with "Not a regular file: " and the path. The look is a call about the
// file's folder: a drive that holds it fails the import, naming the folder, and nothing else.
[[nodiscard]] rt::Task<base::Status> check_regular_file(std::filesystem::path path);

// The take of an imported media: one clip per track, clip ids drawn before the take id.
[[nodiscard]] store::Take take_of(const store::Media& media, const std::filesystem::path& source);

// The notification's progress report: the Cancel action carries the request id, which must
// fit a signed 32-bit number.
[[nodiscard]] rt::Task<base::Status> report_media_import_progress(CommandSender commands, std::string notification_id,
                                                                  quenda::task::TaskRequestId id, float progress);
[[nodiscard]] import::ImportProgress media_import_progress_callback(CommandSender commands, std::string notification_id);

[[nodiscard]] rt::Task<base::Status> handle_media_import(std::string project_id, std::optional<std::string> file_path,
                                                         std::optional<std::string> into_scene, bool add_to_timeline,
                                                         dialog::DialogActor dialog, CommandSender commands,
                                                         import::ImportActor importer);

[[nodiscard]] rt::Task<base::Status> handle_background_media_import(std::string project_id,
                                                                    std::optional<std::string> file_path,
                                                                    std::optional<std::uint32_t> interaction,
                                                                    dialog::DialogActor dialog, CommandSender commands,
                                                                    import::ImportActor importer);

// Cancels the running import task `task_id`, then records "media.import.canceled".
[[nodiscard]] rt::Task<base::Status> cancel_media_import(std::int32_t task_id, import::ImportActor importer);

}  // namespace quenda::process::main::runtime::actors::command::media_import
