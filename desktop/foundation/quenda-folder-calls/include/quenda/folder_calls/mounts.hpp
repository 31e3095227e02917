#pragma once

// The mounts of this process as the kernel lists them in /proc/self/mountinfo, and the one
// comparison of paths that the folder calls and the process's end both use. Nothing here makes
// a call about the paths themselves: a drive that stops answering holds no look at its mounts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::folder_calls {

// Whether `path` is `folder` or lies below it, as spelled: both taken lexically (no link
// resolved, no call to the drive) and compared component by component, so "/a/bc" does not lie
// in "/a/b" and a trailing separator names the folder itself.
[[nodiscard]] bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

struct Mount {
    unsigned long id = 0;  // the kernel's mount id, as /proc/self/fdinfo names it
    std::filesystem::path point;
    std::string type;    // the file system's type ("ext4", "fuse.sshfs")
    std::string device;  // "major:minor"; a FUSE drive's minor names its connection
    std::string source;  // what was mounted: "/dev/sda1", a share's "//host/share" or "host:/export"
};

// One drive, however many mounts show it: bind mounts of a folder share its mount's device, and
// two mounts of one network share (each with a device of its own) share its source.
struct Drive {
    std::string id;                // tells drives apart; equal for every mount of one drive
    std::filesystem::path mount;   // the mount the path was found on, "/" below none, the path
                                   // itself with no table
};

// Whether mounts of `type` are network shares, told apart by their source.
[[nodiscard]] bool is_network_share(std::string_view type);

// The mounts of a mountinfo text, in its order (a later one over the same point is the one seen).
[[nodiscard]] std::vector<Mount> parse_mount_table(std::string_view text);

// The process's mounts now.
[[nodiscard]] std::vector<Mount> mount_table();

// The mount `path` lies on: the deepest one whose point contains it, the last listed of equals.
[[nodiscard]] std::optional<Mount> mount_of(const std::filesystem::path& path, const std::vector<Mount>& table);
[[nodiscard]] std::optional<Mount> mount_of(const std::filesystem::path& path);

// The drive `path` lies on: a path below none of the table's mounts lies on the root's ("/").
[[nodiscard]] Drive drive_of(const std::filesystem::path& path, const std::vector<Mount>& table);
[[nodiscard]] Drive drive_of(const std::filesystem::path& path);

// Where mount_table() reads its text from instead of /proc/self/mountinfo (tests: drives they
// name without mounting them); an empty function goes back to the kernel's.
void set_mount_table_source(std::function<std::string()> source);

}  // namespace quenda::folder_calls
