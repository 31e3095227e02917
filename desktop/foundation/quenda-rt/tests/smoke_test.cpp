/*
 * Runs a minimal round trip through a single-threaded runtime: a spawned task drains a channel and
 * awaits a nested task while the test thread sends, closes and joins.
 */
#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

namespace rt = quenda::rt;

namespace {

rt::Task<int> add(int a, int b) { co_return a + b; }

rt::Task<int> sum_received(rt::mpsc::Receiver<int> rx) {
    int total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total + co_await add(0, 0);
}

TEST(RtSmoke, BlockOnAndChannel) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    auto handle = runtime->spawn(sum_received(std::move(rx)));
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // The spawned task has not drained anything yet, so two items fill the capacity of 2.
    EXPECT_TRUE(tx.try_send(3).error().is_full());
    { auto drop = std::move(tx); }
    EXPECT_EQ(runtime->block_on(add(1, 2)), 3);
    EXPECT_EQ(*rt::blocking_wait(handle), 3);
}

}  // namespace
