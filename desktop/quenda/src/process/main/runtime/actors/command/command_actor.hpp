#pragma once

// The command actor: every command of the process, one at a time and in queue order, goes
// through its analytics event, its pre-store effect, the store (with an undo step when it
// carries an interaction and names a project), the broadcast, and its post-store effect.
// Failures of one command are logged and reported and never end the loop; it ends through
// its ShutdownSignal, once it has handled what is queued, or when the queue closes
// ("External command channel closed").

#include "process/main/runtime/actors/command/context.hpp"

#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenda::process::main::runtime::actors::command {

// Cloneable; clones share the stop signal.
struct CommandActorHandle {
    rt::ShutdownSignal signal;

    // Asks the loop to stop and waits until it has ended; the commands already queued are
    // handled first, until the queue is found empty.
    [[nodiscard]] rt::Task<void> shutdown() const;
};

// Starts the loop on the current runtime; it owns the queue's receiving end and the store
// manager, and hands the context to the effect dispatchers.
CommandActorHandle spawn_command_actor(CommandActorContext context, store::StoreManager store_manager,
                                       CommandReceiver commands);

// The product-analytics event a command sends before anything else, if any.
[[nodiscard]] std::optional<std::string_view> analytics_event(const store::GenericCommand& command);

// The whole milliseconds worth a warning for an effect handler that took `elapsed`: only
// more than 10 ms is.
[[nodiscard]] std::optional<std::int64_t> slow_effect_millis(rt::Duration elapsed);

}  // namespace quenda::process::main::runtime::actors::command
