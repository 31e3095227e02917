// Children started through the spawner: another process's children, which hold no file of the
// caller's, even one on a drive that holds every call, whose ends are told as the caller's own
// children's are; and a spawner that ends with the process that started it.

#include <quenda/platform/process.hpp>
#include <quenda/platform/spawner.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

namespace {

namespace platform = quenda::platform;
using quenda::testing::FuseMount;

class Spawner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(platform::start_spawner()); }
};

TEST_F(Spawner, ChildrenAreTheSpawnersAndTheirEndsAreToldAsOwnOnes) {
    ASSERT_TRUE(platform::spawner_running());
    const auto parent = platform::run_capturing("/bin/sh", {"-c", "echo $PPID"});
    ASSERT_TRUE(parent) << parent.error().detailed();
    EXPECT_NE(std::stol(parent->out), static_cast<long>(::getpid()));

    struct Case {
        const char* script;
        int status;
    };
    for (const Case c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", 128 + 9}}) {
        const auto status = platform::run_and_wait("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(status) << c.script << ": " << status.error().detailed();
        EXPECT_EQ(*status, c.status) << c.script;
    }
    const auto missing = platform::spawn_process("quenda-no-such-program", {});
    EXPECT_FALSE(missing);
}

// A file open on a drive that holds every call, even one left open across an exec: a child of
// this process would carry it (to its exec at least, whose close of it a drive may hold for
// good). The spawner's child has none of this process's files, only its standard ones.
TEST_F(Spawner, AChildStartsWithNoFileOfTheCallerWhileItsDriveHoldsEveryCall) {
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "under");
    auto mounted = FuseMount::mount_holdable(dir.path() / "under", dir.path() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    const int file = ::open((drive / "project.db").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    drive.hold();

    auto run = std::async(std::launch::async, [] { return platform::run_capturing("/bin/ls", {"-l", "/proc/self/fd"}); });
    const bool done = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the child never started";
    drive.release();
    const auto listed = run.get();
    ASSERT_TRUE(listed) << listed.error().detailed();
    EXPECT_EQ(listed->out.find(drive.path().string()), std::string::npos) << listed->out;
    // ls's own look at the folder is the one more.
    std::istringstream lines(listed->out);
    std::string line;
    std::size_t files = 0;
    while (std::getline(lines, line))
        if (line.find(" -> ") != std::string::npos) ++files;
    EXPECT_EQ(files, 4u) << listed->out;
    ::close(file);
}

TEST_F(Spawner, TheSpawnerEndsWithTheProcessThatStartedIt) {
    int ready[2];
    int leave[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(leave, O_CLOEXEC), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // A process of its own, whose spawner is a fresh one.
        ::close(ready[0]);
        ::close(leave[1]);
        if (!platform::start_spawner()) ::_exit(1);
        std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
        pid_t spawner = 0;
        list >> spawner;
        (void)!::write(ready[1], &spawner, sizeof spawner);
        char byte = 0;
        (void)!::read(leave[0], &byte, 1);
        ::_exit(0);
    }
    pid_t spawner = 0;
    ASSERT_EQ(::read(ready[0], &spawner, sizeof spawner), static_cast<ssize_t>(sizeof spawner));
    ASSERT_GT(spawner, 0);
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, spawner, 0));
    ASSERT_GE(watch, 0);
    pollfd ended{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 0) << "the spawner ended with its starter still there";
    ::close(leave[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_EQ(::poll(&ended, 1, 30000), 1) << "the spawner outlived its starter";
    ::close(watch);
    // Given to this process if it reaps its orphans.
    (void)::waitpid(spawner, &status, WNOHANG);
    for (const int fd : {ready[0], ready[1], leave[0]}) ::close(fd);
}

}  // namespace
