#pragma once

// A user's NTFS drive as a desktop shows it: a file system in an image file, mounted with
// ntfs-3g while the object lives. Every folder on it shows 0777 and belongs to the user who
// mounted it, and chmod answers without changing a mode.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/testing/acl.hpp>
#include <quenda/testing/fuse_mount.hpp>

namespace quenda::testing {

class NtfsDrive {
public:
    // Makes the image `image` (32 MiB) and mounts it at the folder `at`, made when missing.
    // Needs root, /dev/fuse, mkntfs and ntfs-3g (package ntfs-3g); without them nothing is
    // mounted and why_not() says what is missing.
    NtfsDrive(const std::filesystem::path& image, const std::filesystem::path& at);
    // Unmounts, waits for ntfs-3g to end, and removes the image.
    ~NtfsDrive();
    NtfsDrive(const NtfsDrive&) = delete;
    NtfsDrive& operator=(const NtfsDrive&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

private:
    std::filesystem::path image_;
    std::optional<FuseMount> mount_;
    bool mounted_ = false;
    std::string why_not_;
};

// The drive mounted, for a case that runs where it can; nothing where it cannot, with the reason
// in `why_not`, for the case to be skipped with.
std::unique_ptr<NtfsDrive> ntfs_drive_where_possible(const std::filesystem::path& image,
                                                     const std::filesystem::path& at, std::string& why_not);

// A user's drive as a desktop mounts it, below a folder that may or may not keep others out.
struct UsersDrive {
    std::filesystem::path media;  // the folder it is mounted in
    std::filesystem::path drive;
    std::unique_ptr<NtfsDrive> ntfs;  // the image mounted at `drive`, for an NTFS drive
};

// Makes `<root>/media` in the form `parent` and the drive `<root>/media/drive` in it (an NTFS
// image mounted there when `ntfs`, else a folder), with `folders` (paths below the drive) made
// and every folder of the drive on their way showing 0777, as on a FAT or NTFS drive. Nothing
// where the NTFS drive cannot be mounted, with the reason in `why_not`, or where the set-up
// failed the current test.
std::optional<UsersDrive> users_drive(const std::filesystem::path& root, const DriveParent& parent, bool ntfs,
                                      const std::vector<std::filesystem::path>& folders, std::string& why_not);

}  // namespace quenda::testing
