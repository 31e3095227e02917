#pragma once

#include <string>
#include <string_view>

namespace quenda::base {

// Percent-encodes every byte except ASCII letters, digits and the bytes in `keep`, with
// upper-case hex digits. With `space_as_plus` a space becomes "+" (form encoding).
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus = false);

// Writes each "%" followed by two hex digits as its byte, where `wanted` accepts that byte
// (every byte without it); any other "%" stays as it is.
std::string percent_decode(std::string_view text, bool (*wanted)(char) = nullptr);

}  // namespace quenda::base
