#pragma once

// The file-system calls behind closing, duplicating, renaming and deleting projects, behind
// one seam so that a test can make any one of them fail. Each runs on a blocking-pool thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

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

// Removes `root` and everything below it through `steps.remove`, children first, never
// following a link; the first failure ends the removal.
[[nodiscard]] std::error_code remove_tree(const FileSteps& steps, const std::filesystem::path& root);

}  // namespace quenda::process::main::runtime::actors::project
