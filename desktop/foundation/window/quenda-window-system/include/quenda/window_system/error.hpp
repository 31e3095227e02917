#pragma once

// The errors of window operations: a failing system call at a named place, or an operation
// this platform does not offer.

#include <cstdint>
#include <source_location>
#include <string>
#include <variant>

#include <quenda/base/error.hpp>

namespace quenda::window_system {

struct CreationError {
    std::string text;
    friend bool operator==(const CreationError&, const CreationError&) = default;
};
// A system error number.
struct IoError {
    int code = 0;
    friend bool operator==(const IoError&, const IoError&) = default;
};
using PlatformError = std::variant<CreationError, IoError>;

struct OsError {
    std::uint32_t line = 0;
    std::string file;
    PlatformError error;

    // "os error at <file>:<line>: <error>"
    [[nodiscard]] std::string to_string() const;
    // OsError { line: 12, file: "window.cpp", error: CreationError("...") }
    [[nodiscard]] std::string debug_text() const;
    [[nodiscard]] base::Error to_error() const { return base::Error(to_string()); }
    friend bool operator==(const OsError&, const OsError&) = default;
};

// An OsError made here: the file is the source file's own name.
OsError os_error(PlatformError error, const std::source_location& where = std::source_location::current());

struct NotSupportedError {
    [[nodiscard]] static std::string to_string() { return "the requested operation is not supported by Orvo"; }
    friend bool operator==(const NotSupportedError&, const NotSupportedError&) = default;
};
using ExternalError = std::variant<NotSupportedError, OsError>;

}  // namespace quenda::window_system
