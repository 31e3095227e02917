#pragma once

// Desktop entries: how the desktop learns which program opens a link scheme or a file type.

#include <string>
#include <string_view>

namespace quenda::platform {

// One argument of an entry's Exec key, by the desktop-entry rules: in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash and '%' doubled; then escaped as a string
// value ('\' doubled, line feed, tab and carriage return as "\n", "\t", "\r").
std::string desktop_exec_argument(std::string_view argument);

}  // namespace quenda::platform
