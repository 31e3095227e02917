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

// The look of the project actor's search of bundles (its find_project_bundles) at each entry,
// made on its own so that a drive that stops answering holds one look, not the search (the
// search's listings are folder_calls::list_in_parts'): what stat tells of a path that is a
// folder (links followed), none when it is not one or cannot be read.
struct FolderStat {
    dev_t dev;
    ino_t ino;
    std::chrono::system_clock::time_point modified;
};
std::optional<FolderStat> folder_stat(const std::filesystem::path& path);

}  // namespace quenda::process::main::runtime::helpers
