// A save killed at any file operation leaves each database readable and holding either
// the previous record or the new one.

#include <gtest/gtest.h>

#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <fstream>
#include <string>

#include "store_fixture.hpp"

namespace {

using namespace quenda;

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(CrashSafety, ASaveKilledAtAnyFileOperationLeavesTheOldOrTheNewRecord) {
    const auto first = stored_test::first_records();
    const auto second = stored_test::second_records();

    // A save that is not killed tells how many operations there are.
    std::uint64_t total = 0;
    {
        quenda::testing::TempDir dir;
        stored_test::save_records(dir.path(), first);
        auto run = quenda::testing::run_child({self_exe(), "--save-killed-at", "0", dir.path().string()});
        ASSERT_EQ(run.status, 0) << run.err;
        total = std::stoull(run.out);
        ASSERT_GT(total, 6U);
    }

    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at file operation " + std::to_string(n));
        quenda::testing::TempDir dir;
        stored_test::save_records(dir.path(), first);
        auto run = quenda::testing::run_child({self_exe(), "--save-killed-at", std::to_string(n), dir.path().string()});
        ASSERT_EQ(run.status, 128 + SIGKILL) << run.err;
        for (const char* file : {"settings.db", "activity.db", "account.db"}) {
            sqlite_manager::testing::RawDatabase raw(dir / file);
            EXPECT_EQ(raw.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}})) << file;
        }
        auto loaded = stored_test::load_records(dir.path());
        ASSERT_TRUE(loaded);
        // Each database on its own: the kill may fall between the three saves.
        EXPECT_TRUE(loaded->settings == first.settings || loaded->settings == second.settings);
        EXPECT_TRUE(loaded->activity == first.activity || loaded->activity == second.activity);
        EXPECT_TRUE(loaded->account == first.account || loaded->account == second.account);
    }
}

}  // namespace
