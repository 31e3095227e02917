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

// A part of a file being copied, the permissions of the file it was read from, and whether the
// file ends with it.
struct CopyPart {
    std::vector<char> bytes;
    mode_t mode = 0;
    bool last = false;
};

struct FileSteps {
    // Moves a folder to `to`, replacing an empty folder there (rename(2)).
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> move;
    // Reads the next part of one file's bytes, from `offset` on, kCopyRead bytes a read: at most
    // kCopyPart bytes, and no more reads once `enough` says the part has taken long enough and
    // it holds some, so that what a drive must answer within the bound is a read's worth of
    // bytes, not a whole part. Marked last once the source's end is reached.
    std::function<std::expected<CopyPart, std::error_code>(const std::filesystem::path& from, std::uintmax_t offset,
                                                          const std::function<bool()>& enough)>
        read;
    // Writes a part read at `offset` to `to`. The part at offset 0 makes `to` anew (replacing a
    // file of that name); the last part leaves it with the source's permissions.
    std::function<std::error_code(const std::filesystem::path& to, std::uintmax_t offset, const CopyPart& part)> write;
    // Removes one entry: a file, a link (never its target) or an empty folder.
    std::function<std::error_code(const std::filesystem::path& path)> remove;
};
using SharedFileSteps = std::shared_ptr<const FileSteps>;

// 1 MiB at most, each part one call to read it and one to write it, read 128 KiB at a time: the
// bound is on the copy's progress, so a drive that answers slowly but steadily (a share at
// 1.5 MB/s, or at a tenth of that) copies a large file whole, and only one that gives nothing
// for the bound fails it.
inline constexpr std::uintmax_t kCopyPart = std::uintmax_t{1} << 20;
inline constexpr std::uintmax_t kCopyRead = std::uintmax_t{128} << 10;

// The plain system calls.
[[nodiscard]] SharedFileSteps system_file_steps();

}  // namespace quenda::process::main::runtime::actors::project
