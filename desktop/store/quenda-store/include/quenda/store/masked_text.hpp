#pragma once

// Texts of commands that must never reach a log as they are. Both are read and written as
// plain JSON strings; only their debug text (what log lines print) differs.

#include <quenda/json/describe.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quenda::store {

// A secret, such as the login token of "request.account.authorize": its debug text is
// *** whatever it holds.
struct MaskedText {
    std::string value;

    friend bool operator==(const MaskedText&, const MaskedText&) = default;
};

// A deep link of the program's scheme. The account web site sends the login token as the
// path segment after "authorize", so the debug text shows the link only up to that segment.
struct DeepLinkText {
    std::string value;

    friend bool operator==(const DeepLinkText&, const DeepLinkText&) = default;
};

// The link as logs may show it: everything after a path segment "authorize" becomes ***;
// any other link is unchanged.
[[nodiscard]] std::string redact_deep_link(std::string_view link);

namespace detail {
std::string masked_proxy(const MaskedText& text);
std::expected<MaskedText, std::string> masked_from_proxy(std::string&& text);
void masked_debug(const MaskedText& text, std::string& out);
std::string deep_link_proxy(const DeepLinkText& text);
std::expected<DeepLinkText, std::string> deep_link_from_proxy(std::string&& text);
void deep_link_debug(const DeepLinkText& text, std::string& out);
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
