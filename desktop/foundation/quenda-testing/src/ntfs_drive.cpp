#include <quenda/testing/ntfs_drive.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/eventually.hpp>

namespace quenda::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMkntfs = "/usr/sbin/mkntfs";
constexpr const char* kNtfs3g = "/usr/bin/ntfs-3g";
constexpr const char* kUmount = "/usr/bin/umount";

// Whether another file system is mounted at the folder than the one that holds it.
bool is_mount_point(const fs::path& at) {
    struct stat self {};
    struct stat parent {};
    return ::stat(at.c_str(), &self) == 0 && ::stat(at.parent_path().c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

}  // namespace

NtfsDrive::NtfsDrive(const fs::path& image, const fs::path& at) : image_(image), at_(at) {
    if (::geteuid() != 0) {
        why_not_ = "needs root, to mount a file system";
    } else if (!fs::exists("/dev/fuse")) {
        why_not_ = "no /dev/fuse";
    } else if (!fs::exists(kMkntfs) || !fs::exists(kNtfs3g)) {
        why_not_ = "mkntfs and ntfs-3g are not installed (package ntfs-3g)";
    }
    if (!why_not_.empty()) return;
    std::ofstream(image_).close();
    fs::resize_file(image_, 32u << 20);
    const auto made = run_child({kMkntfs, "--force", "--fast", "--quiet", image_.string()});
    if (made.status != 0) {
        ADD_FAILURE() << "mkntfs failed: " << made.err;
        return;
    }
    fs::create_directories(at_);
    // In the foreground, so that its end can be waited for.
    server_.emplace(std::vector<std::string>{kNtfs3g, "-o", "no_detach", image_.string(), at_.string()});
    mounted_ = eventually([this] { return is_mount_point(at_); });
    if (!mounted_) ADD_FAILURE() << "ntfs-3g did not mount " << at_ << ": " << server_->err();
}

NtfsDrive::~NtfsDrive() {
    if (server_) {
        // A folder still in use (a process of the test's that has not ended yet) is let go
        // once it is no longer.
        if (is_mount_point(at_) && run_child({kUmount, at_.string()}).status != 0) {
            const auto unmounted = run_child({kUmount, "--lazy", at_.string()});
            if (unmounted.status != 0) ADD_FAILURE() << "umount " << at_ << " failed: " << unmounted.err;
        }
        server_->wait();
    }
    std::error_code ec;
    fs::remove(image_, ec);
}

std::unique_ptr<NtfsDrive> ntfs_drive_where_possible(const fs::path& image, const fs::path& at) {
    auto drive = std::make_unique<NtfsDrive>(image, at);
    if (drive->mounted()) return drive;
    if (!drive->why_not().empty()) std::cout << "left out (" << drive->why_not() << "): an NTFS drive\n";
    return nullptr;
}

}  // namespace quenda::testing
