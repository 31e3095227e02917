#pragma once

// Small file helpers for tests that lay out folders and look at what the code left in them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::testing {

// Makes the file hold exactly these bytes.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names of a folder's entries, in byte order.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The descriptors of this process open on `file` now.
std::size_t descriptors_on(const std::filesystem::path& file);

}  // namespace quenda::testing
