#pragma once

// The log role: a terminal viewer that lists the sessions of a log directory, or prints
// one session's records merged across its processes in time order, following a live
// session and, with watch, switching to each newer session.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <quenda/log/reader.hpp>
#include <quenda/log/terminal.hpp>
#include <quenda/log_reader/session_reader.hpp>
#include <quenda/rt/sync.hpp>

#include "cli.hpp"

namespace quenda::process::log {

// The values the printing loop shares with the session watcher.
using KnownSessions = std::shared_ptr<rt::Mutex<std::vector<quenda::log::LogSession>>>;
using CurrentReader = std::shared_ptr<rt::Mutex<std::shared_ptr<log_reader::SessionReader>>>;

// All of text on standard output, retrying interrupted and short writes.
base::Status write_stdout(std::string_view text);

// "No sessions found\n", or "Sessions:\n" and " - <id> (<UTC date and time>)\n" per session.
std::string session_listing(const std::vector<quenda::log::LogSession>& sessions);

// One record as a terminal line: its UTC time of day, its level (numbers other than 2 to 5
// show as errors), the writing process's name and id, the message. Write errors are ignored.
void print_entry(quenda::log::TerminalStream& printer, const log_reader::LogEntry& entry);

// "\n\nDETECTED NEW SESSION: <id>, SWITCHING TO IT\n\n\n".
std::string new_session_notice(std::string_view id);

// The whole role; returns when the listing is printed or the session has ended without
// watch. Its failures are fatal.
void run_log_process(const cli::Log& args);

}  // namespace quenda::process::log
