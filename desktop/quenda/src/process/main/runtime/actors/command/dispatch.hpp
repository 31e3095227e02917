#pragma once

// The two effect dispatchers the command actor calls around the store step, and the
// dispatch task that runs a handler beside the actor. Neither dispatcher waits: work that
// waits runs in a dispatch task, which logs its failure as "Failed to dispatch command: ".

#include "process/main/runtime/actors/command/context.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>

#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::command {

// Starts the effect as a detached task on the current runtime; its error is logged with its
// outermost message (at INFO once the quit has begun).
void spawn_dispatch(const CommandActorContext& context, rt::Task<base::Status> effect);

// Whether the command has been dealt with (it then reaches neither the store nor the
// post-store step), or the error of a scope that does not fit (nothing has started).
[[nodiscard]] base::Result<bool> dispatch_pre_store_effect(const CommandActorContext& context,
                                                           const store::GenericCommand& command);

// Starts the effect of a command the store has applied; never fails.
void dispatch_post_store_effect(const CommandActorContext& context, const store::GenericCommand& command);

// The commands whose pre-store or post-store handler is not built yet: whatever the context
// holds, they answer "<name> is not available in this build".
[[nodiscard]] std::vector<std::string_view> unbuilt_commands();

}  // namespace quenda::process::main::runtime::actors::command
