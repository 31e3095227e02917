#include "pool.hpp"

#include <pthread.h>

#include <sqlite3.h>

namespace quenda::sqlite_manager::detail {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Opens a read-write file connection with a private cache and the settings every
// connection of the program uses. The path is a plain file name, never a URI.
base::Result<std::unique_ptr<Connection>> open_connection(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        base::Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    auto connection = std::make_unique<Connection>(db);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    for (const char* pragma : {"PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
        if (auto done = connection->execute(pragma); !done) return std::unexpected(std::move(done.error()));
    }
    return connection;
}

}  // namespace

void submit(Worker& worker, std::move_only_function<void(Connection&)> job) { worker.submit(std::move(job)); }

Worker::Worker(const std::filesystem::path& path, rt::Instant now)
    : created(now), idle_since(now), shared_(std::make_shared<Shared>()) {
    thread_ = std::thread(&Worker::serve, shared_, path);
}

Worker::~Worker() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->wake.notify_one();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Worker::submit(std::move_only_function<void(Connection&)> job) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_one();
}

std::optional<base::Error> Worker::open_error() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open_error;
}

void Worker::serve(std::shared_ptr<Shared> shared, std::filesystem::path path) {
    pthread_setname_np(pthread_self(), "sqlite-worker");
    auto opened = open_connection(path);
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard lock(shared->mutex);
        if (opened) {
            connection = std::move(*opened);
        } else {
            shared->open_error = std::move(opened.error());
        }
        shared->opened = true;
    }
    for (;;) {
        std::move_only_function<void(Connection&)> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stop || !shared->jobs.empty(); });
            if (shared->stop) break;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        // The job runs and is destroyed outside the lock: it may hold the last reference to
        // this worker.
        if (connection) job(*connection);
        job = nullptr;
    }
    std::deque<std::move_only_function<void(Connection&)>> left;
    {
        std::lock_guard lock(shared->mutex);
        left.swap(shared->jobs);
    }
    left.clear();
    connection.reset();
}

Wait::~Wait() {
    if (!rx_) return;
    // Abandoned while waiting: what was granted meanwhile goes to the next in line.
    if (auto granted = cancel()) {
        if (*granted) {
            pool_->give_back(std::move(*granted));
        } else {
            pool_->free_slot();
        }
    }
}

std::optional<std::shared_ptr<Worker>> Wait::cancel() { return pool_->leave(rx_); }

Pool::Ticket Pool::take(const std::shared_ptr<Pool>& pool) {
    Ticket ticket;
    std::vector<std::shared_ptr<Worker>> expired;
    {
        std::lock_guard lock(pool->mutex_);
        const rt::Instant now = pool->clock_.now();
        while (!pool->idle_.empty()) {
            auto worker = std::move(pool->idle_.back());
            pool->idle_.pop_back();
            if (now - worker->created >= pool->settings_.max_lifetime ||
                now - worker->idle_since >= pool->settings_.idle_timeout) {
                --pool->open_;
                expired.push_back(std::move(worker));
                continue;
            }
            ticket.worker = std::move(worker);
            break;
        }
        if (!ticket.worker) {
            if (pool->waiters_.empty() && pool->open_ < pool->settings_.max_connections) {
                ++pool->open_;
                ticket.new_slot = true;
            } else {
                auto [tx, rx] = rt::oneshot::channel<std::shared_ptr<Worker>>();
                pool->waiters_.push_back(std::move(tx));
                ticket.wait.emplace(pool, std::move(rx));
            }
        }
    }
    // Closed outside the lock: closing joins the connection's thread.
    expired.clear();
    return ticket;
}

bool Pool::grant_locked(std::shared_ptr<Worker> worker) {
    while (!waiters_.empty()) {
        auto tx = std::move(waiters_.front());
        waiters_.pop_front();
        auto refused = std::move(tx).send(std::move(worker));
        if (refused) return true;
        worker = std::move(refused.error());
    }
    if (worker) idle_.push_back(std::move(worker));
    return false;
}

void Pool::give_back(std::shared_ptr<Worker> worker) {
    std::lock_guard lock(mutex_);
    worker->idle_since = clock_.now();
    grant_locked(std::move(worker));
}

void Pool::free_slot() {
    std::lock_guard lock(mutex_);
    --open_;
    if (!waiters_.empty()) {
        ++open_;
        if (!grant_locked(nullptr)) --open_;
    }
}

std::optional<std::shared_ptr<Worker>> Pool::leave(std::optional<rt::oneshot::Receiver<std::shared_ptr<Worker>>>& rx) {
    // Under the lock that grants are sent under, so no grant can slip in between.
    std::optional<std::shared_ptr<Worker>> granted;
    std::lock_guard lock(mutex_);
    if (auto got = rx->try_recv()) granted = std::move(*got);
    rx.reset();
    return granted;
}

}  // namespace quenda::sqlite_manager::detail
