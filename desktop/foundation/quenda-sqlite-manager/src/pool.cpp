#include "pool.hpp"

#include "file_calls.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>

#include <sqlite3.h>

#include <quenda/base/fd.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/rt/spin.hpp>

namespace quenda::sqlite_manager::detail {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Creates the database file with mode 0600 when it is missing, and takes group and other
// access from one that has them; SQLite gives the journals it creates beside the file the
// file's own mode. A link is not followed (nor created through). A file that cannot be
// opened here is left to SQLite's open, which says why in its own words.
void restrict_to_owner(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    base::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
}

// Opens a read-write file connection with a private cache and the settings every
// connection of the program uses. The path is a plain file name, never a URI.
base::Result<std::unique_ptr<Connection>> open_connection(const std::filesystem::path& path, bool owner_only) {
    bound_file_calls();
    if (owner_only) restrict_to_owner(path);
    sqlite3* db = nullptr;
    const unsigned looks_left = file_looks_left_on_this_thread();
    const int rc = [&] {
        const DatabaseOpening opening;
        return sqlite3_open_v2(path.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE |
                                   SQLITE_OPEN_NOMUTEX | (owner_only ? SQLITE_OPEN_NOFOLLOW : 0),
                               nullptr);
    }();
    if (rc != SQLITE_OK) {
        // SQLite's own text ("unable to open database file", "disk I/O error") does not say why.
        const bool unanswered = file_looks_left_on_this_thread() != looks_left;
        const bool link = db != nullptr && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK;
        base::Error error = unanswered ? look_not_answered(path.native())
                            : link     ? base::Error("Refusing to open a database through a link: " + base::quoted_path(path))
                                       : base::Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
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

// How long the connection's thread keeps looking for its next job before it sleeps: the
// next statement of a transaction usually follows within a few microseconds, and a sleep
// and wake-up costs more than that on both sides.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

}  // namespace

void submit(Worker& worker, Job* job) { worker.submit(job); }

void JobQueue::push(Job* job) noexcept {
    job->next.store(nullptr, std::memory_order_relaxed);
    Job* previous = head_.exchange(job, std::memory_order_seq_cst);
    previous->next.store(job, std::memory_order_release);
}

Job* JobQueue::pop() noexcept {
    for (;;) {
        Job* tail = tail_;
        Job* next = tail->next.load(std::memory_order_acquire);
        if (tail == &stub_) {
            if (next == nullptr) {
                if (head_.load(std::memory_order_acquire) == &stub_) return nullptr;
                std::this_thread::yield();  // a push has swapped the head but not linked yet
                continue;
            }
            tail_ = next;
            tail = next;
            next = next->next.load(std::memory_order_acquire);
        }
        if (next != nullptr) {
            tail_ = next;
            return tail;
        }
        if (head_.load(std::memory_order_acquire) != tail) {
            std::this_thread::yield();  // a push after `tail` is between its two steps
            continue;
        }
        // `tail` is the last job: put the stub behind it so it can be handed out.
        push(&stub_);
        next = tail->next.load(std::memory_order_acquire);
        if (next != nullptr) {
            tail_ = next;
            return tail;
        }
        std::this_thread::yield();
    }
}

bool JobQueue::empty() const noexcept {
    return tail_ == &stub_ && head_.load(std::memory_order_seq_cst) == &stub_;
}

void Worker::Shared::wake() {
    // Pairs with the thread's announcement in serve(): either it sees the job pushed before
    // this load, or this load sees it parked.
    if (parked.load(std::memory_order_seq_cst) == 0) return;
    if (parked.exchange(0, std::memory_order_seq_cst) == 1) parked.notify_one();
}

Worker::Worker(const std::filesystem::path& path, rt::Instant now, bool owner_only)
    : created(now), idle_since(now), shared_(std::make_shared<Shared>()) {
    thread_ = std::thread(&Worker::serve, shared_, path, owner_only);
}

Worker::~Worker() { finish(std::chrono::steady_clock::now() + kCloseBound); }

void Worker::stop() {
    shared_->stop.store(true, std::memory_order_seq_cst);
    shared_->wake();
}

void Worker::finish(std::chrono::steady_clock::time_point by) {
    if (!thread_.joinable()) return;
    bool alone = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->open_returned) shared_->abandoned = alone = true;
    }
    stop();
    if (alone || thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    bool ended = false;
    {
        std::unique_lock lock(shared_->mutex);
        ended = shared_->ending.wait_until(lock, by, [this] { return shared_->ended; });
    }
    // The thread owns what it still uses (`shared_`): left to end when its drive answers.
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void Worker::submit(Job* job) {
    shared_->jobs.push(job);
    shared_->wake();
}

std::optional<base::Error> Worker::open_error() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open_error;
}

void Worker::serve(std::shared_ptr<Shared> shared, std::filesystem::path path, bool owner_only) {
    pthread_setname_np(pthread_self(), "sqlite-worker");
    std::unique_ptr<Connection> connection;
    {
        auto opened = open_connection(path, owner_only);
        const std::lock_guard lock(shared->mutex);
        shared->open_returned = true;
        if (!opened) {
            shared->open_error = std::move(opened.error());
        } else if (!shared->abandoned) {
            connection = std::move(*opened);
        }
        // Left before the open returned, nobody waits for what the jobs would do: they are
        // cancelled below, and an opened connection is closed here (after the lock), before any ran.
    }
    auto has_work = [&shared] { return shared->stop.load(std::memory_order_seq_cst) || !shared->jobs.empty(); };
    // Jobs queued before the stop still run: among them may be the roll-back of a dropped
    // transaction, which has to be over (and the connection closed) before the last owner
    // of this worker goes on, or it would touch the database's files behind its back.
    for (;;) {
        // Read before looking at the queue: a stop seen here comes after every job that will
        // ever be handed over, so an empty queue then is empty for good. Read after an empty
        // pop, it could cover a job pushed in between, which would then be neither run nor
        // cancelled.
        const bool stopping = shared->stop.load(std::memory_order_acquire);
        if (Job* job = shared->jobs.pop()) {
            // Released outside any lock: the job may hold the last reference to this worker.
            if (connection) {
                job->run(*connection);
                if (connection->retired()) shared->retired.store(true, std::memory_order_release);
            } else {
                job->cancel();
            }
            job->release();
            continue;
        }
        if (stopping) break;
        if (rt::spin_until(kSpinBeforeSleep, has_work)) continue;
        shared->parked.store(1, std::memory_order_seq_cst);
        if (has_work()) {
            shared->parked.store(0, std::memory_order_relaxed);
            continue;
        }
        shared->parked.wait(1, std::memory_order_seq_cst);
    }
    connection.reset();
    const std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->ending.notify_all();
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

Pool::~Pool() {
    for (const auto& worker : idle_) worker->stop();
    const auto by = std::chrono::steady_clock::now() + Worker::kCloseBound;
    for (const auto& worker : idle_) worker->finish(by);
}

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
                now - worker->idle_since >= pool->settings_.idle_timeout || worker->retired()) {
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
