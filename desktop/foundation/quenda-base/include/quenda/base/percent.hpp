#pragma once

#include <string>
#include <string_view>

namespace quenda::base {

// Percent-encodes every byte except ASCII letters, digits and the bytes in `keep`, with
// upper-case hex digits. With `space_as_plus` a space becomes "+" (form encoding).
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus = false);

}  // namespace quenda::base
