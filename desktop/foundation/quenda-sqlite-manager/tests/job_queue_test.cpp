// The hand-over of jobs to a connection's thread: the lock-free queue under several
// producers, and a worker that alternates between looking for work and sleeping. A lost,
// repeated or reordered job shows as a wrong sequence (or a hang).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <thread>
#include <vector>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "pool.hpp"

namespace {

using namespace quenda;
using sqlite_manager::Connection;
using sqlite_manager::detail::Job;
using sqlite_manager::detail::JobQueue;

// Records its producer and number when run.
class Numbered final : public Job {
public:
    Numbered(int producer, int number, std::vector<std::vector<int>>& seen)
        : producer_(producer), number_(number), seen_(seen) {}
    void run(Connection&) override {}
    void cancel() override {}
    void record() { seen_[static_cast<std::size_t>(producer_)].push_back(number_); }

private:
    int producer_;
    int number_;
    std::vector<std::vector<int>>& seen_;
};

TEST(JobQueue, EveryJobOfEveryProducerComesOutOnceAndInItsOrder) {
    constexpr int kProducers = 4;
    constexpr int kJobs = 5000;
    JobQueue queue;
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kJobs; ++i) queue.push(new Numbered(p, i, seen));
        });
    }
    go = true;
    int taken = 0;
    while (taken < kProducers * kJobs) {
        Job* job = queue.pop();
        if (job == nullptr) continue;
        static_cast<Numbered*>(job)->record();
        job->release();
        ++taken;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(queue.pop(), nullptr);
    EXPECT_TRUE(queue.empty());
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[static_cast<std::size_t>(p)].size(), static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)], i);
    }
}

// Waits without sleeping, so the worker finds the next job sometimes while it still looks
// for work and sometimes only after it has gone to sleep.
void busy_wait(std::chrono::microseconds gap) {
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST(Worker, JobsHandedOverAtEveryPaceRunInTheOrderGiven) {
    quenda::testing::TempDir dir;
    sqlite_manager::detail::Worker worker(dir / "worker.db", rt::Instant{});
    constexpr int kJobs = 300;
    std::vector<int> ran;  // only touched on the connection's thread until the end
    std::vector<sqlite_manager::JobFuture<int>> pending;
    for (int i = 0; i < kJobs; ++i) {
        auto future = sqlite_manager::submit_job<int>(worker, [i, &ran](Connection& c) -> base::Result<int> {
            ran.push_back(i);
            auto row = c.fetch_first("SELECT ?1 AS n", {std::int64_t{i}});
            if (!row) return std::unexpected(row.error());
            auto n = (*row)->int64("n");
            if (!n) return std::unexpected(n.error());
            return static_cast<int>(*n);
        });
        if (i % 3 == 0) {
            // Awaited at once: the result is there at the first poll, or comes after the
            // wait has suspended.
            auto got = rt::blocking_wait(future);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, i);
        } else {
            pending.push_back(std::move(future));
        }
        busy_wait(std::chrono::microseconds((i % 7) * 20));
    }
    for (std::size_t k = pending.size(); k-- > 0;) {
        auto got = rt::blocking_wait(pending[k]);
        ASSERT_TRUE(got) << got.error().message();
    }
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

// A future that took its result and was then given a new job: dropping it before that job
// starts still keeps the job from running.
TEST(Worker, AReusedFutureDroppedBeforeItsJobStartsKeepsTheJobFromRunning) {
    quenda::testing::TempDir dir;
    sqlite_manager::detail::Worker worker(dir / "worker.db", rt::Instant{});
    std::promise<void> release;
    std::shared_future<void> go_on = release.get_future().share();
    std::atomic<bool> ran{false};
    sqlite_manager::JobFuture<int> holding =
        sqlite_manager::submit_job<int>(worker, [](Connection&) -> base::Result<int> { return 0; });
    {
        auto future = sqlite_manager::submit_job<int>(worker, [](Connection&) -> base::Result<int> { return 1; });
        auto first = rt::blocking_wait(future);
        ASSERT_TRUE(first) << first.error().message();
        holding = sqlite_manager::submit_job<int>(worker, [go_on](Connection&) -> base::Result<int> {
            go_on.wait();
            return 0;
        });
        future = sqlite_manager::submit_job<int>(worker, [&ran](Connection&) -> base::Result<int> {
            ran = true;
            return 2;
        });
    }
    release.set_value();
    auto after = sqlite_manager::submit_job<int>(worker, [](Connection&) -> base::Result<int> { return 3; });
    auto last = rt::blocking_wait(after);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_FALSE(ran);
}

// Signals, as it is deleted on the connection's thread, that the thread has just finished
// its last job and is about to look for the next one.
class Marker final : public Job {
public:
    explicit Marker(std::atomic<bool>& gone) : gone_(gone) {}
    ~Marker() override { gone_.store(true, std::memory_order_release); }
    void run(Connection&) override {}
    void cancel() override {}

private:
    std::atomic<bool>& gone_;
};

// Counts how its end came.
class Ending final : public Job {
public:
    explicit Ending(std::atomic<int>& ended) : ended_(ended) {}
    void run(Connection&) override { ended_.fetch_add(1); }
    void cancel() override { ended_.fetch_add(1); }

private:
    std::atomic<int>& ended_;
};

// The last job handed over just before the last owner lets the worker go (a transaction's
// COMMIT when it held the last reference of its pool) is run or cancelled, never lost: the
// thread may be between finding the queue empty and seeing the stop when both happen.
TEST(Worker, AJobHandedOverJustBeforeTheWorkerGoesStillEnds) {
    quenda::testing::TempDir dir;
    constexpr int kRounds = 300;
    std::atomic<int> ended{0};
    for (int round = 0; round < kRounds; ++round) {
        auto worker = std::make_unique<sqlite_manager::detail::Worker>(dir / "worker.db", rt::Instant{});
        std::atomic<bool> gone{false};
        sqlite_manager::detail::submit(*worker, new Marker(gone));
        while (!gone.load(std::memory_order_acquire)) {
        }
        // A varying few nanoseconds, so the hand-over meets the thread at every step.
        for (int spin = 0; spin < round % 40; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        sqlite_manager::detail::submit(*worker, new Ending(ended));
        worker.reset();
        ASSERT_EQ(ended.load(), round + 1) << "round " << round;
    }
}

// How a job ended, kept apart from the test: the thread that ends it may outlive the test's scope.
struct Told {
    std::atomic<int> ran{0};
    std::atomic<int> cancelled{0};
};

class Telling final : public Job {
public:
    explicit Telling(std::shared_ptr<Told> told) : told_(std::move(told)) {}
    void run(Connection&) override { told_->ran.fetch_add(1); }
    void cancel() override { told_->cancelled.fetch_add(1); }

private:
    std::shared_ptr<Told> told_;
};

// A worker let go while its connection's open waits on a drive that does not answer is not
// waited for: nothing may ever end that open. Once the drive answers, the job queued meanwhile
// is cancelled, never run, and the database is closed.
TEST(Worker, AWorkerLetGoWhileItsOpenWaitsOnTheDriveIsNotWaitedFor) {
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "under");
    auto mounted = quenda::testing::FuseMount::mount_holdable(dir / "under", dir / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    auto told = std::make_shared<Told>();
    drive.hold();
    auto worker = std::make_unique<sqlite_manager::detail::Worker>(drive / "held.db", rt::Instant{});
    sqlite_manager::detail::submit(*worker, new Telling(told));
    std::atomic<bool> dropped{false};
    std::thread dropping([&worker, &dropped] {
        worker.reset();
        dropped.store(true);
    });
    const bool returned = quenda::testing::eventually([&dropped] { return dropped.load(); });
    drive.release();
    dropping.join();
    EXPECT_TRUE(returned) << "the worker's end waited for its open, held by the drive";
    ASSERT_TRUE(quenda::testing::eventually([&told] { return told->ran.load() + told->cancelled.load() > 0; }))
        << "the job queued before the open returned never ended";
    EXPECT_EQ(told->ran.load(), 0) << "a job ran on a worker let go before its open returned";
}

}  // namespace
