// A save killed at any file operation leaves each database readable and holding either
// the previous record or the new one.

#include <gtest/gtest.h>

#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <array>
#include <csignal>
#include <string>

#include "store_fixture.hpp"

namespace {

using namespace quenda;

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

constexpr std::array<const char*, 3> kFiles = {"settings.db", "activity.db", "account.db"};

// The databases holding the first records, copied into a fresh folder for each run.
void copy_databases(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const char* file : kFiles) std::filesystem::copy_file(from / file, to / file);
    std::filesystem::copy_file(from / store_persistence::kAccountKeyFileName, to / store_persistence::kAccountKeyFileName);
}

TEST(CrashSafety, ASaveKilledAtAnyFileOperationLeavesTheOldOrTheNewRecord) {
    const auto first = stored_test::first_records();
    const auto second = stored_test::second_records();
    quenda::testing::TempDir saved_first;
    stored_test::save_records(saved_first.path(), first);

    // A save that is not killed tells how many operations there are.
    std::uint64_t total = 0;
    {
        quenda::testing::TempDir dir;
        copy_databases(saved_first.path(), dir.path());
        auto run = quenda::testing::run_child({self_exe(), "--save-killed-at", "0", dir.path().string()});
        ASSERT_EQ(run.status, 0) << run.err;
        total = std::stoull(run.out);
        ASSERT_GT(total, 6U);
    }

    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at file operation " + std::to_string(n));
        quenda::testing::TempDir dir;
        copy_databases(saved_first.path(), dir.path());
        auto run = quenda::testing::run_child({self_exe(), "--save-killed-at", std::to_string(n), dir.path().string()});
        ASSERT_EQ(run.status, 128 + SIGKILL) << run.err;
        for (const char* file : kFiles) {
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
