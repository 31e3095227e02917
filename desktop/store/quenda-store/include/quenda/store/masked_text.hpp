#pragma once

// Texts of commands that must never reach a log as they are. Both are read and written as
// plain JSON strings; only their debug text (what log lines print) differs.

#include <quenda/json/describe.hpp>
#include <quenda/json/value.hpp>

#include <expected>
#include <string>

namespace quenda::store {

// A secret, such as the login token of "request.account.authorize": its debug text is
// *** whatever it holds.
struct MaskedText {
    std::string value;

    friend bool operator==(const MaskedText&, const MaskedText&) = default;
};

// A deep link of the program's scheme. The account web site sends the login token as the
// path segment after "authorize", so the debug text shows the link as every log line does:
// only up to its first path segment (log::loggable_link).
struct DeepLinkText {
    std::string value;

    friend bool operator==(const DeepLinkText&, const DeepLinkText&) = default;
};

// The command of a page message as the page sent it: a JSON value not yet read as a
// command. Read and written as that value; its debug text is the debug text of the command
// it holds (so the command's own secrets stay masked), or *** when it holds none that reads.
struct PageCommandJson {
    json::Value value;

    friend bool operator==(const PageCommandJson&, const PageCommandJson&) = default;
};

namespace detail {
std::string masked_proxy(const MaskedText& text);
std::expected<MaskedText, std::string> masked_from_proxy(std::string&& text);
void masked_debug(const MaskedText& text, std::string& out);
std::string deep_link_proxy(const DeepLinkText& text);
std::expected<DeepLinkText, std::string> deep_link_from_proxy(std::string&& text);
void deep_link_debug(const DeepLinkText& text, std::string& out);
json::Value page_command_proxy(const PageCommandJson& command);
std::expected<PageCommandJson, std::string> page_command_from_proxy(json::Value&& value);
void page_command_debug(const PageCommandJson& command, std::string& out);
}  // namespace detail

}  // namespace quenda::store

template <>
struct quenda::json::Describe<quenda::store::MaskedText> {
    static constexpr auto desc =
        custom<quenda::store::MaskedText, std::string, &quenda::store::detail::masked_proxy,
               &quenda::store::detail::masked_from_proxy, &quenda::store::detail::masked_debug>("MaskedText");
};

template <>
struct quenda::json::Describe<quenda::store::DeepLinkText> {
    static constexpr auto desc =
        custom<quenda::store::DeepLinkText, std::string, &quenda::store::detail::deep_link_proxy,
               &quenda::store::detail::deep_link_from_proxy, &quenda::store::detail::deep_link_debug>("DeepLinkText");
};

template <>
struct quenda::json::Describe<quenda::store::PageCommandJson> {
    static constexpr auto desc =
        custom<quenda::store::PageCommandJson, quenda::json::Value, &quenda::store::detail::page_command_proxy,
               &quenda::store::detail::page_command_from_proxy, &quenda::store::detail::page_command_debug>(
            "PageCommandJson");
};
