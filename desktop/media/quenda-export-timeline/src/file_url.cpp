/*
 * Builds a file URL from the parts of a path, checking that each part is valid UTF-8 before
 * percent-encoding it. The path function only fills in components, and it folds a relative path
 * and an unusable component into one error that quotes the path.
 */
#include <quenda/export_timeline/file_url.hpp>

#include <quenda/base/percent.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>

#include <string_view>

namespace quenda::export_timeline {
namespace {

// Printable ASCII outside the path-segment percent-encode set (space " # % / < > ? ` { }
// and everything below 0x20 or above 0x7E are encoded); letters and digits are always kept.
constexpr std::string_view kKeptInSegment = "!$&'()*+,-.:;=@[\\]^_|~";

// The URL standard's forbidden host code points, and the percent sign.
constexpr std::string_view kForbiddenInHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);

bool usable_host(std::string_view host) {
    if (host.empty() || !base::is_valid_utf8(host)) return false;
    for (const char c : host) {
        // The cast keeps bytes from 0x80 up from being negative where char is signed, which would
        // reject every non-ASCII host.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || kForbiddenInHost.find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> file_url(const FileUrlParts& parts) {
    std::string url = "file://";
    // A drive takes precedence: when it is set, server and share are not looked at.
    if (parts.drive) {
        url += '/';
        url += *parts.drive;
        url += ':';
    } else if (parts.server) {
        if (!usable_host(*parts.server) || !base::is_valid_utf8(parts.share)) return std::nullopt;
        url += *parts.server;
        url += '/';
        url += base::percent_encode(parts.share, kKeptInSegment);
    }
    for (const std::string& component : parts.components) {
        if (!base::is_valid_utf8(component)) return std::nullopt;
        url += '/';
        url += base::percent_encode(component, kKeptInSegment);
    }
    if (parts.components.empty() && !parts.drive && !parts.server) url += '/';
    return url;
}

base::Result<std::string> path_to_file_url(const std::filesystem::path& path) {
    std::optional<std::string> url;
    if (path.is_absolute()) {
        FileUrlParts parts;
        for (const auto& component : path.relative_path()) {
            if (!component.empty()) parts.components.push_back(component.native());
        }
        url = file_url(parts);
    }
    if (!url) return base::fail("Failed to convert media path to URL: " + base::quoted_path(path));
    return std::move(*url);
}

}  // namespace quenda::export_timeline
