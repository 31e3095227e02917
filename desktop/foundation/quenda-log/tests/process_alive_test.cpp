#include <quenda/log/process_alive.hpp>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/unprivileged.hpp>

#include <cstdint>
#include <string>

namespace {

using quenda::log::is_process_running;

TEST(ProcessAlive, RunningAndGone) {
    EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(::getpid())));
    // 0 and ids beyond the process-id range name no single process (kill would read them as
    // this process group, or every process).
    EXPECT_FALSE(is_process_running(0));
    EXPECT_FALSE(is_process_running(0xFFFFFFFFu));
    EXPECT_FALSE(is_process_running(0x80000000u));

    quenda::testing::PipedChild child({"/bin/cat"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_TRUE(is_process_running(pid));
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(is_process_running(pid));
}

TEST(ProcessAlive, AProcessOfAnotherUserCountsAsNotRunning) {
    if (::geteuid() != 0) {
        EXPECT_FALSE(is_process_running(1));  // init belongs to root
        return;
    }
    // Root may signal every process: an unprivileged child checks this process, which
    // belongs to root, beside itself.
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto seen = quenda::testing::run_unprivileged([self] {
        const bool own = is_process_running(static_cast<std::uint32_t>(::getpid()));
        return std::string(own ? "own: running" : "own: not running") +
               (is_process_running(self) ? ", root's: running" : ", root's: not running");
    });
    EXPECT_EQ(seen, "own: running, root's: not running");
}

}  // namespace
