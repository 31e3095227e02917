#include <quenda/base/move_aside.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/base/place.hpp>
#include <quenda/testing/fails_with.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using quenda::base::move_aside;
using quenda::base::PlacingCalls;
using quenda::base::ScopedPlacingCalls;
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

using quenda::testing::fails_with;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What is moved aside, and what tells it was moved whole: a file, a link (as the link) and
// someone's folder with what it holds.
struct Moved {
    const char* kind;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> expect_at;
};

std::vector<Moved> what_is_moved() {
    return {
        {"a file", [](const fs::path& at) { std::ofstream(at) << "the file"; },
         [](const fs::path& at) {
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
             EXPECT_EQ(read_text(at), "the file");
         }},
        {"a link", [](const fs::path& at) { fs::create_symlink("/nowhere/target", at); },
         [](const fs::path& at) {
             ASSERT_TRUE(fs::is_symlink(fs::symlink_status(at)));
             EXPECT_EQ(fs::read_symlink(at), "/nowhere/target");
         }},
        {"a folder", [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream(at / "inside") << "held";
         },
         [](const fs::path& at) {
             ASSERT_TRUE(fs::is_directory(fs::symlink_status(at)));
             EXPECT_EQ(names_in(at), std::vector<std::string>{"inside"});
             EXPECT_EQ(read_text(at / "inside"), "held");
         }},
    };
}

// Moves `entry` of `dir` aside past "entry.moved-aside-1" (a file that must stay as it is) and
// checks the outcome: moved whole to "entry.moved-aside-2", or on `failure` nothing changed
// and no reservation left.
void expect_moved_aside(const fs::path& dir, const Moved& moved, int failure) {
    moved.make(dir / "entry");
    std::ofstream(dir / "entry.moved-aside-1") << "kept";
    const auto got = move_aside(AT_FDCWD, (dir / "entry").string());
    EXPECT_EQ(read_text(dir / "entry.moved-aside-1"), "kept");
    if (failure == 0) {
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::strerror(std::get<int>(got));
        EXPECT_EQ(std::get<std::string>(got), (dir / "entry.moved-aside-2").string());
        moved.expect_at(dir / "entry.moved-aside-2");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"entry.moved-aside-1", "entry.moved-aside-2"}));
    } else {
        ASSERT_TRUE(std::holds_alternative<int>(got)) << std::get<std::string>(got);
        EXPECT_EQ(std::get<int>(got), failure) << std::strerror(std::get<int>(got));
        moved.expect_at(dir / "entry");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"entry", "entry.moved-aside-1"}));
    }
}

// Someone else removes the old name between the hard link and its removal: the removal finds
// it gone (ENOENT).
int removed_meanwhile(int dir, const char* name) {
    ::unlinkat(dir, name, 0);
    return ::unlinkat(dir, name, 0);
}

// Where the file system lacks the rename that replaces nothing, what is in the way is still
// moved aside whole, never in place of a name taken: by a hard link (no folder), else by a
// name reserved as an empty entry of its kind and renamed over. Any other failure leaves it
// where it was, and no reservation or second name behind.
TEST(MoveAside, WhateverTheFileSystemLacksNothingIsReplaced) {
    const PlacingCalls system = quenda::base::system_placing_calls();
    const struct {
        const char* name;
        PlacingCalls calls;
        int failure;
        // A folder's, where it differs: a folder is never hard-linked.
        std::optional<int> folder_failure = std::nullopt;
    } cases[] = {
        {"the rename that replaces nothing", system, 0},
        {"no such rename (EINVAL)", {fails_with<EINVAL>, system.link, system.rename}, 0},
        {"no such rename (ENOSYS), no hard links (EPERM)", {fails_with<ENOSYS>, fails_with<EPERM>, system.rename}, 0},
        {"no such rename (EOPNOTSUPP), no hard links (EOPNOTSUPP)",
         {fails_with<EOPNOTSUPP>, fails_with<EOPNOTSUPP>, system.rename}, 0},
        {"no such rename (EPERM), no hard links (EINVAL)", {fails_with<EPERM>, fails_with<EINVAL>, system.rename}, 0},
        {"the rename that replaces nothing fails", {fails_with<EIO>, system.link, system.rename}, EIO},
        {"the rename over the reservation fails", {fails_with<EINVAL>, fails_with<EPERM>, fails_with<EIO>}, EIO},
        {"the old name stays after the hard link",
         {fails_with<EINVAL>, system.link, system.rename, fails_with<EIO>}, EIO, 0},
        {"the old name gone before its removal after the hard link",
         {fails_with<EINVAL>, system.link, system.rename, removed_meanwhile}, 0},
    };
    for (const auto& c : cases) {
        for (const Moved& moved : what_is_moved()) {
            SCOPED_TRACE(std::string(c.name) + ": " + moved.kind);
            TempDir dir;
            const ScopedPlacingCalls calls(c.calls);
            const bool folder = std::string_view(moved.kind) == "a folder";
            expect_moved_aside(dir.path(), moved, folder ? c.folder_failure.value_or(c.failure) : c.failure);
        }
    }
}

// On a real FUSE file system (a folder seen through bindfs, which refuses the rename that
// replaces nothing), by its own answers and with hard links refused as well.
TEST(MoveAside, OnABindfsDriveNothingIsReplaced) {
    using quenda::testing::FuseMount;
    TempDir dir;
    fs::create_directories(dir / "under");
    auto mounted = FuseMount::mount(FuseMount::Kind::Bindfs, dir / "under", dir / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const FuseMount& drive = std::get<FuseMount>(mounted);
    const PlacingCalls system = quenda::base::system_placing_calls();
    for (const bool links : {true, false}) {
        for (const Moved& moved : what_is_moved()) {
            SCOPED_TRACE(std::string(links ? "hard links" : "no hard links") + ": " + moved.kind);
            const fs::path at = drive / (std::string(links ? "linked-" : "reserved-") + moved.kind);
            fs::create_directories(at);
            const ScopedPlacingCalls calls(links ? system : PlacingCalls{system.rename_noreplace, fails_with<EPERM>, system.rename});
            expect_moved_aside(at, moved, 0);
        }
    }
}

}  // namespace
