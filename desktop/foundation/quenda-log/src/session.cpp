#include <quenda/log/session.hpp>
#include <quenda/log/utc.hpp>

#include <iterator>

namespace quenda::log {
namespace {

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void append_json_string(fmt::memory_buffer& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        append(out, text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': append(out, "\\\""); break;
            case '\\': append(out, "\\\\"); break;
            case '\b': append(out, "\\b"); break;
            case '\t': append(out, "\\t"); break;
            case '\n': append(out, "\\n"); break;
            case '\f': append(out, "\\f"); break;
            case '\r': append(out, "\\r"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                append(out, std::string_view(escape, sizeof escape));
            }
        }
    }
    append(out, text.substr(plain));
    out.push_back('"');
}

}  // namespace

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

void append_header_line(fmt::memory_buffer& out, const LogHeader& header) {
    append(out, "{\"name\":");
    append_json_string(out, header.name);
    fmt::format_to(std::back_inserter(out), ",\"pid\":{}}}\n", header.pid);
}

void append_record_line(fmt::memory_buffer& out, std::int64_t time, std::uint64_t level, std::string_view args) {
    fmt::format_to(std::back_inserter(out), "{{\"time\":{},\"level\":{},\"args\":", time, level);
    append_json_string(out, args);
    append(out, "}\n");
}

std::string format_record_time(std::int64_t millis) {
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : -((-(millis + 1)) / 1000) - 1;
    const auto date = utc_from_unix_seconds(seconds);
    if (!date) return "unknown";
    return format_time_of_day(date->seconds_of_day);
}

}  // namespace quenda::log
