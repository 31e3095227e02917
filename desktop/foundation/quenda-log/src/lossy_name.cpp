/*
 * Gives a path's last component as text fit for a log line.
 */
#include "lossy_name.hpp"

#include <quenda/base/utf8.hpp>

namespace quenda::log::detail {

std::string lossy_file_name(const std::filesystem::path& path) { return base::to_utf8_lossy(path.filename().native()); }

}  // namespace quenda::log::detail
