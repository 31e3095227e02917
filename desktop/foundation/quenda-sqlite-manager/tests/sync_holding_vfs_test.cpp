// The tests' own SQLite file system, installed by two fixtures of one program (each installs it
// before its first database): the second install leaves it over the real file system, and a
// database written through it is whole.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

int count_answered_row(void* count, int, char**, char**) {
    ++*static_cast<int*>(count);
    return 0;
}

TEST(SyncHoldingVfs, InstalledTwiceStillWritesThroughTheRealFileSystem) {
    namespace testing_vfs = quenda::sqlite_manager::testing;
    testing_vfs::install_sync_holding_vfs();
    testing_vfs::install_sync_holding_vfs();
    ASSERT_EQ(std::string(sqlite3_vfs_find(nullptr)->zName), "quenda-killing");
    const quenda::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "twice.db";
    // Written, then read again by a database opened anew.
    struct Step {
        const char* statement;
        int rows;
    };
    for (const Step step : {Step{"CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)", 0}, Step{"SELECT v FROM t WHERE v = 7", 1}}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        int rows = 0;
        const int ran = sqlite3_exec(db, step.statement, count_answered_row, &rows, nullptr);
        const std::string message = sqlite3_errmsg(db);
        EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
        ASSERT_EQ(ran, SQLITE_OK) << message;
        EXPECT_EQ(rows, step.rows) << step.statement;
    }
}

}  // namespace
