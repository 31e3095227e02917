#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"

namespace rt = quenda::rt;
namespace bc = quenda::rt::broadcast;
using rt::testing::WakeCounter;

namespace {

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
    struct Case {
        std::size_t asked;
        std::size_t held;
    };
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{16, 16}, Case{10000, 16384}}) {
        auto [tx, rx] = bc::channel<int>(c.asked);
        for (std::size_t i = 0; i < c.held + 3; ++i) ASSERT_TRUE(tx.send(static_cast<int>(i)));
        EXPECT_EQ(tx.len(), c.held) << c.asked;
        auto lag = rx.try_recv();
        ASSERT_FALSE(lag) << c.asked;
        EXPECT_EQ(lag.error(), (bc::TryRecvError{bc::TryRecvError::Kind::Lagged, 3})) << c.asked;
    }
}

TEST(Broadcast, CapacityZeroIsAFatalError) {
    auto thread = rt::spawn_thread({.name = "zero-broadcast"}, [] { (void)bc::channel<int>(0); });
    ASSERT_TRUE(thread);
    auto outcome = thread->join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "broadcast channel capacity cannot be zero");
}

TEST(Broadcast, SendReturnsTheReceiverCountAndFailsWithoutReceivers) {
    auto [tx, rx] = bc::channel<int>(4);
    EXPECT_EQ(tx.send(1).value(), 1u);
    auto rx2 = tx.subscribe();
    auto rx3 = rx.resubscribe();
    EXPECT_EQ(tx.send(2).value(), 3u);
    EXPECT_EQ(tx.receiver_count(), 3u);
    { auto a = std::move(rx), b = std::move(rx2), c = std::move(rx3); }
    auto failed = tx.send(3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().value, 3);
}

TEST(Broadcast, LaggedReceiverGetsTheMissedCountThenResumesAtTheOldestHeldItem) {
    auto [tx, rx] = bc::channel<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(tx.send(i));
        ASSERT_EQ(fast.try_recv().value(), i);
    }
    EXPECT_EQ(rx.len(), 10u);
    auto lag = rx.blocking_recv();
    ASSERT_FALSE(lag);
    EXPECT_TRUE(lag.error().is_lagged());
    EXPECT_EQ(lag.error().skipped, 6u);
    EXPECT_EQ(rx.len(), 4u);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.blocking_recv().value(), i);
    EXPECT_TRUE(rx.try_recv().error().is_empty());
    // The receiver carries on normally afterwards.
    ASSERT_TRUE(tx.send(10));
    EXPECT_EQ(rx.try_recv().value(), 10);
}

TEST(Broadcast, TryRecvManyTakesWhatIsWaitingUpToItsLimitAndTellsWhyItTookNone) {
    auto [tx, rx] = bc::channel<std::string>(4);
    auto other = tx.subscribe();
    std::vector<std::string> out{"kept"};
    auto none = rx.try_recv_many(out, 8);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_empty());
    for (const char* value : {"a", "b", "c"}) ASSERT_TRUE(tx.send(value));
    EXPECT_EQ(rx.try_recv_many(out, 2).value(), 2u);
    EXPECT_EQ(rx.try_recv_many(out, 8).value(), 1u);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b", "c"}));
    // The other receiver still has every value: a shared one is copied out, not moved.
    EXPECT_EQ(other.try_recv().value(), "a");

    // A lag is told before any value, and the next call starts at the oldest value held.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
    out.clear();
    auto lag = rx.try_recv_many(out, 8);
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error(), (bc::TryRecvError{bc::TryRecvError::Kind::Lagged, 2}));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rx.try_recv_many(out, 8).value(), 4u);
    EXPECT_EQ(out, (std::vector<std::string>{"2", "3", "4", "5"}));

    // Values sent before the last sender went are taken first; then the channel is closed.
    ASSERT_TRUE(tx.send("last"));
    { auto drop = std::move(tx); }
    out.clear();
    EXPECT_EQ(rx.try_recv_many(out, 8).value(), 1u);
    EXPECT_EQ(out, std::vector<std::string>{"last"});
    auto closed = rx.try_recv_many(out, 8);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_closed());
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceTheRestIsReceived) {
    auto [tx, rx] = bc::channel<std::string>(4);
    auto tx2 = tx;
    ASSERT_TRUE(tx.send("a"));
    { auto drop = std::move(tx); }
    ASSERT_TRUE(tx2.send("b"));
    WakeCounter wakes;
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().value(), "b");
    auto recv = rx.recv();
    EXPECT_FALSE(recv.poll(wakes.waker()));
    { auto drop = std::move(tx2); }
    EXPECT_EQ(wakes.count(), 1u);
    ASSERT_TRUE(recv.poll(wakes.waker()));
    EXPECT_TRUE(recv.take().error().is_closed());
    EXPECT_TRUE(rx.try_recv().error().is_closed());
}

TEST(Broadcast, NewReceiversSeeOnlyLaterItems) {
    auto [tx, rx] = bc::channel<int>(8);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    auto late = tx.subscribe();
    auto later = rx.resubscribe();
    EXPECT_EQ(late.len(), 0u);
    EXPECT_TRUE(late.try_recv().error().is_empty());
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(late.try_recv().value(), 3);
    EXPECT_EQ(later.try_recv().value(), 3);
    EXPECT_EQ(rx.len(), 3u);
    EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Broadcast, LenCountsPerReceiver) {
    auto [tx, a] = bc::channel<int>(8);
    auto b = tx.subscribe();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
    (void)a.try_recv();
    (void)a.try_recv();
    EXPECT_EQ(a.len(), 3u);
    EXPECT_EQ(b.len(), 5u);
    EXPECT_FALSE(b.is_empty());
}

TEST(Broadcast, SendWakesEveryWaitingReceiver) {
    auto [tx, rx] = bc::channel<int>(2);
    std::vector<bc::Receiver<int>> receivers;
    receivers.push_back(std::move(rx));
    for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
    WakeCounter wakes;
    std::vector<bc::RecvFuture<int>> waits;
    waits.reserve(receivers.size());
    for (auto& r : receivers) waits.push_back(r.recv());
    for (auto& w : waits) EXPECT_FALSE(w.poll(wakes.waker()));
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(wakes.count(), 4u);
    for (auto& w : waits) {
        ASSERT_TRUE(w.poll(wakes.waker()));
        EXPECT_EQ(w.take().value(), 7);
    }
}

// A value that counts its copies.
struct Counted {
    int value = 0;
    std::shared_ptr<int> copies;
    Counted(int v, std::shared_ptr<int> c) : value(v), copies(std::move(c)) {}
    Counted(const Counted& other) : value(other.value), copies(other.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) noexcept = default;
};

// Every receiver but the last to take a value gets a copy; the last gets the value itself,
// whether it takes the values one at a time or in one batch.
TEST(Broadcast, OnlyTheReceiversBeforeTheLastCopyAValue) {
    for (const bool batch : {false, true}) {
        for (std::size_t count : {1u, 2u, 3u}) {
            auto copies = std::make_shared<int>(0);
            auto [tx, rx] = bc::channel<Counted>(4);
            std::vector<bc::Receiver<Counted>> receivers;
            receivers.push_back(std::move(rx));
            while (receivers.size() < count) receivers.push_back(tx.subscribe());
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(Counted(i, copies)));
            for (auto& r : receivers) {
                if (batch) {
                    std::vector<Counted> out;
                    ASSERT_EQ(r.try_recv_many(out, 8).value(), 3u) << count;
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)].value, i) << count;
                } else {
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.try_recv().value().value, i) << count;
                }
            }
            EXPECT_EQ(*copies, static_cast<int>(3 * (count - 1))) << count << (batch ? " in a batch" : "");
        }
    }
}

// A receiver dropped before it took a value, or that lagged past it, no longer holds it back
// from being handed over whole.
TEST(Broadcast, DroppedAndLaggedReceiversLeaveTheValueToTheOthers) {
    auto copies = std::make_shared<int>(0);
    auto [tx, kept] = bc::channel<Counted>(2);
    auto dropped = tx.subscribe();
    ASSERT_TRUE(tx.send(Counted(0, copies)));
    { auto gone = std::move(dropped); }
    EXPECT_EQ(kept.try_recv().value().value, 0);
    EXPECT_EQ(*copies, 0);

    auto lagging = tx.subscribe();
    ASSERT_TRUE(tx.send(Counted(1, copies)));
    EXPECT_EQ(kept.try_recv().value().value, 1);  // a copy: `lagging` has yet to take it
    ASSERT_TRUE(tx.send(Counted(2, copies)));
    ASSERT_TRUE(tx.send(Counted(3, copies)));
    EXPECT_EQ(kept.try_recv().value().value, 2);
    EXPECT_EQ(kept.try_recv().value().value, 3);
    EXPECT_EQ(*copies, 3);
    EXPECT_EQ(lagging.try_recv().error(), (bc::TryRecvError{bc::TryRecvError::Kind::Lagged, 1}));
    EXPECT_EQ(lagging.try_recv().value().value, 2);
    EXPECT_EQ(lagging.try_recv().value().value, 3);
    EXPECT_EQ(*copies, 3);
}

// A receiver dropped after the ring has moved past its next value accounts only for the values
// the ring still holds.
TEST(Broadcast, AReceiverDroppedWhileLaggingLeavesTheHeldValuesToTheOthers) {
    auto copies = std::make_shared<int>(0);
    auto [tx, kept] = bc::channel<Counted>(2);
    auto lagging = tx.subscribe();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(Counted(i, copies)));
    { auto gone = std::move(lagging); }
    EXPECT_EQ(kept.try_recv().error(), (bc::TryRecvError{bc::TryRecvError::Kind::Lagged, 1}));
    EXPECT_EQ(kept.try_recv().value().value, 1);
    EXPECT_EQ(kept.try_recv().value().value, 2);
    EXPECT_EQ(*copies, 0);
}

// A value whose next copy fails.
struct Fragile {
    int value = 0;
    std::shared_ptr<bool> fail_next_copy;
    Fragile(int v, std::shared_ptr<bool> fail) : value(v), fail_next_copy(std::move(fail)) {}
    Fragile(const Fragile& other) : value(other.value), fail_next_copy(other.fail_next_copy) {
        if (std::exchange(*fail_next_copy, false)) throw std::bad_alloc();
    }
    Fragile(Fragile&&) noexcept = default;
    Fragile& operator=(const Fragile&) = delete;
    Fragile& operator=(Fragile&&) noexcept = default;
};

// A receiver whose copy of a value failed gets the same value again, and the other receivers
// still get it whole.
TEST(Broadcast, AFailedCopyLeavesTheValueForEveryReceiver) {
    auto fail = std::make_shared<bool>(false);
    auto [tx, first] = bc::channel<Fragile>(4);
    auto second = tx.subscribe();
    ASSERT_TRUE(tx.send(Fragile(7, fail)));
    *fail = true;
    EXPECT_THROW((void)first.try_recv(), std::bad_alloc);
    EXPECT_EQ(first.try_recv().value().value, 7);
    EXPECT_EQ(second.try_recv().value().value, 7);
    EXPECT_EQ(second.try_recv().error().kind, bc::TryRecvError::Kind::Empty);
}

rt::Task<std::uint64_t> count_until_closed(bc::Receiver<int> rx) {
    std::uint64_t seen = 0;
    for (;;) {
        auto item = co_await rx.recv();
        if (item) {
            ++seen;
        } else if (item.error().is_lagged()) {
            seen += item.error().skipped;
        } else {
            co_return seen;
        }
    }
}

// One sender, eight receivers on a multi-thread runtime: every receiver accounts for every
// item, as a value or inside a lag count.
TEST(Broadcast, EveryReceiverAccountsForEveryItemAcrossThreads) {
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    constexpr int kItems = 5000;
    auto [tx, rx] = bc::channel<int>(64);
    std::vector<rt::JoinHandle<std::uint64_t>> handles;
    for (int i = 0; i < 7; ++i) handles.push_back(runtime->spawn(count_until_closed(tx.subscribe())));
    handles.push_back(runtime->spawn(count_until_closed(std::move(rx))));
    std::thread sender([tx = std::move(tx)] {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(i));
    });
    sender.join();
    for (auto& h : handles) EXPECT_EQ(h.blocking_join().value(), static_cast<std::uint64_t>(kItems));
}

// Takes values until the channel closes or `stop_after` have been taken; counts those that
// are not the text of their position (a value handed over whole before every receiver had it).
rt::Task<std::uint64_t> count_wrong_values(bc::Receiver<std::string> rx, std::uint64_t stop_after) {
    std::uint64_t position = 0;
    std::uint64_t taken = 0;
    std::uint64_t wrong = 0;
    while (taken < stop_after) {
        auto item = co_await rx.recv();
        if (item) {
            if (*item != std::string(40, static_cast<char>('a' + position % 26)) + std::to_string(position)) ++wrong;
            ++position;
            ++taken;
        } else if (item.error().is_lagged()) {
            position += item.error().skipped;
        } else {
            break;
        }
    }
    co_return wrong;
}

// Receivers on two threads, some of them dropped midway: each still gets every value it takes
// whole, whichever receiver takes it last.
TEST(Broadcast, EveryReceiverGetsTheWholeValueAcrossThreads) {
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    constexpr std::uint64_t kItems = 5000;
    auto [tx, rx] = bc::channel<std::string>(16);
    std::vector<rt::JoinHandle<std::uint64_t>> handles;
    for (std::uint64_t i = 0; i < 5; ++i) handles.push_back(runtime->spawn(count_wrong_values(tx.subscribe(), 500 * i + 1)));
    handles.push_back(runtime->spawn(count_wrong_values(std::move(rx), kItems)));
    std::thread sender([tx = std::move(tx)] {
        for (std::uint64_t i = 0; i < kItems; ++i)
            ASSERT_TRUE(tx.send(std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i)));
    });
    sender.join();
    for (auto& h : handles) EXPECT_EQ(h.blocking_join().value(), 0u);
}

}  // namespace
