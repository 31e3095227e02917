#include <quenda/base/move_aside.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <quenda/testing/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using quenda::base::move_aside;
using quenda::base::name_before_moved_aside;
using quenda::testing::TempDir;

// A link is moved as the link, past the names taken already, and nothing is replaced; a
// name that is gone tells so.
TEST(MoveAside, TakesTheFirstFreeNameAndReplacesNothing) {
    TempDir dir;
    fs::create_symlink(dir / "target", dir / "entry");
    std::ofstream(dir / "entry.moved-aside-1") << "kept";
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto moved = move_aside(folder, "entry");
    ::close(folder);
    ASSERT_TRUE(std::holds_alternative<std::string>(moved)) << std::strerror(std::get<int>(moved));
    EXPECT_EQ(std::get<std::string>(moved), "entry.moved-aside-2");
    EXPECT_EQ(fs::read_symlink(dir / "entry.moved-aside-2"), dir / "target");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "entry")));
    std::ifstream kept(dir / "entry.moved-aside-1");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

    // By path, as AT_FDCWD takes it: the new name is the path's.
    std::ofstream(dir / "file") << "x";
    const auto by_path = move_aside(AT_FDCWD, (dir / "file").string());
    ASSERT_TRUE(std::holds_alternative<std::string>(by_path));
    EXPECT_EQ(std::get<std::string>(by_path), (dir / "file.moved-aside-1").string());

    const auto gone = move_aside(AT_FDCWD, (dir / "none").string());
    ASSERT_TRUE(std::holds_alternative<int>(gone));
    EXPECT_EQ(std::get<int>(gone), ENOENT);
}

TEST(MoveAside, TheNameBeforeIsToldOnlyOfNamesItGives) {
    const struct {
        const char* name;
        const char* before;  // nullptr: no name move_aside gives
    } cases[] = {
        {"1700000000.moved-aside-1", "1700000000"},
        {"logs.moved-aside-100", "logs"},
        {"a.moved-aside-1.moved-aside-2", "a.moved-aside-1"},
        {"1700000000.moved-aside-101", nullptr},
        {"1700000000.moved-aside-0", nullptr},
        {"1700000000.moved-aside-01", nullptr},
        {"1700000000.moved-aside-", nullptr},
        {"1700000000.moved-aside-1x", nullptr},
        {"1700000000.moved-aside-+1", nullptr},
        {".moved-aside-1", nullptr},
        {"1700000000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = name_before_moved_aside(c.name);
        if (c.before == nullptr) {
            EXPECT_FALSE(before) << *before;
        } else {
            ASSERT_TRUE(before);
            EXPECT_EQ(*before, c.before);
        }
    }
}

}  // namespace
