/*
 * Reads a folder's identity and modification time from a single stat call, so they describe one
 * moment.
 */
#include "process/main/runtime/helpers/project_bundles.hpp"

#include <sys/stat.h>

namespace quenda::process::main::runtime::helpers {

namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point modified_of(const struct stat& st) {
    // The sum is in nanoseconds; the cast truncates it to system_clock's own tick, which may be
    // coarser.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::optional<FolderStat> folder_stat(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderStat{st.st_dev, st.st_ino, modified_of(st)};
}

}  // namespace quenda::process::main::runtime::helpers
