// The one comparison of paths and the mounts' table, on texts as /proc/self/mountinfo writes them
// and on this process's own table.

#include <quenda/folder_calls/mounts.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace folder_calls = quenda::folder_calls;

struct LiesInCase {
    const char* path;
    const char* folder;
    bool lies_in;
};

void PrintTo(const LiesInCase& c, std::ostream* out) { *out << c.path << " in " << c.folder; }

class FolderCallsLiesIn : public ::testing::TestWithParam<LiesInCase> {};

TEST_P(FolderCallsLiesIn, ComparesComponentByComponentAsSpelled) {
    const LiesInCase& c = GetParam();
    EXPECT_EQ(folder_calls::lies_in(c.path, c.folder), c.lies_in);
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderCallsLiesIn,
                         ::testing::Values(LiesInCase{"/mnt/share", "/mnt/share", true},
                                           LiesInCase{"/mnt/share/a/b.mp4", "/mnt/share", true},
                                           LiesInCase{"/mnt/share/a", "/mnt/share/", true},
                                           LiesInCase{"/mnt/share2", "/mnt/share", false},
                                           LiesInCase{"/mnt", "/mnt/share", false},
                                           LiesInCase{"/anything", "/", true},
                                           LiesInCase{"/mnt/share/../other", "/mnt/share", false},
                                           LiesInCase{"/mnt/./share//a", "/mnt/share", true},
                                           LiesInCase{"relative/share", "/", false}),
                         [](const ::testing::TestParamInfo<LiesInCase>& info) { return std::to_string(info.index); });

constexpr const char* kTable =
    "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "35 21 0:45 / /media/me/My\\040Share rw,nosuid,nodev shared:20 - fuse.sshfs me@host:/srv rw,user_id=1000\n"
    "36 35 0:46 / /media/me/My\\040Share/inner rw shared:21 - cifs //host/inner rw\n"
    "not a mount line\n"
    "40 21 0:50 / /mnt/over rw shared:30 - ext4 /dev/sdb1 rw\n"
    "41 21 0:51 / /mnt/over rw shared:31 - fuse.bindfs /srv/x rw\n";

struct MountCase {
    const char* path;
    const char* point;
    const char* type;
    const char* device;
};

void PrintTo(const MountCase& c, std::ostream* out) { *out << c.path; }

class FolderCallsMountOf : public ::testing::TestWithParam<MountCase> {};

TEST_P(FolderCallsMountOf, FindsTheDeepestMountThePathLiesOn) {
    const MountCase& c = GetParam();
    const auto mount = folder_calls::mount_of(c.path, folder_calls::parse_mount_table(kTable));
    ASSERT_TRUE(mount) << "no mount for " << c.path;
    EXPECT_EQ(mount->point, fs::path(c.point));
    EXPECT_EQ(mount->type, c.type);
    EXPECT_EQ(mount->device, c.device);
}

// Drives as the folder calls count them: bind mounts of one drive's folders are that drive, two
// mounts of one network share (each its own device) are that share, and two drives of one kind
// are two drives.
TEST(FolderCallsDriveOf, TellsOneDriveAcrossItsMounts) {
    const auto table = folder_calls::parse_mount_table("21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                       "30 21 8:1 /home/me/a /mnt/bind-a rw - ext4 /dev/sda1 rw\n"
                                                       "31 21 0:60 / /mnt/fuse1 rw - fuse.bindfs /srv rw\n"
                                                       "32 21 0:61 / /mnt/fuse2 rw - fuse.bindfs /srv rw\n"
                                                       "33 21 0:60 /x /mnt/fuse1-x rw - fuse.bindfs /srv rw\n"
                                                       "34 21 0:70 / /mnt/nas1 rw - nfs4 nas:/export rw\n"
                                                       "35 21 0:71 / /mnt/nas2 rw - nfs4 nas:/export rw\n"
                                                       "36 21 0:72 / /mnt/nas3 rw - nfs4 nas:/other rw\n"
                                                       "37 21 0:73 / /mnt/My\\040Share rw - cifs //host/My\\040Share rw\n");
    const auto id = [&](const char* path) { return folder_calls::drive_of(path, table).id; };
    EXPECT_EQ(id("/mnt/bind-a/x"), id("/home/me"));
    EXPECT_EQ(id("/mnt/fuse1-x/y"), id("/mnt/fuse1/z"));
    EXPECT_NE(id("/mnt/fuse1/z"), id("/mnt/fuse2/z")) << "two FUSE drives of one source are two drives";
    EXPECT_EQ(id("/mnt/nas1/p"), id("/mnt/nas2/q"));
    EXPECT_NE(id("/mnt/nas1/p"), id("/mnt/nas3/q"));
    EXPECT_NE(id("/mnt/nas1/p"), id("/home/me"));
    EXPECT_EQ(folder_calls::drive_of("/mnt/My Share/p", table).mount, fs::path("/mnt/My Share"));
    EXPECT_EQ(folder_calls::drive_of("/mnt/fuse1-x/y", table).mount, fs::path("/mnt/fuse1-x")) << "the mount named is the one the path lies on";
    EXPECT_EQ(folder_calls::mount_of("/mnt/My Share/p", table)->source, "//host/My Share");
}

// In a chroot the kernel shows the mounts below the process's root and never the one holding
// it: every folder below none of them lies on the root's one drive, named "/", and a mount
// shown is a drive apart. Only a table with nothing in it knows no two folders' drive.
TEST(FolderCallsDriveOf, FoldersBelowNoMountShownAreTheRootsDrive) {
    const auto table = folder_calls::parse_mount_table("30 25 0:5 / /proc rw - proc proc rw\n"
                                                       "31 25 0:60 / /mnt/share rw - fuse.sshfs me@host:/ rw\n");
    const auto home = folder_calls::drive_of("/home/me/Quenda Projects", table);
    EXPECT_EQ(home.id, folder_calls::drive_of("/srv/Other.qdprojbundle", table).id);
    EXPECT_EQ(home.mount, fs::path("/"));
    EXPECT_NE(home.id, folder_calls::drive_of("/mnt/share/p", table).id);
    const std::vector<folder_calls::Mount> none;
    EXPECT_NE(folder_calls::drive_of("/home/me/a", none).id, folder_calls::drive_of("/srv/b", none).id);
    EXPECT_EQ(folder_calls::drive_of("/home/me/a", none).mount, fs::path("/home/me/a"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderCallsMountOf,
                         ::testing::Values(MountCase{"/home/me/Quenda Projects", "/", "ext4", "8:1"},
                                           MountCase{"/media/me/My Share/a.qdprojbundle", "/media/me/My Share", "fuse.sshfs", "0:45"},
                                           MountCase{"/media/me/My Share/inner/x", "/media/me/My Share/inner", "cifs", "0:46"},
                                           MountCase{"/media/me/My Shared/x", "/", "ext4", "8:1"},
                                           MountCase{"/mnt/over/a", "/mnt/over", "fuse.bindfs", "0:51"}),
                         [](const ::testing::TestParamInfo<MountCase>& info) { return std::to_string(info.index); });

// The process's own table, as the kernel gives it, and a seam's text standing in for it until
// taken away. The table is read from /proc, which is therefore a mount wherever this runs; the
// root need not be one (a chroot's is not).
TEST(FolderCallsMountTable, ReadsTheKernelsTableUnlessASourceIsSet) {
    const auto proc = folder_calls::mount_of("/proc/self");
    ASSERT_TRUE(proc) << "/proc is on no mount in the kernel's table";
    EXPECT_EQ(proc->point, fs::path("/proc"));
    EXPECT_EQ(proc->type, "proc");
    folder_calls::set_mount_table_source([] { return std::string(kTable); });
    const auto named = folder_calls::mount_of("/media/me/My Share/a");
    folder_calls::set_mount_table_source(nullptr);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->type, "fuse.sshfs");
    const auto again = folder_calls::mount_of("/media/me/My Share/a");
    EXPECT_FALSE(again && again->type == "fuse.sshfs") << "the source stayed after it was taken away";
}

}  // namespace
