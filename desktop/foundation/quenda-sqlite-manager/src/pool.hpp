#pragma once

// The pool's inner parts: one thread per connection, and the pool that lends them out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <quenda/rt/clock.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>

namespace quenda::sqlite_manager::detail {

// The jobs of one connection: many producers (the holder of the transaction, the end of
// a transaction, the worker's own end), one consumer (the connection's thread). Intrusive
// and lock-free: a push is one exchange, so handing a statement over never takes a lock.
class JobQueue {
public:
    JobQueue() = default;
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Any thread.
    void push(Job* job) noexcept;
    // The consumer only: the oldest job, or null when there is none. A push caught between
    // its two steps is waited for, so nothing pushed before a pop that saw it is missed.
    Job* pop() noexcept;
    // The consumer only: false as soon as any push has begun.
    [[nodiscard]] bool empty() const noexcept;

private:
    class Stub final : public Job {
        void run(Connection&) override {}
        void cancel() override {}
    };

    Stub stub_;
    std::atomic<Job*> head_{&stub_};  // the newest job
    Job* tail_ = &stub_;              // the oldest, or the stub
};

// One connection and the thread that runs every statement on it. The connection is opened
// on that thread before any job runs; when opening fails, jobs are dropped unrun and
// open_error() tells why.
class Worker {
public:
    Worker(const std::filesystem::path& path, rt::Instant now, bool owner_only = false);
    // Lets the thread run the jobs already queued, close the connection and end, and waits
    // for it, at most kCloseBound. Destroyed on its own thread (a job held the last reference),
    // or before the connection's open has returned (a drive that does not answer may never
    // return it), it lets the thread end alone: an open that returns after it runs no job.
    ~Worker();

    // How long the end waits for the close: a close the file's drive holds (SQLite looks at the
    // file as it closes it) keeps its thread, not the worker's owner, whose end (a quit's) goes
    // on. Such a close still completes, on its thread, if the drive answers again.
    static constexpr std::chrono::milliseconds kCloseBound{1000};
    // Asks the thread to end once the jobs queued have run, without waiting for it.
    void stop();
    // The end as the destructor makes it, waiting for the thread until `by` at the latest.
    void finish(std::chrono::steady_clock::time_point by);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Takes over one reference of `job`.
    void submit(Job* job);
    [[nodiscard]] std::optional<base::Error> open_error() const;
    // The connection was left in a transaction it could not end: it is closed, never lent.
    [[nodiscard]] bool retired() const { return shared_->retired.load(std::memory_order_acquire); }

    const rt::Instant created;
    rt::Instant idle_since;

private:
    struct Shared {
        JobQueue jobs;
        std::atomic<bool> stop{false};
        // 1 while the thread sleeps (or is about to); a submit wakes it only then.
        std::atomic<std::uint32_t> parked{0};
        std::atomic<bool> retired{false};
        mutable std::mutex mutex;
        std::optional<base::Error> open_error;  // under mutex
        bool open_returned = false;             // under mutex
        bool abandoned = false;                 // under mutex: left before the open returned
        bool ended = false;                     // under mutex: the connection is closed
        std::condition_variable ending;
        void wake();
    };
    static void serve(std::shared_ptr<Shared> shared, std::filesystem::path path, bool owner_only);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// A caller's place in the queue of those waiting for a connection. Its grant is a worker,
// or null: a free place for a connection of its own. Dropping the wait returns whatever
// was granted meanwhile.
class Wait {
public:
    Wait(std::shared_ptr<Pool> pool, rt::oneshot::Receiver<std::shared_ptr<Worker>> rx)
        : pool_(std::move(pool)), rx_(std::move(rx)) {}
    Wait(Wait&&) noexcept = default;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();

    rt::oneshot::Receiver<std::shared_ptr<Worker>>& receiver() { return *rx_; }
    // Leaves the queue; yields a grant that arrived before leaving.
    std::optional<std::shared_ptr<Worker>> cancel();

private:
    std::shared_ptr<Pool> pool_;
    std::optional<rt::oneshot::Receiver<std::shared_ptr<Worker>>> rx_;
};

class Pool {
public:
    Pool(std::filesystem::path path, PoolSettings settings, rt::Clock clock)
        : path_(std::move(path)), settings_(std::move(settings)), clock_(std::move(clock)) {}
    // The idle connections close side by side, within one bound between them.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    struct Ticket {
        std::shared_ptr<Worker> worker;  // an idle connection
        bool new_slot = false;           // or room for a new one
        std::optional<Wait> wait;        // or a place in the queue
    };
    static Ticket take(const std::shared_ptr<Pool>& pool);
    // An idle connection goes to the first waiter, else back to the idle ones.
    void give_back(std::shared_ptr<Worker> worker);
    // A connection closed (or never opened): its place goes to the first waiter.
    void free_slot();
    std::optional<std::shared_ptr<Worker>> leave(std::optional<rt::oneshot::Receiver<std::shared_ptr<Worker>>>& rx);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const PoolSettings& settings() const { return settings_; }
    [[nodiscard]] const rt::Clock& clock() const { return clock_; }

private:
    bool grant_locked(std::shared_ptr<Worker> worker);

    const std::filesystem::path path_;
    const PoolSettings settings_;
    const rt::Clock clock_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Worker>> idle_;
    std::size_t open_ = 0;
    std::deque<rt::oneshot::Sender<std::shared_ptr<Worker>>> waiters_;
};

}  // namespace quenda::sqlite_manager::detail
