#include <quenda/store/masked_text.hpp>

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>

#include <utility>

namespace quenda::store {

std::string redact_deep_link(std::string_view link) {
    static constexpr std::string_view kSegment = "/authorize";
    // A URL reader drops every tab and line break of the text before it reads it, so
    // "author<tab>ize/T" still hands over the token T: look for the segment without them.
    std::string plain;
    plain.reserve(link.size());
    for (const char c : link)
        if (c != '\t' && c != '\n' && c != '\r') plain += c;
    // The segment ends at the next separator of the path, the query or the fragment.
    for (std::size_t at = plain.find(kSegment); at != std::string::npos; at = plain.find(kSegment, at + 1)) {
        const std::size_t end = at + kSegment.size();
        if (end == plain.size()) break;
        const char next = plain[end];
        if (next == '/' || next == '?' || next == '#') {
            plain.resize(end + 1);
            plain += "***";
            return plain;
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

json::Value page_command_proxy(const PageCommandJson& command) { return command.value; }

std::expected<PageCommandJson, std::string> page_command_from_proxy(json::Value&& value) {
    return PageCommandJson{std::move(value)};
}

void page_command_debug(const PageCommandJson& command, std::string& out) {
    // Shown through the command it holds: a raw value would print a login token as it is.
    auto read = json::from_value<GenericCommand>(command.value);
    if (read)
        out += json::debug_text(*read);
    else
        out += "***";
}

}  // namespace detail
}  // namespace quenda::store
