#pragma once

// Project bundles below a folder: directories whose extension is exactly "qdprojbundle",
// found at any depth (bundles inside bundles too), with their modification times.

#include <quenda/base/error.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <vector>

namespace quenda::process::main::runtime::helpers {

struct ProjectBundleEntry {
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;
    friend bool operator==(const ProjectBundleEntry&, const ProjectBundleEntry&) = default;
};

// Appends what it finds to `found` and never removes anything. A missing or unreadable
// starting folder is success; the first folder or entry that cannot be listed ends the search
// with its error, keeping what was appended before. Links are followed, but never into a
// folder already on the path being searched, so a link loop ends (a bundle reached through
// two links is found twice).
base::Status find_project_bundles(const std::filesystem::path& folder, std::vector<ProjectBundleEntry>& found);

// The search's two looks, for a caller that makes each on its own (a drive that stops answering
// then holds one look, not the search):
// what stat tells of a path that is a folder (links followed), none when it is not one or cannot
// be read;
struct FolderStat {
    dev_t dev;
    ino_t ino;
    std::chrono::system_clock::time_point modified;
};
std::optional<FolderStat> folder_stat(const std::filesystem::path& path);
// and the entries of a folder that may be folders (links, and entries of unknown kind, included),
// in the listing's order, or the error of the first that cannot be listed.
base::Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& folder);

}  // namespace quenda::process::main::runtime::helpers
