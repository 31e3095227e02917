#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/log/breadcrumb.hpp>

namespace quenda::error_reporting {

struct StackFrame {
    std::string function;
    std::string instruction_addr;
    friend bool operator==(const StackFrame&, const StackFrame&) = default;
};

struct ExceptionRecord {
    std::string type;
    std::optional<std::string> value;
    std::vector<StackFrame> frames;  // oldest call first; only on the last record
    friend bool operator==(const ExceptionRecord&, const ExceptionRecord&) = default;
};

// One error report as the service receives it.
struct Event {
    std::string event_id;  // 32 lower-case hexadecimal digits
    std::chrono::system_clock::time_point timestamp;
    std::string level = "error";
    std::vector<ExceptionRecord> exceptions;  // innermost cause first
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> extra;
    std::vector<log::Breadcrumb> breadcrumbs;
    std::string release;
    std::string server_name;
    std::string environment;
    std::map<std::string, std::map<std::string, std::string>> contexts;
};

// The exception records of an error value: one per message of its chain, innermost first,
// each of type "Error" (an error value holds messages only).
std::vector<ExceptionRecord> exception_records(const base::Error& error);

// The event as the service's JSON, and the envelope that carries it.
std::string event_json(const Event& event);
std::string envelope(const Event& event);

}  // namespace quenda::error_reporting
