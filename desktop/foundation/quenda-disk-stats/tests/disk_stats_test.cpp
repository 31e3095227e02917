/*
 * Checks the volume figures against a real temporary folder and against statvfs itself, then the
 * exact message of each failure. Nothing is mocked, so the expectations are relations that hold on
 * whatever volume holds the folder.
 */
#include <quenda/disk_stats/disk_stats.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>

namespace {

using quenda::disk_stats::get_disk_space;

TEST(DiskStats, TempFolderFiguresAreThoseOfItsVolume) {
    quenda::testing::TempDir dir;
    const auto deep = dir / "projects/a/b/c/d";
    std::filesystem::create_directories(deep);

    const auto top = get_disk_space(dir.path());
    ASSERT_TRUE(top.has_value()) << top.error().message();
    EXPECT_GT(top->total_bytes, 0u);
    EXPECT_GT(top->free_bytes, 0u);
    EXPECT_LE(top->free_bytes, top->total_bytes);

    const auto below = get_disk_space(deep);
    ASSERT_TRUE(below.has_value()) << below.error().message();
    // Only the totals are compared: other processes may change the free space between the two
    // calls.
    EXPECT_EQ(below->total_bytes, top->total_bytes);

    // The free figure is the whole volume's, which is never below what an unprivileged
    // user may use.
    struct statvfs st {};
    ASSERT_EQ(statvfs(deep.c_str(), &st), 0);
    EXPECT_GE(below->free_bytes, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize);
}

TEST(DiskStats, Errors) {
    quenda::testing::TempDir dir;
    const struct {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {dir / "missing/folder",
         "Failed to get disk space information: No such file or directory (os error 2)"},
        {dir / "bad\xff\xfename", "Path contains invalid UTF-8"},
    };
    // A wrongly successful case ends the test at the ASSERT, because reading the error of a result
    // that holds a value is undefined.
    for (const auto& c : cases) {
        const auto r = get_disk_space(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

}  // namespace
