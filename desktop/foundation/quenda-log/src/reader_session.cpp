#include <quenda/log/log.hpp>
#include <quenda/log/reader.hpp>
#include <quenda/log/session_folder.hpp>
#include <quenda/log/utc.hpp>

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include <quenda/base/parse_int.hpp>
#include <quenda/base/utf8.hpp>

namespace quenda::log {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quenda_log::reader::session";

}  // namespace

std::string format_session_timestamp(const LogSession& session) {
    const auto date = utc_from_unix_seconds(session.timestamp);
    return date ? format_utc_date_time(*date) : std::string("unknown");
}

base::Result<std::vector<LogSession>> list_log_sessions(const fs::path& log_dir) {
    std::error_code ec;
    if (const auto st = fs::status(log_dir, ec); ec || !fs::exists(st)) return std::vector<LogSession>{};
    auto logs = open_folder(log_dir, true);
    if (!logs) return base::fail(logs.error());
    auto entries = list_folder(**logs);
    if (!entries) return base::fail(entries.error());

    std::vector<LogSession> sessions;
    for (const auto& entry : *entries) {
        if (is_moved_aside_session_name(entry.name)) continue;
        const std::string id = base::to_utf8_lossy(entry.name);
        const auto number = base::parse_int<std::int64_t>(id);
        if (!number) {
            QLOG_WARN(kTarget, "Failed to parse timestamp from session id: {}, {}", id, number.error().message());
        } else if (!utc_from_unix_seconds(*number)) {
            QLOG_WARN(kTarget, "Failed to parse timestamp from session id: {}", id);
        } else if (S_ISDIR(entry.mode) && std::holds_alternative<std::shared_ptr<FileHandle>>(
                                                open_session_to_read(**logs, entry.name))) {
            // Only a folder of the user's alone is a session: a link or a file at a session's
            // name, or a folder someone else may have put things in, is passed over, never read
            // or locked through. What the folder holds besides its process files is passed
            // over when it is read.
            sessions.push_back(LogSession{id, log_dir / entry.name, *number});
        }
    }
    std::ranges::stable_sort(sessions, session_before);
    return sessions;
}

base::Result<std::vector<std::pair<fs::path, SharedName>>> list_log_files(const FileHandle& session,
                                                                          const fs::path& session_dir) {
    auto entries = list_folder(session);
    if (!entries) return base::fail(entries.error());
    std::vector<std::pair<fs::path, SharedName>> files;
    for (const auto& entry : *entries) {
        const auto dot = entry.name.rfind('.');
        const bool log_name =
            dot != std::string::npos && dot != 0 && std::string_view(entry.name).substr(dot + 1) == "log";
        // A process file is a file of the user's: a link or anything else of that name, or a
        // file of someone else's (a hard link the user may make to it), is not read.
        if (log_name && S_ISREG(entry.mode) && entry.owner == ::getuid()) {
            files.emplace_back(session_dir / entry.name, std::make_shared<const std::string>(entry.name));
        }
    }
    return files;
}

base::Result<std::vector<std::pair<fs::path, SharedName>>> list_log_files(const fs::path& session_dir) {
    auto session = open_folder(session_dir, false, "Log path does not exist");
    if (!session) return base::fail(session.error());
    return list_log_files(**session, session_dir);
}

}  // namespace quenda::log
