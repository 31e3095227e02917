#pragma once

// The SQLite manager: one database file with its connection pool and its migration list.
//
// Every connection is served by a thread of its own, and every statement runs on it: an
// awaiting task is never blocked on the database. A transaction begins on `acquire`
// (a plain BEGIN) and either commits or, when dropped, is rolled back before its
// connection serves anyone else.
//
// Callers await this layer's tasks and job futures as named objects
// (`auto reading = tx->fetch_first(...); auto row = co_await std::move(reading);`), never
// as temporaries inside the co_await expression: g++ 12 destroys some such temporaries
// twice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/connection.hpp>
#include <quenda/sqlite_manager/row.hpp>

namespace quenda::sqlite_manager {

struct PoolSettings {
    std::size_t max_connections = 10;
    rt::Duration acquire_timeout = std::chrono::seconds(30);
    rt::Duration idle_timeout = std::chrono::seconds(600);
    rt::Duration max_lifetime = std::chrono::seconds(1800);
    // The clock of the time-outs; the opening runtime's clock when not given.
    std::optional<rt::Clock> clock;
};

namespace detail {

class Pool;
class Worker;

// Queues `job` on the worker's thread.
void submit(Worker& worker, std::move_only_function<void(Connection&)> job);

}  // namespace detail

// The outcome of one job on a connection's thread. Dropping it before it completes
// abandons the job: a job that has not started is skipped, a running one stops before its
// next statement.
template <class T>
class JobFuture : public rt::FutureBase<JobFuture<T>> {
public:
    explicit JobFuture(rt::oneshot::Receiver<base::Result<T>> rx) : rx_(std::move(rx)) {}
    JobFuture(JobFuture&&) noexcept = default;
    JobFuture& operator=(JobFuture&&) noexcept = default;

    bool poll(const rt::Waker& waker) { return rx_.poll(waker); }
    base::Result<T> take() {
        auto got = rx_.take();
        if (!got) return base::fail("the connection's thread has stopped");
        return std::move(*got);
    }

private:
    rt::oneshot::Receiver<base::Result<T>> rx_;
};

// Runs `job` on the worker's thread; the future yields its result.
template <class T>
JobFuture<T> run_job(detail::Worker& worker, std::move_only_function<base::Result<T>(Connection&)> job) {
    auto [tx, rx] = rt::oneshot::channel<base::Result<T>>();
    detail::submit(worker, [tx = std::move(tx), job = std::move(job)](Connection& connection) mutable {
        if (tx.is_closed()) return;
        connection.set_abandon_check([&tx] { return tx.is_closed(); });
        base::Result<T> result = job(connection);
        connection.set_abandon_check({});
        (void)std::move(tx).send(std::move(result));
    });
    return JobFuture<T>(std::move(rx));
}

// An open transaction on one pooled connection.
class Transaction {
public:
    Transaction(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::Worker> worker);
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Rolls back unless committed, then gives the connection back.
    ~Transaction();

    JobFuture<std::uint64_t> execute(std::string sql, Params params = {});
    JobFuture<std::vector<Row>> fetch_all(std::string sql, Params params = {});
    JobFuture<std::optional<Row>> fetch_first(std::string sql, Params params = {});
    // Runs several statements as one job on the connection's thread.
    template <class T>
    JobFuture<T> run(std::move_only_function<base::Result<T>(Connection&)> job) {
        return run_job<T>(worker(), std::move(job));
    }
    // Commits and gives the connection back; the transaction is finished either way (a
    // failed commit is rolled back).
    JobFuture<void> commit();

private:
    detail::Worker& worker();

    std::shared_ptr<detail::Pool> pool_;
    std::shared_ptr<detail::Worker> worker_;
};

struct AppliedMigration {
    std::int64_t id = 0;
    std::string sql;
};

class SqliteManager {
public:
    explicit SqliteManager(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

    // Takes a connection (waiting in arrival order up to the acquire time-out) and begins a
    // transaction on it.
    [[nodiscard]] rt::Task<base::Result<Transaction>> acquire() const;

private:
    std::shared_ptr<detail::Pool> pool_;
};

// Opens (creating when missing) the database at `path` and applies, in one transaction,
// the entries of `migrations` it has not recorded yet.
rt::Task<base::Result<SqliteManager>> run_migrations(std::filesystem::path path, std::vector<std::string> migrations,
                                                     PoolSettings settings = {});

// Compares the recorded migrations, in id order, with the list.
base::Status check_migration_sequence(std::span<const std::string> migrations,
                                      std::span<const AppliedMigration> applied);

}  // namespace quenda::sqlite_manager
