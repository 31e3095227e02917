// The program's children as ChildProcess starts them: a start that a drive holds (its program
// on a drive that stopped answering) holds no other step, not even the process's last one,
// which ends the children started.

#include "service/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace child_process_test {
namespace {

// Whether this process has a child: one on its way to its program counts.
bool has_a_child() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        pid_t child = 0;
        if (list >> child) return true;
    }
    return false;
}

TEST(ChildProcesses, AStartADriveHoldsDoesNotHoldTheEndOfTheChildren) {
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "under");
    auto mounted = quenda::testing::FuseMount::mount_holdable(dir.path() / "under", dir.path() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    const std::filesystem::path program = drive / "program";
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    int answer[2];
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);

    drive.hold();
    // A process of its own: the end of the children is its last step, once.
    const pid_t ender = ::fork();
    ASSERT_GE(ender, 0);
    if (ender == 0) {
        std::thread([program] { (void)quenda::service::ChildProcess::spawn(program, {}); }).detach();
        // The start has reached its exec, which the drive holds.
        if (!quenda::testing::eventually(&has_a_child, std::chrono::seconds(30))) ::_exit(1);
        (void)quenda::service::end_child_processes();
        (void)!::write(answer[1], "ended", 5);
        ::_exit(0);
    }
    ::close(answer[1]);
    pollfd said{answer[0], POLLIN, 0};
    std::string text;
    if (::poll(&said, 1, 60000) == 1) {
        char part[16];
        const ssize_t got = ::read(answer[0], part, sizeof part);
        if (got > 0) text.assign(part, static_cast<std::size_t>(got));
    }
    ::close(answer[0]);
    ::kill(ender, SIGKILL);
    ::waitpid(ender, nullptr, 0);
    drive.release();
    EXPECT_EQ(text, "ended") << "the end of the children waited for a start the drive held";
}

}  // namespace
}  // namespace child_process_test
