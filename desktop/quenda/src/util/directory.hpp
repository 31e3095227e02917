#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>
#include <quenda/base/place.hpp>

namespace quenda::util::directory {

// Removes the characters file systems refuse (<>:"/\|?* and U+0000..U+001F) and trims
// dots and spaces from both ends.
std::string sanitize_file_name(std::string_view name);

// sanitize_file_name, then every space becomes "_".
std::string sanitize_directory_name(std::string_view name);

// A path inside `parent` where nothing exists yet: the sanitised name, then the name with
// the local date and time, then up to 100 random numbered names. Does not create it.
base::Result<std::filesystem::path> unique_directory(const std::filesystem::path& parent, std::string_view name);

// A folder a run builds in under a hidden name, ".", the name it is to take and a random part,
// beside that name: removed with everything in it unless the run keeps it under that name, so
// a cancelled or failed run leaves nothing under either. Only a folder it made itself is
// ever removed.
struct TemporaryFolder {
    std::filesystem::path path;
    bool made = false;
    bool kept = false;

    // Names the folder for `final_dir`; does not create it.
    explicit TemporaryFolder(const std::filesystem::path& final_dir);
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    // Makes the folder, and the missing folders above it; fails when something is there already.
    base::Status create();
    // Given the name `target` by place_without_replacing: never in place of anything there
    // (a folder made there meanwhile is kept).
    base::Status keep_as(const std::filesystem::path& target);
};

// Giving a finished file or folder its name without replacing anything, and the seam its
// tests answer through: place.hpp of the base library.
using base::PlacingCalls;
using base::place_without_replacing;
using base::ScopedPlacingCalls;
using base::system_placing_calls;

// Something is at `path`: its metadata can be read (links followed). A failing query,
// whatever the reason, counts as nothing there.
bool has_entry(const std::filesystem::path& path);

}  // namespace quenda::util::directory
