#pragma once

#include <filesystem>
#include <string>

namespace quenda::log::detail {

// The last component of a path as UTF-8 text, each bad sequence replaced by U+FFFD.
std::string lossy_file_name(const std::filesystem::path& path);

}  // namespace quenda::log::detail
