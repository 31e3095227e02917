/*
 * Prepares a folder that stands for a user's drive, either a plain one or an NTFS image mounted
 * through FUSE. An image that cannot be mounted yields a reason in text instead of a failure,
 * which the helpers pass up through why_not. The mount lives as long as the object that holds it.
 */
#include <quenda/testing/ntfs_drive.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenda::testing {

namespace fs = std::filesystem;

NtfsDrive::NtfsDrive(const fs::path& image, const fs::path& at) : image_(image) {
    // Root's drive, as a desktop's mount helper leaves it: the tests give it to the user.
    if (::geteuid() != 0) {
        why_not_ = "needs root, to mount a file system";
        return;
    }
    auto mounted = FuseMount::mount(FuseMount::Kind::Ntfs, image_, at);
    if (auto* why = std::get_if<std::string>(&mounted)) {
        why_not_ = *why;
        return;
    }
    mount_.emplace(std::move(std::get<FuseMount>(mounted)));
    mounted_ = true;
}

NtfsDrive::~NtfsDrive() {
    // The mount is released before the image beneath it is deleted. The image goes even when it
    // was never mounted.
    mount_.reset();
    std::error_code ec;
    fs::remove(image_, ec);
}

std::unique_ptr<NtfsDrive> ntfs_drive_where_possible(const fs::path& image, const fs::path& at,
                                                     std::string& why_not) {
    auto drive = std::make_unique<NtfsDrive>(image, at);
    if (drive->mounted()) return drive;
    why_not = drive->why_not();
    return nullptr;
}

std::optional<UsersDrive> users_drive(const fs::path& root, const DriveParent& parent, bool ntfs,
                                      const std::vector<fs::path>& folders, std::string& why_not) {
    UsersDrive made{root / "media", root / "media" / "drive", nullptr};
    make_drive_parent(made.media, parent);
    // A fatal assertion returns only from the function it is in, so the caller has to look for it.
    // In this case why_not is left as it was.
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    if (ntfs && !(made.ntfs = ntfs_drive_where_possible(root / "drive.img", made.drive, why_not))) return std::nullopt;
    // Comes after the mount, or the folders would be made beneath it and hidden.
    fs::create_directories(made.drive);
    for (const fs::path& folder : folders) {
        fs::create_directories(made.drive / folder);
        // Opens each level from the folder up to the drive: for "a/b" that is a/b, a, then the
        // drive. Folders must be relative and below the drive, because only reaching made.drive
        // ends the walk. chmod is used since the umask does not limit it.
        for (fs::path at = made.drive / folder;; at = at.parent_path()) {
            EXPECT_EQ(::chmod(at.c_str(), 0777), 0) << at;
            if (at == made.drive) break;
        }
    }
    if (folders.empty()) {
        EXPECT_EQ(::chmod(made.drive.c_str(), 0777), 0) << made.drive;
    }
    return made;
}

}  // namespace quenda::testing
