#pragma once

// Giving an entry a name without replacing anything there, on every file system: the one way
// for a finished file or folder to take its name and for what is in the way to be moved aside.

#include <fcntl.h>

#include <filesystem>
#include <string>

namespace quenda::base {

// The system's removal of the name of what is no folder (unlinkat).
int unlink_entry(int dir, const char* name);

// The system calls that give an entry its name, each answering as the system does (0, or -1
// with errno set), the names looked up in the folders open as the `*_dir` descriptors
// (AT_FDCWD: the names are paths). A test puts others in their place for a while to answer as
// a file system without some of them does (EINVAL, EPERM, ENOSYS, EOPNOTSUPP), or one that
// fails a call (EIO).
struct PlacingCalls {
    int (*rename_noreplace)(int from_dir, const char* from, int to_dir, const char* to);
    int (*link)(int from_dir, const char* from, int to_dir, const char* to);
    int (*rename)(int from_dir, const char* from, int to_dir, const char* to);
    // The removal of the old name after the hard link; the system's unless a test gives another.
    int (*unlink)(int dir, const char* name) = unlink_entry;
};
PlacingCalls system_placing_calls();

// While it lives, place_without_replacing and replace_entry make their calls through `calls`;
// set only while nothing is being placed.
class ScopedPlacingCalls {
public:
    explicit ScopedPlacingCalls(PlacingCalls calls);
    ~ScopedPlacingCalls();
    ScopedPlacingCalls(const ScopedPlacingCalls&) = delete;
    ScopedPlacingCalls& operator=(const ScopedPlacingCalls&) = delete;

private:
    PlacingCalls previous_;
};

// Gives the entry `from` (of the folder open as `from_dir`; a link is placed as the link) the
// name `to` (of `to_dir`), never in place of anything that has it: 0, or the errno of the
// failure (EEXIST when the name is taken); `from` stays where it was on a failure. The rename
// that replaces nothing first. Where the file system refuses it (FUSE file systems such as
// bindfs and ntfs-3g, gvfs, rclone), what is no folder is hard-linked to the name and `from`
// removed (where `from` cannot be removed, the new name is, and the failure returned: the
// entry is never left under both); where the hard link is refused too, and for a folder, the
// name is reserved by creating an empty entry there (a folder for a folder, a file for
// anything else) and `from` renamed over that reservation: the system replaces a folder only
// while it is empty. A reservation whose
// rename fails is removed while it is still the empty entry made, nothing else.
int place_without_replacing(int from_dir, const std::string& from, int to_dir, const std::string& to);

// The same with paths.
int place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the entry `from` (of `from_dir`) the name `to` (of `to_dir`) in place of a file that
// has it (a folder there stays, and the rename fails): the rename of the placing calls. 0, or
// the errno of the failure.
int replace_entry(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace quenda::base
