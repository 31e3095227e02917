#include "process/main/runtime/helpers/project_bundles.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace quenda::process::main::runtime::helpers {

namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point modified_of(const struct stat& st) {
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

base::Result<std::vector<fs::path>> folder_entries(const fs::path& folder) {
    // The listing's own kind of each entry: a plain file is no folder and needs no look. It is
    // read from the listing alone, never by a look at the entry, so that an entry whose drive does
    // not answer holds its own look and not the listing of its siblings.
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return base::fail(base::os_error(errno));
    std::vector<fs::path> entries;
    int failed = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            failed = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        entries.push_back(folder / name);
    }
    ::closedir(listing);
    if (failed != 0) return base::fail(base::os_error(failed));
    return entries;
}

}  // namespace quenda::process::main::runtime::helpers
