#include <quenda/testing/ntfs_drive.hpp>

#include <unistd.h>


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

}  // namespace quenda::testing
