/*
 * Exercises select and select_biased over channel receives, cancellation, shutdown and timer
 * futures. The result is a variant whose index is the position of the winning argument, so the
 * tests check the index before reading the value. Most of them load the sources first and run the
 * select through blocking_wait; one polls it by hand with a WakeCounter and a ManualClock, and the
 * last awaits it inside a spawned task.
 */
#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "support.hpp"

namespace rt = quenda::rt;
using namespace std::chrono_literals;
using rt::testing::WakeCounter;

namespace {

TEST(Select, ItemsReadyButNotChosenStayInTheirSources) {
    auto [tx_a, rx_a] = rt::mpsc::channel<std::string>(4);
    auto [tx_b, rx_b] = rt::broadcast::channel<int>(4);
    auto [tx_c, rx_c] = rt::oneshot::channel<int>();
    ASSERT_TRUE(tx_a.try_send("a"));
    ASSERT_TRUE(tx_b.send(2));
    ASSERT_TRUE(std::move(tx_c).send(3));

    // All three sources are ready, so argument order alone decides. The other two recv() futures
    // are dropped unfinished, which must not cost their sources a value.
    auto first = rt::blocking_wait(rt::select_biased(rx_a.recv(), rx_b.recv(), rx_c.recv()));
    ASSERT_EQ(first.index(), 0u);
    EXPECT_EQ(std::get<0>(first), "a");
    // The broadcast item and the oneshot value were ready but not taken.
    EXPECT_EQ(rx_b.len(), 1u);
    EXPECT_EQ(rx_b.try_recv().value(), 2);
    EXPECT_EQ(rx_c.try_recv().value(), 3);
}

TEST(Select, BiasedPollsInTheGivenOrder) {
    auto [tx_a, rx_a] = rt::mpsc::channel<int>(1000);
    auto [tx_b, rx_b] = rt::mpsc::channel<int>(1000);
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(tx_a.try_send(i));
        ASSERT_TRUE(tx_b.try_send(i));
    }
    for (int i = 0; i < 500; ++i) {
        auto picked = rt::blocking_wait(rt::select_biased(rx_b.recv(), rx_a.recv()));
        ASSERT_EQ(picked.index(), 0u);
    }
    EXPECT_EQ(rx_a.len(), 500u);
    EXPECT_EQ(rx_b.len(), 0u);
}

// With every branch always ready, each should win about a third of the rounds. The bounds
// are many standard deviations wide: only a biased start fails them.
TEST(Select, RandomStartIsFairOverManyRounds) {
    rt::CancellationToken a, b, c;
    a.cancel();
    b.cancel();
    c.cancel();
    constexpr int kRounds = 30000;
    std::array<int, 3> wins{};
    for (int i = 0; i < kRounds; ++i) {
        auto picked = rt::blocking_wait(rt::select(a.cancelled(), b.cancelled(), c.cancelled()));
        ++wins[picked.index()];
    }
    for (int w : wins) {
        // The expected share is 10000 wins with a standard deviation of about 82, so counts from
        // 8501 to 11499 pass.
        EXPECT_GT(w, kRounds / 3 - 1500);
        EXPECT_LT(w, kRounds / 3 + 1500);
    }
}

// A stop request is noticed while a queue stays full of work.
TEST(Select, AStopRequestIsNotStarvedByABusyQueue) {
    auto [tx, rx] = rt::mpsc::channel<int>(10000);
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
    rt::ShutdownSignal signal;
    signal.terminate();
    int handled = 0;
    for (;;) {
        auto event = rt::blocking_wait(rt::select(rx.recv(), signal.wait_for_termination()));
        if (event.index() == 1) break;
        ++handled;
    }
    // With even draws, 100 items in a row before the stop has odds of about 1 in 2^100, so this
    // bound does not make the test flaky.
    EXPECT_LT(handled, 100) << "the stop branch wins half of the draws";
    EXPECT_EQ(rx.len(), 10000u - static_cast<std::size_t>(handled)) << "nothing beyond the handled items is lost";
}

TEST(Select, ClosedAndLagResultsAreHandedOver) {
    auto [tx_a, rx_a] = rt::mpsc::channel<int>(1);
    auto [tx_b, rx_b] = rt::broadcast::channel<int>(1);
    ASSERT_TRUE(tx_b.send(1));
    // Capacity is 1, so the 2 displaces the unread 1 and the next recv reports one skipped item
    // instead of a value.
    ASSERT_TRUE(tx_b.send(2));
    auto lagged = rt::blocking_wait(rt::select_biased(rx_b.recv(), rx_a.recv()));
    ASSERT_EQ(lagged.index(), 0u);
    EXPECT_TRUE(std::get<0>(lagged).error().is_lagged());
    EXPECT_EQ(std::get<0>(lagged).error().skipped, 1u);

    { auto drop = std::move(tx_a); }
    // Dropping the only sender closes the empty channel, which makes its recv ready with nullopt.
    // rx_b still holds the 2, so rx_a has to be listed first to get index 0.
    auto closed = rt::blocking_wait(rt::select_biased(rx_a.recv(), rx_b.recv()));
    ASSERT_EQ(closed.index(), 0u);
    EXPECT_EQ(std::get<0>(closed), std::nullopt);
}

TEST(Select, WaitsUntilABranchIsReadyAndRegistersEveryBranch) {
    rt::ManualClock clock;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    rt::CancellationToken token;
    WakeCounter wakes;
    auto sleep = rt::sleep(5s, clock);
    auto select = rt::select(rx.recv(), token.cancelled(), sleep);
    // No branch is ready yet, so this poll must leave the waker with the sleep too, or advancing
    // the clock to its deadline would wake nobody.
    EXPECT_FALSE(select.poll(wakes.waker()));
    clock.advance(5s);
    EXPECT_GE(wakes.count(), 1u);
    ASSERT_TRUE(select.poll(wakes.waker()));
    EXPECT_EQ(select.take().index(), 2u);
}

// Sums items until the stop branch wins, then returns the total; a closed channel gives -1, which
// keeps the two endings apart. A received item is added before the next select can see the stop.
rt::Task<int> first_of(rt::mpsc::Receiver<int> rx, rt::CancellationToken stop) {
    int got = 0;
    for (;;) {
        auto event = co_await rt::select(rx.recv(), stop.cancelled());
        if (event.index() == 1) co_return got;
        auto& item = std::get<0>(event);
        if (!item) co_return -1;
        got += *item;
    }
}

TEST(Select, InsideATask) {
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    rt::CancellationToken stop;
    auto task = runtime->spawn(first_of(std::move(rx), stop));
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(tx.blocking_send(i));
    // Once a slot is free again the last value has been taken by the task.
    auto permit = rt::blocking_wait(tx.reserve());
    ASSERT_TRUE(permit);
    { auto drop = std::move(*permit); }
    auto drain = rt::blocking_wait(tx.reserve());
    ASSERT_TRUE(drain);
    // The 10 has left the queue by now and is added before the task selects again, so cancelling
    // cannot lose it: 1 + 2 + ... + 10 = 55.
    stop.cancel();
    EXPECT_EQ(task.blocking_join().value(), 55);
}

}  // namespace
