#include <quenda/base/hidden_file.hpp>

#include <quenda/base/place.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/files.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using quenda::base::HiddenFile;
using quenda::testing::TempDir;
using quenda::testing::write_file;

constexpr std::string_view kSwapped = "the file being written was swapped";

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_through(const HiddenFile& file, std::string_view bytes) {
    ASSERT_EQ(::write(file.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// What another account does to the hidden file in an instant the owner cannot see: renames it
// aside and puts its own file in its place.
void swap_for_theirs(const fs::path& hidden) {
    fs::rename(hidden, hidden.parent_path() / "aside");
    write_file(hidden, "theirs");
}

// The name `name` of the folder open as `dir` as a path (AT_FDCWD: `name` is one).
fs::path hidden_test_path_at(int dir, const char* name) {
    if (dir == AT_FDCWD) return name;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(dir)) / name;
}

// The swap in the instant between the owner's last look and its rename, which then renames
// what was swapped in.
int swapped_as_renamed(int from_dir, const char* from, int to_dir, const char* to) {
    swap_for_theirs(hidden_test_path_at(from_dir, from));
    return ::renameat(from_dir, from, to_dir, to);
}

// The same swap just after the rename: another file put in the place of the one named.
int replaced_once_renamed(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat(from_dir, from, to_dir, to) != 0) return -1;
    swap_for_theirs(hidden_test_path_at(to_dir, to));
    return 0;
}

// A file takes its name, in place of a file there, only while the hidden name still holds it:
// swapped before the last look, nothing is renamed and what was put there stays; swapped as it
// is renamed (which the last look cannot see), what took the name is found not to be the file
// and the naming fails the same way. Whatever the end, nothing else is removed.
TEST(HiddenFile, TakesItsNameOnlyWhileTheHiddenNameHoldsIt) {
    using Rename = int (*)(int, const char*, int, const char*);
    struct Case {
        const char* name;
        bool swapped_before = false;
        Rename rename = nullptr;
        // The names left in the folder, and what the target holds.
        std::vector<std::string> left;
        std::string target;
    };
    const Case cases[] = {
        {"untouched", false, nullptr, {"clip.mp4"}, "written"},
        {"swapped before the last look", true, nullptr, {".clip.part", "aside", "clip.mp4"}, "the user's"},
        {"swapped in the instant before the rename", false, swapped_as_renamed, {"aside", "clip.mp4"}, "theirs"},
        {"replaced in the instant after the rename", false, replaced_once_renamed, {"aside", "clip.mp4"}, "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "clip.mp4", "the user's");
        const fs::path hidden = dir / ".clip.part";
        {
            auto file = HiddenFile::create(hidden, 0600, HiddenFile::Lock::None);
            ASSERT_TRUE(file) << file.error().message();
            write_through(*file, "written");
            if (c.swapped_before) swap_for_theirs(hidden);
            std::optional<quenda::base::ScopedPlacingCalls> calls;
            if (c.rename) {
                quenda::base::PlacingCalls swapping = quenda::base::system_placing_calls();
                swapping.rename = c.rename;
                calls.emplace(swapping);
            }
            auto named = file->take_name(kSwapped, [&] { return file->rename_over(dir / "clip.mp4"); });
            if (c.target == "written") {
                ASSERT_TRUE(named) << named.error().message();
                EXPECT_EQ(named->name, "clip.mp4");
                EXPECT_TRUE(file->named());
            } else {
                ASSERT_FALSE(named) << "named " << named->name;
                EXPECT_EQ(named.error().message(), kSwapped);
                // Renamed, the hidden name is gone whatever took the name.
                EXPECT_EQ(file->named(), c.rename != nullptr);
            }
        }
        EXPECT_EQ(quenda::testing::names_in(dir.path()), c.left);
        EXPECT_EQ(contents_of(dir / "clip.mp4"), c.target);
        if (c.swapped_before) {
            EXPECT_EQ(contents_of(hidden), "theirs");
        }
        // The file written, renamed aside by the swap, stays where the swap put it.
        if (c.rename || c.swapped_before) {
            EXPECT_EQ(contents_of(dir / "aside"), "written");
        }
    }
}

// Unless it was named, the file goes with its owner, or when it is removed before, and only
// while the hidden name holds it: an entry put there since stays, as does a file at the name it
// was to take when the naming failed.
TEST(HiddenFile, GoesUnlessNamedAndOnlyWhileTheHiddenNameHoldsIt) {
    enum class End : std::uint8_t { Dropped, Removed, Named, NamingFailed, ReplacedThenDropped, ReplacedThenRemoved };
    struct Case {
        const char* name;
        End end;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"dropped", End::Dropped, {}},
        {"removed", End::Removed, {}},
        {"named", End::Named, {"clip.mp4"}},
        {"its naming failed (a folder at the name)", End::NamingFailed, {"clip.mp4"}},
        {"another file at the hidden name, then dropped", End::ReplacedThenDropped, {".clip.part", "aside"}},
        {"another file at the hidden name, then removed", End::ReplacedThenRemoved, {".clip.part", "aside"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path hidden = dir / ".clip.part";
        if (c.end == End::NamingFailed) fs::create_directory(dir / "clip.mp4");
        {
            auto file = HiddenFile::create(hidden, 0600, HiddenFile::Lock::Held);
            ASSERT_TRUE(file) << file.error().message();
            EXPECT_TRUE(file->held());
            if (c.end == End::Named || c.end == End::NamingFailed) {
                auto named = file->take_name(kSwapped, [&] { return file->rename_over(dir / "clip.mp4"); });
                EXPECT_EQ(named.has_value(), c.end == End::Named);
            }
            if (c.end == End::ReplacedThenDropped || c.end == End::ReplacedThenRemoved) {
                swap_for_theirs(hidden);
                EXPECT_FALSE(file->held());
            }
            if (c.end == End::Removed || c.end == End::ReplacedThenRemoved) {
                EXPECT_TRUE(file->remove());
                EXPECT_EQ(quenda::testing::names_in(dir.path()), c.left) << "at once";
            }
        }
        EXPECT_EQ(quenda::testing::names_in(dir.path()), c.left);
        if (c.end == End::ReplacedThenDropped || c.end == End::ReplacedThenRemoved) {
            EXPECT_EQ(contents_of(hidden), "theirs");
        }
        if (c.end == End::NamingFailed) {
            EXPECT_TRUE(fs::is_directory(dir / "clip.mp4"));
        }
    }
}

// A file made afresh only: not through a link at its name, not over a file there.
TEST(HiddenFile, IsMadeAfreshNeverThroughALinkOrOverAnEntry) {
    TempDir dir;
    write_file(dir / "users.txt", "the user's");
    fs::create_symlink(dir / "users.txt", dir / ".linked.part");
    write_file(dir / ".taken.part", "theirs");
    for (const char* name : {".linked.part", ".taken.part"}) {
        SCOPED_TRACE(name);
        auto file = HiddenFile::create(dir / name, 0600, HiddenFile::Lock::None);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().message(), "File exists (os error 17)");
    }
    EXPECT_EQ(contents_of(dir / "users.txt"), "the user's");
    EXPECT_EQ(contents_of(dir / ".taken.part"), "theirs");
    EXPECT_TRUE(fs::is_symlink(dir / ".linked.part"));
}

// "<anything>.<16 lower-case hex digits>.part": the name form of the sweep's test.
bool is_test_unfinished_name(std::string_view name) {
    constexpr std::string_view kEnd = ".part";
    if (!name.ends_with(kEnd) || name.size() < kEnd.size() + 17) return false;
    name.remove_suffix(kEnd.size());
    return name[name.size() - 17] == '.' && quenda::base::is_lower_hex(name.substr(name.size() - 16));
}

// The sweep takes this user's regular files of its name form that no run holds, and only
// those: not a live file (locked), not a link (nor what it leads to), a folder or a pipe at
// such a name, not another account's file, not a name of another form. A file made without
// the lock is no live one to it.
TEST(UnfinishedFiles, OnlyUnheldRegularFilesOfTheFormAreRemoved) {
    TempDir dir;
    TempDir elsewhere;
    write_file(elsewhere / "notes.txt", "the user's notes");
    const std::vector<std::string> abandoned = {"a.zip.0123456789abcdef.part", "b.0000000000000001.part"};
    for (const auto& name : abandoned) write_file(dir / name, "cut short");
    auto live = HiddenFile::create(dir / "live.00000000000000aa.part", 0600, HiddenFile::Lock::Held);
    ASSERT_TRUE(live) << live.error().message();
    auto unlocked = HiddenFile::create(dir / "unlocked.00000000000000ab.part", 0600, HiddenFile::Lock::None);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    std::vector<std::string> kept = {
        "a.zip.0123456789ABCDEF.part",  // not lower-case
        "a.zip.0123.part",
        "a.zip.0123456789abcdef",
        "live.00000000000000aa.part",
        "link.00000000000000bb.part",
        "folder.00000000000000cc.part",
        "pipe.00000000000000dd.part",
    };
    for (const auto& name : std::vector<std::string>{kept[0], kept[1], kept[2]}) write_file(dir / name, "kept");
    fs::create_symlink(elsewhere / "notes.txt", dir / "link.00000000000000bb.part");
    fs::create_directory(dir / "folder.00000000000000cc.part");
    ASSERT_EQ(::mkfifo((dir / "pipe.00000000000000dd.part").c_str(), 0600), 0);
    if (::geteuid() == 0) {
        const std::string others = "others.00000000000000ee.part";
        write_file(dir / others, "another account's");
        ASSERT_EQ(::chown((dir / others).c_str(), 65534, 65534), 0);
        kept.push_back(others);
    }

    quenda::base::SweptFiles swept = quenda::base::remove_unfinished_files(dir.path(), is_test_unfinished_name);

    std::vector<fs::path>& removed = swept.removed;
    std::ranges::sort(removed);
    std::vector<fs::path> expected_removed = {dir / abandoned[0], dir / abandoned[1], dir / "unlocked.00000000000000ab.part"};
    std::ranges::sort(expected_removed);
    EXPECT_EQ(removed, expected_removed);
    std::ranges::sort(kept);
    EXPECT_EQ(quenda::testing::names_in(dir.path()), kept);
    EXPECT_EQ(contents_of(elsewhere / "notes.txt"), "the user's notes");
    EXPECT_TRUE(live->held());
    EXPECT_EQ(swept.held, std::vector<fs::path>{dir / "live.00000000000000aa.part"}) << "only the live file is held";
}

TEST(UnfinishedFiles, TheHexCheckTakesLowerCaseDigitsOnly) {
    EXPECT_TRUE(quenda::base::is_lower_hex("0123456789abcdef"));
    EXPECT_TRUE(quenda::base::is_lower_hex(""));
    for (const char* text : {"0123456789ABCDEF", "abcdefg", "12 3", "-1", "0x1f"}) {
        EXPECT_FALSE(quenda::base::is_lower_hex(text)) << text;
    }
}

}  // namespace
