#pragma once

// The log role: a terminal viewer that lists the sessions of a log directory, or prints
// one session's records merged across its processes in time order, following a live
// session and, with watch, switching to each newer session.

#include <filesystem>
#include <string>
#include <vector>

#include <quenda/log/reader.hpp>

#include "cli.hpp"

namespace quenda::process::log {

// "No sessions found\n", or "Sessions:\n" and " - <id> (<UTC date and time>)\n" per session.
std::string session_listing(const std::vector<quenda::log::LogSession>& sessions);

// The whole role; returns when the listing is printed or the session has ended without
// watch. Its failures are fatal.
void run_log_process(const cli::Log& args);

}  // namespace quenda::process::log
