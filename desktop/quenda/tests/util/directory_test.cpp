#include "util/directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/files.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda::util::directory;
using quenda::testing::TempDir;

// Takes the time-stamped candidates of `name` for this second and the next few (the candidate
// changes every second, and a loaded machine may reach the next call a second later).
void take_stamped_candidates(const TempDir& tmp, const std::string& name) {
    for (int s = 0; s < 5; ++s) {
        std::time_t t = std::time(nullptr) + s;
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
        std::ofstream(tmp / (name + "_" + stamp));
    }
}

TEST(Directory, Sanitizers) {
    struct Case {
        std::string in, file, dir;
    };
    const Case cases[] = {
        {"  My: Project?.  ", "My Project", "My_Project"},
        {"a/b\\c", "abc", "abc"},
        {"...", "", ""},
        {"\xC3\x84rger", "\xC3\x84rger", "\xC3\x84rger"},
        {"tab\there\nnew", "tabherenew", "tabherenew"},
        {"del\x7f", "del\x7f", "del\x7f"},
        {"<>:\"/\\|?*", "", ""},
        {" a. b .", "a. b", "a._b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.in), c.file) << c.in;
        EXPECT_EQ(sanitize_directory_name(c.in), c.dir) << c.in;
    }
}

TEST(Directory, UniqueDirectoryCandidates) {
    TempDir tmp;
    auto first = unique_directory(tmp.path(), "My Export");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, tmp / "My_Export");
    EXPECT_FALSE(std::filesystem::exists(*first));  // never created here

    std::filesystem::create_directory(*first);
    auto second = unique_directory(tmp.path(), "My Export");
    ASSERT_TRUE(second);
    const std::regex stamped(R"(My_Export_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})");
    EXPECT_TRUE(std::regex_match(second->filename().string(), stamped)) << *second;

    std::ofstream(*second) << "a file counts as taken";
    take_stamped_candidates(tmp, "My_Export");
    auto third = unique_directory(tmp.path(), "My Export");
    ASSERT_TRUE(third);
    const std::regex numbered(R"(My_Export_([1-9]\d{0,3}))");
    std::smatch m;
    const std::string name = third->filename().string();
    ASSERT_TRUE(std::regex_match(name, m, numbered)) << name;
}

TEST(Directory, EmptyNameStartsWithTheParentItself) {
    TempDir tmp;
    auto got = unique_directory(tmp.path(), "...");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->filename().string().starts_with("_20")) << *got;
}

TEST(Directory, GivesUpAfterTheRandomCandidates) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "x");
    for (int i = 1; i <= 9999; ++i) std::ofstream(tmp / ("x_" + std::to_string(i)));
    take_stamped_candidates(tmp, "x");
    auto got = unique_directory(tmp.path(), "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to find unique dir");
}

// A hidden folder is removed with everything in it unless kept, and only when this run made it:
// whatever already stood at its name (a folder, a file) is left as it was.
TEST(Directory, TemporaryFolderRemovesOnlyWhatItMade) {
    TempDir tmp;
    const std::filesystem::path final_dir = tmp / "sub" / "Project";
    {
        TemporaryFolder building(final_dir);
        ASSERT_TRUE(building.create());
        std::ofstream(building.path / "file.mp4") << "data";
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "sub"));

    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder there" : "a file there");
        std::filesystem::path there;
        {
            TemporaryFolder building(final_dir);
            there = building.path;
            if (folder) {
                std::filesystem::create_directory(there);
                std::ofstream(there / "theirs") << "x";
            } else {
                std::ofstream(there) << "x";
            }
            EXPECT_FALSE(building.create());
        }
        EXPECT_TRUE(std::filesystem::exists(folder ? there / "theirs" : there));
        std::filesystem::remove_all(there);
    }

    TemporaryFolder building(final_dir);
    ASSERT_TRUE(building.create());
    std::filesystem::create_directory(final_dir);
    EXPECT_FALSE(building.keep_as(final_dir));  // never replaces
    EXPECT_TRUE(std::filesystem::is_empty(final_dir));
}

// What a run cut short (its process killed, its lock gone with it) left of the folder it was
// building goes with everything in it; a live run's folder, a link or a file at such a name, and
// the folders of other names stay.
TEST(Directory, AbandonedBuildingFoldersGoAndLiveOnesStay) {
    namespace fs = std::filesystem;
    TempDir tmp;
    TempDir outside;
    const fs::path left = tmp / ".My_Project.0123abcd";
    fs::create_directories(left / "medias");
    std::ofstream(left / "medias" / "S1_Camera.mp4") << "x";
    std::ofstream(left / "project.xml") << "x";
    const fs::path stamped = tmp / ".My_Project_2027-01-02_10-00-00.89abcdef";
    fs::create_directory(stamped);
    TemporaryFolder live(tmp / "My_Project");
    ASSERT_TRUE(live.create());
    std::ofstream(live.path / "S1_T1_Camera.mp4") << "x";
    std::ofstream(outside / "keep") << "x";
    fs::create_directory_symlink(outside.path(), tmp / ".My_Project.fedcba98");
    std::ofstream(tmp / ".My_Project.76543210") << "x";
    const std::vector<fs::path> others{tmp / ".Other.01234567", tmp / ".My_Projects.01234567",
                                       tmp / ".My_Project.0123ABCD", tmp / "My_Project.01234567",
                                       tmp / ".My_Project_backup.01234567", tmp / ".My_Project_.01234567"};
    for (const fs::path& other : others) fs::create_directory(other);
    std::ofstream(tmp / ".My_Project_backup.01234567" / "notes.txt") << "the user's";
    const fs::path numbered = tmp / ".My_Project_4711.01234567";
    fs::create_directory(numbered);

    const auto swept = remove_abandoned_folders(
        tmp.path(), [](std::string_view name) { return is_building_folder_of(name, "My_Project"); });
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(stamped));
    EXPECT_FALSE(fs::exists(numbered));
    EXPECT_EQ(swept.removed.size(), 3u);
    EXPECT_TRUE(fs::exists(live.path / "S1_T1_Camera.mp4")) << "a live run's folder was swept";
    EXPECT_EQ(swept.held, std::vector<fs::path>{live.path});
    EXPECT_TRUE(fs::is_symlink(tmp / ".My_Project.fedcba98"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::is_regular_file(tmp / ".My_Project.76543210"));
    for (const fs::path& other : others) EXPECT_TRUE(fs::is_directory(other)) << other;
    EXPECT_TRUE(fs::is_regular_file(tmp / ".My_Project_backup.01234567" / "notes.txt"));
}

// A sweep that took a folder being built in the moment between its making and its lock (it holds
// the lock, and empties the folder next) leaves the run nothing to build in: the run fails at once
// instead of building in what is being removed.
TEST(Directory, AFolderASweepTookAsItWasMadeIsNotBuiltIn) {
    TempDir tmp;
    int sweeping = -1;
    TemporaryFolder building(tmp / "My_Project");
    {
        const ScopedHiddenEntryWatch watch([&](const std::filesystem::path& at, HiddenMoment moment) {
            if (moment != HiddenMoment::Made || sweeping >= 0) return;
            sweeping = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sweeping >= 0 && ::flock(sweeping, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "the sweep's lock was not taken";
        });
        const auto made = building.create();
        ASSERT_GE(sweeping, 0);
        EXPECT_FALSE(made) << "the run builds in a folder a sweep is removing";
        if (!made) {
            EXPECT_EQ(made.error().message(), kFolderReplaced);
        }
    }
    ::close(sweeping);
}

// While it lives, the process may open only `spare` more descriptors: every open after those
// fails with EMFILE.
class FolderDescriptorLimit {
public:
    explicit FolderDescriptorLimit(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        ::close(lowest_free);
        rlimit limit = previous_;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~FolderDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    FolderDescriptorLimit(const FolderDescriptorLimit&) = delete;
    FolderDescriptorLimit& operator=(const FolderDescriptorLimit&) = delete;

private:
    rlimit previous_{};
};

// A hidden folder made that the system then refuses to open or to list (no descriptor left for
// either) goes again, rather than stay empty under its hidden name; only while it is the empty
// folder made: one holding something by then, or another account's put in its place, stays.
TEST(Directory, TemporaryFolderThatCannotBeOpenedGoes) {
    enum class There : std::uint8_t { Made, MadeHoldingAFile, AnotherAccounts };
    struct Case {
        const char* name;
        // Descriptors left once the folder is made: none for it, or one for it and none to list it.
        int spare;
        There there;
        bool stays;
    };
    const Case cases[] = {
        {"not opened", 0, There::Made, false},
        {"opened, not listed", 1, There::Made, false},
        {"not opened, holding a file", 0, There::MadeHoldingAFile, true},
        {"not opened, another account's empty folder in its place", 0, There::AnotherAccounts, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.there == There::AnotherAccounts && ::geteuid() != 0) continue;  // no other owner to give
        TempDir tmp;
        std::optional<std::filesystem::path> hidden;
        std::optional<FolderDescriptorLimit> limit;
        {
            const ScopedHiddenEntryWatch watch([&](const std::filesystem::path& at, HiddenMoment moment) {
                if (moment != HiddenMoment::Made || hidden) return;
                hidden = at;
                if (c.there == There::MadeHoldingAFile) std::ofstream(at / "file.mp4") << "data";
                if (c.there == There::AnotherAccounts) {
                    std::filesystem::rename(at, tmp / "aside");
                    std::filesystem::create_directory(at);
                    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                }
                limit.emplace(c.spare);
            });
            TemporaryFolder building(tmp / "Project");
            const auto created = building.create();
            limit.reset();
            ASSERT_TRUE(hidden) << "the folder was never made";
            ASSERT_FALSE(created) << "opened with no descriptor to spare";
            EXPECT_EQ(created.error().message(), "Too many open files (os error 24)");
        }
        std::vector<std::string> left;
        if (c.stays) left.push_back(hidden->filename().string());
        if (c.there == There::AnotherAccounts) left.push_back("aside");
        std::ranges::sort(left);
        EXPECT_EQ(quenda::testing::names_in(tmp.path()), left);
        if (c.there == There::MadeHoldingAFile) {
            EXPECT_TRUE(std::filesystem::exists(*hidden / "file.mp4"));
        }
    }
}

}  // namespace
