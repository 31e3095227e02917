#pragma once

// The command actor's fixture (a real store, the manual clock that moves on by itself when
// every task waits) with data folders of the test's own, and helpers to start the settings,
// activity and account actors on its runtime and to read what they wrote.

#include <quenda/app_testing/actor_fixture.hpp>

#include "process/main/runtime/actors/account/account_actor.hpp"
#include "process/main/runtime/actors/activity/activity_actor.hpp"
#include "process/main/runtime/actors/settings/settings_actor.hpp"
#include "util/paths.hpp"

#include <quenda/http/testing.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

namespace quenda::account_testing {

using namespace command_testing;
namespace account = process::main::runtime::actors::account;
namespace follower = process::main::runtime::actors::follower;
using quenda::log::Level;

inline rt::Task<void> call_spawn(void (*spawn)(follower::FollowerContext), follower::FollowerContext context) {
    spawn(std::move(context));
    co_return;
}

inline rt::Task<account::AccountActorHandle> call_spawn_account(quenda::process::main::runtime::actors::CommandSender commands) {
    co_return account::spawn_account_actor(std::move(commands));
}

// Runs one task of the handle's to its end.
inline rt::Task<base::Status> run(rt::Task<base::Status> task) { co_return co_await std::move(task); }

inline std::filesystem::path must(base::Result<std::filesystem::path> path) {
    if (!path) base::fatal(path.error().message());
    return *path;
}

class DataTest : public ActorTest {
protected:
    DataTest() {
        auto root = manager.store()->blocking_write();
        root->root.settings = {};
        root->root.app.activity = {};
        root->root.account = {};
    }

    void spawn_follower(void (*spawn)(follower::FollowerContext), const store::StoreManager& with,
                        const quenda::process::main::runtime::actors::CommandSender& commands,
                        rt::CancellationToken quitting = {}) {
        runtime.block_on(call_spawn(spawn, follower::FollowerContext{with, commands, {}, std::move(quitting)}));
    }

    // Every row of `table` in the database, read with plain SQL.
    static std::vector<std::vector<std::string>> rows(const std::filesystem::path& database, const std::string& table) {
        auto raw = open_raw(database);
        return raw->rows("SELECT key, value FROM " + table + " ORDER BY key");
    }
    // A plain connection that waits while an actor writes.
    static std::unique_ptr<sqlite_manager::testing::RawDatabase> open_raw(const std::filesystem::path& database) {
        auto raw = std::make_unique<sqlite_manager::testing::RawDatabase>(database);
        sqlite3_busy_timeout(raw->handle(), 10000);
        return raw;
    }

    // Database statements, HTTP exchanges and archive jobs hold the manual clock while they
    // run, so each step runs everything that can happen before the clock moves on by 1 ms;
    // steps go on until what the test waits for has happened. No real time is waited for.
    template <class Done>
    bool settle_until(Done done) {
        for (int i = 0; i < 200000; ++i) {
            settle();
            if (done()) return true;
        }
        ADD_FAILURE() << "the awaited condition never came";
        return false;
    }
    bool logged(std::string_view text) const { return !logs.matching(text).empty(); }

    std::size_t lines(Level level, std::string_view text) const {
        std::size_t n = 0;
        for (const auto& entry : logs.entries()) n += entry.level == level && entry.text == text;
        return n;
    }

    ~DataTest() override {
        if (HasFailure()) {
            for (const auto& entry : logs.entries()) std::cerr << "  log: " << entry.target << ": " << entry.text << "\n";
        }
    }

    testing::TempDir home;
    testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    testing::ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
};

}  // namespace quenda::account_testing
