#include <quenda/log/log.hpp>
#include <quenda/log/reader.hpp>
#include <quenda/log/utc.hpp>

#include <algorithm>
#include <system_error>

#include <quenda/base/parse_int.hpp>

#include "lossy_name.hpp"

namespace quenda::log {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quenda_log::reader::session";

base::Error io_error(const std::error_code& ec) { return base::os_error(ec.value()); }

}  // namespace

std::string format_session_timestamp(const LogSession& session) {
    const auto date = utc_from_unix_seconds(session.timestamp);
    return date ? format_utc_date_time(*date) : std::string("unknown");
}

base::Result<std::vector<LogSession>> list_log_sessions(const fs::path& log_dir) {
    std::error_code ec;
    if (const auto st = fs::status(log_dir, ec); ec || !fs::exists(st)) return std::vector<LogSession>{};
    fs::directory_iterator it(log_dir, ec);
    if (ec) return base::fail(io_error(ec));

    std::vector<LogSession> sessions;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string id = detail::lossy_file_name(it->path());
        const auto number = base::parse_int<std::int64_t>(id);
        if (!number) {
            QLOG_WARN(kTarget, "Failed to parse timestamp from session id: {}, {}", id, number.error().message());
        } else if (!utc_from_unix_seconds(*number)) {
            QLOG_WARN(kTarget, "Failed to parse timestamp from session id: {}", id);
        } else {
            sessions.push_back(LogSession{id, log_dir / it->path().filename(), *number});
        }
    }
    // A failed step ends the iteration with the error set.
    if (ec) return base::fail(io_error(ec));
    std::ranges::stable_sort(sessions, session_before);
    return sessions;
}

base::Result<std::vector<std::pair<fs::path, SharedName>>> list_log_files(const fs::path& session_dir) {
    std::error_code ec;
    if (!fs::exists(session_dir, ec)) return base::fail("Log path does not exist");
    fs::directory_iterator it(session_dir, ec);
    if (ec) return base::fail(io_error(ec));
    std::vector<std::pair<fs::path, SharedName>> files;
    for (const fs::directory_iterator end; it != end;) {
        const std::string name = it->path().filename().native();
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "log") {
            files.emplace_back(session_dir / name, std::make_shared<const std::string>(name));
        }
        it.increment(ec);
        if (ec) return base::fail(io_error(ec));
    }
    return files;
}

}  // namespace quenda::log
