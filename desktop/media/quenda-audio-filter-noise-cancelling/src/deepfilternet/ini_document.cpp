#include <quenda/audio_filter_noise_cancelling/deepfilternet/ini_document.hpp>

#include <fmt/format.h>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

}  // namespace

const IniDocument::Section* IniDocument::section(std::string_view name) const {
    const auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

base::Result<IniDocument> parse_ini(std::string_view text) {
    IniDocument doc;
    std::string current;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++line_number;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return base::fail(fmt::format("line {}: section header without \"]\"", line_number));
            current = std::string(trim(line.substr(1, line.size() - 2)));
            doc.sections[current];
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            return base::fail(fmt::format("line {}: expected \"[section]\" or \"key = value\"", line_number));
        }
        const std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) return base::fail(fmt::format("line {}: empty key", line_number));
        doc.sections[current].insert_or_assign(std::string(key), std::string(trim(line.substr(eq + 1))));
    }
    return doc;
}

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
