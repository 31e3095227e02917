#pragma once

// A project bundle found below a folder (a directory whose extension is exactly "qdprojbundle")
// with its modification time, and the looks that find one.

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

// The two looks of the project actor's search of bundles (its find_project_bundles), each made
// on its own so that a drive that stops answering holds one look, not the search:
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
