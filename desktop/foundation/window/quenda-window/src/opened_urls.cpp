/*
 * Turns opened URLs into ManagerEvents: a deep link for the two schemes of its own, an open-file
 * request for a file URL whose target exists. A URL that fits neither is logged and skipped, and
 * the rest are still handled.
 */
#include <quenda/window/opened_urls.hpp>

#include <quenda/base/percent.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace quenda::window {
namespace {

// The casts are needed because std::tolower is undefined for negative char values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// The result is a view into url, empty when there is no valid scheme: "1a:b" gives none, as the
// first character has to be a letter.
std::string_view scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = url.substr(0, colon);
    const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                       std::ranges::all_of(scheme, [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                       });
    return valid ? scheme : std::string_view{};
}

}  // namespace

std::optional<std::filesystem::path> file_url_to_path(std::string_view url) {
    if (!equals_ignoring_case(scheme_of(url), "file")) return std::nullopt;
    // Skips "file:", five characters, which the line above has matched in any case.
    std::string_view rest = url.substr(5);
    // "file:/path" names no host at all, "file:///path" an empty one.
    std::string_view path = rest;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto path_start = rest.find('/');
        if (path_start == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, path_start);
        if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
        path = rest.substr(path_start);
    } else if (!rest.starts_with('/')) {
        return std::nullopt;
    }
    // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the file name.
    path = path.substr(0, path.find_first_of("?#"));
    const std::string decoded = base::percent_decode(path);
    // A NUL names no file.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(decoded);
}

void handle_opened_urls(const std::vector<std::string>& urls, const std::function<void(ManagerEvent)>& send) {
    for (const std::string& url : urls) {
        const std::string_view scheme = scheme_of(url);
        if (scheme == "quenda" || scheme == "quenda-dev") {
            send(events::DeepLinkRequested{url});
            continue;
        }
        const auto path = file_url_to_path(url);
        if (!path) {
            QLOG_WARN(kManagerTarget, "Unable to convert URL to file path: {}, ()", log::loggable_link(url));
            continue;
        }
        std::error_code error;
        // With the error code, a failing lookup is logged like a missing file instead of throwing.
        if (!std::filesystem::exists(std::filesystem::status(*path, error)) || error) {
            QLOG_WARN(kManagerTarget, "Unable to open non-existing file: {}",
                      base::quoted_path(std::filesystem::path(log::loggable_link(path->native()))));
            continue;
        }
        send(events::OpenFileRequested{*path});
    }
}

}  // namespace quenda::window
