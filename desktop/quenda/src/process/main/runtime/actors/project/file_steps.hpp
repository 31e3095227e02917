#pragma once

// The file-system calls behind closing, duplicating, renaming and deleting projects, behind
// one seam so that a test can make any one of them fail. A part of a copy, a removal and a
// rename's move each run as a call about the project's folder (folder_calls.hpp), within the
// bound.

#include <cstdint>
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
    // Copies the next part of one file's bytes, from `offset` on, to `to`: at most kCopyPart
    // bytes, so that each part of a large file, not the whole file, is what a drive must answer
    // within the bound. The part at offset 0 makes `to` anew (replacing a file of that name,
    // with the source's permissions). The count of bytes copied: fewer than kCopyPart once the
    // source's end is reached.
    std::function<std::expected<std::uintmax_t, std::error_code>(
        const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t offset)>
        copy;
    // Removes one entry: a file, a link (never its target) or an empty folder.
    std::function<std::error_code(const std::filesystem::path& path)> remove;
};
using SharedFileSteps = std::shared_ptr<const FileSteps>;

// 1 MiB, one read and one write: the bound is on the copy's progress, so a drive that answers
// slowly but steadily (a share at 1.5 MB/s) copies a large file whole, and only one that gives
// nothing for the bound fails it.
inline constexpr std::uintmax_t kCopyPart = std::uintmax_t{1} << 20;

// The plain system calls.
[[nodiscard]] SharedFileSteps system_file_steps();

// `root` and everything below it, children before their folder, so that removing them in this
// order through `steps.remove` empties each folder before it goes; links are listed as entries,
// never entered.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> removal_order(
    const std::filesystem::path& root);

}  // namespace quenda::process::main::runtime::actors::project
