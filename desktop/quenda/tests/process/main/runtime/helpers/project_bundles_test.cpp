// The project bundle search and the default projects folder, on real temporary trees.

#include "process/main/runtime/helpers/project_bundles.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using quenda::process::main::runtime::helpers::find_project_bundles;
using quenda::process::main::runtime::helpers::ProjectBundleEntry;
using quenda::testing::TempDir;

// The found paths relative to `root`, sorted (the listing order is the file system's).
std::vector<std::string> relative(const std::vector<ProjectBundleEntry>& found, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : found) out.push_back(e.path.lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(ProjectBundles, FindsNestedBundlesAndIgnoresLookalikes) {
    TempDir dir;
    const fs::path root = dir / "projects";
    fs::create_directories(root / "work" / "a.qdprojbundle" / "inner.qdprojbundle");
    fs::create_directories(root / "b.qdprojbundle");
    fs::create_directories(root / "C.QDPROJBUNDLE");
    fs::create_directories(root / "d.qdprojbundle.old");
    touch(root / "file.qdprojbundle");
    std::vector<ProjectBundleEntry> found;
    ASSERT_TRUE(find_project_bundles(root, found).has_value());
    EXPECT_EQ(relative(found, root), (std::vector<std::string>{"b.qdprojbundle", "work/a.qdprojbundle",
                                                               "work/a.qdprojbundle/inner.qdprojbundle"}));
    struct stat st {};
    ASSERT_EQ(::stat((root / "b.qdprojbundle").c_str(), &st), 0);
    const auto b = std::find_if(found.begin(), found.end(), [](const auto& e) { return e.path.filename() == "b.qdprojbundle"; });
    EXPECT_EQ(std::chrono::system_clock::to_time_t(b->modified), st.st_mtim.tv_sec);
}

TEST(ProjectBundles, MissingStartIsSuccessAndKeepsWhatWasThere) {
    TempDir dir;
    std::vector<ProjectBundleEntry> found{{"/earlier.qdprojbundle", {}}};
    ASSERT_TRUE(find_project_bundles(dir / "missing", found).has_value());
    EXPECT_EQ(found.size(), 1u);
}

TEST(ProjectBundles, LinkLoopsEndAndTwoLinksFindTwice) {
    TempDir dir;
    const fs::path root = dir / "projects";
    fs::create_directories(root / "a" / "x.qdprojbundle");
    fs::create_directory_symlink(root, root / "a" / "up");
    fs::create_directory_symlink(root / "a", root / "a" / "x.qdprojbundle" / "back");
    fs::create_directory_symlink(root / "a" / "x.qdprojbundle", root / "alias.qdprojbundle");
    // A bundle-named link to a folder being searched is found but not entered; through the
    // alias, "back" leads to "a" again, which is not on that descent, so x is found there too.
    fs::create_directory_symlink(root / "a" / "x.qdprojbundle", root / "a" / "x.qdprojbundle" / "self.qdprojbundle");
    std::vector<ProjectBundleEntry> found;
    ASSERT_TRUE(find_project_bundles(root, found).has_value());
    EXPECT_EQ(relative(found, root),
              (std::vector<std::string>{"a/x.qdprojbundle", "a/x.qdprojbundle/self.qdprojbundle", "alias.qdprojbundle",
                                        "alias.qdprojbundle/back/x.qdprojbundle",
                                        "alias.qdprojbundle/self.qdprojbundle"}));
}

TEST(ProjectBundles, UnlistableFolderFailsAfterEarlierEntries) {
    TempDir dir;
    // Readable by the unprivileged account, except the locked folder inside the bundle.
    const fs::path root = dir / "projects";
    fs::create_directories(root / "x.qdprojbundle" / "locked");
    for (const fs::path& p : {dir.path(), root, root / "x.qdprojbundle"}) fs::permissions(p, fs::perms(0755));
    fs::permissions(root / "x.qdprojbundle" / "locked", fs::perms::none);
    const auto search = [&] {
        std::vector<ProjectBundleEntry> found;
        auto result = find_project_bundles(root, found);
        std::string text = result ? "ok" : "error: " + result.error().message();
        for (const auto& e : found) text += "|" + e.path.lexically_relative(root).string();
        return text;
    };
    const std::optional<std::string> got =
        ::geteuid() == 0 ? quenda::testing::run_unprivileged(search) : std::optional<std::string>(search());
    fs::permissions(root / "x.qdprojbundle" / "locked", fs::perms(0755));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "error: Permission denied (os error 13)|x.qdprojbundle");
}

TEST(DefaultProjectsDirectory, CreatedOnceUnderHome) {
    TempDir dir;
    quenda::testing::ScopedEnv home("HOME", dir.path().c_str());
    const auto first = quenda::util::paths::default_projects_directory();
    ASSERT_TRUE(first.has_value()) << first.error().detailed();
    EXPECT_EQ(*first, dir / "Quenda Projects");
    EXPECT_TRUE(fs::is_directory(*first));
    touch(*first / "marker");
    const auto second = quenda::util::paths::default_projects_directory();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(fs::exists(*first / "marker"));
}

TEST(DefaultProjectsDirectory, CreationFailureNamesThePath) {
    TempDir dir;
    touch(dir / "home");
    quenda::testing::ScopedEnv home("HOME", (dir / "home").c_str());
    const auto got = quenda::util::paths::default_projects_directory();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "Failed to create default projects directory: " + (dir / "home" / "Quenda Projects").string());
    EXPECT_EQ(got.error().causes(), (std::vector<std::string>{"Not a directory (os error 20)"}));
}

}  // namespace
