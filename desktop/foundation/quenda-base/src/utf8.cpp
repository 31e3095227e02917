#include <quenda/base/utf8.hpp>

namespace quenda::base {

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (const auto bad = find_invalid_utf8(bytes)) {
        out.append(bytes.substr(0, bad->valid_up_to));
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(bad->valid_up_to + bad->error_len.value_or(bytes.size() - bad->valid_up_to));
    }
    out.append(bytes);
    return out;
}

}  // namespace quenda::base
