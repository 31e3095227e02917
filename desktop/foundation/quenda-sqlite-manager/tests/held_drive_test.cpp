// A database whose drive holds its close holds only its own steps. SQLite's unix file system
// closes a file under one lock of the whole process, which the open and the close of every other
// database take too: without a bound there, a share that stops answering as a project closes
// would hold a new project, the settings' saves and the quit's closes.
//
// The drive keeps its looks, as a network share's client does: the close's own look at the file
// is answered from the kernel's cache, and the close's flush is the call the drive holds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "one_row.hpp"

#include "../src/file_closes.hpp"

namespace held_close {

using namespace quenda;
using quenda::testing::FuseMount;
using sqlite_manager::SqliteManager;
using sqlite_manager::tests::insert_row;

constexpr auto kLongEnough = std::chrono::seconds(20);

rt::Task<base::Result<SqliteManager>> open(std::filesystem::path path) {
    return sqlite_manager::run_migrations(std::move(path), std::vector<std::string>{"CREATE TABLE t (v INTEGER)"},
                                          sqlite_manager::PoolSettings{});
}

rt::Task<base::Status> create_write_and_close(std::filesystem::path path) {
    auto opening = open(std::move(path));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    auto inserting = insert_row(*db);
    co_return co_await std::move(inserting);
}

// `work` on a thread of its own, for at most kLongEnough: its result, or none when it still runs
// (the thread is then joined by `finish`, once the drive answers).
template <typename T>
struct Bounded {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    std::thread thread;

    template <typename F>
    explicit Bounded(F work) : thread([this, work = std::move(work)]() mutable { promise.set_value(work()); }) {}
    std::optional<T> result() {
        if (future.wait_for(kLongEnough) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    ~Bounded() { thread.join(); }
};

struct Drive {
    quenda::testing::TempDir dir;
    std::variant<FuseMount, std::string> mounted = [this] {
        std::filesystem::create_directories(dir / "under");
        return FuseMount::mount(FuseMount::Kind::Passthrough, dir / "under", dir / "drive", std::nullopt,
                                std::nullopt, /*caches_looks=*/true);
    }();
    FuseMount& drive() { return std::get<FuseMount>(mounted); }
    const std::string* why_not() const { return std::get_if<std::string>(&mounted); }
};

// The database was written, and then looked at (so its close's look needs no drive).
std::optional<SqliteManager> written_database(FuseMount& drive) {
    auto opened = rt::block_on(open(drive / "held.db"));
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        return std::nullopt;
    }
    const auto inserted = rt::block_on(insert_row(*opened));
    EXPECT_TRUE(inserted) << inserted.error().message();
    EXPECT_TRUE(std::filesystem::exists(drive / "held.db"));
    return std::move(*opened);
}

TEST(HeldDatabaseClose, HoldsNoOtherDatabase) {
    Drive rig;
    if (const std::string* why = rig.why_not()) GTEST_SKIP() << *why;
    std::optional<SqliteManager> held = written_database(rig.drive());
    ASSERT_TRUE(held);

    rig.drive().hold();
    std::optional<Bounded<bool>> closing;
    closing.emplace([&held] {
        held.reset();
        return true;
    });
    std::optional<Bounded<base::Status>> elsewhere;
    elsewhere.emplace([&rig] { return rt::block_on(create_write_and_close(rig.dir / "elsewhere.db")); });
    const std::optional<base::Status> created = elsewhere->result();
    const bool closed = closing->result().has_value();
    rig.drive().release();
    elsewhere.reset();
    closing.reset();

    ASSERT_TRUE(created) << "a database elsewhere waited for the held close";
    EXPECT_TRUE(*created) << created->error().message();
    EXPECT_TRUE(closed) << "the held close's owner waited for the drive";
}

// Once the drive answers, the close ends, and with it the process's locks on that file go, as
// every close's do: a lock given meanwhile to another connection of the same file, while the
// close is waited for or once it was left to the drive, would go with them, unknown to its holder.
TEST(HeldDatabaseClose, GivesNoLockOnItsFileUntilItEnds) {
    Drive rig;
    if (const std::string* why = rig.why_not()) GTEST_SKIP() << *why;
    // No close of an earlier case still under way.
    ASSERT_TRUE(quenda::testing::eventually([] { return sqlite_manager::detail::file_closes_under_way() == 0; },
                                            kLongEnough));
    std::optional<SqliteManager> held = written_database(rig.drive());
    ASSERT_TRUE(held);
    auto beside = rt::block_on(open(rig.drive() / "held.db"));
    ASSERT_TRUE(beside) << beside.error().message();

    rig.drive().hold();
    std::optional<Bounded<bool>> closing;
    closing.emplace([&held] {
        held.reset();
        return true;
    });
    // The write beside asks its lock while the close is still waited for, and asks again, as
    // SQLite waits out a busy file, after the close was left to the drive.
    ASSERT_TRUE(quenda::testing::eventually([] { return sqlite_manager::detail::file_closes_under_way() > 0; },
                                            kLongEnough));
    std::optional<Bounded<base::Status>> writing;
    writing.emplace([db = *beside] { return rt::block_on(insert_row(db)); });
    const std::optional<base::Status> refused = writing->result();
    const bool closed = closing->result().has_value();
    rig.drive().release();
    writing.reset();
    closing.reset();
    ASSERT_TRUE(closed) << "the held close's owner waited for the drive";
    ASSERT_TRUE(refused) << "the write beside took its lock and waited for the drive";
    ASSERT_FALSE(*refused);
    EXPECT_NE(refused->error().message().find("locked"), std::string::npos) << refused->error().message();

    // Once the drive has answered the close, the file is written as before.
    EXPECT_TRUE(quenda::testing::eventually([&] { return rt::block_on(insert_row(*beside)).has_value(); },
                                            std::chrono::seconds(30)));
}

}  // namespace held_close
