#pragma once

#include <filesystem>

#include <quenda/rt/task.hpp>

#include "process/log/log_process.hpp"

namespace quenda::process::log {

// Twice a second, lists the log directory; when the newest session is one that was not
// there before, announces it and puts a reader of it in place of the current one. Runs
// until the process ends; a listing or an opening that fails ends only this task.
rt::Task<void> follow_log_sessions(std::filesystem::path dir, KnownSessions known, CurrentReader current);

}  // namespace quenda::process::log
