#pragma once

// A user's NTFS drive as a desktop shows it: a file system in an image file, mounted with
// ntfs-3g while the object lives. Every folder on it shows 0777 and belongs to the user who
// mounted it, and chmod answers without changing a mode.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace quenda::testing
