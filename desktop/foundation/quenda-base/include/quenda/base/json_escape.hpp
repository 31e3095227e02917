#pragma once

#include <string>
#include <string_view>

namespace quenda::base {

// A JSON string literal for the text: '"' and '\\' escaped, control characters as
// \n \r \t \b \f or \u00XX; every other byte, non-ASCII included, as it is.
std::string json_quote(std::string_view text);

}  // namespace quenda::base
