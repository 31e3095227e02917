// The default projects folder, on real temporary trees.

#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using quenda::testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(DefaultProjectsDirectory, CreatedOnceUnderHome) {
    // HOME points into a temporary tree for the whole test, so the folder is created there and not
    // in the real home.
    TempDir dir;
    quenda::testing::ScopedEnv home("HOME", dir.path().c_str());
    const auto first = quenda::util::paths::default_projects_directory();
    ASSERT_TRUE(first.has_value()) << first.error().detailed();
    EXPECT_EQ(*first, dir / "Quenda Projects");
    EXPECT_TRUE(fs::is_directory(*first));
    // The marker tells reuse from re-creation: a second call that emptied or replaced the folder
    // would return the same path but lose this file.
    touch(*first / "marker");
    const auto second = quenda::util::paths::default_projects_directory();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(fs::exists(*first / "marker"));
}

TEST(DefaultProjectsDirectory, CreationFailureNamesThePath) {
    TempDir dir;
    // HOME names a regular file here, so creating a folder beneath it fails with ENOTDIR, which is
    // 20 on Linux. Unlike a folder without write permission, this also fails for root.
    touch(dir / "home");
    quenda::testing::ScopedEnv home("HOME", (dir / "home").c_str());
    const auto got = quenda::util::paths::default_projects_directory();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "Failed to create default projects directory: " + (dir / "home" / "Quenda Projects").string());
    // The system's own text stays apart as a cause, while the message carries the full path.
    EXPECT_EQ(got.error().causes(), (std::vector<std::string>{"Not a directory (os error 20)"}));
}

}  // namespace
