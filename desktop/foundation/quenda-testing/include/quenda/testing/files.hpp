#pragma once

// Small file helpers for tests that lay out folders and look at what the code left in them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::testing {

// Makes the file hold exactly these bytes.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names of a folder's entries, in byte order.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace quenda::testing
