#pragma once

#include <filesystem>
#include <string>

namespace quenda::base {

// The path in double quotes as a string literal: \" \\ \n \r \t \0, other control
// characters as \u{XX} in lower-case hex; every other byte as it is.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace quenda::base
