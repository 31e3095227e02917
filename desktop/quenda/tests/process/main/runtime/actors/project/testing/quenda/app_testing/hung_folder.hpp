#pragma once

// A folder whose drive stops answering, in this process: while a HungFolder lives and holds,
// every call of the file system about the folder or what lies below it by its path (stat,
// lstat, statx, fstatat, open, openat, access, faccessat, realpath, readlink, opendir, mkdir,
// rename, unlink, rmdir and the 64-bit forms, as libstdc++'s filesystem and SQLite make them;
// calls on a descriptor already open go through) waits, as a metadata call on a lost network
// share does, until release() or the end of the HungFolder. The calls are this program's own
// definitions, which come before the C library's (and the sanitizer's) in the lookup order of
// every library the program loads; each passes on to the next definition once it may go. Only
// absolute paths are matched, as the program spells them.

#include <cstddef>
#include <filesystem>

namespace quenda::project_testing {

class HungFolder {
public:
    explicit HungFolder(std::filesystem::path folder);
    ~HungFolder();
    HungFolder(const HungFolder&) = delete;
    HungFolder& operator=(const HungFolder&) = delete;

    // Lets every held call go on, and every later one through.
    void release();
    // The calls waiting now: all of them, or those about exactly `path`.
    [[nodiscard]] static std::size_t waiting();
    [[nodiscard]] static std::size_t waiting(const std::filesystem::path& path);
};

}  // namespace quenda::project_testing
