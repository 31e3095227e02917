// The machine-wide test lock: a second holder waits for the first, a lock still held at the
// limit is an error naming it, and a holder that is killed lets it go.

#include <quenda/testing/machine_lock.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using quenda::testing::MachineLock;

namespace {

// A name no other run of this test uses at the same time.
std::string own_name(std::string_view what) { return std::string(what) + "-" + std::to_string(::getpid()); }

}  // namespace

TEST(MachineLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
    const std::string name = own_name("order");
    auto first = std::make_unique<MachineLock>(name);
    std::atomic<bool> taken{false};
    std::thread second([&] {
        MachineLock lock(name, 30s);
        taken = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(taken) << "the second holder took a lock that was held";
    first.reset();
    second.join();
    EXPECT_TRUE(taken);
}

TEST(MachineLock, StillHeldAtTheLimitIsAnErrorNamingTheLock) {
    const std::string name = own_name("limit");
    MachineLock first(name);
    try {
        MachineLock second(name, 1s);
        FAIL() << "a held lock was taken twice";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("quenda-test-lock-" + name), std::string::npos) << error.what();
    }
}

TEST(MachineLock, AKilledHolderLetsItGo) {
    const std::string name = own_name("killed");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        MachineLock lock(name);
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_NO_THROW(MachineLock(name, 10s));
}
