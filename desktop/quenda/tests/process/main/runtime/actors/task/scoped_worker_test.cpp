// The scoped worker executor with scripted workers and spawner on a manual clock.

#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"

#include <quenda/task/scoped_worker.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/store/model/tasks.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace quenda::task {
namespace {

using namespace std::chrono_literals;
using testing::Driver;
using testing::SpawnerScript;
using P = TaskPriority;
constexpr TaskProfile kCpu = TaskProfile::CPUBound;
constexpr TaskProfile kIo = TaskProfile::IOBound;

// Builds a request directly, without a manager. The hash is derived from the identifier, so two
// requests from here with different identifiers do not look identical. By default there is no
// concurrency limit for the kind.
SharedTaskRequest request(TaskRequestId id, P priority, TaskProfile profile = kCpu, std::string kind = "k",
                          bool poisonous = false, std::optional<std::uint64_t> max_concurrency = std::nullopt) {
    return std::make_shared<const TaskRequest>(TaskRequest{id, std::move(kind), TaskArgs{}, "hash" + std::to_string(id),
                                                           priority, profile, poisonous, max_concurrency});
}

TaskResult result() {
    tasks::register_task_types();
    return store::CheckPermissionsTaskResult{true, false, true, false};
}

// One executor over a scripted spawner.
struct Rig {
    Driver d;
    std::shared_ptr<SpawnerScript> spawner = std::make_shared<SpawnerScript>();
    std::shared_ptr<ScopedWorkerExecutor> executor;
    std::vector<rt::JoinHandle<TaskOutcome>> runs;

    // The three numbers are the budgets of CPU workers: 8 in total, 4 for normal priority and 2
    // for low priority.
    explicit Rig(ScopedWorkerExecutorConstraints constraints = {8, 4, 2}) {
        // The spawner shares the driver's manual clock, so worker activity and the executor's idle
        // check are measured on the same time, which moves only when a test advances it.
        spawner->clock = d.clock;
        d.call([&] {
            executor = ScopedWorkerExecutor::create(std::make_shared<testing::ScriptedSpawner>(spawner),
                                                    std::make_shared<testing::AnyKind>(), constraints);
        });
        d.settle();
    }
    // The executor goes first and the driver then settles, so whatever it leaves behind winds down
    // while the clock and the spawner still exist. Tests that have already dropped the executor
    // are fine, as resetting an empty pointer does nothing.
    ~Rig() {
        executor.reset();
        d.settle();
    }
    // Queues a run; its outcome is runs[index].
    std::size_t run(SharedTaskRequest r) {
        // Does not settle: a test may queue several requests before any of them is considered.
        // Call settle before checking what started.
        runs.push_back(d.spawn(executor->execute(std::move(r))));
        return runs.size() - 1;
    }
    void finish(TaskRequestId id, TaskOutcome outcome = testing::ok(TaskResult{})) {
        auto worker = spawner->worker_of(id);
        // A failed ASSERT returns from this helper only, not from the test that called it, so the
        // test goes on with the request unfinished.
        ASSERT_NE(worker, nullptr) << id;
        worker->finish(id, std::move(outcome));
        d.settle();
    }
    bool started(TaskRequestId id) const { return spawner->started_request(id); }
    template <class T>
    T await(rt::Task<T> task) {
        return d.wait(d.spawn(std::move(task)));
    }
    void await(rt::Task<void> task) { d.wait(d.spawn(std::move(task))); }
};

bool logged(const quenda::testing::LogCapture& logs, log::Level level, std::string_view text) {
    return logs.contains(level, kScopedWorkerTarget, text);
}

TEST(ScopedWorkerExecutor, WithNoWorkersAnIoBoundRequestStartsOnANewWorkerInTheFirstPass) {
    Rig rig;
    rig.run(request(1, P::Normal, kIo));
    // The clock is not advanced, so the start comes from the notification that the request sent
    // and not from the scheduling tick.
    rig.d.settle();
    EXPECT_EQ(rig.spawner->spawned_for, (std::vector<TaskRequestId>{1}));
    ASSERT_EQ(rig.spawner->workers.size(), 1u);
    EXPECT_TRUE(rig.spawner->workers[0]->runs(1));
    rig.finish(1, testing::ok(result()));
    EXPECT_EQ(rig.d.wait(std::move(rig.runs[0])), testing::ok(result()));
}

TEST(ScopedWorkerExecutor, APoisonousRequestNeverReusesAWorker) {
    // The ordinary request is the control: it reuses the idle worker and the count stays 1. The
    // poisonous one finds the same idle worker and still gets a second.
    for (const bool poisonous : {false, true}) {
        SCOPED_TRACE(poisonous);
        Rig rig;
        rig.run(request(1, P::Normal));
        rig.d.settle();
        rig.finish(1);  // worker 1 is idle now and accepts anything
        rig.run(request(2, P::Normal, kCpu, "k", poisonous));
        rig.d.settle();
        EXPECT_TRUE(rig.started(2));
        EXPECT_EQ(rig.spawner->workers.size(), poisonous ? 2u : 1u);
    }
}

TEST(ScopedWorkerExecutor, CpuBudgetsCountWorkersInTheClassOfTheirMostUrgentCpuBoundRequest) {
    struct Row {
        const char* name;
        std::vector<std::pair<P, TaskProfile>> running;
        P priority;
        bool starts;
    };
    // With budgets of 4, 2 and 1, two normal workers fill the normal budget, so another Normal
    // waits, while High is measured against the total alone (2 of 4) and starts. One Background
    // worker already fills the low budget, so a Low request waits. IO-bound work is not counted,
    // so two such workers leave a Normal request all its room.
    const Row rows[] = {
        {"normal budget reached below the total budget", {{P::Normal, kCpu}, {P::Normal, kCpu}}, P::Normal, false},
        {"normal below its budget", {{P::Normal, kCpu}}, P::Normal, true},
        {"high is not held by the normal budget", {{P::Normal, kCpu}, {P::Normal, kCpu}}, P::High, true},
        {"a worker running only background work counts as low", {{P::Background, kCpu}}, P::Low, false},
        {"background waits on a low worker too", {{P::Low, kCpu}}, P::Background, false},
        {"a worker running only io-bound work counts in no class", {{P::Normal, kIo}, {P::Normal, kIo}}, P::Normal, true},
        {"high class at the total budget", {{P::Critical, kCpu}, {P::High, kCpu}, {P::High, kCpu}, {P::Critical, kCpu}},
         P::Critical, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig({4, 2, 1});
        TaskRequestId id = 0;
        for (const auto& [priority, profile] : row.running) {
            // Started one at a time and checked, because a single pass starts at most one request.
            // The row's question is asked only once the described load is really running.
            rig.run(request(++id, priority, profile));
            rig.d.settle();
            ASSERT_TRUE(rig.started(id));
        }
        rig.run(request(100, row.priority));
        rig.d.settle();
        EXPECT_EQ(rig.started(100), row.starts);
        // The budget is re-checked every second, not only on notifications.
        rig.d.advance(1s);
        // The same answer after a tick: a request over budget stays queued as long as no worker is
        // released.
        EXPECT_EQ(rig.started(100), row.starts);
    }
}

TEST(ScopedWorkerExecutor, AKindAtItsConcurrencyLimitIsPassedOverAndALessUrgentRequestBehindItStarts) {
    Rig rig;
    rig.run(request(1, P::Normal, kCpu, "transcribe_media", false, 1));
    rig.d.settle();
    ASSERT_TRUE(rig.started(1));
    // Request 2 is the most urgent and the worker budgets have room, but its kind allows one run
    // and request 1 holds it. The pass goes on to the next entry instead of stopping at the first
    // one it cannot start.
    rig.run(request(2, P::High, kCpu, "transcribe_media", false, 1));
    rig.run(request(3, P::Low, kCpu, "compute_waveform"));
    rig.d.settle();
    EXPECT_FALSE(rig.started(2));
    EXPECT_TRUE(rig.started(3));
    // The end of request 1 triggers a pass by itself: request 2 starts without the clock moving.
    rig.finish(1);
    EXPECT_TRUE(rig.started(2));
}

TEST(ScopedWorkerExecutor, AHoldLetsOnlyMoreUrgentRequestsStartUntilItExpires) {
    struct Row {
        P hold;
        std::vector<TaskRequestId> starters;  // ids 1..5 are Critical..Background
    };
    const Row rows[] = {
        {P::Normal, {1, 2}},
        {P::Critical, {}},
        {P::Background, {1, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(priority_name(row.hold));
        Rig rig;
        rig.await(rig.executor->hold(row.hold, 2s));
        // Relies on the order of the priority values, from Critical as 0 to Background as 4. A
        // hold also stops requests of its own priority: with a Normal hold, only Critical and High
        // (1 and 2) get through.
        for (TaskRequestId id = 1; id <= 5; ++id) rig.run(request(id, static_cast<P>(id - 1), kIo));
        rig.d.settle();
        rig.d.advance(1s);
        std::vector<TaskRequestId> started = *rig.spawner->started;
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, row.starters);
        // The clock goes on to 7 s. After a Critical hold all five requests are still waiting when
        // it expires at 2 s, and a tick starts one of them, so several more ticks are needed for
        // the last.
        for (int i = 0; i < 6; ++i) rig.d.advance(1s);
        EXPECT_EQ(rig.spawner->started->size(), 5u);
    }
}

TEST(ScopedWorkerExecutor, EqualPrioritiesStartInArrivalOrderAndARaisedEntryMovesAhead) {
    for (const bool raise : {false, true}) {
        SCOPED_TRACE(raise);
        Rig rig;
        // Nothing is more urgent than Critical, so this hold keeps the whole queue back while it
        // is filled. The later starts then show the order of the queue and not the moment each
        // request arrived.
        rig.await(rig.executor->hold(P::Critical, 1s));
        rig.run(request(1, P::Normal, kIo));
        rig.run(request(2, P::Normal, kIo));
        rig.run(request(3, P::Low, kIo));
        rig.d.settle();
        if (raise) {
            ASSERT_TRUE(rig.await(rig.executor->raise_priority(3, P::High)).has_value());
        }
        EXPECT_TRUE(rig.spawner->started->empty());
        // One start per tick, hence three steps. Raised to High, request 3 passes the two Normal
        // ones, which keep their arrival order: 3, 1, 2.
        for (int i = 0; i < 3; ++i) rig.d.advance(1s);
        EXPECT_EQ(*rig.spawner->started, (raise ? std::vector<TaskRequestId>{3, 1, 2} : std::vector<TaskRequestId>{1, 2, 3}));
    }
}

TEST(ScopedWorkerExecutor, ARaisedEntryIsStillHeldByItsRequestsOwnPriority) {
    Rig rig;
    rig.await(rig.executor->hold(P::Normal, 10s));
    rig.run(request(1, P::Low, kIo));
    rig.d.settle();
    // Raising changes the place in the queue but not the priority that a hold looks at. Request 1
    // now stands first and is still Low for the Normal hold, so it is passed over and request 2,
    // which is High, starts.
    ASSERT_TRUE(rig.await(rig.executor->raise_priority(1, P::Critical)).has_value());
    rig.run(request(2, P::High, kIo));
    rig.d.settle();
    rig.d.advance(1s);
    EXPECT_EQ(*rig.spawner->started, (std::vector<TaskRequestId>{2}));
}

TEST(ScopedWorkerExecutor, AWorkerIdleExactlyOneSecondSurvivesACollectionAndOneIdleLongerIsDropped) {
    struct Row {
        rt::Duration before;  // how long before the start the worker was last active
        bool dropped;
    };
    for (const Row row : {Row{0ms, false}, Row{1ms, true}}) {
        SCOPED_TRACE(row.dropped);
        quenda::testing::LogCapture logs;
        Rig rig;
        rig.run(request(1, P::Normal, kIo));
        rig.d.settle();
        rig.finish(1);
        // Sets the last activity by hand. At the collection one second later the idle time is
        // exactly 1000 ms in the first row and 1001 ms in the second, so the limit itself still
        // counts as within the period.
        rig.spawner->workers[0]->last_activity = rig.d.clock.now() - row.before;
        rig.d.advance(1s);  // the collection at 1 s
        EXPECT_EQ(logged(logs, log::Level::Debug, "Dropping task worker after inactivity period [worker 1]"),
                  row.dropped);
        rig.run(request(2, P::Normal, kIo));
        rig.d.settle();
        EXPECT_TRUE(rig.started(2));
        EXPECT_EQ(rig.spawner->workers.size(), row.dropped ? 2u : 1u);
    }
}

// A pass ends after one start. What is left waits for the next notification or the one-second
// tick, which is why other tests here advance the clock several times to see several starts.
TEST(ScopedWorkerExecutor, TwoStartableRequestsStartInTwoPasses) {
    Rig rig;
    rig.spawner->failures = 1;  // the first pass ends without starting 1
    rig.run(request(1, P::Normal, kIo));
    rig.d.settle();
    ASSERT_TRUE(rig.spawner->started->empty());
    rig.run(request(2, P::Normal, kIo));  // its notification's pass starts 1 only
    rig.d.settle();
    EXPECT_EQ(*rig.spawner->started, (std::vector<TaskRequestId>{1}));
    rig.d.advance(1s);  // the next pass, at the scheduling tick
    EXPECT_EQ(*rig.spawner->started, (std::vector<TaskRequestId>{1, 2}));
}

TEST(ScopedWorkerExecutor, ASpawnerErrorIsLoggedAndTheRequestStartsAtALaterPass) {
    quenda::testing::LogCapture logs;
    Rig rig;
    // One spawn fails and later ones succeed. The failure belongs to the pass, not to the request:
    // the caller gets no error and the entry stays queued for the next tick.
    rig.spawner->failures = 1;
    rig.run(request(1, P::Normal, kIo));
    rig.d.settle();
    EXPECT_TRUE(logged(logs, log::Level::Error, "Failed to handle scoped worker request: no worker available"));
    EXPECT_FALSE(rig.started(1));
    rig.d.advance(1s);
    EXPECT_TRUE(rig.started(1));
}

TEST(ScopedWorkerExecutor, AClosedNotificationQueueFailsTheExecution) {
    Rig rig;
    // The executor object still exists but takes no more notifications. A new execution must
    // report that at once, since no pass would ever look at its entry.
    rig.executor->shutdown();
    rig.d.settle();
    const std::size_t run = rig.run(request(1, P::Normal, kIo));
    EXPECT_EQ(rig.d.wait(std::move(rig.runs[run])),
              TaskOutcome(std::unexpected(TaskError::other("Failed to notify worker: channel closed"))));
}

TEST(ScopedWorkerExecutor, AQueuedExecutionFailsWhenTheExecutorIsDropped) {
    Rig rig;
    // The hold keeps the request queued, so no worker owns it when the executor goes. The waiting
    // execution then learns of it through its closed result channel and does not hang.
    rig.await(rig.executor->hold(P::Critical, 10s));
    const std::size_t run = rig.run(request(1, P::Normal, kIo));
    rig.d.settle();
    rig.executor.reset();
    rig.d.settle();
    EXPECT_EQ(rig.d.wait(std::move(rig.runs[run])),
              TaskOutcome(std::unexpected(TaskError::other("Failed to receive result from worker: channel closed"))));
}

TEST(ScopedWorkerExecutor, ACancelledQueuedEntryStillStartsAndIsThenCancelledOnItsWorker) {
    Rig rig;
    rig.await(rig.executor->hold(P::Critical, 1s));
    const std::size_t run = rig.run(request(1, P::Normal, kIo));
    rig.d.settle();
    // The cancel is accepted but does not take the entry out of the queue or end the hold early.
    // It is remembered, and delivered to the worker after the entry starts at 1 s, which produces
    // the cancelled outcome.
    ASSERT_TRUE(rig.await(rig.executor->cancel(1)).has_value());
    rig.d.settle();
    EXPECT_FALSE(rig.started(1));
    rig.d.advance(1s);
    EXPECT_TRUE(rig.started(1));
    EXPECT_EQ(rig.spawner->workers[0]->cancels, (std::vector<TaskRequestId>{1}));
    EXPECT_EQ(rig.d.wait(std::move(rig.runs[run])), TaskOutcome(std::unexpected(TaskError::cancelled())));
}

TEST(ScopedWorkerExecutor, ACancellationBeforeTheExecutionHasListedItsEntryIsKeptForIt) {
    Rig rig;
    // Creating the task does not run it; it begins when it is spawned below. The cancel in between
    // therefore finds no entry for request 1 and has to be kept until one appears.
    rt::Task<TaskOutcome> executing = rig.executor->execute(request(1, P::Normal, kIo));
    ASSERT_TRUE(rig.await(rig.executor->cancel(1)).has_value());
    rig.runs.push_back(rig.d.spawn(std::move(executing)));
    rig.d.settle();
    EXPECT_TRUE(rig.started(1));
    EXPECT_EQ(rig.spawner->workers[0]->cancels, (std::vector<TaskRequestId>{1}));
    // Checked before the wait, so the cancelled outcome is known to have arrived without the clock
    // being advanced.
    ASSERT_TRUE(rig.runs[0].is_finished());
    EXPECT_EQ(rig.d.wait(std::move(rig.runs[0])), TaskOutcome(std::unexpected(TaskError::cancelled())));
}

}  // namespace
}  // namespace quenda::task
