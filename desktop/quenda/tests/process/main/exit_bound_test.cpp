// The main process's exit bound over pipes that stand in for the quit signals' own (a byte for
// each signal, as their handler writes): which line the quit's start says, that a signal after
// the first is said once, and that the bound ends the process once its time is out. The bound
// here is short; it only has to pass. A loop that has not ended by its time after the quit's
// start is left behind: the quit's end is made without it.

#include "process/main/exit_bound.hpp"

#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace quenda::process::main {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "no pipe";
    }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void write(std::size_t bytes) const {
        for (std::size_t i = 0; i < bytes; ++i) EXPECT_EQ(::write(fds[1], "q", 1), 1);
    }
    int fds[2] = {-1, -1};
};

// A bound of 200 ms over the test's pipes, whose end the test waits for. The loop counts as held
// 100 ms after the quit's start.
struct Bounded {
    Bounded()
        : bound(progress, ExitBoundOptions{.signals_seen_fd = seen.fds[0],
                                           .signals_each_fd = each.fds[0],
                                           .bound = 200ms,
                                           .end_now = [this] { ended.set_value(); },
                                           .loop_bound = 100ms,
                                           .end_without_loop = [this] { ++ends_without_loop; }}) {}
    // Whether the bound ended its time within a minute.
    bool ends() { return end.wait_for(60s) == std::future_status::ready; }

    const Pipe seen;
    const Pipe each;
    std::shared_ptr<runtime::QuitProgress> progress = std::make_shared<runtime::QuitProgress>();
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::atomic<int> ends_without_loop = 0;
    const ExitBound bound;
};

struct Case {
    const char* what;
    // Quit signals caught; none: the quit comes from the loop's end.
    std::size_t signals;
    const char* said;
    std::size_t again;
};

TEST(ExitBound, TheQuitsStartIsSaidOnceAndASignalAfterTheFirstOnce) {
    const Case cases[] = {
        {"the loop ended", 0, "Quit requested, the main process ends within 0 s", 0},
        {"one signal", 1, "Quit signal received, the main process ends within 0 s", 0},
        {"three signals", 3, "Quit signal received, the main process ends within 0 s", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quenda::testing::LogCapture logs;
        Bounded b;
        // As the handler writes them: each signal's byte first, then the one that is seen.
        b.each.write(c.signals);
        if (c.signals > 0) {
            b.seen.write(1);
        } else {
            b.bound.loop_ended();
        }
        ASSERT_TRUE(b.ends()) << "the bound never ended";
        // A loop held past its time (the signals' cases: the loop never ends here) has the quit's
        // end made without it, on a thread of its own; one that has ended has not.
        if (c.signals > 0) {
            EXPECT_TRUE(quenda::testing::eventually([&] { return b.ends_without_loop.load() == 1; }));
        }
        EXPECT_EQ(b.ends_without_loop.load(), c.signals > 0 ? 1 : 0);
        EXPECT_EQ(logs.matching("The window's loop has not ended 0 s after the quit began: the quit ends without it").size(),
                  c.signals > 0 ? 1u : 0u);
        EXPECT_TRUE(b.progress->began().has_value());
        EXPECT_TRUE(b.progress->quitting().is_cancelled());
        EXPECT_EQ(logs.matching("the main process ends within").size(), 1u);
        EXPECT_EQ(logs.matching(c.said).size(), 1u);
        EXPECT_EQ(logs.matching("Quit signal received again, the quit goes on").size(), c.again);
    }
}

// The page's quit begins the quit where the runtime says it: the bound is armed then, with the
// loop still running, and the loop's end later changes nothing.
TEST(ExitBound, AQuitTheRuntimeBeginsArmsTheBoundOnce) {
    quenda::testing::LogCapture logs;
    Bounded b;
    const rt::Instant asked = rt::Clock::real().now();
    EXPECT_TRUE(b.progress->begin_quit(asked));
    // Said before the runtime goes on.
    EXPECT_EQ(logs.matching("Quit requested, the main process ends within 0 s").size(), 1u);
    ASSERT_TRUE(b.ends()) << "the bound never ended";
    EXPECT_TRUE(quenda::testing::eventually([&] { return b.ends_without_loop.load() == 1; }))
        << "the loop, still running, was not left behind";
    b.bound.loop_ended();
    EXPECT_FALSE(b.progress->begin_quit(rt::Clock::real().now()));
    EXPECT_EQ(b.progress->began(), asked);
    EXPECT_EQ(logs.matching("the main process ends within").size(), 1u);
}

}  // namespace
}  // namespace quenda::process::main
