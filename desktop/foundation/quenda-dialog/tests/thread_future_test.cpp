// The dialog thread and its future, with jobs that stand in for a person: each waits for
// the test to let it answer.

#include <quenda/dialog/thread_future.hpp>

#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <quenda/base/fatal.hpp>

#include "waker_probe.hpp"

namespace quenda::dialog {
namespace {

using testing::eventually;
using testing::ProbeWaker;

// A job that answers `value` once the gate opens; `started` is set when it runs (the
// thread then holds the result lock).
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> started;
    std::future<void> running = started.get_future();
};

TEST(ThreadFuture, AnAnswerStoredBeforeTheFirstPollIsReadyAtOnceAndStoresNoWaker) {
    auto future = ThreadFuture<int>::start([] { return 7; });
    ASSERT_TRUE(eventually([&] { return future.thread_finished(); }));
    ProbeWaker probe;
    ASSERT_TRUE(future.poll(probe.waker));
    EXPECT_EQ(future.take(), 7);
    probe.waker.reset();
    EXPECT_TRUE(probe.counts->released) << "the ready poll kept a waker";
    EXPECT_EQ(probe.counts->wakes, 0);
}

TEST(ThreadFuture, RepeatedPollsKeepOnlyTheLastWaker) {
    Gate gate;
    auto future = ThreadFuture<int>::start([opened = gate.opened] {
        opened.wait();
        return 3;
    });
    ProbeWaker first;
    ProbeWaker second;
    EXPECT_FALSE(future.poll(first.waker));
    EXPECT_FALSE(future.poll(second.waker));
    first.waker.reset();
    EXPECT_TRUE(first.counts->released) << "the replaced waker is still held";
    gate.open.set_value();
    ASSERT_TRUE(eventually([&] { return second.counts->wakes.load() == 1; }));
    EXPECT_EQ(first.counts->wakes, 0);
    ASSERT_TRUE(future.poll(second.waker));
    EXPECT_EQ(future.take(), 3);
}

TEST(ThreadFuture, AFutureDroppedWhileOpenLetsTheDialogFinishAndFreesTheState) {
    Gate gate;
    auto answer = std::make_shared<std::weak_ptr<int>>();
    ProbeWaker probe;
    {
        auto future = ThreadFuture<std::shared_ptr<int>>::start([opened = gate.opened, answer] {
            opened.wait();
            auto value = std::make_shared<int>(5);
            *answer = value;
            return value;
        });
        EXPECT_FALSE(future.poll(probe.waker));
    }
    probe.waker.reset();
    EXPECT_FALSE(probe.counts->released) << "the dialog's state went with the future";
    gate.open.set_value();
    // The thread wakes the registered waker (a task that no longer waits) and lets it go;
    // the answer nobody took goes with the last reference.
    ASSERT_TRUE(eventually([&] { return probe.counts->released.load(); }));
    EXPECT_EQ(probe.counts->wakes, 1);
    EXPECT_TRUE(eventually([&] { return answer->expired(); }));
}

TEST(ThreadFuture, TwoDialogsStartedBackToBackAreOpenAtOnceEachWithItsOwnAnswer) {
    // Neither job answers before both are running: one thread for both would never answer.
    auto both = std::make_shared<std::latch>(2);
    auto first = ThreadFuture<std::string>::start([both] {
        both->arrive_and_wait();
        return std::string("first");
    });
    auto second = ThreadFuture<std::string>::start([both] {
        both->arrive_and_wait();
        return std::string("second");
    });
    EXPECT_EQ(rt::blocking_wait(first), "first");
    EXPECT_EQ(rt::blocking_wait(second), "second");
}

TEST(ThreadFuture, AnAnswerStoredBetweenTheBusyAttemptAndTheRegistrationIsNotLost) {
    // The hook below puts the thread's completion into that gap on every round; the rounds only
    // vary what else the two threads happen to do around it.
    for (int round = 0; round < 100; ++round) {
        Gate gate;
        auto future = ThreadFuture<int>::start([opened = gate.opened, started = std::move(gate.started), round]() mutable {
            started.set_value();
            opened.wait();
            return round;
        });
        gate.running.wait();
        ProbeWaker probe;
        // The thread stores the answer, releases the result lock and empties the (still
        // empty) waker slot before this poll registers its waker.
        const bool ready = future.poll_with(probe.waker, [&] {
            gate.open.set_value();
            ASSERT_TRUE(eventually([&] { return future.thread_finished(); }));
        });
        ASSERT_TRUE(ready) << "round " << round << ": a completion nobody will wake";
        ASSERT_EQ(future.take(), round);
    }
}

TEST(ThreadFuture, AJobThatFailsGivesTheEmptyAnswer) {
    auto fatal = ThreadFuture<std::optional<std::string>>::start([]() -> std::optional<std::string> {
        base::fatal("a dialog job that met a programming error");
    });
    EXPECT_EQ(rt::blocking_wait(fatal), std::nullopt);
    auto thrown = ThreadFuture<std::optional<std::string>>::start([]() -> std::optional<std::string> {
        throw std::runtime_error("unexpected");
    });
    EXPECT_EQ(rt::blocking_wait(thrown), std::nullopt);
}

}  // namespace
}  // namespace quenda::dialog
