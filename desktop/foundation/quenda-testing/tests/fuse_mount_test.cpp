// The held drive of the test rig holds a call as a share gone away does: the call, once taken,
// outlasts even SIGKILL of its caller until the drive is released.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using quenda::testing::FuseMount;

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The state letter of /proc/<pid>/stat ('D' for a wait no signal ends).
char state_of(pid_t pid) {
    const std::string stat = read_line("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(FuseMount, AHeldDriveKeepsACallPastItsCallersKillUntilReleased) {
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "under");
    { std::ofstream(dir.path() / "under" / "file") << "x"; }
    auto mounted = FuseMount::mount_holdable(dir.path() / "under", dir.path() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    struct stat seen {};
    ASSERT_EQ(::stat((drive / "file").c_str(), &seen), 0);

    drive.hold();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct stat st {};
        (void)::stat((drive / "other").c_str(), &st);
        ::_exit(0);
    }
    const std::string wchan = "/proc/" + std::to_string(child) + "/wchan";
    EXPECT_TRUE(quenda::testing::eventually([&] { return read_line(wchan) == "request_wait_answer"; }))
        << read_line(wchan);
    ::kill(child, SIGKILL);
    // Killed, it still waits, where no signal reaches it.
    EXPECT_TRUE(quenda::testing::eventually([&] { return state_of(child) == 'D'; })) << state_of(child);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);

    drive.release();
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(::stat((drive / "file").c_str(), &seen), 0);
}

}  // namespace
