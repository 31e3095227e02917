#include <quenda/sqlite_manager/testing/killing_vfs.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <quenda/testing/temp_dir.hpp>

#include <cstdlib>
#include <string>

namespace {

// Two suites of one program each install the sync-holding file system before their first
// database: the second install keeps the one in place, and a database opens, writes and reads
// through it.
TEST(SyncHoldingVfs, InstalledTwiceStillOpensDatabases) {
    quenda::sqlite_manager::testing::install_sync_holding_vfs();
    quenda::sqlite_manager::testing::install_sync_holding_vfs();
    const quenda::testing::TempDir dir;
    const std::string file = (dir.path() / "twice.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (7);", nullptr, nullptr, nullptr), SQLITE_OK);
    int read = 0;
    EXPECT_EQ(sqlite3_exec(
                  db, "SELECT x FROM t;",
                  [](void* out, int, char** values, char**) {
                      *static_cast<int*>(out) = std::atoi(values[0]);
                      return 0;
                  },
                  &read, nullptr),
              SQLITE_OK);
    EXPECT_EQ(read, 7);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "quenda-killing");
}

}  // namespace
