/*
 * Checks the bounded and unbounded mpsc channels, first by single steps on one thread, then with
 * threads and tasks on both ends. The tests about waiting poll a send, receive or reserve future
 * by hand with a WakeCounter's waker, change the other end, check the wake count, and poll again,
 * so each hand-over of a slot shows without a scheduler. Ends are dropped by moving them into a
 * local of a one-line scope, which fixes the moment of the drop. The last tests run coroutines on
 * a runtime, where awaiting and blocking ends meet.
 */
#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace rt = quenda::rt;
using rt::testing::WakeCounter;

namespace {

// The channel is made on a thread of its own, so the fatal error ends that thread and comes back
// through join() as a value to inspect.
TEST(Mpsc, CapacityZeroIsRefusedAsAFatalErrorOfTheCallingThread) {
    auto thread = rt::spawn_thread({.name = "zero-capacity"}, [] { (void)rt::mpsc::channel<int>(0); });
    ASSERT_TRUE(thread);
    auto outcome = thread->join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_fatal());
    EXPECT_EQ(outcome.error().message(), "mpsc bounded channel requires buffer > 0");
}

TEST(Mpsc, TrySendTellsFullFromClosedAndHandsTheValueBack) {
    auto [tx, rx] = rt::mpsc::channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("a"));
    auto full = tx.try_send("b");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, "b");
    EXPECT_EQ(full.error().to_error().message(), "no available capacity");

    EXPECT_EQ(rx.try_recv().value(), "a");
    ASSERT_TRUE(tx.try_send("c"));

    { auto gone = std::move(rx); }
    // "c" still fills the only slot here, so the channel is both full and without a receiver:
    // closed is the answer that must win, since no room will ever come.
    auto closed = tx.try_send("d");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(closed.error().value, "d");
    EXPECT_EQ(closed.error().to_error().message(), "channel closed");
    EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, ClosesWhenTheLastSenderIsDroppedAfterDeliveringWhatWasQueued) {
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "a clone still holds the channel open";
    ASSERT_TRUE(tx2.try_send(2));
    { auto drop = std::move(tx2); }
    // Both values outlive their senders: Disconnected is reported only after 1 and 2 have been
    // taken.
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Disconnected);
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
}

TEST(Mpsc, LastSenderDropWakesAWaitingReceiver) {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    WakeCounter wakes;
    auto recv = rx.recv();
    // This first poll leaves the waker with the channel; the drop below has nobody to wake without
    // it.
    EXPECT_FALSE(recv.poll(wakes.waker()));
    { auto drop = std::move(tx); }
    EXPECT_EQ(wakes.count(), 1u);
    EXPECT_TRUE(recv.poll(wakes.waker()));
    EXPECT_EQ(recv.take(), std::nullopt);
}

// With one slot, filled by 0, the three sends queue up behind it. Each receive then frees the slot
// for exactly one of them: taking 0 serves s1, taking 1 serves s2, taking 2 serves s3.
TEST(Mpsc, WaitingSendersGetRoomInTheOrderTheyStartedWaiting) {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    WakeCounter w1, w2, w3;
    auto s1 = tx.send(1);
    auto s2 = tx.send(2);
    auto s3 = tx.send(3);
    EXPECT_FALSE(s1.poll(w1.waker()));
    EXPECT_FALSE(s2.poll(w2.waker()));
    EXPECT_FALSE(s3.poll(w3.waker()));
    // A waiting queue means no room for try_send either, even when a slot frees up.
    EXPECT_EQ(rx.try_recv().value(), 0);
    // The slot already belongs to s1 although s1 has not been polled again, so the queue is empty
    // and yet try_send(9) finds the channel full.
    EXPECT_EQ(w1.count(), 1u);
    EXPECT_EQ(w2.count(), 0u);
    EXPECT_TRUE(tx.try_send(9).error().is_full());
    // Polling the later ones first changes nothing: the freed slot is the first sender's.
    EXPECT_FALSE(s3.poll(w3.waker()));
    EXPECT_FALSE(s2.poll(w2.waker()));
    EXPECT_TRUE(s1.poll(w1.waker()));
    EXPECT_TRUE(s1.take());
    EXPECT_EQ(rx.try_recv().value(), 1);
    // Taking 1 wakes s2 alone; w3 stays at zero until its own turn.
    EXPECT_EQ(w2.count(), 1u);
    EXPECT_EQ(w3.count(), 0u);
    EXPECT_TRUE(s2.poll(w2.waker()));
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_TRUE(s3.poll(w3.waker()));
    EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Mpsc, ADroppedWaitingSenderPassesItsSlotOn) {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    WakeCounter w1, w2;
    // Created before s1 but polled after it: the place in the waiting line comes from the first
    // poll, not from the call to send().
    auto s2 = tx.send(2);
    {
        auto s1 = tx.send(1);
        EXPECT_FALSE(s1.poll(w1.waker()));
        EXPECT_FALSE(s2.poll(w2.waker()));
        EXPECT_EQ(rx.try_recv().value(), 0);  // slot granted to s1 ...
        EXPECT_EQ(w2.count(), 0u);
    }  // ... which is dropped before using it
    EXPECT_EQ(w2.count(), 1u);
    EXPECT_TRUE(s2.poll(w2.waker()));
    EXPECT_EQ(rx.try_recv().value(), 2);
    // Empty shows that the 1 of the dropped send never reached the queue.
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);
}

TEST(Mpsc, ReceiverGoneFailsWaitingSendersWithTheirValues) {
    auto [tx, rx] = rt::mpsc::channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("held"));
    WakeCounter wakes;
    auto send = tx.send("waiting");
    EXPECT_FALSE(send.poll(wakes.waker()));
    { auto drop = std::move(rx); }
    // The wake here brings no slot: "held" was never received, and the send is woken only to fail
    // and give its value back.
    EXPECT_EQ(wakes.count(), 1u);
    ASSERT_TRUE(send.poll(wakes.waker()));
    auto result = send.take();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().value, "waiting");
}

TEST(Mpsc, CloseKeepsQueuedValuesReceivable) {
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    rx.close();
    // One of the two slots is free, so the refusal comes from close() and not from a lack of room.
    EXPECT_TRUE(tx.try_send(2).error().is_closed());
    EXPECT_EQ(rx.try_recv().value(), 1);
    // The sender is still alive; a closed channel with an empty queue and no permit outstanding is
    // at its end all the same.
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Disconnected);
}

// A permit taken before close() still delivers; the receiver reports the end only once
// every such permit is used or dropped, and is woken when that happens.
TEST(Mpsc, PermitsTakenBeforeCloseStillDeliver) {
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    auto used = tx.try_reserve();
    auto unused = tx.try_reserve();
    ASSERT_TRUE(used);
    ASSERT_TRUE(unused);
    // Two permits and this value take three of the four slots, so the refusals after close()
    // cannot be due to a full channel.
    ASSERT_TRUE(tx.try_send(1));
    rx.close();
    EXPECT_TRUE(tx.try_send(2).error().is_closed());
    EXPECT_EQ(tx.try_reserve().error(), rt::mpsc::TryReserveError::Closed);

    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty) << "two permits may still send";
    // Sending consumes the permit, hence the move. There is no result to check, as the slot was
    // set aside beforehand.
    std::move(*used).send(3);
    EXPECT_EQ(rx.try_recv().value(), 3);

    WakeCounter wakes;
    auto last = rx.recv();
    // The unused permit alone keeps this receive waiting; dropping it must wake the receiver, or
    // it would wait for a value that nobody can send.
    EXPECT_FALSE(last.poll(wakes.waker()));
    { auto drop = std::move(*unused); }
    EXPECT_EQ(wakes.count(), 1u);
    ASSERT_TRUE(last.poll(wakes.waker()));
    EXPECT_FALSE(last.take());
}

// A waiting sender granted a slot just before close() fails with its value, and giving that
// slot back ends the channel for a waiting receiver.
TEST(Mpsc, AGrantedSenderFailingAfterCloseEndsTheChannel) {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    WakeCounter wakes;
    auto send = tx.send(2);
    EXPECT_FALSE(send.poll(wakes.waker()));
    EXPECT_EQ(rx.try_recv().value(), 1);  // grants the slot to the waiting send
    rx.close();
    auto end = rx.recv();
    EXPECT_FALSE(end.poll(wakes.waker())) << "the granted slot is still held";
    // The send is run to its failure before the receive is polled again, because that failure is
    // what gives back the last slot. Both futures share one WakeCounter, so the poll results are
    // checked rather than the counts.
    ASSERT_TRUE(send.poll(wakes.waker()));
    auto failed = send.take();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().value, 2);
    ASSERT_TRUE(end.poll(wakes.waker()));
    EXPECT_FALSE(end.take());
}

TEST(Mpsc, PermitsReserveSlotsAndKeepTheChannelOpen) {
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    auto p1 = tx.try_reserve();
    ASSERT_TRUE(p1);
    auto p2 = tx.try_reserve();
    ASSERT_TRUE(p2);
    EXPECT_EQ(tx.try_reserve().error(), rt::mpsc::TryReserveError::Full);
    EXPECT_TRUE(tx.try_send(5).error().is_full());
    // Permits count against the capacity as queued values do: two slots less two permits leaves 0,
    // and dropping p2 brings it to 1.
    EXPECT_EQ(tx.capacity(), 0u);

    { auto drop = std::move(*p2); }  // unused permit: the slot comes back
    EXPECT_EQ(tx.capacity(), 1u);

    { auto drop = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty) << "a live permit counts as a sender";
    std::move(*p1).send(7);
    EXPECT_EQ(rx.try_recv().value(), 7);
    // Using p1 queued the 7 and also ended the last sender, so the end follows directly after the
    // value.
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Disconnected);
}

TEST(Mpsc, ReserveWaitsForRoom) {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    WakeCounter wakes;
    auto reserve = tx.reserve();
    EXPECT_FALSE(reserve.poll(wakes.waker()));
    EXPECT_EQ(rx.try_recv().value(), 1);
    ASSERT_TRUE(reserve.poll(wakes.waker()));
    auto permit = reserve.take();
    ASSERT_TRUE(permit);
    std::move(*permit).send(2);
    EXPECT_EQ(rx.try_recv().value(), 2);

    { auto drop = std::move(rx); }
    // With the receiver gone, a reserve finishes at its first poll with an error instead of
    // joining a waiting line that would never move.
    auto after = tx.reserve();
    ASSERT_TRUE(after.poll(wakes.waker()));
    EXPECT_FALSE(after.take());
}

TEST(Mpsc, UnboundedSendNeverWaits) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    // Nothing is received during the loop, so all 1000 values are queued at once; send() returns
    // its result directly and needs no poll.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.len(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
    { auto drop = std::move(rx); }
    auto failed = tx.send(5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().value, 5);
}

// Gathers values until recv() yields nothing, which needs every sender gone: a caller that keeps
// its own sender alive never sees this task finish. The receiver is taken by value so that it
// lives as long as the task.
rt::Task<std::vector<int>> collect(rt::mpsc::Receiver<int> rx) {
    std::vector<int> got;
    while (auto value = co_await rx.recv()) got.push_back(*value);
    co_return got;
}

// Sends `first` up to `first + count - 1`. Returns the count, or -1 once a send fails, so a lost
// receiver shows in the join result.
rt::Task<int> produce(rt::mpsc::Sender<int> tx, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        auto sent = co_await tx.send(i);
        if (!sent) co_return -1;
    }
    co_return count;
}

// Plain threads and tasks on a multi-thread runtime, on both ends of capacity-1 channels,
// so that every side has to wait for the other many times.
TEST(Mpsc, BlockingAndAsyncEndsInteroperateAcrossThreads) {
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    constexpr int kCount = 2000;

    // Plain threads send, a task receives.
    {
        auto [tx, rx] = rt::mpsc::channel<int>(1);
        auto receiver = runtime->spawn(collect(std::move(rx)));
        std::vector<std::thread> senders;
        for (int t = 0; t < 2; ++t) {
            // Each thread holds its own clone. Once the original is dropped below, the channel
            // closes when the second thread ends, which lets collect() return.
            senders.emplace_back([tx, t] {
                for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(t * kCount + i));
            });
        }
        { auto drop = std::move(tx); }
        for (auto& s : senders) s.join();
        auto got = receiver.blocking_join();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 2u * kCount);
        // Per sender, order is kept.
        int next[2] = {0, kCount};
        for (int v : *got) {
            // The value tells its sender: 2500 / 2000 is 1, the thread that counts from 2000. The
            // two sequences may interleave freely, but each must rise by one.
            const int t = v / kCount;
            ASSERT_EQ(v, next[t]++);
        }
    }
    // Tasks send, a plain thread receives.
    {
        auto [tx, rx] = rt::mpsc::channel<int>(1);
        auto a = runtime->spawn(produce(tx, 0, kCount));
        auto b = runtime->spawn(produce(tx, kCount, kCount));
        { auto drop = std::move(tx); }
        std::vector<int> got;
        while (auto v = rx.blocking_recv()) got.push_back(*v);
        EXPECT_EQ(got.size(), 2u * kCount);
        // Joined only after the drain: with a single slot, a producer cannot finish while its
        // values are left unreceived.
        EXPECT_EQ(a.blocking_join().value(), kCount);
        EXPECT_EQ(b.blocking_join().value(), kCount);
    }
}

// Gives block_on something to drive when only the other tasks of the runtime matter.
rt::Task<void> nothing() { co_return; }

rt::Task<void> blocking_recv_inside_a_task(rt::mpsc::Receiver<int> rx) {
    (void)rx.blocking_recv();
    co_return;
}

TEST(Mpsc, BlockingReceiveOnARuntimeThreadIsAFatalErrorOfTheTask) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    // `tx` stays alive and the queue is empty, so the receive has neither a value nor an end to
    // return and would have to block.
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto handle = runtime->spawn(blocking_recv_inside_a_task(std::move(rx)));
    // A current-thread runtime has no workers: the spawned task gets its turn while this thread is
    // inside block_on, and the join below relies on that.
    runtime->block_on(nothing());
    auto outcome = handle.blocking_join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_fatal());
    EXPECT_NE(outcome.error().message().find("Cannot block the current thread from within a runtime"),
              std::string::npos);
}

}  // namespace
