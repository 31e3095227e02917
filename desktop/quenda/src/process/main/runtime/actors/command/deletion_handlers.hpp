#pragma once

// Deleting parts of a project: the user confirms in a message box where the loss needs it,
// the project actor removes the media files when asked, and the deletion itself reaches the
// store as its state command on the command queue.

#include "process/main/runtime/actors/command/context.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quenda::process::main::runtime::actors::command::handlers {

// All media and/or all takes of the project; both flags false is an invalid request and
// asks nothing. Media files go (through the project actor) before the state command is queued.
[[nodiscard]] rt::Task<base::Status> delete_project_contents(CommandSender commands, project::ProjectActorHandle project,
                                                             dialog::DialogActor dialog, std::string project_id,
                                                             bool delete_medias, bool delete_takes);
// A scene with takes is deleted only once the user confirms; a refusal is the handler's failure.
[[nodiscard]] rt::Task<base::Status> delete_scene(CommandSender commands, store::StoreLock store,
                                                  dialog::DialogActor dialog, std::string project_id,
                                                  std::string scene_id, std::optional<store::Scope> scope,
                                                  std::optional<std::uint32_t> interaction);
// Once confirmed: the take's deletion, then (when asked and the scope names a project) the
// closing of that project's take preview dialog.
[[nodiscard]] rt::Task<base::Status> delete_take(CommandSender commands, dialog::DialogActor dialog,
                                                 std::optional<store::Scope> scope,
                                                 std::optional<std::uint32_t> interaction,
                                                 bool close_take_preview_dialog);

}  // namespace quenda::process::main::runtime::actors::command::handlers
