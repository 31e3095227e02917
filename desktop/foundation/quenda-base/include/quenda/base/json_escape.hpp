#pragma once

#include <string>
#include <string_view>

namespace quenda::base {

// A JSON string literal for the text: '"' and '\\' escaped, control characters as
// \n \r \t \b \f or \u00XX, UTF-8 as it is; bytes that are not UTF-8 (a file name from
// the system, say) written as U+FFFD, so that every reader takes what is written.
std::string json_quote(std::string_view text);

// The same, appended to `out`.
void append_json_quoted(std::string& out, std::string_view text);

}  // namespace quenda::base
