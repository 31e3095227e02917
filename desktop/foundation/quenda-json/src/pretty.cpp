// The pretty layout of typed values: the compact text (declaration order) re-laid out with
// the same rules as the pretty form of a Value.

#include <quenda/json/json.hpp>

#include <cstddef>

namespace quenda::json::detail {

std::string pretty_layout(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    int level = 0;
    const auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < compact.size()) {
                out += compact[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out += compact[++i];
                    break;
                }
                ++level;
                newline();
                break;
            case '}':
            case ']':
                --level;
                newline();
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ':': out += ": "; break;
            default: out += c; break;
        }
    }
    return out;
}

}  // namespace quenda::json::detail
