#pragma once

// What a second start of the program forwards (a project to open, a deep link) becomes a
// command on the command queue, and the main window comes to the front. The actor has no
// queue of its own: it follows the IPC manager's broadcast of external messages and ends
// with it.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

#include <quenda/rt/mpsc.hpp>
#include <quenda/store/model/types.hpp>

#include <string_view>

namespace quenda::process::main::runtime::actors::external_command {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::external_command";

// Subscribes before it returns, so every message published afterwards is seen.
void spawn_actor(ipc::IpcManagerHandle ipc, rt::mpsc::Sender<store::GenericCommand> commands,
                 window::WindowActorHandle window);

}  // namespace quenda::process::main::runtime::actors::external_command
