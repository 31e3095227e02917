#pragma once

// The on-disk form of log sessions: one folder per session in the log directory, named by
// the session id; in it the empty "lock" file and one JSON-lines file per process, named
// "<pid>-<n>.log", whose first line is a LogHeader and every further line a LogRecord.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenda::log {

// The variable through which the main process hands its session to every child.
inline constexpr const char* kLogSessionEnv = "QUENDA_LOG_SESSION_ID";
inline constexpr const char* kLockFileName = "lock";
inline constexpr unsigned kMaxFileCounter = 100;

struct LogHeader {
    std::string name;
    std::uint32_t pid = 0;
    friend bool operator==(const LogHeader&, const LogHeader&) = default;
};

struct LogRecord {
    std::int64_t time = 0;  // UTC milliseconds since the Unix epoch
    std::uint64_t level = 0;
    std::string args;
    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// Whole UTC seconds since the Unix epoch, in decimal.
std::string make_session_id(std::chrono::system_clock::time_point now);

// A session id handed over through the environment: decimal digits only, so that the
// value can never name anything but a folder directly inside the log directory.
bool is_session_id_text(std::string_view text);

// The log directory joined with the session id.
std::filesystem::path session_directory(const std::filesystem::path& log_dir, std::string_view id);

// "<pid>-<counter>.log".
std::string process_file_name(std::uint32_t pid, unsigned counter);

// Milliseconds since the Unix epoch, rounded down.
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

// One line each, in compact JSON (members in declaration order), with its line feed.
void append_header_line(std::string& out, const LogHeader& header);
void append_record_line(std::string& out, const LogRecord& record);

// A record's time as UTC "HH:MM:SS", or "unknown" when no calendar date corresponds.
std::string format_record_time(std::int64_t millis);

}  // namespace quenda::log
