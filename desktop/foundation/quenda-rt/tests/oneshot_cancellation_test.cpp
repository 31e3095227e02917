/*
 * Checks the one-time signals of the runtime: a oneshot value, a cancellation token, and a
 * shutdown signal that pairs a termination token with a completion token. Copies of a token or
 * signal share their state, so the tests cancel through one copy and wait on another. The
 * single-threaded tests poll futures by hand with a WakeCounter. The actor tests run the whole
 * path: terminate() asks the loop to stop, the loop notices at its next select, and complete()
 * tells those waiting that it has ended.
 */
#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace rt = quenda::rt;
using rt::testing::WakeCounter;

namespace {

TEST(Oneshot, DeliversOneValue) {
    auto [tx, rx] = rt::oneshot::channel<std::string>();
    // Looking too early reports Empty and leaves the receiver usable for the real receive below.
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Empty);
    ASSERT_TRUE(std::move(tx).send("reply"));
    EXPECT_EQ(rx.blocking_recv().value(), "reply");
}

TEST(Oneshot, ADroppedSenderGivesChannelClosed) {
    auto [tx, rx] = rt::oneshot::channel<int>();
    WakeCounter wakes;
    // The receiver is itself the future, so it is polled directly and keeps the waker that the
    // sender's drop must wake.
    EXPECT_FALSE(rx.poll(wakes.waker()));
    { auto drop = std::move(tx); }
    EXPECT_EQ(wakes.count(), 1u);
    ASSERT_TRUE(rx.poll(wakes.waker()));
    auto outcome = rx.take();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_error().message(), "channel closed");
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Closed);
}

TEST(Oneshot, SendingToADroppedReceiverHandsTheValueBack) {
    auto [tx, rx] = rt::oneshot::channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    WakeCounter wakes;
    // Lets a sender learn that its receiver has gone without giving up its value.
    auto closed = tx.closed();
    EXPECT_FALSE(closed.poll(wakes.waker()));
    { auto drop = std::move(rx); }
    EXPECT_EQ(wakes.count(), 1u);
    EXPECT_TRUE(closed.poll(wakes.waker()));
    EXPECT_TRUE(tx.is_closed());
    auto sent = std::move(tx).send("lost");
    ASSERT_FALSE(sent);
    // The error is the unsent value itself, not a struct around it as in mpsc.
    EXPECT_EQ(sent.error(), "lost");
}

// Returns the flag as seen on resuming, so the test also learns that the token already reads as
// cancelled when a waiter wakes.
rt::Task<bool> wait_for(rt::CancellationToken token) {
    co_await token.cancelled();
    co_return token.is_cancelled();
}

TEST(CancellationToken, CancellingWakesEveryWaiterOnEveryThread) {
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    rt::CancellationToken token;
    std::vector<rt::JoinHandle<bool>> tasks;
    for (int i = 0; i < 16; ++i) tasks.push_back(runtime->spawn(wait_for(token)));
    std::atomic<int> threads_woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([clone = token, &threads_woken] {
            clone.blocking_wait();
            ++threads_woken;
        });
    }
    // A future that is registered and then dropped must not disturb the others.
    {
        WakeCounter wakes;
        // Polled once, then destroyed at the brace while still registered; cancel() must later
        // pass over it and reach the others.
        auto abandoned = token.cancelled();
        EXPECT_FALSE(abandoned.poll(wakes.waker()));
    }
    EXPECT_FALSE(token.is_cancelled());
    auto copy = token;
    copy.cancel();
    // Some waiters may only start after cancel(); they count too, since a cancelled token stays
    // cancelled. A missed waiter would hang its join.
    for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().value());
    for (auto& t : threads) t.join();
    EXPECT_EQ(threads_woken.load(), 4);
}

TEST(CancellationToken, CancellationIsStickyIdempotentAndSeenByLateWaiters) {
    rt::CancellationToken token;
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    WakeCounter wakes;
    auto late = token.cancelled();
    EXPECT_TRUE(late.poll(wakes.waker()));
    token.blocking_wait();  // returns at once
    EXPECT_FALSE(rt::CancellationToken().is_cancelled()) << "a new token is independent";
}

TEST(ShutdownSignal, TokensAreSharedByCopiesAndIndependentOfEachOther) {
    rt::ShutdownSignal signal;
    const rt::ShutdownSignal held_by_handle = signal;
    WakeCounter wakes;
    auto termination = signal.wait_for_termination();
    auto completion = held_by_handle.wait_for_completion();
    EXPECT_FALSE(termination.poll(wakes.waker()));
    EXPECT_FALSE(completion.poll(wakes.waker()));

    // Works through a const copy and reaches the future made from `signal`, as both share the same
    // tokens.
    held_by_handle.terminate();
    EXPECT_TRUE(termination.poll(wakes.waker()));
    EXPECT_FALSE(completion.poll(wakes.waker())) << "terminate does not complete";
    signal.complete();
    EXPECT_TRUE(completion.poll(wakes.waker()));
}

TEST(ShutdownSignal, CompletedFirstMakesALaterWaitFinishAtOnce) {
    rt::ShutdownSignal signal;
    signal.complete();  // the actor's loop ended on its own
    signal.terminate();
    WakeCounter wakes;
    // The wait starts after complete() and still finishes at its first poll, so the order of
    // waiting and completing does not matter.
    auto wait = signal.wait_for_completion();
    EXPECT_TRUE(wait.poll(wakes.waker()));
}

TEST(ShutdownSignal, DroppingCopiesNeverCancels) {
    rt::ShutdownSignal signal;
    { rt::ShutdownSignal copy = signal; }
    EXPECT_FALSE(signal.termination.is_cancelled());
    EXPECT_FALSE(signal.completion.is_cancelled());
}

// One request to the test actor: the test holds the handling midway by keeping back `go`, and sees
// its end through `done`.
struct Request {
    rt::oneshot::Receiver<int> go;       // the work of the request waits for this
    rt::oneshot::Sender<int> done;       // the reply
};

// The loop of a stoppable actor: a select over its queue and its stop request; whatever
// ended the loop, it completes its signal first.
rt::Task<int> actor_loop(rt::mpsc::Receiver<Request> requests, rt::ShutdownSignal signal) {
    int handled = 0;
    for (;;) {
        // Index 0 is the queue and index 1 the stop request. An empty value at index 0 means the
        // queue has closed, which ends the loop as well.
        auto event = co_await rt::select(requests.recv(), signal.wait_for_termination());
        if (event.index() == 1) break;
        auto& request = std::get<0>(event);
        if (!request) break;
        // Awaited outside the select, so a termination arriving now is not noticed until this
        // request has been answered. A dropped `go` sender yields -1.
        auto go = co_await request->go;
        (void)std::move(request->done).send(go.value_or(-1));
        ++handled;
    }
    // Both ways out of the loop pass here; without it wait_for_completion() would never finish.
    signal.complete();
    co_return handled;
}

TEST(ShutdownSignal, ATerminationDuringARequestTakesEffectAtTheActorsNextWait) {
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    rt::ShutdownSignal signal;
    auto [tx, rx] = rt::mpsc::channel<Request>(1);
    auto actor = runtime->spawn(actor_loop(std::move(rx), signal));

    auto [go_tx, go_rx] = rt::oneshot::channel<int>();
    auto [done_tx, done_rx] = rt::oneshot::channel<int>();
    ASSERT_TRUE(tx.blocking_send(Request{std::move(go_rx), std::move(done_tx)}));
    // Wait until the actor has taken the request: with one slot, room means an empty queue.
    auto permit = rt::blocking_wait(tx.reserve());
    ASSERT_TRUE(permit);
    { auto drop = std::move(*permit); }

    // The actor has taken the request and cannot get past `go`, so the termination finds it
    // mid-request and completion must stay unset until 5 is sent.
    signal.terminate();
    EXPECT_FALSE(signal.completion.is_cancelled());
    ASSERT_TRUE(std::move(go_tx).send(5));
    EXPECT_EQ(done_rx.blocking_recv().value(), 5) << "the request being handled is finished";
    rt::blocking_wait(signal.wait_for_completion());
    EXPECT_EQ(actor.blocking_join().value(), 1);
}

TEST(ShutdownSignal, AnActorWhoseQueueClosedHasAlreadyCompleted) {
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    rt::ShutdownSignal signal;
    auto [tx, rx] = rt::mpsc::channel<Request>(8);
    auto actor = runtime->spawn(actor_loop(std::move(rx), signal));
    { auto drop = std::move(tx); }
    // The loop completes its signal before it returns, so once this join is through, completion is
    // already set. The 0 says no request was handled.
    EXPECT_EQ(actor.blocking_join().value(), 0);
    signal.terminate();  // changes nothing
    WakeCounter wakes;
    auto completion = signal.wait_for_completion();
    EXPECT_TRUE(completion.poll(wakes.waker()));
}

}  // namespace
