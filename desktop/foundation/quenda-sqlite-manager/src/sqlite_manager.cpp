#include <quenda/sqlite_manager/sqlite_manager.hpp>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include "pool.hpp"

namespace quenda::sqlite_manager {

namespace {

constexpr const char* kFindMigrationsTable =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name = '_quenda_migrations'";
constexpr const char* kCreateMigrationsTable =
    "CREATE TABLE _quenda_migrations (id INTEGER PRIMARY KEY, sql TEXT NOT NULL)";
constexpr const char* kReadMigrations = "SELECT id, sql FROM _quenda_migrations ORDER BY id";
constexpr const char* kRecordMigration = "INSERT INTO _quenda_migrations (id, sql) VALUES (?1, ?2)";

// Begins the transaction of a connection's new holder. A connection still inside an
// earlier holder's transaction (its roll-back failed, and it is retired) fails here, so
// none of the new holder's statements joins that transaction.
base::Status begin(Connection& connection) {
    (void)connection.end_transaction();
    if (auto begun = connection.execute("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
    return {};
}

// The BEGIN of a connection that was open already, queued ahead of its holder's first
// statement instead of awaited on its own: opening, the one step that can fail for a file
// that is fine, is behind it. If it fails all the same, the holder's statements and its
// commit fail with BEGIN's error.
class BeginJob final : public detail::Job {
public:
    void run(Connection& connection) override {
        if (auto begun = begin(connection); !begun) connection.fail_transaction(std::move(begun.error()));
    }
    void cancel() override {}
};

rt::Task<base::Result<Transaction>> acquire_from(std::shared_ptr<detail::Pool> pool) {
    const rt::Instant deadline = pool->clock().now() + pool->settings().acquire_timeout;
    auto ticket = detail::Pool::take(pool);
    std::shared_ptr<detail::Worker> worker = std::move(ticket.worker);
    if (ticket.wait) {
        auto waiting = rt::select_biased(ticket.wait->receiver(), rt::sleep_until(deadline, pool->clock()));
        auto got = co_await std::move(waiting);
        std::optional<std::shared_ptr<detail::Worker>> granted;
        if (got.index() == 0) {
            auto& received = std::get<0>(got);
            if (!received) co_return base::fail("the connection pool has closed");
            granted = std::move(*received);
        } else {
            granted = ticket.wait->cancel();
            if (!granted) co_return base::fail("pool timed out while waiting for an open connection");
        }
        worker = std::move(*granted);
    }
    if (worker) {
        detail::submit(*worker, new BeginJob());
        co_return Transaction(std::move(pool), std::move(worker));
    }
    // A new connection: its opening is awaited with its BEGIN, so that a file that cannot
    // be opened fails here.
    worker = std::make_shared<detail::Worker>(pool->path(), pool->clock().now(), pool->settings().owner_only);
    auto beginning = submit_job<void>(*worker, &begin);
    auto begun = co_await std::move(beginning);
    if (!begun) {
        auto why = worker->open_error();
        if (why) {
            worker.reset();
            pool->free_slot();
        } else {
            pool->give_back(std::move(worker));
        }
        co_return std::unexpected(why ? std::move(*why) : std::move(begun.error()));
    }
    co_return Transaction(std::move(pool), std::move(worker));
}

// Ends the transaction on the connection's thread. Unlike a statement it runs even when
// nobody awaits its outcome; when the pool goes meanwhile, the connection runs it before it
// closes, and the pool's going waits for both.
class FinishJob final : public detail::ResultJob<void> {
public:
    explicit FinishJob(bool commit) : commit_(commit) {}

    void run(Connection& connection) override {
        base::Status status;
        if (auto failed = connection.end_transaction()) {
            if (commit_) status = std::unexpected(std::move(*failed));
        } else if (commit_) {
            if (auto committed = connection.execute("COMMIT"); !committed) {
                status = std::unexpected(std::move(committed.error()));
            }
        }
        if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
        if (connection.in_transaction()) connection.retire();
        complete(std::move(status));
    }
    void cancel() override { complete(std::nullopt); }

private:
    bool commit_;
};

// Ends the transaction on the connection's thread and lends the connection out again at
// once: its jobs run in order, so the next holder's BEGIN runs after this COMMIT or
// ROLLBACK. A connection still inside a transaction after it (its ROLLBACK failed) is
// retired: the pool lends it no more, and a holder that took it meanwhile fails at BEGIN. Returns the job with one
// reference for the caller when `awaited`, else null.
detail::ResultJob<void>* finish(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::Worker> worker,
                                bool commit, bool awaited) {
    auto* job = new FinishJob(commit);
    if (awaited) job->retain();
    detail::submit(*worker, job);
    pool->give_back(std::move(worker));
    return awaited ? job : nullptr;
}

}  // namespace

Transaction::Transaction(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::Worker> worker)
    : pool_(std::move(pool)), worker_(std::move(worker)) {}

Transaction::Transaction(Transaction&&) noexcept = default;

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        if (worker_) finish(std::move(pool_), std::move(worker_), false, false);
        pool_ = std::move(other.pool_);
        worker_ = std::move(other.worker_);
    }
    return *this;
}

Transaction::~Transaction() {
    if (worker_) finish(std::move(pool_), std::move(worker_), false, false);
}

detail::Worker& Transaction::worker() {
    if (!worker_) base::fatal("a finished transaction was used");
    return *worker_;
}

JobFuture<std::uint64_t> Transaction::execute(std::string sql, Params params) {
    return submit_job<std::uint64_t>(worker(), [sql = std::move(sql), params = std::move(params)](Connection& c) {
        return c.execute(sql, params);
    });
}

JobFuture<std::vector<Row>> Transaction::fetch_all(std::string sql, Params params) {
    return submit_job<std::vector<Row>>(worker(), [sql = std::move(sql), params = std::move(params)](Connection& c) {
        return c.fetch_all(sql, params);
    });
}

JobFuture<std::optional<Row>> Transaction::fetch_first(std::string sql, Params params) {
    return submit_job<std::optional<Row>>(worker(), [sql = std::move(sql), params = std::move(params)](Connection& c) {
        return c.fetch_first(sql, params);
    });
}

JobFuture<void> Transaction::commit() {
    worker();
    return JobFuture<void>(finish(std::move(pool_), std::move(worker_), true, true));
}

rt::Task<base::Result<Transaction>> SqliteManager::acquire() const { return acquire_from(pool_); }

base::Status check_migration_sequence(std::span<const std::string> migrations,
                                      std::span<const AppliedMigration> applied) {
    for (std::size_t i = 0; i < applied.size(); ++i) {
        const AppliedMigration& row = applied[i];
        if (row.id < 0) return base::fail("out of range integral type conversion attempted");
        if (static_cast<std::uint64_t>(row.id) != i) return base::fail("Inconsistent sequence");
        if (i == migrations.size()) return base::fail(fmt::format("Inconsistent sequence, migration {} not found", i));
        if (row.sql != migrations[i]) {
            return base::fail(fmt::format("Inconsistent migration: {} != {}", migrations[i], row.sql));
        }
    }
    return {};
}

namespace {

base::Status apply_migrations(Connection& connection, const std::vector<std::string>& migrations) {
    auto table = connection.fetch_first(kFindMigrationsTable);
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) {
        if (auto created = connection.execute(kCreateMigrationsTable); !created) {
            return std::unexpected(std::move(created.error()));
        }
    }
    auto rows = connection.fetch_all(kReadMigrations);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<AppliedMigration> applied;
    applied.reserve(rows->size());
    for (const Row& row : *rows) {
        auto id = row.int64("id");
        if (!id) return std::unexpected(std::move(id.error()));
        auto sql = row.text("sql");
        if (!sql) return std::unexpected(std::move(sql.error()));
        applied.push_back({*id, std::move(*sql)});
    }
    if (auto checked = check_migration_sequence(migrations, applied); !checked) return checked;
    const std::int64_t last = applied.empty() ? -1 : applied.back().id;
    for (std::size_t i = static_cast<std::size_t>(last + 1); i < migrations.size(); ++i) {
        if (auto done = connection.execute(migrations[i]); !done) return std::unexpected(std::move(done.error()));
        auto recorded = connection.execute(kRecordMigration, {static_cast<std::int64_t>(i), migrations[i]});
        if (!recorded) return std::unexpected(std::move(recorded.error()));
    }
    return {};
}

}  // namespace

rt::Task<base::Result<SqliteManager>> run_migrations(std::filesystem::path path, std::vector<std::string> migrations,
                                                     PoolSettings settings) {
    rt::Clock clock = settings.clock.value_or(rt::current_clock());
    auto pool = std::make_shared<detail::Pool>(std::move(path), std::move(settings), std::move(clock));
    auto acquiring = acquire_from(pool);
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    std::move_only_function<base::Status(Connection&)> job = [migrations = std::move(migrations)](Connection& c) {
        return apply_migrations(c, migrations);
    };
    auto applying = tx->run<void>(std::move(job));
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    auto committing = tx->commit();
    if (auto committed = co_await std::move(committing); !committed) co_return std::unexpected(std::move(committed.error()));
    co_return SqliteManager(std::move(pool));
}

}  // namespace quenda::sqlite_manager
