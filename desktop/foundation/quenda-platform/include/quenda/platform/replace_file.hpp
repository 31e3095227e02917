#pragma once

#include <filesystem>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::platform {

// Replaces the file's contents at once: the text goes into a new file beside it (mode
// 0600 unless `mode` says otherwise), which then takes the file's name. A reader sees the old
// contents or the new, never a part; a failure leaves the old file and nothing beside it.
base::Status replace_file(const std::filesystem::path& file, std::string_view contents, unsigned mode = 0600);

}  // namespace quenda::platform
