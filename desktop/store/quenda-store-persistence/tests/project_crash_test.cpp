// A project save killed at any file operation leaves a readable file holding exactly the
// old project or the new one.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "project_fixture.hpp"

namespace {

using namespace quenda;

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The child is this same test binary, started again with a switch that `main` in the fixture
// handles. Each run gets a fresh copy of the old file, so no run builds on what an earlier kill
// left behind.
TEST(ProjectCrashSafety, ASaveKilledAtAnyFileOperationLeavesTheOldOrTheNewProject) {
    const auto old_project = project_test::as_loaded(project_test::three_scene_project("old"));
    const auto new_project = project_test::as_loaded(project_test::three_scene_project("new"));
    quenda::testing::TempDir saved_old;
    ASSERT_TRUE(project_test::save(saved_old / "project.qdproj", project_test::three_scene_project("old")));

    // A save that is not killed tells how many operations there are.
    std::uint64_t total = 0;
    {
        quenda::testing::TempDir dir;
        std::filesystem::copy_file(saved_old / "project.qdproj", dir / "project.qdproj");
        auto run = quenda::testing::run_child(
            {self_exe(), "--save-project-killed-at", "0", (dir / "project.qdproj").string()});
        ASSERT_EQ(run.status, 0) << run.err;
        total = std::stoull(run.out);
        ASSERT_GT(total, 3U);
        // Shows that a save left alone does produce the new project. Without this, a save that
        // changed nothing would pass the loop below by leaving the old project every time.
        auto loaded = project_test::load(dir / "project.qdproj");
        ASSERT_TRUE(loaded) << loaded.error().detailed();
        ASSERT_EQ(*loaded, new_project);
    }

    bool saw_old = false;
    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at file operation " + std::to_string(n));
        quenda::testing::TempDir dir;
        const auto path = dir / "project.qdproj";
        std::filesystem::copy_file(saved_old / "project.qdproj", path);
        auto run =
            quenda::testing::run_child({self_exe(), "--save-project-killed-at", std::to_string(n), path.string()});
        // 128 + 9 = 137 reports death by SIGKILL. A status of 0 would mean the save finished
        // before its n-th operation, so the count from the first run no longer held.
        ASSERT_EQ(run.status, 128 + SIGKILL) << run.err;
        {
            // Looks at the file as the kill left it, before `load` opens it; the scope ends `raw`
            // first.
            sqlite_manager::testing::RawDatabase raw(path);
            EXPECT_EQ(raw.rows("PRAGMA integrity_check"), (project_test::Rows{{"ok"}}));
        }
        auto loaded = project_test::load(path);
        ASSERT_TRUE(loaded) << loaded.error().detailed();
        // Whole projects are compared, so a mixture, such as old scenes beside new sources, equals
        // neither and fails.
        EXPECT_TRUE(*loaded == old_project || *loaded == new_project);
        saw_old = saw_old || *loaded == old_project;
    }
    // The first operations come before the commit.
    EXPECT_TRUE(saw_old);
}

}  // namespace
