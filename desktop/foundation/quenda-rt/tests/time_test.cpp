/*
 * Checks sleeps, intervals and runtime clocks, mostly on a ManualClock, so hours can pass without
 * real waiting. Hand-polled tests arm a timer by polling, advance the clock and then look at wake
 * counts and ready ticks. Runtime tests pass the clock in through RuntimeOptions: either the test
 * thread advances it, or auto_advance lets it move by itself, except while a blocking job or
 * announced outside work is pending. The last tests use the real clock, with deadlines that are
 * far off or already reached.
 */
#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support.hpp"

namespace rt = quenda::rt;
using namespace std::chrono_literals;
using rt::testing::WakeCounter;

namespace {

const rt::Instant kStart = rt::Instant{} + 1000s;

TEST(ManualClock, SleepCompletesOnlyWhenTheClockReachesItsDeadline) {
    rt::ManualClock clock(kStart);
    WakeCounter wakes;
    auto sleep = rt::sleep(10s, clock);
    EXPECT_EQ(sleep.deadline(), kStart + 10s);
    EXPECT_FALSE(sleep.poll(wakes.waker()));
    EXPECT_EQ(clock.armed_timers(), 1u);
    clock.advance(9s);
    EXPECT_EQ(wakes.count(), 0u);
    EXPECT_FALSE(sleep.poll(wakes.waker()));
    // 9 s plus 1 s lands exactly on the deadline, which already counts as reached. The wake comes
    // from the advance itself; the poll after it only finds the sleep complete.
    clock.advance(1s);
    EXPECT_EQ(wakes.count(), 1u);
    EXPECT_TRUE(sleep.poll(wakes.waker()));
    EXPECT_EQ(clock.armed_timers(), 0u);
}

TEST(ManualClock, DroppingASleepDisarmsIt) {
    rt::ManualClock clock(kStart);
    WakeCounter wakes;
    {
        auto sleep = rt::sleep(1s, clock);
        EXPECT_FALSE(sleep.poll(wakes.waker()));
        EXPECT_EQ(clock.armed_timers(), 1u);
    }
    EXPECT_EQ(clock.armed_timers(), 0u);
    clock.advance(2s);
    EXPECT_EQ(wakes.count(), 0u);
}

TEST(ManualClock, AdvanceToNextTimerJumpsToTheEarliestDeadline) {
    rt::ManualClock clock(kStart);
    WakeCounter wakes;
    auto late = rt::sleep(5s, clock);
    auto early = rt::sleep(2s, clock);
    EXPECT_FALSE(late.poll(wakes.waker()));
    EXPECT_FALSE(early.poll(wakes.waker()));
    ASSERT_TRUE(clock.advance_to_next_timer());
    EXPECT_EQ(clock.now(), kStart + 2s);
    EXPECT_TRUE(early.poll(wakes.waker()));
    EXPECT_FALSE(late.poll(wakes.waker()));
    ASSERT_TRUE(clock.advance_to_next_timer());
    EXPECT_EQ(clock.now(), kStart + 5s);
    // Advancing to 5 s fired the last timer, so nothing is armed and the call reports false, even
    // though `late` was not polled again.
    EXPECT_FALSE(clock.advance_to_next_timer());
}

// Ticks observed when the owner polls after the clock has moved by `gap` since the last tick.
std::vector<rt::Instant> ticks_after(rt::MissedTickBehavior behavior, rt::Duration gap) {
    rt::ManualClock clock(kStart);
    rt::Interval interval(1s, behavior, clock);
    WakeCounter wakes;
    std::vector<rt::Instant> ticks;
    // Collects ticks until one is pending. The pending tick is dropped on return, yet the schedule
    // lives in the interval, so the next call picks up where this one stopped.
    auto take_ready = [&] {
        for (;;) {
            auto tick = interval.tick();
            if (!tick.poll(wakes.waker())) return;
            ticks.push_back(tick.take());
        }
    };
    take_ready();  // the immediate first tick
    clock.advance(gap);
    take_ready();
    clock.advance(1s);
    take_ready();
    return ticks;
}

TEST(Interval, FirstTickIsImmediate) {
    rt::ManualClock clock(kStart);
    rt::Interval interval(5s, rt::MissedTickBehavior::Burst, clock);
    WakeCounter wakes;
    auto tick = interval.tick();
    ASSERT_TRUE(tick.poll(wakes.waker()));
    EXPECT_EQ(tick.take(), kStart);
    auto next = interval.tick();
    EXPECT_FALSE(next.poll(wakes.waker()));
    clock.advance(5s);
    EXPECT_EQ(wakes.count(), 1u);
    ASSERT_TRUE(next.poll(wakes.waker()));
    EXPECT_EQ(next.take(), kStart + 5s);
}

TEST(Interval, MissedTickPolicies) {
    struct Case {
        const char* name;
        rt::MissedTickBehavior behavior;
        rt::Duration gap;
        std::vector<rt::Instant> ticks;
    };
    // The reported instants are the scheduled ones, not the times of the polls. After a gap of 1.5
    // s both policies first give the tick due at 1 s; burst keeps the next at 2 s, while delay
    // counts a full period from the late poll, 1.5 + 1 = 2.5 s.
    const Case cases[] = {
        // On time: same for both.
        {"burst, on time", rt::MissedTickBehavior::Burst, 1s, {kStart, kStart + 1s, kStart + 2s}},
        {"delay, on time", rt::MissedTickBehavior::Delay, 1s, {kStart, kStart + 1s, kStart + 2s}},
        // Busy for three periods: burst catches up with three ticks at once and keeps its
        // schedule; delay ticks once and restarts the period from that late tick.
        {"burst, 3 periods late", rt::MissedTickBehavior::Burst, 3s,
         {kStart, kStart + 1s, kStart + 2s, kStart + 3s, kStart + 4s}},
        {"delay, 3 periods late", rt::MissedTickBehavior::Delay, 3s, {kStart, kStart + 1s, kStart + 4s}},
        // Half a period late.
        {"burst, 1.5 periods", rt::MissedTickBehavior::Burst, 1500ms, {kStart, kStart + 1s, kStart + 2s}},
        {"delay, 1.5 periods", rt::MissedTickBehavior::Delay, 1500ms, {kStart, kStart + 1s, kStart + 2500ms}},
    };
    for (const auto& c : cases) EXPECT_EQ(ticks_after(c.behavior, c.gap), c.ticks) << c.name;
}

TEST(Interval, DelayedTickComesOnePeriodAfterTheLateOne) {
    rt::ManualClock clock(kStart);
    rt::Interval interval(1s, rt::MissedTickBehavior::Delay, clock);
    (void)rt::blocking_wait(interval.tick());
    // The second wait returns without anyone moving the clock further, because the tick due at 1 s
    // is already overdue at 1.5 s.
    clock.advance(1500ms);
    (void)rt::blocking_wait(interval.tick());
    EXPECT_EQ(interval.next_tick(), kStart + 2500ms);
}

rt::Task<int> sleep_and_count(rt::mpsc::Sender<int> progress) {
    int rounds = 0;
    for (int i = 0; i < 3; ++i) {
        co_await rt::sleep(10s);
        ++rounds;
        (void)co_await progress.send(rounds);
    }
    co_return rounds;
}

// A test thread drives time while a task sleeps on the runtime's manual clock.
TEST(ManualClock, DrivesSleepsOfTasksOnAMultiThreadRuntime) {
    rt::ManualClock clock(kStart);
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = 1;
    options.clock = clock;
    auto runtime = rt::Runtime::build(options);
    ASSERT_TRUE(runtime);
    auto [tx, rx] = rt::mpsc::channel<int>(8);
    auto task = runtime->spawn(sleep_and_count(std::move(tx)));
    for (int i = 1; i <= 3; ++i) {
        // Waiting for the armed timer comes before the advance: a sleep armed only afterwards
        // would count its 10 s from the later time, and the receive below would block forever. The
        // receive in turn confirms that this round's sleep is over before the next advance.
        clock.wait_for_armed_timers(1);
        clock.advance(10s);
        EXPECT_EQ(rx.blocking_recv(), i);
    }
    EXPECT_EQ(task.blocking_join().value(), 3);
}

quenda::base::Result<rt::Runtime> auto_advancing(const rt::ManualClock& clock) {
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    return rt::Runtime::build(options);
}

rt::Task<rt::Instant> long_sleeps() {
    co_await rt::sleep(std::chrono::hours(2));
    auto ticks = rt::interval(30min);
    // The first tick is immediate, so four ticks take three periods of 30 minutes: 2 h + 90 min in
    // total.
    for (int i = 0; i < 4; ++i) (void)co_await ticks.tick();
    co_return rt::current_clock().now();
}

TEST(ManualClock, AutoAdvanceRunsSleepingCodeWithoutWaiting) {
    rt::ManualClock clock(kStart);
    auto runtime = auto_advancing(clock);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(long_sleeps()), kStart + 2h + 90min);
}

rt::Task<int> slow_job_then_sleep() {
    // A blocking job in flight keeps the clock still: the 1 s sleep below must not be
    // skipped past while the job runs.
    auto job = rt::spawn_blocking([] { return 7; });
    auto timeout = rt::sleep(1s);
    auto first = co_await rt::select_biased(job, timeout);
    co_return first.index() == 0 ? std::get<0>(first).value() : -1;
}

TEST(ManualClock, AutoAdvanceWaitsForBlockingJobs) {
    rt::ManualClock clock(kStart);
    auto runtime = auto_advancing(clock);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(slow_job_then_sleep()), 7);
    EXPECT_EQ(clock.now(), kStart);
}

// Work of a plain thread, announced before the task waits for it: the thread answers only
// once the task's 1 s sleep is armed, by when a clock that did not wait for it would have
// passed the sleep.
rt::Task<int> outside_work_then_sleep(rt::ManualClock clock) {
    auto [sender, receiver] = rt::oneshot::channel<int>();
    auto work = rt::OutsideWork::begin();
    // Read before the move below hands `work` to the thread. The task returns -2 only after the
    // join, since destroying a joinable std::thread terminates the process.
    const bool announced = static_cast<bool>(work);
    std::thread worker([clock, sender = std::move(sender), work = std::move(work)]() mutable {
        clock.wait_for_armed_timers(1);
        (void)std::move(sender).send(7);
        // The answer is sent before the work is declared over; the other way round the clock could
        // pass the 1 s sleep first and the task would return -1.
        work.end();
    });
    auto timeout = rt::sleep(1s);
    auto first = co_await rt::select_biased(receiver, timeout);
    worker.join();
    if (!announced) co_return -2;
    co_return first.index() == 0 ? std::get<0>(first).value() : -1;
}

TEST(ManualClock, AutoAdvanceWaitsForAnnouncedOutsideWork) {
    rt::ManualClock clock(kStart);
    auto runtime = auto_advancing(clock);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(outside_work_then_sleep(clock)), 7);
    EXPECT_EQ(clock.now(), kStart);
}

rt::Task<bool> announce() { co_return static_cast<bool>(rt::OutsideWork::begin()); }

TEST(ManualClock, OutsideWorkIsAnnouncedOnlyWhereTheClockMovesByItself) {
    EXPECT_FALSE(rt::block_on(announce()));
    // A manual clock alone is not enough: this runtime has no auto_advance, so begin() yields an
    // empty announcement, as it does under the plain block_on above.
    auto plain = rt::Runtime::current_thread(rt::ManualClock(kStart).clock());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->block_on(announce()));
}

rt::Task<int> real_short_sleep() {
    co_await rt::sleep(0ms);
    co_await rt::sleep_until(rt::current_clock().now() - 1s);
    co_return 1;
}

TEST(RealClock, ArmingAndDroppingAFarSleepLeavesNothingBehind) {
    WakeCounter wakes;
    for (int i = 0; i < 100; ++i) {
        auto far = rt::sleep(1h, rt::Clock::real());
        // Each round polls twice with the same waker and then drops the sleep, so neither repeated
        // polling nor dropping may cause a wake.
        EXPECT_FALSE(far.poll(wakes.waker()));
        EXPECT_FALSE(far.poll(wakes.waker()));
    }
    EXPECT_EQ(wakes.count(), 0u);
}

TEST(RealClock, ElapsedDeadlinesCompleteAtOnce) {
    EXPECT_EQ(rt::block_on(real_short_sleep()), 1);
    rt::blocking_sleep(0ms);
}

}  // namespace
