#pragma once

// The file-system calls behind closing, duplicating, renaming and deleting projects, behind
// one seam so that a test can make any one of them fail. A copy or a removal runs as a call about
// the project's folder (folder_calls.hpp), within the bound; a rename's move on a blocking-pool
// thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace quenda::process::main::runtime::actors::project {

struct FileSteps {
    // Moves a folder to `to`, replacing an empty folder there (rename(2)).
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> move;
    // Copies one file's bytes to `to`, replacing a file of that name.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
    // Removes one entry: a file, a link (never its target) or an empty folder.
    std::function<std::error_code(const std::filesystem::path& path)> remove;
};
using SharedFileSteps = std::shared_ptr<const FileSteps>;

// The plain system calls.
[[nodiscard]] SharedFileSteps system_file_steps();

// `root` and everything below it, children before their folder, so that removing them in this
// order through `steps.remove` empties each folder before it goes; links are listed as entries,
// never entered.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> removal_order(
    const std::filesystem::path& root);

}  // namespace quenda::process::main::runtime::actors::project
