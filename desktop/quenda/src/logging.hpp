#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/log/logger.hpp>

namespace quenda::logging {

struct LoggingOptions {
    std::string name;                     // the role's process name
    std::filesystem::path log_directory;  // "logs" in the data folder
    bool master = false;                  // the main role only
    bool breadcrumbs = true;
    // Only errors on the terminal (on standard error): the screen picker's standard output
    // carries its one line of JSON alone.
    bool terminal_errors_only = false;
};

// Noisy outside components, muted at every level a process writes.
std::vector<log::TargetFilter> muted_targets();

// The logger configuration of a process in a scope.
log::LoggerConfig logger_config(const LoggingOptions& options, execution_scope::ExecutionScope scope);

// The record a fatal error leaves in the log: the thread, the message, where it was
// raised and the call stack.
std::string fatal_record_text(std::string_view thread_name, std::string_view message, const std::source_location& where,
                              std::string_view backtrace);

// Reads the execution scope (an invalid one ends the process here), starts the master or a
// slave logger (a failure ends the process) and routes every fatal error into the log.
void init_logging(const LoggingOptions& options);

}  // namespace quenda::logging
