#pragma once

// Choosing the region one source slot of a project records with the screen picker: the main
// window hides, the picker runs in region mode, and the slot is bound to the display with
// the region drawn.

#include "process/main/runtime/actors/command/context.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <string>

namespace quenda::process::main::runtime::actors::command::handlers {

// Fails only when the window actor is gone (nothing started) or the command queue is closed;
// every other outcome is logged and ends the handler with success.
[[nodiscard]] rt::Task<base::Status> select_region_with_screen_picker(std::string project_id,
                                                                      std::string project_source_id,
                                                                      store::StoreLock store,
                                                                      window::WindowActorHandle window,
                                                                      CommandSender commands);

}  // namespace quenda::process::main::runtime::actors::command::handlers
