#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::util::directory {

// Removes the characters file systems refuse (<>:"/\|?* and U+0000..U+001F) and trims
// dots and spaces from both ends.
std::string sanitize_file_name(std::string_view name);

// sanitize_file_name, then every space becomes "_".
std::string sanitize_directory_name(std::string_view name);

// A path inside `parent` where nothing exists yet: the sanitised name, then the name with
// the local date and time, then up to 100 random numbered names. Does not create it.
base::Result<std::filesystem::path> unique_directory(const std::filesystem::path& parent, std::string_view name);

// Something is at `path`: its metadata can be read (links followed). A failing query,
// whatever the reason, counts as nothing there.
bool has_entry(const std::filesystem::path& path);

}  // namespace quenda::util::directory
