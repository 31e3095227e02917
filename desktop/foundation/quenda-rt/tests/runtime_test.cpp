#include <quenda/rt/rt.hpp>
#include <quenda/rt/workers.hpp>

#include <quenda/base/fatal.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace rt = quenda::rt;
using quenda::log::Level;
using quenda::testing::LogCapture;

namespace {

rt::Task<int> add(int a, int b) {
    co_await rt::yield_now();
    co_return a + b;
}

rt::Task<int> nested(int depth) {
    if (depth == 0) co_return 0;
    co_return 1 + co_await nested(depth - 1);
}

TEST(Runtime, BlockOnRunsNestedTasksToCompletion) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(add(2, 3)), 5);
    EXPECT_EQ(runtime->block_on(nested(10000)), 10000) << "deep chains do not grow the stack";
    EXPECT_EQ(rt::block_on(add(1, 1)), 2);
}

rt::Task<std::thread::id> where() {
    co_await rt::yield_now();
    co_return std::this_thread::get_id();
}

rt::Task<std::vector<std::thread::id>> spawn_and_collect(int count) {
    std::vector<rt::JoinHandle<std::thread::id>> handles;
    for (int i = 0; i < count; ++i) handles.push_back(rt::spawn(where()));
    std::vector<std::thread::id> ids;
    for (auto& h : handles) ids.push_back((co_await h).value());
    co_return ids;
}

TEST(Runtime, ACurrentThreadRuntimeRunsEveryTaskOnTheThreadThatBlocksOnIt) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    for (const auto& id : runtime->block_on(spawn_and_collect(20))) EXPECT_EQ(id, std::this_thread::get_id());
}

rt::Task<std::string> worker_name() {
    co_await rt::yield_now();
    co_return rt::current_thread_name();
}

TEST(Runtime, AMultiThreadRuntimeRunsTasksOnItsNamedWorkers) {
    auto runtime = rt::Runtime::multi_thread(2, "main-runtime-worker");
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(worker_name()), "main-runtime-worker");
    for (const auto& id : runtime->block_on(spawn_and_collect(20))) EXPECT_NE(id, std::this_thread::get_id());
}

rt::Task<int> fails(std::string message) {
    co_await rt::yield_now();
    quenda::base::fatal(message);
    co_return 0;
}

rt::Task<int> awaits_a_failing_task() { co_return 1 + co_await fails("deep failure"); }

TEST(Runtime, AFatalErrorEndsOnlyItsTaskAndIsReportedThroughTheJoinHandle) {
    LogCapture capture;
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    auto failing = runtime->spawn(awaits_a_failing_task());
    auto healthy = runtime->spawn(add(20, 22));
    auto outcome = failing.blocking_join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_fatal());
    EXPECT_EQ(outcome.error().message(), "deep failure");
    EXPECT_EQ(outcome.error().to_error().message(), "deep failure");
    EXPECT_EQ(healthy.blocking_join().value(), 42);
    EXPECT_TRUE(capture.contains(Level::Error, "quenda::rt::task", "deep failure"));
}

// A hand-written future whose second poll fails: the poll runs outside the coroutine body.
class FailingFuture : public rt::FutureBase<FailingFuture> {
public:
    bool poll(const rt::Waker& waker) {
        if (polled_++ == 0) {
            waker.wake();
            return false;
        }
        quenda::base::fatal("poll failed");
    }
    int take() { return 0; }

private:
    int polled_ = 0;
};

rt::Task<int> await_failing_future() { co_return co_await FailingFuture(); }

TEST(Runtime, AFatalErrorInsideAPollEndsOnlyThatTask) {
    LogCapture capture;
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    auto failing = runtime->spawn(await_failing_future());
    auto outcome = failing.blocking_join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "poll failed");
    EXPECT_EQ(capture.matching("poll failed").size(), 1u);
    EXPECT_EQ(runtime->spawn(add(1, 2)).blocking_join().value(), 3) << "the worker thread carries on";
}

rt::Task<void> hold_until_closed(rt::mpsc::Receiver<int> rx, rt::oneshot::Sender<int> keep) {
    // Bound to a variable: the co_await rule (CONTRIBUTING.md).
    while (auto item = co_await rx.recv()) {
    }
    (void)std::move(keep).send(1);
}

TEST(Runtime, DroppingTheRuntimeDropsItsTasksAtTheirSuspensionPoint) {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto [keep_tx, keep_rx] = rt::oneshot::channel<int>();
    rt::JoinHandle<void> handle;
    {
        auto runtime = rt::Runtime::multi_thread(1);
        ASSERT_TRUE(runtime);
        handle = runtime->spawn(hold_until_closed(std::move(rx), std::move(keep_tx)));
        ASSERT_TRUE(tx.blocking_send(1));
        ASSERT_TRUE(tx.blocking_send(2));
    }
    auto outcome = handle.blocking_join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled());
    // The task's channel ends were released with it.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(keep_rx.blocking_recv());
}

TEST(Runtime, ACurrentThreadRuntimeDroppedBeforeRunningItsTasksCancelsThem) {
    rt::JoinHandle<int> handle;
    {
        auto runtime = rt::Runtime::current_thread();
        ASSERT_TRUE(runtime);
        handle = runtime->spawn(add(1, 2));
    }
    EXPECT_TRUE(handle.blocking_join().error().is_cancelled());
}

TEST(Runtime, SpawningThroughTheHandleOfADroppedRuntimeIsCancelledAtOnce) {
    std::optional<rt::Handle> handle;
    {
        auto runtime = rt::Runtime::current_thread();
        ASSERT_TRUE(runtime);
        handle = runtime->handle();
    }
    auto late = handle->spawn(add(1, 2));
    EXPECT_TRUE(late.blocking_join().error().is_cancelled());
    auto job = handle->spawn_blocking([] { return 3; });
    EXPECT_TRUE(job.blocking_join().error().is_cancelled());
}

rt::Task<void> wait_forever(rt::CancellationToken token) { co_await token.cancelled(); }

TEST(Runtime, AbortCancelsATaskAtItsNextSuspension) {
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    rt::CancellationToken never;
    auto handle = runtime->spawn(wait_forever(never));
    handle.abort();
    auto outcome = handle.blocking_join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled());
    // A finished task keeps its outcome when aborted afterwards.
    auto done = runtime->spawn(add(1, 1));
    EXPECT_EQ(rt::blocking_wait(done).value(), 2);
    done.abort();
    EXPECT_TRUE(done.is_finished());
}

rt::Task<int> hash_on_pool(std::string text) {
    auto job = rt::spawn_blocking([text] {
        int sum = 0;
        for (char c : text) sum += c;
        return sum;
    });
    auto value = co_await job;
    co_return value.value();
}

rt::Task<rt::JoinResult<int>> failing_job() {
    co_return co_await rt::spawn_blocking([]() -> int { quenda::base::fatal("Failed to create decoder"); });
}

TEST(Runtime, BlockingJobsRunOnThePoolAndReportTheirFatalErrors) {
    LogCapture capture;
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(hash_on_pool("abc")), 'a' + 'b' + 'c');
    auto failed = runtime->block_on(failing_job());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_fatal());
    EXPECT_EQ(failed.error().message(), "Failed to create decoder");
    EXPECT_TRUE(capture.contains(Level::Error, "quenda::rt::task", "Failed to create decoder"));
}

TEST(Runtime, DetachedBlockingJobsStillRun) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    auto [tx, rx] = rt::oneshot::channel<int>();
    {
        auto detached = runtime->spawn_blocking([tx = std::move(tx)]() mutable { (void)std::move(tx).send(5); });
    }
    EXPECT_EQ(rx.blocking_recv().value(), 5);
}

TEST(Runtime, ABlockingJobAbortedBeforeItStartsNeverRuns) {
    rt::RuntimeOptions options;
    options.max_blocking_threads = 1;
    auto runtime = rt::Runtime::build(options);
    ASSERT_TRUE(runtime);
    auto [gate_tx, gate_rx] = rt::oneshot::channel<int>();
    auto first = runtime->spawn_blocking([gate = std::move(gate_rx)]() mutable { return gate.blocking_recv().value(); });
    std::atomic<bool> ran{false};
    auto second = runtime->spawn_blocking([&ran] { ran = true; });
    second.abort();
    ASSERT_TRUE(std::move(gate_tx).send(1));
    EXPECT_EQ(first.blocking_join().value(), 1);
    EXPECT_TRUE(second.blocking_join().error().is_cancelled());
    EXPECT_FALSE(ran.load());
}

// A blocking job in a call that a drive holds, where no signal ends it, does not hold the runtime's
// end past its bound; its thread, left running, comes back to its pool once the drive answers.
TEST(Runtime, ItsEndLeavesABlockingJobThatADriveHolds) {
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "under");
    std::ofstream(dir / "under" / "file") << "held";
    auto mounted = quenda::testing::FuseMount::mount_holdable(dir / "under", dir / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    LogCapture capture;
    auto returned = std::make_shared<std::atomic<bool>>(false);
    rt::RuntimeOptions options;
    options.blocking_end_bound = std::chrono::milliseconds(100);
    auto runtime = std::make_unique<quenda::base::Result<rt::Runtime>>(rt::Runtime::build(options));
    ASSERT_TRUE(*runtime);
    auto [started_tx, started_rx] = rt::oneshot::channel<int>();
    drive.hold();
    (void)(*runtime)->spawn_blocking([path = drive / "file", returned, started = std::move(started_tx)]() mutable {
        (void)std::move(started).send(1);
        struct stat st {};
        (void)::stat(path.c_str(), &st);
        returned->store(true);
    });
    ASSERT_EQ(started_rx.blocking_recv().value(), 1);
    std::atomic<bool> dropped{false};
    std::thread dropping([&runtime, &dropped] {
        runtime.reset();
        dropped.store(true);
    });
    const bool ended = quenda::testing::eventually([&dropped] { return dropped.load(); });
    drive.release();
    dropping.join();
    EXPECT_TRUE(ended) << "the runtime's end waited for a job that the drive held";
    EXPECT_TRUE(capture.contains(Level::Warn, "quenda::rt::runtime",
                                 "The runtime ends with 1 blocking jobs still running: their threads are left to end by "
                                 "themselves"));
    EXPECT_TRUE(quenda::testing::eventually([&returned] { return returned->load(); }))
        << "the job left running never returned once the drive answered";
}

rt::Task<int> block_on_inside() {
    co_return rt::block_on(add(1, 2));
}

TEST(Runtime, BlockOnInsideARuntimeIsAFatalErrorOfThatTask) {
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    auto handle = runtime->spawn(block_on_inside());
    auto outcome = handle.blocking_join();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find("Cannot start a runtime from within a runtime"), std::string::npos);
}

rt::Task<bool> spawn_from_job() {
    auto job = rt::spawn_blocking([] { return rt::Handle::has_current() ? rt::Handle::current().spawn(add(2, 2)) : rt::JoinHandle<int>(); });
    auto inner = (co_await job).value();
    co_return inner.valid() && (co_await inner).value() == 4;
}

TEST(Runtime, BlockingJobsCanSpawnOnTheirRuntime) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(runtime->block_on(spawn_from_job()));
    EXPECT_FALSE(rt::Handle::has_current()) << "outside any runtime";
}

}  // namespace

namespace {

rt::Task<int> ping(rt::mpsc::Sender<int> out, rt::mpsc::Receiver<int> in, int rounds) {
    int total = 0;
    for (int i = 0; i < rounds; ++i) {
        auto sent = co_await out.send(i);
        if (!sent) co_return -1;
        auto back = co_await in.recv();
        if (!back) co_return -2;
        total += *back;
    }
    co_return total;
}

rt::Task<int> pong(rt::mpsc::Receiver<int> in, rt::mpsc::Sender<int> out) {
    int seen = 0;
    while (auto value = co_await in.recv()) {
        ++seen;
        auto sent = co_await out.send(*value + 1);
        if (!sent) co_return -1;
    }
    co_return seen;
}

// Many pairs of tasks hand values back and forth across the workers while other tasks are
// aborted from a plain thread: every pair finishes with the exact sum, every aborted task
// reports cancellation.
TEST(Runtime, PingPongAcrossWorkersWithConcurrentAborts) {
    auto runtime = rt::Runtime::multi_thread(3);
    ASSERT_TRUE(runtime);
    constexpr int kPairs = 40;
    constexpr int kRounds = 100;
    std::vector<rt::JoinHandle<int>> pings, pongs;
    for (int p = 0; p < kPairs; ++p) {
        auto [a_tx, a_rx] = rt::mpsc::channel<int>(1);
        auto [b_tx, b_rx] = rt::mpsc::channel<int>(1);
        pongs.push_back(runtime->spawn(pong(std::move(a_rx), std::move(b_tx))));
        pings.push_back(runtime->spawn(ping(std::move(a_tx), std::move(b_rx), kRounds)));
    }
    std::vector<rt::JoinHandle<void>> idle;
    rt::CancellationToken never;
    for (int i = 0; i < 100; ++i) idle.push_back(runtime->spawn(wait_forever(never)));
    std::thread aborter([&idle] {
        for (auto& h : idle) h.abort();
    });
    aborter.join();
    const int expected = kRounds * (kRounds - 1) / 2 + kRounds;
    for (auto& h : pings) EXPECT_EQ(h.blocking_join().value(), expected);
    for (auto& h : pongs) EXPECT_EQ(h.blocking_join().value(), kRounds);
    for (auto& h : idle) EXPECT_TRUE(h.blocking_join().error().is_cancelled());
}

// Ends the process with `what` when the test it guards hangs for a minute (a lost wake-up);
// ended and joined however the test ends.
class Watchdog {
public:
    explicit Watchdog(const char* what)
        : thread_([what, done = finished_.get_future()] {
              if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
              std::fprintf(stderr, "%s\n", what);
              std::abort();
          }) {}
    ~Watchdog() {
        finished_.set_value();
        thread_.join();
    }

private:
    std::promise<void> finished_;
    std::thread thread_;
};

// Sends to the other task and waits for its answer, round after round, until `stop`.
rt::Task<void> bounce(rt::mpsc::Sender<int> out, rt::mpsc::Receiver<int> in, const std::atomic<bool>* stop) {
    while (!stop->load(std::memory_order_acquire)) {
        auto sending = out.send(0);
        auto sent = co_await std::move(sending);
        if (!sent) co_return;
        auto receiving = in.recv();
        auto got = co_await std::move(receiving);
        if (!got) co_return;
    }
}

rt::Task<int> seven() { co_return 7; }

// A task woken by the task its worker polls runs next on that worker, but two tasks that
// keep waking each other do not keep the worker from the other ready tasks: with a single
// worker, a task spawned beside them still runs.
TEST(Runtime, TasksThatKeepWakingEachOtherLeaveTheOtherReadyTasksTheirTurn) {
    Watchdog watchdog("a task starved behind two tasks waking each other");
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    std::atomic<bool> stop{false};
    auto [a_tx, a_rx] = rt::mpsc::channel<int>(1);
    auto [b_tx, b_rx] = rt::mpsc::channel<int>(1);
    auto a = runtime->spawn(bounce(std::move(a_tx), std::move(b_rx), &stop));
    auto b = runtime->spawn(bounce(std::move(b_tx), std::move(a_rx), &stop));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(runtime->spawn(seven()).blocking_join().value(), 7);
    stop.store(true, std::memory_order_release);
    EXPECT_TRUE(a.blocking_join());
    EXPECT_TRUE(b.blocking_join());
}

rt::Task<int> answer_of(rt::oneshot::Receiver<int> rx) {
    auto got = co_await std::move(rx);
    co_return got ? *got : -1;
}

// Spawns tasks that each wait for one answer from this (plain) thread, answering each
// after a busy-waited delay of `i % 150` microseconds from its spawn.
void answer_tasks(rt::Runtime& runtime, int count) {
    for (int i = 0; i < count; ++i) {
        auto [tx, rx] = rt::oneshot::channel<int>();
        auto handle = runtime.spawn(answer_of(std::move(rx)));
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 150);
        while (std::chrono::steady_clock::now() < until) {
        }
        ASSERT_TRUE(std::move(tx).send(i));
        auto joined = handle.blocking_join();
        ASSERT_TRUE(joined);
        ASSERT_EQ(*joined, i);
    }
}

// An idle worker looks for a ready task for a while, then sleeps in the reactor: a task
// woken from a plain thread resumes whichever of the two its worker (or another worker) is
// doing. The answers come from none to well past the look after each spawn, with one worker
// and with two, and every task gets its answer; a lost wake-up would leave a join waiting
// for ever, which the watchdog reports.
TEST(Runtime, TasksWokenFromAPlainThreadResumeWhetherTheirWorkerLooksForWorkOrSleeps) {
    Watchdog watchdog("a task woken from a plain thread never resumed");
    for (std::size_t workers : {1u, 2u}) {
        auto runtime = rt::Runtime::multi_thread(workers);
        ASSERT_TRUE(runtime);
        answer_tasks(*runtime, 3000);
        if (HasFatalFailure()) return;
    }
}

// A gate a task waits on: it says once the task has polled it and is waiting, and opening it
// wakes that task.
struct Gate {
    std::mutex mutex;
    rt::Waker waker;
    bool open = false;
    std::atomic<bool> waiting{false};

    void open_it() {
        rt::Waker woken;
        {
            std::lock_guard lock(mutex);
            open = true;
            woken = std::move(waker);
        }
        woken.wake();
    }
};

struct GateFuture : rt::FutureBase<GateFuture> {
    explicit GateFuture(Gate* g) : gate(g) {}
    Gate* gate;
    bool poll(const rt::Waker& waker) {
        std::lock_guard lock(gate->mutex);
        if (gate->open) return true;
        gate->waker = waker;
        gate->waiting.store(true, std::memory_order_release);
        return false;
    }
    void take() {}
};

rt::Task<void> wait_at(Gate* gate, std::promise<void>* resumed) {
    GateFuture passing{gate};
    co_await passing;
    resumed->set_value();
}

// Wakes the gate's task from this task's own poll, then blocks its worker's thread until the
// test lets it go.
rt::Task<void> open_then_block(Gate* gate, std::shared_future<void> released) {
    gate->open_it();
    released.wait();
    co_return;
}

// Whether a task waiting at a gate of the two-worker `runtime` runs within `within` once the task
// `opener(gate, released)` has opened the gate from its poll and blocked its own worker until
// `released` (given once the answer is known).
bool woken_runs_beside(rt::Runtime& runtime, std::chrono::seconds within,
                       const std::function<rt::Task<void>(Gate*, std::shared_future<void>)>& opener) {
    Gate gate;
    std::promise<void> resumed;
    auto resumed_at = resumed.get_future();
    auto waiting = runtime.spawn(wait_at(&gate, &resumed));
    while (!gate.waiting.load(std::memory_order_acquire)) std::this_thread::yield();
    std::promise<void> release;
    auto blocking = runtime.spawn(opener(&gate, release.get_future().share()));
    const bool ran = resumed_at.wait_for(within) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(blocking.blocking_join());
    EXPECT_TRUE(waiting.blocking_join());
    return ran;
}

// A task woken by the task its worker polls waits to run next on that worker; should that poll
// then block the thread (a blocking call where none belongs), the other worker runs the woken
// task instead of leaving it behind the blocked one.
TEST(Runtime, ATaskWokenByATaskThatThenBlocksItsWorkerRunsOnTheOtherWorker) {
    Watchdog watchdog("a task woken before its worker blocked never ran");
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(woken_runs_beside(*runtime, std::chrono::seconds(30), &open_then_block))
        << "the woken task stayed behind the blocked worker";
}


// The threads of this process named `name`, by their id, with their state ('R' running, 'S'
// asleep, ...).
std::vector<std::pair<std::string, char>> threads_named(const std::string& name) {
    std::vector<std::pair<std::string, char>> found;
    std::error_code ec;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream stat(thread.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) continue;
        if (text.substr(open + 1, close - open - 1) != name) continue;
        found.emplace_back(thread.path().filename().string(), text[close + 2]);
    }
    return found;
}

// This thread's id, as /proc/self/task names it.
std::string own_thread_id() { return std::to_string(::gettid()); }

rt::Task<void> mark(std::atomic<bool>* ran) {
    ran->store(true, std::memory_order_release);
    co_return;
}

// Has the other worker of a two-worker runtime named `name` run a task and go back to sleep
// while this one runs (it then watches this one), then wakes the gate's task from this task's
// own poll, which keeps it for this worker to run next, and blocks this worker's thread until
// the test lets it go.
rt::Task<void> open_when_watched_then_block(std::string name, Gate* gate, std::shared_future<void> released) {
    const std::string self = own_thread_id();
    std::atomic<bool> ran{false};
    (void)rt::spawn(mark(&ran));
    const auto other_asleep = [&] {
        if (!ran.load(std::memory_order_acquire)) return false;
        for (const auto& [id, state] : threads_named(name))
            if (id != self && state == 'S') return true;
        return false;
    };
    while (!other_asleep()) std::this_thread::yield();
    gate->open_it();
    released.wait();
    co_return;
}

// A worker that sleeps while another runs tasks watches that one: it wakes every 10 ms to look
// at its slot, where nothing else would wake it (the task was kept while it watched). So the task
// kept behind a worker that then blocks runs on the watching one.
TEST(Runtime, AWorkerThatSleepsWhileAnotherRunsTakesATaskKeptBehindItWhenItBlocks) {
    Watchdog watchdog("a task kept behind a blocked worker never ran");
    const std::string name = "watching-worker";
    auto runtime = rt::Runtime::multi_thread(2, name);
    ASSERT_TRUE(runtime);
    const auto opener = [&name](Gate* gate, std::shared_future<void> released) {
        return open_when_watched_then_block(name, gate, std::move(released));
    };
    EXPECT_TRUE(woken_runs_beside(*runtime, std::chrono::seconds(10), opener))
        << "the kept task waited for the blocked worker";
}

rt::Task<std::size_t> workers_here() { co_return rt::current_runtime_workers(); }

// A runtime asked for a worker per processor starts one for each processor the process may run
// on (its affinity, as taskset or a container's CPU set narrows it), not one for each of the
// machine's.
TEST(Runtime, AWorkerPerProcessorMeansPerProcessorThisProcessMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this process may run on one processor only: no narrower set to try";
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    // The affinity is this thread's, which the runtime's build reads and its workers inherit.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::string name = "narrowed-worker";
    // The threads the runtime's build started: each takes its name as it starts.
    const auto threads = [] {
        std::set<std::string> ids;
        std::error_code ec;
        for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task", ec))
            ids.insert(thread.path().filename().string());
        return ids;
    };
    const auto started_workers = [&](const std::set<std::string>& before) {
        std::set<std::string> started;
        for (const std::string& id : threads())
            if (!before.contains(id)) started.insert(id);
        const bool named = quenda::testing::eventually([&] {
            std::size_t workers = 0;
            for (const auto& [id, state] : threads_named(name)) workers += started.contains(id) ? 1 : 0;
            return workers == started.size();
        });
        return named ? started.size() : 0;
    };
    {
        const std::set<std::string> before = threads();
        auto runtime = rt::Runtime::multi_thread(0, name);
        const std::size_t workers = started_workers(before);
        ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
        ASSERT_TRUE(runtime);
        EXPECT_EQ(workers, 1u);
        EXPECT_EQ(runtime->block_on(workers_here()), 1u);
    }
    const std::set<std::string> before = threads();
    auto wide = rt::Runtime::multi_thread(0, name);
    ASSERT_TRUE(wide);
    EXPECT_EQ(started_workers(before), static_cast<std::size_t>(CPU_COUNT(&allowed)));
    EXPECT_EQ(wide->block_on(workers_here()), static_cast<std::size_t>(CPU_COUNT(&allowed)));
    EXPECT_EQ(rt::Runtime::current_thread()->block_on(workers_here()), 0u);
}

}  // namespace
