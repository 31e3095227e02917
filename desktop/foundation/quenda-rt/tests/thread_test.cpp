/*
 * Starts named threads through spawn_thread and checks what the system and the join handle report
 * about them: name, stack size, priority, result or fatal error. Several thread bodies look at
 * themselves from inside and return what they saw, so the test compares values after the join.
 * Where log lines matter, LogCapture is set up before the thread starts, so lines logged while it
 * runs are caught. The priority failure case runs in a child process made from this same binary,
 * because giving up root there would otherwise affect the remaining tests.
 */
#include <quenda/rt/rt.hpp>

#include <quenda/base/fatal.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rt = quenda::rt;
using quenda::log::Level;
using quenda::testing::LogCapture;

namespace {

struct Names {
    std::string full;
    std::string system;
};

TEST(NamedThread, NamesLongerThan15BytesAreKeptWholeForLogs) {
    const std::string name = "encode-worker-3f2a9c1e-camera";
    auto thread = rt::spawn_thread({.name = name}, [] {
        // Linux keeps at most 15 bytes of a thread's name plus the closing null, so the 64-byte
        // buffer has room to spare. For this name the system part is "encode-worker-3".
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return Names{rt::current_thread_name(), buffer};
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->name(), name);
    auto names = thread->join();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->full, name);
    EXPECT_EQ(names->system, name.substr(0, 15));
}

TEST(NamedThread, SystemNameIsCutAtACharacterBoundary) {
    const std::string e = "\xC3\xA9";  // two bytes: the 15th byte falls inside the fourth one
    const std::string name = "decoder-" + e + e + e + e + e + "-Video";
    auto thread = rt::spawn_thread({.name = name}, [] {
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    ASSERT_TRUE(thread);
    auto system = thread->join();
    ASSERT_TRUE(system);
    EXPECT_LE(system->size(), 15u);
    EXPECT_EQ(name.substr(0, system->size()), *system);
    // "decoder-" takes 8 bytes and three two-byte characters bring it to 14. A fourth would end at
    // byte 16, so the cut falls back to 14 instead of leaving half a character at 15.
    EXPECT_EQ(*system, "decoder-" + e + e + e);
}

std::size_t own_stack_size() {
    pthread_attr_t attr;
    // This fills attr with the running thread's actual attributes, not the defaults, and may
    // allocate; hence the destroy below.
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(NamedThread, DefaultStackIsTwoMebibytes) {
    auto thread = rt::spawn_thread({.name = "stack"}, own_stack_size);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->join().value(), rt::kDefaultThreadStackSize);
    auto big = rt::spawn_thread({.name = "stack", .stack_size = 4u << 20}, own_stack_size);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->join().value(), 4u << 20);
}

TEST(NamedThread, AFatalErrorEndsOnlyThatThreadAndSurfacesThroughItsJoinHandle) {
    LogCapture capture;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    // The closure owns the only sender, so the receive after the join can end with nullopt only if
    // the failed thread destroyed its closure; otherwise it would block.
    auto thread = rt::spawn_thread({.name = "audio-meter"}, [tx = std::move(tx)] {
        quenda::base::fatal("audio meter thread failed");
        return 1;
    });
    ASSERT_TRUE(thread);
    auto outcome = thread->join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_fatal());
    EXPECT_EQ(outcome.error().message(), "audio meter thread failed");
    // What the thread owned was released: its channel end is closed.
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
    EXPECT_TRUE(capture.contains(Level::Error, "quenda::rt::thread", "audio meter thread failed"));
}

rt::Task<int> fail_on_runtime() {
    co_await rt::yield_now();
    quenda::base::fatal("unable to initialize runtime");
    co_return 0;
}

// The frame of a thread with a private runtime: a fatal error inside its top-level task ends
// the thread, not the process.
TEST(NamedThread, AFatalErrorInTheTopLevelTaskOfAPrivateRuntimeEndsTheThread) {
    LogCapture capture;
    auto thread = rt::spawn_thread({.name = "main-runtime"}, [] {
        auto runtime = rt::Runtime::current_thread();
        if (!runtime) quenda::base::fatal("Failed to create runtime");
        return runtime->block_on(fail_on_runtime());
    });
    ASSERT_TRUE(thread);
    auto outcome = thread->join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "unable to initialize runtime");
    EXPECT_EQ(capture.matching("unable to initialize runtime").size(), 1u) << "logged once, by the thread frame";
}

TEST(NamedThread, AThreadWhoseInputLosesAllSendersEndsNormally) {
    auto [tx, rx] = rt::mpsc::channel<int>(20);
    auto [done_tx, done_rx] = rt::oneshot::channel<int>();
    auto worker = rt::spawn_thread({.name = "cursor-encode-worker-x"},
                                   [rx = std::move(rx), done = std::move(done_tx)]() mutable {
                                       // Nothing is ever sent, so the first receive comes back
                                       // empty once the test has destroyed `tx`, and the count
                                       // stays at 0.
                                       int seen = 0;
                                       while (rx.blocking_recv()) ++seen;
                                       return seen;
                                   });
    ASSERT_TRUE(worker);
    { auto drop = std::move(tx); }
    EXPECT_EQ(worker->join().value(), 0);
    // The body's other channel end was released too.
    EXPECT_FALSE(done_rx.blocking_recv());
}

TEST(NamedThread, IsFinishedAndAwaitableJoin) {
    auto [go_tx, go_rx] = rt::oneshot::channel<int>();
    auto thread = rt::spawn_thread({.name = "waiter"}, [go = std::move(go_rx)]() mutable { return *go.blocking_recv() * 2; });
    ASSERT_TRUE(thread);
    // The body is still waiting for a value that has not been sent, so this check does not depend
    // on timing.
    EXPECT_FALSE(thread->is_finished());
    ASSERT_TRUE(std::move(go_tx).send(21));
    EXPECT_EQ(rt::blocking_wait(*thread).value(), 42);
    EXPECT_TRUE(thread->is_finished());
    // Awaiting the handle leaves its result in place: a later join gives the same 42.
    EXPECT_EQ(thread->join().value(), 42);
}

constexpr const char* kChildEnv = "QUENDA_RT_TEST_UNPRIVILEGED_CHILD";

// Run in a child process without the right to raise priorities (see the next test).
TEST(NamedThread, PriorityFailureChild) {
    if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of PriorityRequestThatFails";
    if (geteuid() == 0) {
        // The group must change first: once the user id is no longer root, the process may not
        // switch its group.
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    LogCapture capture;
    auto thread = rt::spawn_thread({.name = "encode-worker-a", .priority = rt::ThreadPriority::Highest},
                                   [] { return 7; });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->join().value(), 7) << "the work proceeds unchanged";
    const auto lines = capture.matching("Failed to set thread priority: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Error);
    // Lower values mean higher priority on Linux, so asking for -10 needs a privilege that this
    // process lacks; the thread still runs and returns 7.
    EXPECT_TRUE(lines[0].text.starts_with("Failed to set thread priority: setpriority(-10) failed"));
    EXPECT_NE(lines[0].text.find("Permission denied"), std::string::npos);
}

TEST(NamedThread, PriorityRequestThatFailsLogsOneLineAndTheThreadRunsOn) {
    auto result = quenda::testing::run_child(
        {"/proc/self/exe", "--gtest_filter=NamedThread.PriorityFailureChild"}, {{kChildEnv, "1"}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // A skipped test also exits with status 0, so the status alone does not show that the child
    // ran its checks; the count of passed tests does.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(NamedThread, PriorityRequestWithTheRightToRaiseItLogsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the right to raise priorities";
    LogCapture capture;
    auto thread = rt::spawn_thread({.name = "renderer", .priority = rt::ThreadPriority::TimeCritical}, [] { return 1; });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->join().value(), 1);
    EXPECT_TRUE(capture.matching("Failed to set thread priority").empty());
}

}  // namespace
