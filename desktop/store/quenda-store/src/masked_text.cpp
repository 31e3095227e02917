#include <quenda/store/masked_text.hpp>

#include <quenda/json/json.hpp>

#include <utility>

namespace quenda::store {

std::string redact_deep_link(std::string_view link) {
    static constexpr std::string_view kSegment = "/authorize";
    // The segment ends at the next separator of the path, the query or the fragment.
    for (std::size_t at = link.find(kSegment); at != std::string_view::npos; at = link.find(kSegment, at + 1)) {
        const std::size_t end = at + kSegment.size();
        if (end == link.size()) return std::string(link);
        const char next = link[end];
        if (next == '/' || next == '?' || next == '#') {
            std::string shown(link.substr(0, end + 1));
            shown += "***";
            return shown;
        }
    }
    return std::string(link);
}

namespace detail {

std::string masked_proxy(const MaskedText& text) { return text.value; }

std::expected<MaskedText, std::string> masked_from_proxy(std::string&& text) { return MaskedText{std::move(text)}; }

void masked_debug(const MaskedText& /*text*/, std::string& out) { out += "***"; }

std::string deep_link_proxy(const DeepLinkText& text) { return text.value; }

std::expected<DeepLinkText, std::string> deep_link_from_proxy(std::string&& text) {
    return DeepLinkText{std::move(text)};
}

void deep_link_debug(const DeepLinkText& text, std::string& out) { out += json::debug_text(redact_deep_link(text.value)); }

}  // namespace detail
}  // namespace quenda::store
