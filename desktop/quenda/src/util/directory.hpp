#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::util::directory {

// Removes the characters file systems refuse (<>:"/\|?* and U+0000..U+001F) and trims
// dots and spaces from both ends.
std::string sanitize_file_name(std::string_view name);

// sanitize_file_name, then every space becomes "_".
std::string sanitize_directory_name(std::string_view name);

// A path inside `parent` where nothing exists yet: the sanitised name, then the name with
// the local date and time, then up to 100 random numbered names. Does not create it.
base::Result<std::filesystem::path> unique_directory(const std::filesystem::path& parent, std::string_view name);

// A folder a run builds in under a hidden name, ".", the name it is to take and a random part,
// beside that name: removed with everything in it unless the run keeps it under that name, so
// a cancelled or failed run leaves nothing under either. Only a folder it made itself is
// ever removed.
struct TemporaryFolder {
    std::filesystem::path path;
    bool made = false;
    bool kept = false;

    // Names the folder for `final_dir`; does not create it.
    explicit TemporaryFolder(const std::filesystem::path& final_dir);
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    // Makes the folder, and the missing folders above it; fails when something is there already.
    base::Status create();
    // Given the name `target` by place_without_replacing: never in place of anything there
    // (a folder made there meanwhile is kept).
    base::Status keep_as(const std::filesystem::path& target);
};

// The system calls that give a finished file or folder its name, each answering as the system
// does (0, or -1 with errno set). A test puts others in their place for a while to answer as a
// file system without some of them does (EINVAL, EPERM, ENOSYS, EOPNOTSUPP).
struct PlacingCalls {
    int (*rename_noreplace)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*rename)(const char* from, const char* to);
};
PlacingCalls system_placing_calls();

// While it lives, place_without_replacing makes its calls through `calls`; set only while
// nothing is being placed.
class ScopedPlacingCalls {
public:
    explicit ScopedPlacingCalls(PlacingCalls calls);
    ~ScopedPlacingCalls();
    ScopedPlacingCalls(const ScopedPlacingCalls&) = delete;
    ScopedPlacingCalls& operator=(const ScopedPlacingCalls&) = delete;

private:
    PlacingCalls previous_;
};

// Gives the finished file or folder `from` the name `to`, never in place of anything that has
// it: 0, or the errno of the failure (EEXIST when the name is taken); `from` stays where it
// was on a failure. The rename that replaces nothing first. Where the file system refuses it
// (FUSE file systems such as bindfs and ntfs-3g, gvfs, rclone), a file is hard-linked to the
// name and `from` removed; where that is refused too, and for a folder, the name is reserved
// by creating an empty entry there (a file, or a folder) and `from` renamed over that
// reservation: the system replaces a folder only while it is empty. A reservation whose
// rename fails is removed while it is still the empty entry made, nothing else.
int place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Something is at `path`: its metadata can be read (links followed). A failing query,
// whatever the reason, counts as nothing there.
bool has_entry(const std::filesystem::path& path);

}  // namespace quenda::util::directory
