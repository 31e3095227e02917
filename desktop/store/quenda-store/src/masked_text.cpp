/*
 * Converts three wrapper types to the plain text or JSON they hold and back unchanged, and writes
 * their debug output separately. Serialized data therefore carries the full value, while debug
 * output shows a mask or a reduced form.
 */
#include <quenda/store/masked_text.hpp>

#include <quenda/json/json.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/store/model/describe.hpp>

#include <utility>

namespace quenda::store {

namespace detail {

std::string masked_proxy(const MaskedText& text) { return text.value; }

std::expected<MaskedText, std::string> masked_from_proxy(std::string&& text) { return MaskedText{std::move(text)}; }

void masked_debug(const MaskedText& /*text*/, std::string& out) { out += "***"; }

std::string deep_link_proxy(const DeepLinkText& text) { return text.value; }

std::expected<DeepLinkText, std::string> deep_link_from_proxy(std::string&& text) {
    return DeepLinkText{std::move(text)};
}

// The link is reduced before it is quoted, so the full text never reaches the output from here.
void deep_link_debug(const DeepLinkText& text, std::string& out) { out += json::debug_text(log::loggable_link(text.value)); }

json::Value page_command_proxy(const PageCommandJson& command) { return command.value; }

std::expected<PageCommandJson, std::string> page_command_from_proxy(json::Value&& value) {
    return PageCommandJson{std::move(value)};
}

void page_command_debug(const PageCommandJson& command, std::string& out) {
    // Shown through the command it holds: a raw value would print a login token as it is.
    auto read = json::from_value<GenericCommand>(command.value);
    // A value that does not read as a command has no typed fields to print by, so it is masked
    // whole.
    if (read)
        out += json::debug_text(*read);
    else
        out += "***";
}

}  // namespace detail
}  // namespace quenda::store
