#pragma once

// The reading half of the log component: the sessions of a log directory and the process
// files of one session.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::log {

class FileHandle;

struct LogSession {
    std::string id;              // the directory's name exactly as found
    std::filesystem::path path;  // the log directory joined with the id
    std::int64_t timestamp = 0;  // the id as UTC seconds since the Unix epoch, with a calendar date
    friend bool operator==(const LogSession&, const LogSession&) = default;
};

// Session order: the earlier start first.
inline bool session_before(const LogSession& a, const LogSession& b) { return a.timestamp < b.timestamp; }

// "YYYY-MM-DD HH:MM:SS UTC" of the session's start.
std::string format_session_timestamp(const LogSession& session);

// The sessions of a log directory, oldest first (stable for equal start times). A missing
// directory lists as empty; an entry whose name is no session id is skipped with a
// warning, one that is no folder to be read as a session (a file, a link wherever it leads, a
// folder someone else may write to: open_session_to_read of session_folder.hpp) and one the
// main process moved aside from a session's name ("<id>.moved-aside-<n>") without one; a
// directory or entry that cannot be read fails the listing. What a session folder holds
// besides its process files does not hide it.
base::Result<std::vector<LogSession>> list_log_sessions(const std::filesystem::path& log_dir);

using SharedName = std::shared_ptr<const std::string>;

// The ".log" files of a session directory (the extension compared exactly; files of the
// user's only: a link of that name is not one, nor someone else's file), in the order the
// directory gives them, each with its path under `session_dir`; every other entry is passed
// over. The directory is the one at that name, never one a link there leads to: a link
// fails like a file ("Not a directory"), nothing there with "Log path does not exist".
base::Result<std::vector<std::pair<std::filesystem::path, SharedName>>> list_log_files(
    const std::filesystem::path& session_dir);
// The same in a session folder opened already (`session_dir` its path).
base::Result<std::vector<std::pair<std::filesystem::path, SharedName>>> list_log_files(
    const FileHandle& session, const std::filesystem::path& session_dir);

}  // namespace quenda::log
