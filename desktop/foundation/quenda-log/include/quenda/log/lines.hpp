#pragma once

// The two kinds of line of a process file as JSON. Their descriptions are written by hand
// here until the model description covers them. Readers take the whole line without its
// line break; keys may come in any order, unknown keys are skipped, and the array form
// (values in declaration order) is accepted too.

#include <string_view>

#include <quenda/base/error.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/log/session.hpp>

template <>
struct quenda::json::Describe<quenda::log::LogHeader> {
    static constexpr auto desc = record<quenda::log::LogHeader>("LogHeader", field<&quenda::log::LogHeader::name>("name"),
                                                                field<&quenda::log::LogHeader::pid>("pid"));
};

template <>
struct quenda::json::Describe<quenda::log::LogRecord> {
    static constexpr auto desc = record<quenda::log::LogRecord>("LogRecord", field<&quenda::log::LogRecord::time>("time"),
                                                                field<&quenda::log::LogRecord::level>("level"),
                                                                field<&quenda::log::LogRecord::args>("args"));
};

namespace quenda::log {

base::Result<LogHeader> read_log_header(std::string_view line);
base::Result<LogRecord> read_log_record(std::string_view line);

}  // namespace quenda::log
