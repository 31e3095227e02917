// The pool: its limit and fair waiting on a manual clock, and the roll-back of dropped
// transactions and abandoned jobs before their connection serves anyone else.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "one_row.hpp"

#include <sqlite3.h>

namespace {

using namespace quenda;
using sqlite_manager::SqliteManager;
using sqlite_manager::tests::insert_row;
using sqlite_manager::Transaction;

// Not a coroutine itself: it returns the task of run_migrations, which takes over the path and
// settings. The single migration gives each test an empty table `t`.
rt::Task<base::Result<SqliteManager>> open(std::filesystem::path path, sqlite_manager::PoolSettings settings) {
    return sqlite_manager::run_migrations(std::move(path), std::vector<std::string>{"CREATE TABLE t (v INTEGER)"},
                                          std::move(settings));
}

// With one connection, a second holder has to wait for the first, so whatever one holder leaves
// behind shows up at the next.
sqlite_manager::PoolSettings one_connection() {
    sqlite_manager::PoolSettings settings;
    settings.max_connections = 1;
    return settings;
}

// Returns only the transactions that could be had. Failed ones are skipped without a word, so
// callers check the size of the result before relying on it.
rt::Task<std::vector<Transaction>> acquire_many(SqliteManager db, int n) {
    std::vector<rt::JoinHandle<base::Result<Transaction>>> handles;
    // All the requests are spawned before the first is awaited, so they compete for the pool
    // together.
    for (int i = 0; i < n; ++i) handles.push_back(rt::spawn(db.acquire()));
    std::vector<Transaction> held;
    for (auto& h : handles) {
        auto got = co_await h;
        // Two layers are checked: the outer one says whether the spawned task was joined, the
        // inner one whether acquire() succeeded.
        if (got && *got) held.push_back(std::move(**got));
    }
    co_return held;
}

// Counts in a transaction of its own, which is dropped uncommitted on return and so gives its
// connection back. On a one-connection pool, this waits until the previous holder's connection is
// free again.
rt::Task<base::Result<std::int64_t>> count_rows(SqliteManager db) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto counting = tx->fetch_first("SELECT count(*) AS n FROM t");
    auto row = co_await std::move(counting);
    if (!row) co_return std::unexpected(row.error());
    // count(*) without GROUP BY gives exactly one row even for an empty table, so the fetched row
    // can be dereferenced without a check.
    co_return (*row)->int64("n");
}

// The clock must stay declared before the runtime: members are initialised in declaration order
// and the runtime's initialiser reads the clock. Destruction runs the other way, so the runtime
// goes first.
struct ManualRuntime {
    rt::ManualClock clock;
    rt::Runtime runtime = [this] {
        rt::RuntimeOptions options;
        options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
        options.worker_threads = 2;
        // The runtime's timers follow this clock, so a timeout passes only when a test advances
        // it, however slow the machine is.
        options.clock = clock;
        return std::move(*rt::Runtime::build(options));
    }();
};

// Default settings are used here: ten transactions are held at once and the eleventh request has
// to wait.
TEST(Pool, TheEleventhCallerWaitsThirtySecondsThenFails) {
    quenda::testing::TempDir dir;
    ManualRuntime m;
    auto db = m.runtime.block_on(open(dir / "pool.db", {}));
    ASSERT_TRUE(db) << db.error().message();
    auto held = m.runtime.block_on(acquire_many(*db, 10));
    ASSERT_EQ(held.size(), 10U);

    auto eleventh = m.runtime.spawn(db->acquire());
    // The waiter's timer must be armed before time moves. Were the clock advanced first, the
    // thirty seconds would start from the later time and the two steps below would not reach the
    // deadline.
    m.clock.wait_for_armed_timers(1);
    m.clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(eleventh.is_finished());
    // 29 + 1 reaches the thirty-second limit exactly, and the wait ends there.
    m.clock.advance(std::chrono::seconds(1));
    auto got = eleventh.blocking_join();
    ASSERT_TRUE(got);
    // The task itself was joined, as asserted above; it is the acquire() inside it that must have
    // failed.
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), "pool timed out while waiting for an open connection");
}

TEST(Pool, TheEleventhCallerGetsTheFirstConnectionGivenBack) {
    quenda::testing::TempDir dir;
    ManualRuntime m;
    auto db = m.runtime.block_on(open(dir / "pool.db", {}));
    ASSERT_TRUE(db);
    auto held = m.runtime.block_on(acquire_many(*db, 10));
    ASSERT_EQ(held.size(), 10U);

    auto eleventh = m.runtime.spawn(db->acquire());
    m.clock.wait_for_armed_timers(1);
    // Dropping one held transaction gives its connection back. The clock is not advanced after
    // this, so the waiter can finish only by receiving that connection, not by timing out.
    held.erase(held.begin());
    auto got = eleventh.blocking_join();
    ASSERT_TRUE(got && *got) << (got ? got->error().message() : "join failed");
}

TEST(Pool, WaitersAreServedInTheOrderTheyAsked) {
    quenda::testing::TempDir dir;
    ManualRuntime m;
    auto db = m.runtime.block_on(open(dir / "pool.db", one_connection()));
    ASSERT_TRUE(db);
    auto held = m.runtime.block_on(acquire_many(*db, 1));
    ASSERT_EQ(held.size(), 1U);

    auto first = m.runtime.spawn(db->acquire());
    // The first request is known to be waiting before the second is spawned. Spawned together, the
    // two could enter the queue in either order and the test would prove nothing.
    m.clock.wait_for_armed_timers(1);
    auto second = m.runtime.spawn(db->acquire());
    m.clock.wait_for_armed_timers(2);
    held.clear();
    {
        auto got = first.blocking_join();
        ASSERT_TRUE(got && *got) << (got ? got->error().message() : "join failed");
        // `got` still owns the only connection here, so the second request must be waiting.
        // Leaving the block drops it and lets the second one through.
        EXPECT_FALSE(second.is_finished());
    }  // the first waiter's transaction is dropped here
    auto got = second.blocking_join();
    EXPECT_TRUE(got && *got) << (got ? got->error().message() : "join failed");
}

// SQLite interrupts the running statement when a progress handler returns non-zero, and the
// statement then fails with "interrupted".
int refuse(void*) { return 1; }

// A transaction that has written, after which its connection refuses to run anything: its
// roll-back fails too, leaving the connection inside the transaction.
rt::Task<base::Result<Transaction>> write_then_refuse(SqliteManager db) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto job = tx->run<void>([](sqlite_manager::Connection& c) -> base::Status {
        // The write has to come before the handler is installed, or it would be interrupted too
        // and there would be no open write to roll back.
        if (auto d = c.execute("INSERT INTO t (v) VALUES (1)"); !d) return std::unexpected(d.error());
        // An interval of 1 has the handler called as often as SQLite allows, so that even a very
        // short statement such as a roll-back meets it. The handler belongs to the connection, not
        // to the transaction, and so outlasts this holder.
        sqlite3_progress_handler(c.handle(), 1, &refuse, nullptr);
        return {};
    });
    auto done = co_await std::move(job);
    if (!done) co_return std::unexpected(done.error());
    co_return std::move(*tx);
}

// The error text of each step. A field stays empty when its step succeeded, which the comparisons
// with "interrupted" then report.
struct Refusals {
    std::string read;
    std::string write;
    std::string commit;
};

// Goes on after a failure, so that the read, the write and the commit are each tried on the same
// transaction. It owns the transaction, which is gone before the caller looks at the pool again.
rt::Task<Refusals> use_and_commit(Transaction tx) {
    Refusals out;
    auto reading = tx.fetch_first("SELECT count(*) AS n FROM t");
    auto row = co_await std::move(reading);
    if (!row) out.read = row.error().message();
    auto writing = tx.execute("INSERT INTO t (v) VALUES (2)");
    auto written = co_await std::move(writing);
    if (!written) out.write = written.error().message();
    auto committing = tx.commit();
    auto committed = co_await std::move(committing);
    if (!committed) out.commit = committed.error().message();
    co_return out;
}

TEST(Pool, AConnectionLeftInATransactionFailsItsNextHolderAtBeginAndIsClosed) {
    quenda::testing::TempDir dir;
    ManualRuntime m;
    auto db = m.runtime.block_on(open(dir / "pool.db", one_connection()));
    ASSERT_TRUE(db);
    // An optional lets the test choose the moment at which the transaction is dropped, after the
    // next request is already waiting.
    std::optional<Transaction> held;
    {
        auto stuck = m.runtime.block_on(write_then_refuse(*db));
        ASSERT_TRUE(stuck) << stuck.error().message();
        held.emplace(std::move(*stuck));
    }
    auto next = m.runtime.spawn(db->acquire());
    // Makes sure that a waiter is queued before the drop, so the connection passes straight to it
    // instead of going back idle.
    m.clock.wait_for_armed_timers(1);
    held.reset();  // its roll-back fails; the waiter is given the connection at once
    auto got = next.blocking_join();
    ASSERT_TRUE(got && *got) << (got ? got->error().message() : "join failed");
    // Its BEGIN failed: none of its statements ran inside the earlier holder's transaction.
    const Refusals refused = m.runtime.block_on(use_and_commit(std::move(**got)));
    // acquire() itself reported success; the failed start shows only when the transaction is used.
    EXPECT_EQ(refused.read, "interrupted");
    EXPECT_EQ(refused.write, "interrupted");
    EXPECT_EQ(refused.commit, "interrupted");
    // The connection is closed instead of being lent again, which rolls back the first write.
    auto n = m.runtime.block_on(count_rows(*db));
    ASSERT_TRUE(n) << n.error().message();
    // A successful count also shows that this is a different connection: on the old one the
    // handler would have interrupted the query.
    EXPECT_EQ(*n, 0);
}

// Writes one row and returns without committing, so `tx` is dropped with its write pending.
rt::Task<base::Status> insert_and_drop(SqliteManager db) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto inserting = tx->execute("INSERT INTO t (v) VALUES (?)", sqlite_manager::Params(1, std::int64_t{1}));
    auto done = co_await std::move(inserting);
    if (!done) co_return std::unexpected(done.error());
    co_return base::Status{};
}

TEST(Pool, ADroppedTransactionsWritesAreGoneForTheNextHolder) {
    quenda::testing::TempDir dir;
    auto db = rt::block_on(open(dir / "pool.db", one_connection()));
    ASSERT_TRUE(db);
    // Asserts that the insert succeeded. Otherwise the count of zero below could come from a
    // failed insert rather than from a roll-back.
    ASSERT_TRUE(rt::block_on(insert_and_drop(*db)));
    auto n = rt::block_on(count_rows(*db));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0);
}

// A job of two inserts whose task goes away between them.
rt::Task<base::Status> abandon_between(SqliteManager db, std::shared_ptr<std::promise<void>> first_done,
                                       std::shared_ptr<std::shared_future<void>> go_on,
                                       std::shared_ptr<std::future<void>> first_future) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    // The shared pointers are captured by value because the job can still be running after this
    // coroutine and its parameters are gone.
    auto job = tx->run<void>([first_done, go_on](sqlite_manager::Connection& c) -> base::Status {
        if (auto d = c.execute("INSERT INTO t (v) VALUES (1)"); !d) return std::unexpected(d.error());
        first_done->set_value();
        // Holds the connection's thread between the two inserts until the test lets it go on.
        go_on->wait();
        if (auto d = c.execute("INSERT INTO t (v) VALUES (2)"); !d) return std::unexpected(d.error());
        return {};
    });
    // Blocks the thread of this coroutine rather than suspending it. The job runs on the
    // connection's own thread, so it can still make progress and set the promise.
    first_future->wait();      // the job has run its first statement
    co_return base::Status{};  // the job's future and the transaction are dropped here
}

TEST(Pool, AnAbandonedJobStopsBetweenStatementsAndIsRolledBack) {
    quenda::testing::TempDir dir;
    auto db = rt::block_on(open(dir / "pool.db", one_connection()));
    ASSERT_TRUE(db);
    // Two signals order the test: first_done goes from the job to its task after the first insert,
    // and go_on goes from the test to the job.
    auto first_done = std::make_shared<std::promise<void>>();
    auto first_future = std::make_shared<std::future<void>>(first_done->get_future());
    std::promise<void> release;
    auto go_on = std::make_shared<std::shared_future<void>>(release.get_future().share());
    ASSERT_TRUE(rt::block_on(abandon_between(*db, first_done, go_on, first_future)));
    // Set only after the task has returned, so the job's future and the transaction are already
    // dropped when the job wakes.
    release.set_value();
    auto n = rt::block_on(count_rows(*db));
    ASSERT_TRUE(n) << n.error().message();
    // Neither the insert that ran before the drop nor the one after the wait may be seen by the
    // next holder.
    EXPECT_EQ(*n, 0);
}

// Statements queued one after another without awaiting each: all run, in the order given.
rt::Task<base::Result<std::vector<std::int64_t>>> insert_pipelined(SqliteManager db, int n) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    // Keeps the pending futures alive: an insert whose future is dropped before it starts does not
    // run.
    std::vector<sqlite_manager::JobFuture<std::uint64_t>> inserts;
    for (int i = 0; i < n; ++i) {
        inserts.push_back(tx->execute("INSERT INTO t (v) VALUES (?)", sqlite_manager::Params(1, std::int64_t{i})));
    }
    // Awaits from the last insert to the first, so the order of awaiting cannot be what puts the
    // rows in order. With 200 inserts, k takes the values 199 down to 0, and an empty vector skips
    // the loop.
    for (std::size_t k = inserts.size(); k-- > 0;) {
        auto done = co_await std::move(inserts[k]);
        if (!done) co_return std::unexpected(done.error());
    }
    // Rows inserted into this fresh table get rising rowids, so sorting by rowid gives back the
    // order in which the inserts ran.
    auto reading = tx->fetch_all("SELECT v FROM t ORDER BY rowid");
    auto rows = co_await std::move(reading);
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<std::int64_t> values;
    for (const auto& row : *rows) {
        auto v = row.int64("v");
        if (!v) co_return std::unexpected(v.error());
        values.push_back(*v);
    }
    co_return values;
}

TEST(Pool, StatementsQueuedWithoutAwaitingRunInTheirOrder) {
    quenda::testing::TempDir dir;
    auto db = rt::block_on(open(dir / "pool.db", one_connection()));
    ASSERT_TRUE(db);
    constexpr int kStatements = 200;
    auto values = rt::block_on(insert_pipelined(*db, kStatements));
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), static_cast<std::size_t>(kStatements));
    // The value i was given to insert number i, so a swapped pair shows up as a mismatch at its
    // position.
    for (int i = 0; i < kStatements; ++i) EXPECT_EQ((*values)[static_cast<std::size_t>(i)], i);
}

// A job held up on the connection's thread, then an insert whose future is dropped before
// it could start, then one that is kept; the transaction commits.
rt::Task<base::Status> drop_before_start(SqliteManager db, std::shared_ptr<std::promise<void>> dropped,
                                         std::shared_ptr<std::shared_future<void>> go_on) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    // Occupies the connection's thread, so nothing queued behind it can start until the test
    // releases go_on.
    auto holding = tx->run<void>([go_on](sqlite_manager::Connection&) -> base::Status {
        go_on->wait();
        return {};
    });
    {
        // The future lives only to the end of this block, while the insert is still queued behind
        // the held job.
        auto abandoned = tx->execute("INSERT INTO t (v) VALUES (1)");
    }
    // Tells the test that the future is gone. Releasing the held job any earlier could let the
    // insert start before its future was dropped.
    dropped->set_value();
    // Never awaited, but the named variable keeps the future alive until the coroutine ends, after
    // the commit has finished. As a discarded temporary, this insert would be dropped like the one
    // above.
    auto kept = tx->execute("INSERT INTO t (v) VALUES (2)");
    auto committing = tx->commit();
    co_return co_await std::move(committing);
}

TEST(Pool, AJobWhoseFutureIsDroppedBeforeItStartsDoesNotRun) {
    quenda::testing::TempDir dir;
    // The task runs on a worker because the test's own thread must stay free to wait for `dropped`
    // and then release the job.
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    auto db = runtime->block_on(open(dir / "pool.db", one_connection()));
    ASSERT_TRUE(db);
    auto dropped = std::make_shared<std::promise<void>>();
    auto dropped_future = dropped->get_future();
    std::promise<void> release;
    auto go_on = std::make_shared<std::shared_future<void>>(release.get_future().share());
    auto saving = runtime->spawn(drop_before_start(*db, dropped, go_on));
    dropped_future.wait();
    release.set_value();
    auto saved = saving.blocking_join();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(*saved) << saved->error().message();
    auto n = runtime->block_on(count_rows(*db));
    ASSERT_TRUE(n) << n.error().message();
    // One row: the kept insert ran and was committed, the abandoned one did not. If both had run,
    // the count would be 2.
    EXPECT_EQ(*n, 1);
}

// A transaction that has written, with a job holding its connection's thread until
// `dropping` is set: the transaction is dropped behind it, so its roll-back is still queued.
rt::Task<base::Status> write_and_drop_behind(SqliteManager db, std::shared_ptr<std::promise<void>> written,
                                             std::shared_ptr<std::future<void>> written_future,
                                             std::shared_ptr<std::atomic<bool>> dropping) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto job = tx->run<void>([written, dropping](sqlite_manager::Connection& c) -> base::Status {
        auto inserted = c.execute("INSERT INTO t (v) VALUES (1)");
        // Set before the insert's result is checked, because a failed insert would otherwise leave
        // the coroutine waiting for ever on this promise.
        written->set_value();
        if (!inserted) return std::unexpected(inserted.error());
        // Blocks while the value is still false, and returns at once if it has already been set.
        dropping->wait(false);
        return {};
    });
    written_future->wait();    // the job runs: its future may go
    co_return base::Status{};  // the transaction is dropped here, its roll-back queued
}

TEST(Pool, TheLastHandleGoesOnlyAfterTheQueuedRollBackAndTheClose) {
    quenda::testing::TempDir dir;
    const std::filesystem::path journal = dir / "pool.db-journal";
    // Holds the one handle the test keeps, so that reset() below releases the last one. The result
    // of opening goes away with its own block.
    std::optional<SqliteManager> db;
    {
        auto opened = rt::block_on(open(dir / "pool.db", one_connection()));
        ASSERT_TRUE(opened) << opened.error().message();
        db.emplace(std::move(*opened));
    }
    auto written = std::make_shared<std::promise<void>>();
    auto written_future = std::make_shared<std::future<void>>(written->get_future());
    auto dropping = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(rt::block_on(write_and_drop_behind(*db, written, written_future, dropping)));
    // SQLite's rollback journal stands beside the database while a write is pending. It is looked
    // for while the job still holds the connection, which shows that the roll-back has not
    // happened yet.
    const bool journal_written = std::filesystem::exists(journal);

    dropping->store(true);
    // The store alone does not wake a thread already blocked in wait(); it needs the notification.
    dropping->notify_all();
    db.reset();
    // Checked only now because a failed assertion leaves the test at once. Before the store above,
    // that would have left the job blocked on the connection's thread.
    ASSERT_TRUE(journal_written);
    // Rolled back and closed by now: nothing touches the folder after the last handle.
    EXPECT_FALSE(std::filesystem::exists(journal));
}

// A database whose drive stops answering after a write: its close (SQLite looks at the file as
// it closes it) waits on the drive, and the last handle's release goes on past the close's bound
// all the same, for whatever ends after it (a quit). The close ends once the drive answers.
TEST(Pool, TheLastHandleOfADatabaseOnADriveThatStopsAnsweringGoesWithinTheBound) {
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "under");
    auto mounted = quenda::testing::FuseMount::mount_holdable(dir / "under", dir / "drive");
    // The helper gives either a mount or a text saying why there is none; a machine that cannot
    // mount skips the test instead of failing it.
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    std::optional<SqliteManager> db;
    {
        auto opened = rt::block_on(open(drive / "pool.db", sqlite_manager::PoolSettings{}));
        ASSERT_TRUE(opened) << opened.error().message();
        db.emplace(std::move(*opened));
    }
    // This write is committed, so the handle is released later with no transaction open and only
    // the close is left to wait on the drive.
    const auto inserted = rt::block_on(insert_row(*db));
    ASSERT_TRUE(inserted) << inserted.error().message();

    drive.hold();
    std::promise<void> gone;
    // The release runs on its own thread so that the test can stop waiting for it. On the test's
    // thread, a release that never returned would hang the whole program.
    std::thread releasing([&db, &gone] {
        db.reset();
        gone.set_value();
    });
    // Real time, not a manual clock: the release has twenty seconds to finish while the drive is
    // held.
    const bool in_time = gone.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The drive answers again and the thread is joined before the result is judged. A release that
    // was too slow can then still end, and no joinable std::thread is destroyed, which would
    // terminate the program.
    drive.release();
    releasing.join();
    EXPECT_TRUE(in_time) << "the last handle waited for the drive";
}

// A private database (owner_only) is never reached through a link, so nothing planted at its
// name or on its path makes it elsewhere; any other database follows links as the user laid
// them out.
TEST(Pool, APrivateDatabaseIsNeverOpenedThroughALink) {
    namespace fs = std::filesystem;
    quenda::testing::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "real", dir / "linked-folder");
    // The target does not exist. An open that followed this link could create planted.db in the
    // other folder, which is checked at the end.
    fs::create_symlink(dir / "elsewhere" / "planted.db", dir / "real" / "dangling.db");
    {
        // Made through its plain path first, so the link to it leads to a real database and a
        // refusal cannot be put down to a missing or broken file.
        auto made = rt::block_on(open(dir / "elsewhere" / "existing.db", {}));
        ASSERT_TRUE(made) << made.error().message();
    }
    fs::create_symlink(dir / "elsewhere" / "existing.db", dir / "real" / "to-existing.db");
    sqlite_manager::PoolSettings private_settings;
    private_settings.owner_only = true;

    struct Case {
        fs::path path;
        bool private_database;
        bool opens;
    };
    // The refusals cover a link as the file itself, with or without a target, and a link as a
    // folder on the path. The last two cases show that a private database opens on a plain path,
    // and that an ordinary one opens through the linked folder.
    const std::vector<Case> cases{
        {dir / "real" / "dangling.db", true, false},
        {dir / "real" / "to-existing.db", true, false},
        {dir / "linked-folder" / "own.db", true, false},
        {dir / "real" / "own.db", true, true},
        {dir / "linked-folder" / "project.db", false, true},
    };
    for (const Case& c : cases) {
        auto opened = rt::block_on(open(c.path, c.private_database ? private_settings : sqlite_manager::PoolSettings{}));
        EXPECT_EQ(opened.has_value(), c.opens) << c.path;
        if (!opened) {
            EXPECT_EQ(opened.error().message(), "Refusing to open a database through a link: \"" + c.path.string() + "\"");
        }
    }
    // exists() looks at the target and is_symlink() at the link itself: the refusal neither
    // created the target nor replaced the link with a file.
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "planted.db"));
    EXPECT_TRUE(fs::is_symlink(dir / "real" / "dangling.db"));
}

}  // namespace
