#pragma once

// A start of the main role while another main process of the same scope runs: the project
// or deep link it was given goes to that process over its main socket, and this one leaves.

#include "entry.hpp"
#include "ipc/client.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main {

inline constexpr std::string_view kMainLogTarget = "quenda::process::main";
inline constexpr int kForwardingFailedExitCode = 3;
// The client has no grace period: this wait is all the time its writer gets to put the
// queued messages on the socket.
inline constexpr std::chrono::seconds kForwardingWait{3};

// Register as external client 0, then the project request, then the deep-link request, and
// the wait; the first failure to send ends it.
[[nodiscard]] rt::Task<base::Status> forward_to_main_instance(ipc::IpcClient client,
                                                              std::optional<std::string> project_path,
                                                              std::optional<std::string> deep_link);

// The whole secondary instance: the exit status, 0 once forwarded (or with nothing to
// forward), 3 when forwarding failed.
int run_secondary_instance(const entry::MainArgs& args);

}  // namespace quenda::process::main
