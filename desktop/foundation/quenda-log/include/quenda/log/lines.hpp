#pragma once

// Reading one line of a process file back into its record. Each reader gets the whole
// line without its line break.

#include <string_view>

#include <quenda/base/error.hpp>
#include <quenda/log/session.hpp>

namespace quenda::log {

base::Result<LogHeader> read_log_header(std::string_view line);
base::Result<LogRecord> read_log_record(std::string_view line);

}  // namespace quenda::log
