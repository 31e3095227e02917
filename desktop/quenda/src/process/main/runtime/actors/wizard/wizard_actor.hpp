#pragma once

// The wizard actor: once per start, waits (up to 5 s) until the state holds the loaded
// permissions and activity record, and opens the first-run wizard when one of its steps is
// still open. It has no handle and ends after that one decision.

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/store/manager.hpp>

#include <chrono>
#include <string_view>

namespace quenda::process::main::runtime::actors::wizard {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::wizard";
inline constexpr std::chrono::seconds kLoadedTimeout{5};

// Whether a step of the wizard is open: get started not clicked, or a permission neither
// granted nor skipped.
[[nodiscard]] bool has_open_step(const store::Permissions& permissions, const store::Activity& activity);

// Starts the actor on the current runtime; returns at once and cannot fail. Once `quitting` is
// cancelled the actor ends quietly.
void init_wizard_actor(store::StoreManager store_manager, CommandSender commands, rt::CancellationToken quitting);

}  // namespace quenda::process::main::runtime::actors::wizard
