#include "lossy_name.hpp"

#include <quenda/base/utf8.hpp>

namespace quenda::log::detail {

std::string lossy_utf8(std::string_view raw) {
    if (base::is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        // The one valid sequence that starts here, if any (at most four bytes).
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
            if (base::is_valid_utf8(raw.substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

std::string lossy_file_name(const std::filesystem::path& path) { return lossy_utf8(path.filename().native()); }

}  // namespace quenda::log::detail
