#include "util/directory.hpp"

#include <ctime>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
