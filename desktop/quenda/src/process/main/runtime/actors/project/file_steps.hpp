#pragma once

// The file-system calls behind closing, duplicating, renaming and deleting projects, behind
// one seam so that a test can make any one of them fail. A removal and a rename's move each run
// as a call about the project's folder (folder_calls.hpp), within the bound; a part of a copy is
// read in a call about the source's folder and written in one about the copy's, so that a drive
// that does not answer is the one named.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace quenda::process::main::runtime::actors::project {

// A part of a file being copied, and the permissions of the file it was read from.
struct CopyPart {
    std::vector<char> bytes;
    mode_t mode = 0;
};

struct FileSteps {
    // Moves a folder to `to`, replacing an empty folder there (rename(2)).
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> move;
    // Reads the next part of one file's bytes, from `offset` on: at most kCopyPart bytes, so
    // that each part of a large file, not the whole file, is what a drive must answer within the
    // bound. Fewer than kCopyPart once the source's end is reached.
    std::function<std::expected<CopyPart, std::error_code>(const std::filesystem::path& from, std::uintmax_t offset)> read;
    // Writes a part read at `offset` to `to`. The part at offset 0 makes `to` anew (replacing a
    // file of that name, with the source's permissions).
    std::function<std::error_code(const std::filesystem::path& to, std::uintmax_t offset, const CopyPart& part)> write;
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
