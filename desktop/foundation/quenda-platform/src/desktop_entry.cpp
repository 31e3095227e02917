/*
 * Turns one argument into the text of an Exec key in two passes, quoting it first and then
 * escaping the result.
 */
#include <quenda/platform/desktop_entry.hpp>

namespace quenda::platform {

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';

    // This pass also doubles the backslashes the first one added: a dollar sign ends up behind
    // two, a backslash becomes four.
    std::string value;
    value.reserve(quoted.size());
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

}  // namespace quenda::platform
