/*
 * Cuts a link-like text after its first path segment: a helper finds the offset where the scheme
 * ends, and the public function walks on from there over two words, returning the text unchanged
 * if it runs out first.
 */
#include "util/loggable_target.hpp"

#include <array>
#include <cstddef>

namespace quenda::util {
namespace {

constexpr std::array<std::string_view, 2> kLinkSchemes{"quenda:", "quenda-dev:"};
constexpr std::string_view kSlashes = "/\\";
constexpr std::string_view kSegmentEnds = "/\\?#";

// Folds only `text`, and only its ASCII letters, so `prefix` must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// Where a link's scheme begins: at the start or just after a slash.
std::size_t link_start(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at != 0 && kSlashes.find(text[at - 1]) == std::string_view::npos) continue;
        for (std::string_view scheme : kLinkSchemes) {
            // The offset just past the colon (7 for "quenda:x"), where the search for the host
            // starts.
            if (starts_with_ignoring_case(text.substr(at), scheme)) return at + scheme.size();
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string loggable_target(std::string_view target) {
    std::size_t at = link_start(target);
    if (at == std::string_view::npos) return std::string(target);
    // The host, then the first path segment, each after as many slashes as there are.
    for (int word = 0; word < 2; ++word) {
        at = target.find_first_not_of(kSlashes, at);
        if (at == std::string_view::npos) return std::string(target);
        if (target[at] == '?' || target[at] == '#') break;
        at = target.find_first_of(kSegmentEnds, at);
        if (at == std::string_view::npos) return std::string(target);
    }
    return std::string(target.substr(0, at));
}

}  // namespace quenda::util
