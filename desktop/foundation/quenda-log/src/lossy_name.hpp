#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenda::log::detail {

// The text as valid UTF-8: each byte that starts no valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view text);

// The last component of a path as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string lossy_file_name(const std::filesystem::path& path);

}  // namespace quenda::log::detail
