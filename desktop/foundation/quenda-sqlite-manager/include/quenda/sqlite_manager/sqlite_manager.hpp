#pragma once

// The SQLite manager: one database file with its connection pool and its migration list.
//
// Every connection is served by a thread of its own, and every statement runs on it: an
// awaiting task is never blocked on the database (it suspends until the result is there).
// A transaction begins on `acquire` (a plain BEGIN) and either commits or, when dropped, is
// rolled back before its connection serves anyone else. On a connection that was open
// already the BEGIN is not awaited: it runs ahead of the holder's first statement, and
// should it fail, every statement of the transaction and its commit fail with its error.
//
// Callers await this layer's tasks and job futures as named objects
// (`auto reading = tx->fetch_first(...); auto row = co_await std::move(reading);`), as the
// co_await rule (CONTRIBUTING.md) asks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/connection.hpp>
#include <quenda/sqlite_manager/row.hpp>

namespace quenda::sqlite_manager {

// Whether a database call failed because the file's drive did not answer, within its bound, a
// look that SQLite makes under its one lock of every database's files (as a database opens):
// "The drive did not answer a look at <path>". The look is left to its drive; no other database
// waits for it.
[[nodiscard]] bool is_unanswered(const base::Error& error);

struct PoolSettings {
    std::size_t max_connections = 10;
    rt::Duration acquire_timeout = std::chrono::seconds(30);
    rt::Duration idle_timeout = std::chrono::seconds(600);
    rt::Duration max_lifetime = std::chrono::seconds(1800);
    // The clock of the time-outs; the opening runtime's clock when not given.
    std::optional<rt::Clock> clock;
    // The database file readable and writable by its owner alone (mode 0600, whatever the
    // umask; an older, wider file is narrowed), and so the journals SQLite makes beside it.
    // Such a file is never reached through a link: a link at its name or at any folder of its
    // path fails the open (with "Refusing to open a database through a link: " and the path
    // quoted), so that nothing planted there makes the database elsewhere.
    bool owner_only = false;
};

namespace detail {

class Pool;
class Worker;

// A job queued on a connection's thread. Jobs are intrusive nodes of the worker's queue
// and reference-counted: the queue holds one reference until the job has run (or was
// dropped unrun), the awaiting future another.
class Job {
public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs on the connection's thread.
    virtual void run(Connection& connection) = 0;
    // The job will never run (the connection never opened).
    virtual void cancel() = 0;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    std::atomic<Job*> next{nullptr};

protected:
    virtual ~Job() = default;

private:
    std::atomic<std::uint32_t> refs_{1};
};

// Queues `job` on the worker's thread, taking over one reference of it.
void submit(Worker& worker, Job* job);

// A job whose result an awaiting task takes. Completion and waiting meet on one atomic
// state; the waker is only stored (under a lock) when the task actually suspends.
template <class T>
class ResultJob : public Job {
public:
    // The task suspends until the result is there, and its runtime thread runs other tasks
    // meanwhile: an idle worker of a multi-thread runtime looks for ready tasks a while
    // before it sleeps, so a short statement's task is usually taken back without a
    // thread wake-up.
    bool poll(const rt::Waker& waker) {
        if (state_.load(std::memory_order_acquire) == kDone) return true;
        {
            std::lock_guard lock(waker_mutex_);
            rt::register_waker(waker_, waker);
            // The connection's thread is invisible to a runtime that moves its clock on when
            // every task waits: tell it that this wait ends by itself.
            if (!outside_) outside_ = rt::OutsideWork::begin();
        }
        int state = kPending;
        if (state_.compare_exchange_strong(state, kWaiting, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return false;
        }
        if (state == kDone) {
            std::lock_guard lock(waker_mutex_);
            outside_.end();
        }
        return state == kDone;
    }
    base::Result<T> take() {
        if (!result_) return base::fail("the connection's thread has stopped");
        base::Result<T> result = std::move(*result_);
        result_.reset();
        return result;
    }
    // The awaiting future is gone: a job that has not started is skipped, a running one
    // stops before its next statement.
    void abandon() noexcept { abandoned_.store(true, std::memory_order_release); }
    [[nodiscard]] bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

protected:
    void complete(std::optional<base::Result<T>> result) {
        result_ = std::move(result);
        if (state_.exchange(kDone, std::memory_order_acq_rel) != kWaiting) return;
        rt::Waker waker;
        rt::OutsideWork outside;
        {
            std::lock_guard lock(waker_mutex_);
            waker = std::move(waker_);
            outside = std::move(outside_);
        }
        waker.wake();
        outside.end();  // after the wake, so that the runtime finds the task ready
    }

private:
    static constexpr int kPending = 0;
    static constexpr int kWaiting = 1;  // a waker is registered
    static constexpr int kDone = 2;

    std::atomic<int> state_{kPending};
    std::atomic<bool> abandoned_{false};
    std::mutex waker_mutex_;
    rt::Waker waker_;
    rt::OutsideWork outside_;  // under waker_mutex_
    std::optional<base::Result<T>> result_;
};

// A statement job: `fn(connection)` unless the future was dropped before it started; the
// callable is destroyed on the connection's thread once it has run.
template <class T, class F>
class StatementJob final : public ResultJob<T> {
public:
    explicit StatementJob(F fn) : fn_(std::move(fn)) {}

    void run(Connection& connection) override {
        if (this->abandoned()) {
            fn_.reset();
            this->complete(std::nullopt);
            return;
        }
        connection.set_abandon_check([this] { return this->abandoned(); });
        base::Result<T> result = (*fn_)(connection);
        connection.set_abandon_check({});
        fn_.reset();
        this->complete(std::move(result));
    }
    void cancel() override {
        fn_.reset();
        this->complete(std::nullopt);
    }

private:
    std::optional<F> fn_;
};

}  // namespace detail

// The outcome of one job on a connection's thread. Dropping it before it completes
// abandons the job: a job that has not started is skipped, a running one stops before its
// next statement.
template <class T>
class JobFuture : public rt::FutureBase<JobFuture<T>> {
public:
    // Adopts one reference of `job`.
    explicit JobFuture(detail::ResultJob<T>* job) : job_(job) {}
    JobFuture(JobFuture&& other) noexcept
        : job_(std::exchange(other.job_, nullptr)), taken_(std::exchange(other.taken_, false)) {}
    JobFuture& operator=(JobFuture&& other) noexcept {
        if (this != &other) {
            drop();
            job_ = std::exchange(other.job_, nullptr);
            taken_ = std::exchange(other.taken_, false);
        }
        return *this;
    }
    JobFuture(const JobFuture&) = delete;
    JobFuture& operator=(const JobFuture&) = delete;
    ~JobFuture() { drop(); }

    bool poll(const rt::Waker& waker) { return job_->poll(waker); }
    base::Result<T> take() {
        taken_ = true;
        return job_->take();
    }

private:
    void drop() {
        if (!job_) return;
        if (!taken_) job_->abandon();
        std::exchange(job_, nullptr)->release();
    }

    detail::ResultJob<T>* job_;
    bool taken_ = false;
};

// Runs `fn(connection)` on the worker's thread; the future yields its result.
template <class T, class F>
JobFuture<T> submit_job(detail::Worker& worker, F fn) {
    auto* job = new detail::StatementJob<T, F>(std::move(fn));
    job->retain();  // the future's reference
    detail::submit(worker, job);
    return JobFuture<T>(job);
}

// Runs `job` on the worker's thread; the future yields its result.
template <class T>
JobFuture<T> run_job(detail::Worker& worker, std::move_only_function<base::Result<T>(Connection&)> job) {
    return submit_job<T>(worker, std::move(job));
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
