// A database whose drive holds one of SQLite's calls about its file holds only its own steps.
// SQLite's unix file system makes some of those calls (a file's close; as a database opens, its
// look at the new descriptor) under one lock of the whole process, which the open and the close
// of every other database take too: without a bound there, a share that stops answering as a
// project opens or closes would hold a new project, the settings' saves and the quit's closes.
//
// The drive holds what a case names: every call, or only the flushes the closes send or the looks
// at a file open on it, answering every other one, as a share that answers in part does. A call
// held so is told, and the case goes on once it is held, not after a wait.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "one_row.hpp"

#include "../src/file_calls.hpp"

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

// The drive keeps its looks, as a network share's client does, unless told otherwise: a look at a
// file soon after another is answered from the kernel's cache.
struct Drive {
    explicit Drive(bool caches_looks = true) : caches_looks(caches_looks) {}
    const bool caches_looks;
    quenda::testing::TempDir dir;
    std::variant<FuseMount, std::string> mounted = [this] {
        std::filesystem::create_directories(dir / "under");
        return FuseMount::mount(FuseMount::Kind::Passthrough, dir / "under", dir / "drive", std::nullopt,
                                std::nullopt, caches_looks);
    }();
    FuseMount& drive() { return std::get<FuseMount>(mounted); }
    const std::string* why_not() const { return std::get_if<std::string>(&mounted); }
    // The drive holds a call of its hold_only() now.
    bool holds_a_call() {
        return quenda::testing::eventually([this] { return drive().calls_held() > 0; }, kLongEnough);
    }
};

// No call of an earlier case still under way.
bool no_call_under_way() {
    using sqlite_manager::detail::file_closes_under_way;
    using sqlite_manager::detail::file_looks_under_way;
    return quenda::testing::eventually([] { return file_closes_under_way() == 0 && file_looks_under_way() == 0; },
                                       kLongEnough);
}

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

    rig.drive().hold_only(FuseMount::kHoldsFlushes);
    std::optional<Bounded<bool>> closing;
    closing.emplace([&held] {
        held.reset();
        return true;
    });
    // Once the close's flush is held, the database elsewhere is made: a close holding SQLite's
    // lock would hold it.
    ASSERT_TRUE(rig.holds_a_call());
    std::optional<Bounded<base::Status>> elsewhere;
    elsewhere.emplace([&rig] { return rt::block_on(create_write_and_close(rig.dir / "elsewhere.db")); });
    const std::optional<base::Status> created = elsewhere->result();
    const bool closed = closing->result().has_value();
    rig.drive().hold_only(0);
    elsewhere.reset();
    closing.reset();
    EXPECT_TRUE(no_call_under_way());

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
    ASSERT_TRUE(no_call_under_way());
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

// An open of a database written before, whose drive holds the look at its new descriptor, fails
// within the look's bound, saying so, and holds no other database meanwhile: one made and one
// opened elsewhere, each written, while the look is held.
TEST(HeldDatabaseLook, FailsItsOpenAndHoldsNoOtherDatabase) {
    // Every look at the file reaches the drive.
    Drive rig(/*caches_looks=*/false);
    if (const std::string* why = rig.why_not()) GTEST_SKIP() << *why;
    ASSERT_TRUE(no_call_under_way());
    // Written, and closed: the open's own checks of the file (the kernel's, as root) come before
    // the file is open on the drive, and are answered.
    ASSERT_TRUE(written_database(rig.drive()));
    // A database open elsewhere: the open on the drive then also looks for a descriptor to reuse.
    auto beside = rt::block_on(open(rig.dir / "beside.db"));
    ASSERT_TRUE(beside) << beside.error().message();

    rig.drive().hold_only(FuseMount::kHoldsLooksAtOpenFiles);
    std::optional<Bounded<base::Result<SqliteManager>>> opening;
    opening.emplace([&rig] { return rt::block_on(open(rig.drive() / "held.db")); });
    ASSERT_TRUE(rig.holds_a_call());
    std::optional<Bounded<base::Status>> elsewhere;
    elsewhere.emplace([&rig] {
        if (auto made = rt::block_on(create_write_and_close(rig.dir / "elsewhere.db")); !made) return made;
        auto reopened = rt::block_on(open(rig.dir / "beside.db"));
        if (!reopened) return base::Status(std::unexpected(reopened.error()));
        return rt::block_on(insert_row(*reopened));
    });
    const std::optional<base::Status> others = elsewhere->result();
    std::optional<base::Result<SqliteManager>> held = opening->result();
    rig.drive().hold_only(0);
    elsewhere.reset();
    opening.reset();

    ASSERT_TRUE(others) << "a database elsewhere waited for the held look";
    EXPECT_TRUE(*others) << others->error().message();
    ASSERT_TRUE(held) << "the held open waited for its drive";
    ASSERT_FALSE(*held);
    EXPECT_TRUE(sqlite_manager::is_unanswered(held->error())) << held->error().message();
    EXPECT_NE(held->error().message().find((rig.drive() / "held.db").string()), std::string::npos)
        << held->error().message();
    held.reset();
    // The look ends once the drive answers, and the descriptor SQLite let go is closed after it.
    EXPECT_TRUE(no_call_under_way());
}

// A write begun on `db` and left open: its connection holds the file's lock of a writer.
rt::Task<base::Result<sqlite_manager::Transaction>> begun_write(SqliteManager db) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto inserting = tx->execute("INSERT INTO t (v) VALUES (2)");
    if (auto inserted = co_await std::move(inserting); !inserted) co_return std::unexpected(inserted.error());
    co_return std::move(*tx);
}

rt::Task<base::Status> committed(sqlite_manager::Transaction tx) {
    auto committing = tx.commit();
    co_return co_await std::move(committing);
}

// The locks this process holds on the file at `path` (as the kernel lists them).
std::size_t locks_held_on(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::ifstream listed("/proc/locks");
    std::size_t count = 0;
    for (std::string line; std::getline(listed, line);) {
        // "1: POSIX  ADVISORY  WRITE 1234 00:2c:5678 1073741825 1073741825"
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind >> mode >> access >> pid >> file;
        const bool ours = kind == "POSIX" && pid == std::to_string(::getpid());
        if (ours && file.ends_with(":" + std::to_string(st.st_ino))) ++count;
    }
    return count;
}

// An open whose look at its new descriptor was left to the drive, of a file another connection
// of this process holds a lock on: the descriptor SQLite let go is closed only with that
// connection's own, since its close would take the lock away.
TEST(HeldDatabaseLook, TakesNoLockOfItsFileAway) {
    Drive rig(/*caches_looks=*/false);
    if (const std::string* why = rig.why_not()) GTEST_SKIP() << *why;
    ASSERT_TRUE(no_call_under_way());
    std::optional<SqliteManager> beside = written_database(rig.drive());
    ASSERT_TRUE(beside);
    auto begun = rt::block_on(begun_write(*beside));
    ASSERT_TRUE(begun) << begun.error().message();
    std::optional<sqlite_manager::Transaction> writing(std::move(*begun));
    const std::filesystem::path file = rig.drive() / "held.db";
    ASSERT_GT(locks_held_on(file), 0u);

    rig.drive().hold_only(FuseMount::kHoldsLooksAtOpenFiles);
    std::optional<Bounded<base::Result<SqliteManager>>> opening;
    opening.emplace([&file] { return rt::block_on(open(file)); });
    std::optional<base::Result<SqliteManager>> held = opening->result();
    ASSERT_TRUE(held) << "the held open waited for its drive";
    EXPECT_FALSE(*held);
    held.reset();
    opening.reset();
    // The look ends once the drive answers.
    rig.drive().hold_only(0);
    ASSERT_TRUE(no_call_under_way());
    EXPECT_GT(locks_held_on(file), 0u) << "the descriptor let go took the write's lock away";

    const base::Status written = rt::block_on(committed(std::move(*writing)));
    EXPECT_TRUE(written) << written.error().message();
    writing.reset();
    beside.reset();
    EXPECT_TRUE(no_call_under_way());
}

// A statement's look at a file of its own holds only its database, whoever holds SQLite's lock of
// every database's files meanwhile (here the case itself, as another thread's open does for a
// moment): it is waited for as its drive answers, as a slow share's answer is, and never failed
// as one the drive did not answer. The look is SQLite's own call, made as its statements make it,
// at a file opened while the drive holds its looks.
TEST(HeldDatabaseLook, AStatementsLookWaitsForItsDriveWhoeverHoldsTheLock) {
    Drive rig(/*caches_looks=*/false);
    if (const std::string* why = rig.why_not()) GTEST_SKIP() << *why;
    ASSERT_TRUE(no_call_under_way());
    ASSERT_TRUE(written_database(rig.drive()));
    sqlite3_vfs* const unix_files = sqlite3_vfs_find("unix");
    ASSERT_NE(unix_files, nullptr);
    using Fstat = int (*)(int, struct stat*);
    const auto sqlites_fstat = reinterpret_cast<Fstat>(unix_files->xGetSystemCall(unix_files, "fstat"));
    ASSERT_NE(sqlites_fstat, nullptr);
    sqlite3_mutex* const files_lock = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
    ASSERT_NE(files_lock, nullptr);

    rig.drive().hold_only(FuseMount::kHoldsLooksAtOpenFiles);
    const int fd = ::open((rig.drive() / "held.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sqlite3_mutex_enter(files_lock);
    std::optional<Bounded<int>> looking;
    looking.emplace([&] {
        struct stat st {};
        return sqlites_fstat(fd, &st);
    });
    const bool held = rig.holds_a_call();
    // A look on a thread of its own is one that fails once its bound is out.
    const int bounded = sqlite_manager::detail::file_looks_under_way();
    rig.drive().hold_only(0);
    const std::optional<int> looked = looking->result();
    sqlite3_mutex_leave(files_lock);
    looking.reset();
    ::close(fd);

    ASSERT_TRUE(held) << "the look never reached the drive";
    EXPECT_EQ(bounded, 0) << "a statement's look was bounded as an open's";
    ASSERT_TRUE(looked) << "the look still waits once its drive answered";
    EXPECT_EQ(*looked, 0);
    EXPECT_TRUE(no_call_under_way());
}

}  // namespace held_close
