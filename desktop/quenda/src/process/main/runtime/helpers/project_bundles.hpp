#pragma once

// Project bundles below a folder: directories whose extension is exactly "qdprojbundle",
// found at any depth (bundles inside bundles too), with their modification times.

#include <quenda/base/error.hpp>

#include <chrono>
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

}  // namespace quenda::process::main::runtime::helpers
