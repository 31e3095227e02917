/*
 * Checks who gets a contended Mutex or RwLock next, who is woken for it, and what happens when a
 * blocking lock or a BorrowCell is misused. Some tests poll lock waits by hand with WakeCounter
 * wakers, so a grant shows as a wake count before anyone takes the guard. Others run coroutines or
 * plain threads against one shared lock and read the result from a final count or an ordered log.
 * The coroutines get plain pointers to locks on the test's stack, so the tests wait for them
 * before those locks go away.
 */
#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace rt = quenda::rt;
using rt::testing::WakeCounter;

namespace {

TEST(Mutex, TryLockFailsWhileHeldAndWaitersAreServedInOrder) {
    rt::Mutex<int> mutex(0);
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    WakeCounter w1, w2;
    auto first = mutex.lock();
    auto second = mutex.lock();
    EXPECT_FALSE(first.poll(w1.waker()));
    EXPECT_FALSE(second.poll(w2.waker()));
    // Releasing hands the lock straight to the longest-waiting poll instead of leaving it free: w1
    // is woken once, w2 not at all. Until `first` takes its guard, try_lock and a repeated poll of
    // `second` must both still fail.
    held.reset();
    EXPECT_EQ(w1.count(), 1u);
    EXPECT_EQ(w2.count(), 0u);
    EXPECT_FALSE(mutex.try_lock()) << "the freed lock belongs to the first waiter";
    EXPECT_FALSE(second.poll(w2.waker()));
    ASSERT_TRUE(first.poll(w1.waker()));
    {
        auto guard = first.take();
        *guard = 1;
    }
    ASSERT_TRUE(second.poll(w2.waker()));
    EXPECT_EQ(*second.take(), 1);
}

TEST(Mutex, ADroppedWaitPassesTheLockOn) {
    rt::Mutex<> mutex;
    auto held = mutex.try_lock();
    WakeCounter w1, w2;
    auto second = mutex.lock();
    {
        // `second` was created earlier, but `first` is polled earlier; the place in the queue
        // comes from the first poll, not from lock().
        auto first = mutex.lock();
        EXPECT_FALSE(first.poll(w1.waker()));
        EXPECT_FALSE(second.poll(w2.waker()));
        held.reset();  // granted to `first`, which is then dropped unused
    }
    EXPECT_EQ(w2.count(), 1u);
    EXPECT_TRUE(second.poll(w2.waker()));
}

rt::Task<void> add_many(rt::Mutex<long>* counter, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await counter->lock();
        const long before = *guard;
        // With the old value saved before the yield and written after it, a lock that let another
        // holder in would lose updates: two holders that both read 5 would both write 6, and the
        // final total would fall short of 1200.
        co_await rt::yield_now();  // held across a suspension
        *guard = before + 1;
    }
}

TEST(Mutex, TasksAndPlainThreadsExcludeEachOther) {
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    rt::Mutex<long> counter(0);
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(runtime->spawn(add_many(&counter, 200)));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&counter] {
            for (int j = 0; j < 200; ++j) {
                auto guard = counter.blocking_lock();
                *guard += 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
    EXPECT_EQ(*counter.blocking_lock(), 4 * 200 + 2 * 200);
}

rt::Task<rt::JoinResult<void>> join(rt::JoinHandle<void>* handle) { co_return co_await *handle; }

rt::Task<void> lock_blocking_in_task(rt::Mutex<int>* mutex) {
    auto guard = mutex->blocking_lock();
    co_return;
}

TEST(Mutex, BlockingLockOnARuntimeThreadIsFatalForThatTask) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    rt::Mutex<int> mutex;
    auto handle = runtime->spawn(lock_blocking_in_task(&mutex));
    auto outcome = runtime->block_on(join(&handle));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_fatal());
    EXPECT_NE(outcome.error().message().find("Mutex::blocking_lock"), std::string::npos);
    EXPECT_TRUE(mutex.try_lock()) << "the mutex was never taken";
}

TEST(RwLock, AWaitingWriterHoldsBackLaterReaders) {
    rt::RwLock<int> lock(0);
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2) << "readers share the lock";
    EXPECT_FALSE(lock.try_write());

    WakeCounter ww, wr;
    auto write = lock.write();
    EXPECT_FALSE(write.poll(ww.waker()));
    EXPECT_FALSE(lock.try_read()) << "try_read does not overtake a waiting writer";
    auto read = lock.read();
    EXPECT_FALSE(read.poll(wr.waker()));

    // One reader leaving is not enough: the writer is woken only when r2 goes too. The reader
    // queued behind it stays asleep until the writer's guard is gone.
    r1.reset();
    EXPECT_EQ(ww.count(), 0u);
    r2.reset();
    EXPECT_EQ(ww.count(), 1u);
    EXPECT_EQ(wr.count(), 0u);
    EXPECT_FALSE(read.poll(wr.waker()));
    ASSERT_TRUE(write.poll(ww.waker()));
    {
        auto guard = write.take();
        *guard = 5;
    }
    EXPECT_EQ(wr.count(), 1u);
    ASSERT_TRUE(read.poll(wr.waker()));
    EXPECT_EQ(*read.take(), 5);
}

using Log = std::vector<std::string>;

// The name is taken by value because the coroutine outlives the loop iteration in contend that
// builds it. The closing entry is logged while the guard still lives, so it comes before the next
// holder's opening entry.
rt::Task<void> reader(rt::RwLock<int>* lock, Log* log, std::string name) {
    auto guard = co_await lock->read();
    log->push_back("+" + name);
    co_await rt::yield_now();  // let other holders of the same batch in
    co_await rt::yield_now();
    log->push_back("-" + name);
}

rt::Task<void> writer(rt::RwLock<int>* lock, Log* log, std::string name) {
    auto guard = co_await lock->write();
    log->push_back("+" + name);
    co_await rt::yield_now();
    co_await rt::yield_now();
    log->push_back("-" + name);
}

rt::Task<void> contend(rt::RwLock<int>* lock, Log* log, std::string order) {
    auto held = lock->try_write();
    std::vector<rt::JoinHandle<void>> handles;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string name = std::string(1, order[i]) + std::to_string(i);
        handles.push_back(order[i] == 'R' ? rt::spawn(reader(lock, log, name)) : rt::spawn(writer(lock, log, name)));
    }
    co_await rt::yield_now();  // every task has queued behind the held lock, in spawn order
    log->push_back("release");
    held.reset();
    for (auto& h : handles) (void)co_await h;
}

// Many waiters queued at once: grants follow arrival order exactly; consecutive readers
// share the lock, and no reader passes a writer queued before it.
TEST(RwLock, ContendedWaitersAreServedFirstComeFirstServed) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    rt::RwLock<int> lock(0);
    Log log;
    runtime->block_on(contend(&lock, &log, "RRWRRWWR"));
    // R0 and R1 enter together, W2 alone, R3 and R4 together, then W5, W6 and R7 one at a time.
    // Letting R3 in with the first batch would put "+R3" ahead of "+W2".
    const Log expected = {"release", "+R0", "+R1", "-R0", "-R1", "+W2", "-W2", "+R3", "+R4", "-R3", "-R4",
                          "+W5",     "-W5", "+W6", "-W6", "+R7", "-R7"};
    EXPECT_EQ(log, expected);
}

// Readers on several threads keep the lock busy; writers must still get in every time.
TEST(RwLock, WritersAreNotStarvedByAStreamOfReaders) {
    rt::RwLock<long> lock(0);
    std::atomic<bool> writers_done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!writers_done.load()) {
                auto guard = lock.blocking_read();
                (void)*guard;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&] {
            for (int j = 0; j < 200; ++j) *lock.blocking_write() += 1;
        });
    }
    for (auto& w : writers) w.join();
    // The readers loop until this flag is set, so it must come before their join; a starved writer
    // would make the test hang, not fail a check.
    writers_done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(*lock.blocking_read(), 400);
}

TEST(BorrowCell, ReentryIsAFatalError) {
    rt::BorrowCell<int> cell(1);
    {
        auto first = cell.borrow();
        *first = 2;
        EXPECT_TRUE(cell.is_borrowed());
        // The second borrow runs on its own thread, so its fatal error ends that thread and comes
        // back through join while `first` is still held here.
        auto thread = rt::spawn_thread({.name = "borrower"}, [&cell] { (void)cell.borrow(); });
        ASSERT_TRUE(thread);
        auto outcome = thread->join();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), "already borrowed");
    }
    EXPECT_FALSE(cell.is_borrowed());
    EXPECT_EQ(*cell.borrow(), 2);
}

}  // namespace
