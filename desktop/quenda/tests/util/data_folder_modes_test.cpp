// The data folder under the usual umask 022: its folders are the user's alone, and so are the
// databases that hold the account, the settings and the activity, whether this run creates
// them or an earlier one left them open to others.

#include <quenda/app_testing/file_modes.hpp>
#include "util/paths.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store_persistence/account.hpp>
#include <quenda/store_persistence/activity.hpp>
#include <quenda/store_persistence/settings.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace paths = quenda::util::paths;
namespace persistence = quenda::store_persistence;
using quenda::file_security_testing::mode_of;
using quenda::file_security_testing::ScopedUmask;
using quenda::testing::ScopedEnv;

// The three databases as their actors open them, and the account's session sealed with the
// key file beside them.
rt::Task<base::Status> open_databases() {
    auto account_path = paths::account_database_path();
    auto settings_path = paths::settings_database_path();
    auto activity_path = paths::activity_database_path();
    // One missing path ends the coroutine before any database is opened, and the caller gets this
    // general text in place of the path's own error.
    if (!account_path || !settings_path || !activity_path) co_return base::fail("no database path");
    auto opening_account = persistence::AccountStorage::open(std::move(*account_path));
    auto account = co_await std::move(opening_account);
    if (!account) co_return std::unexpected(std::move(account.error()));
    persistence::AccountValues values;
    values.session = "session";
    values.email = "someone@example.com";
    values.account_id = "account-1";
    auto saving = account->save(std::move(values));
    if (auto saved = co_await std::move(saving); !saved) co_return saved;
    auto opening_settings = persistence::SettingsStorage::open(std::move(*settings_path));
    auto settings = co_await std::move(opening_settings);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto opening_activity = persistence::ActivityStorage::open(std::move(*activity_path));
    auto activity = co_await std::move(opening_activity);
    if (!activity) co_return std::unexpected(std::move(activity.error()));
    // The three storages are locals, so they stay open together up to here and are destroyed
    // before block_on returns and the test looks at modes.
    co_return base::Status{};
}

// Both starting states must end in the same modes: the first shows how entries are created, the
// second that existing ones are narrowed, 0755 to 0700 and 0644 to 0600.
TEST(DataFolderModes, FoldersAreTheOwnersAloneAndSoAreTheDatabases) {
    // The empty name stands for the data folder itself, since data / "" names the same directory.
    const char* kFolders[] = {"", "logs", "modules", "temp", "ipc"};
    const char* kDatabases[] = {"account.db", "settings.db", "activity.db"};
    struct Case {
        const char* name;
        bool left_wider;
    };
    for (const Case& c : {Case{"made by this run", false}, Case{"left open to others by an earlier run", true}}) {
        SCOPED_TRACE(c.name);
        quenda::testing::TempDir home;
        ScopedEnv home_env{"HOME", home.path().c_str()};
        ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
        const fs::path data = home / "data" / "quenda";
        // Under 022 a folder made with the default mode gets 0777 & ~022 = 0755 and a file 0666 &
        // ~022 = 0644, so an entry created without an explicit mode fails the checks below.
        ScopedUmask umask(022);
        if (c.left_wider) {
            for (const char* folder : kFolders) fs::create_directories(data / folder);
            // Opening the stream is enough to create an empty file, which SQLite accepts as a new
            // database.
            for (const char* database : kDatabases) std::ofstream(data / database).flush();
            // Proves that the entries really start out wide; otherwise the second case could pass
            // without anything having been narrowed.
            ASSERT_EQ(mode_of(data), 0755u);
            ASSERT_EQ(mode_of(data / "account.db"), 0644u);
        }

        // These calls come before the mode checks because in the first case nothing else in the
        // test has made the folders.
        ASSERT_TRUE(paths::runtime_directory());
        ASSERT_TRUE(paths::log_directory());
        ASSERT_TRUE(paths::modules_directory());
        ASSERT_TRUE(paths::temp_directory());
        ASSERT_TRUE(paths::ipc_directory());
        auto runtime = rt::Runtime::current_thread();
        ASSERT_TRUE(runtime);
        const auto opened = runtime->block_on(open_databases());
        ASSERT_TRUE(opened) << opened.error().detailed();

        for (const char* folder : kFolders) EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
        for (const char* database : kDatabases) EXPECT_EQ(mode_of(data / database), 0600u) << database;
        EXPECT_EQ(mode_of(data / persistence::kAccountKeyFileName), 0600u);
        // The journals SQLite kept beside a database take its mode.
        for (const auto& entry : fs::directory_iterator(data)) {
            if (entry.is_regular_file()) {
                // The mask keeps the group and other bits: 0600 & 077 is 0 and passes, 0644 & 077
                // is 044 and fails.
                EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path();
            }
        }
    }
}

}  // namespace
