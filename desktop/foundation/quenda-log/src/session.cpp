/*
 * Names sessions and their files, and writes the lines those files hold. A session id is the start
 * time in whole seconds since the Unix epoch, as decimal digits. Each header or record is one JSON
 * text ended by a line feed.
 */
#include <quenda/json/json.hpp>
#include <quenda/log/lines.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/utc.hpp>

#include <fmt/format.h>

namespace quenda::log {

std::string make_session_id(std::chrono::system_clock::time_point now) {
    return std::to_string(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

bool is_session_id_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::filesystem::path session_directory(const std::filesystem::path& log_dir, std::string_view id) {
    return log_dir / std::filesystem::path(std::string(id));
}

std::string process_file_name(std::uint32_t pid, unsigned counter) { return fmt::format("{}-{}.log", pid, counter); }

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void append_header_line(std::string& out, const LogHeader& header) {
    json::write_text(header, out);
    out += '\n';
}

void append_record_line(std::string& out, const LogRecord& record) {
    json::write_text(record, out);
    out += '\n';
}

std::string format_record_time(std::int64_t millis) {
    // Rounds down for negative times too, where plain division would round towards zero: -1 gives
    // -1, -1000 gives -1 and -1001 gives -2. Adding 1 before negating keeps the smallest 64-bit
    // value from overflowing.
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : -((-(millis + 1)) / 1000) - 1;
    const auto date = utc_from_unix_seconds(seconds);
    if (!date) return "unknown";
    return format_time_of_day(date->seconds_of_day);
}

}  // namespace quenda::log
