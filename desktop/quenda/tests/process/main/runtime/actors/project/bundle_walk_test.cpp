// The project actor's search of bundles, the one the recent projects' refresh runs, on real
// temporary trees: which folders are bundles, where the walk goes through links, and where it
// stops.

#include "process/main/runtime/actors/project/lifecycle.hpp"

#include <gtest/gtest.h>

#include <quenda/rt/runtime.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace project = quenda::process::main::runtime::actors::project;
using quenda::process::main::runtime::helpers::ProjectBundleEntry;
using quenda::testing::TempDir;

// The search's outcome on a runtime of its own.
base::Result<std::vector<ProjectBundleEntry>> walked_bundles(const fs::path& root) {
    auto built = rt::Runtime::current_thread();
    if (!built) base::fatal(built.error().detailed());
    return built->block_on(project::find_project_bundles(root));
}

// The found paths relative to `root`, sorted (the listing order is the file system's).
std::vector<std::string> relative_bundles(const std::vector<ProjectBundleEntry>& found, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : found) out.push_back(e.path.lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ProjectBundleWalk, FindsNestedBundlesAndIgnoresLookalikes) {
    TempDir dir;
    const fs::path root = dir / "projects";
    fs::create_directories(root / "work" / "a.qdprojbundle" / "inner.qdprojbundle");
    fs::create_directories(root / "b.qdprojbundle");
    fs::create_directories(root / "C.QDPROJBUNDLE");
    fs::create_directories(root / "d.qdprojbundle.old");
    quenda::testing::write_file(root / "file.qdprojbundle", "x");
    const auto found = walked_bundles(root);
    ASSERT_TRUE(found) << found.error().detailed();
    EXPECT_EQ(relative_bundles(*found, root), (std::vector<std::string>{"b.qdprojbundle", "work/a.qdprojbundle",
                                                                "work/a.qdprojbundle/inner.qdprojbundle"}));
    struct stat st {};
    ASSERT_EQ(::stat((root / "b.qdprojbundle").c_str(), &st), 0);
    const auto b = std::find_if(found->begin(), found->end(), [](const auto& e) { return e.path.filename() == "b.qdprojbundle"; });
    EXPECT_EQ(std::chrono::system_clock::to_time_t(b->modified), st.st_mtim.tv_sec);
}

TEST(ProjectBundleWalk, AMissingStartFindsNothing) {
    TempDir dir;
    const auto found = walked_bundles(dir / "missing");
    ASSERT_TRUE(found) << found.error().detailed();
    EXPECT_TRUE(found->empty());
}

TEST(ProjectBundleWalk, LinkLoopsEndAndTwoLinksFindTwice) {
    TempDir dir;
    const fs::path root = dir / "projects";
    fs::create_directories(root / "a" / "x.qdprojbundle");
    fs::create_directory_symlink(root, root / "a" / "up");
    fs::create_directory_symlink(root / "a", root / "a" / "x.qdprojbundle" / "back");
    fs::create_directory_symlink(root / "a" / "x.qdprojbundle", root / "alias.qdprojbundle");
    // A bundle-named link to a folder being searched is found but not entered; through the
    // alias, "back" leads to "a" again, which is not on that descent, so x is found there too.
    fs::create_directory_symlink(root / "a" / "x.qdprojbundle", root / "a" / "x.qdprojbundle" / "self.qdprojbundle");
    const auto found = walked_bundles(root);
    ASSERT_TRUE(found) << found.error().detailed();
    EXPECT_EQ(relative_bundles(*found, root),
              (std::vector<std::string>{"a/x.qdprojbundle", "a/x.qdprojbundle/self.qdprojbundle", "alias.qdprojbundle",
                                        "alias.qdprojbundle/back/x.qdprojbundle",
                                        "alias.qdprojbundle/self.qdprojbundle"}));
}

TEST(ProjectBundleWalk, AnUnlistableFolderFailsTheSearch) {
#if defined(__SANITIZE_THREAD__)
    // As root the walk runs in a forked child, whose runtime starts threads: ThreadSanitizer
    // ends a child of a process with threads that does so.
    if (::geteuid() == 0) GTEST_SKIP() << "a walk in a forked child, which ThreadSanitizer does not support";
#endif
    TempDir dir;
    // Readable by the unprivileged account, except the locked folder inside the bundle.
    const fs::path root = dir / "projects";
    fs::create_directories(root / "x.qdprojbundle" / "locked");
    for (const fs::path& p : {dir.path(), root, root / "x.qdprojbundle"}) fs::permissions(p, fs::perms(0755));
    fs::permissions(root / "x.qdprojbundle" / "locked", fs::perms::none);
    const auto search = [&]() -> std::string {
        const auto found = walked_bundles(root);
        return found ? "ok" : "error: " + found.error().message();
    };
    const std::optional<std::string> got =
        ::geteuid() == 0 ? quenda::testing::run_unprivileged(search) : std::optional<std::string>(search());
    fs::permissions(root / "x.qdprojbundle" / "locked", fs::perms(0755));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "error: Permission denied (os error 13)");
}

}  // namespace
