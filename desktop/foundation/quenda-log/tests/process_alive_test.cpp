#include <quenda/log/process_alive.hpp>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/piped_child.hpp>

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
    if (::geteuid() == 0) GTEST_SKIP() << "root may signal every process";
    EXPECT_FALSE(is_process_running(1));  // init belongs to root
}

}  // namespace
