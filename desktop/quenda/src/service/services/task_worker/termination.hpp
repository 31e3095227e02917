#pragma once

// SIGTERM in a task worker. A logout or a service manager sends it to the whole program at
// once, so the worker hears it as the main process does, often before the main's cancel of its
// tasks could reach it. Its default action would cut each task where it stands and leave its
// unfinished output (an export's hidden file) in the user's folder. Caught instead, it tells the
// service, which cancels its tasks as the end of its connection does (each removes what it had
// written) and ends once they have and their results have gone to the main process; the
// process then ends as SIGTERM ends one. A process still
// there `kTerminationBound` after the signal is ended that way anyway.

#include <chrono>
#include <optional>

#include <quenda/rt/cancellation.hpp>

namespace quenda::service::services {

inline constexpr std::chrono::seconds kTerminationBound{3};

// Installs the handler and its watch, once for the process; the token is cancelled once SIGTERM
// has arrived. None when the watch cannot be set up (logged): SIGTERM then keeps its default.
std::optional<rt::CancellationToken> watch_termination_signal();

// Once SIGTERM has arrived (and the service has ended), ends the process as SIGTERM's default
// action does; returns otherwise.
void end_if_terminated();

}  // namespace quenda::service::services
