#include "process/main/runtime/helpers/project_bundles.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace quenda::process::main::runtime::helpers {

namespace {

namespace fs = std::filesystem;

// A folder as the file system knows it, whatever path led there.
struct FolderId {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

std::chrono::system_clock::time_point modified_of(const struct stat& st) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// `descent` holds the folders from the start down to `folder`.
base::Status search(const fs::path& folder, std::vector<FolderId>& descent, std::vector<ProjectBundleEntry>& found) {
    auto entries = folder_entries(folder);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const fs::path& path : *entries) {
        const std::optional<FolderStat> st = folder_stat(path);
        if (!st) continue;
        if (path.extension() == ".qdprojbundle") found.push_back({path, st->modified});
        // A folder already being searched is not entered again: that is a link loop.
        const FolderId id{st->dev, st->ino};
        if (std::find(descent.begin(), descent.end(), id) != descent.end()) continue;
        descent.push_back(id);
        auto searched = search(path, descent, found);
        descent.pop_back();
        if (!searched) return searched;
    }
    return {};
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

base::Status find_project_bundles(const fs::path& folder, std::vector<ProjectBundleEntry>& found) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};
    std::vector<FolderId> descent{{st.st_dev, st.st_ino}};
    return search(folder, descent, found);
}

}  // namespace quenda::process::main::runtime::helpers
