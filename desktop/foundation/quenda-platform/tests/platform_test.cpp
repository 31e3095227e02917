/*
 * Covers the per-user runtime directory with its socket paths, and the starting of child
 * processes. The directory tests point XDG_RUNTIME_DIR at a temporary directory. The process tests
 * run small sh commands that report what the child received, through a file or captured output, so
 * that arguments, signal state and environment are judged from the child's side.
 */
#include <quenda/platform/process.hpp>
#include <quenda/platform/runtime_dir.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;


TEST(RuntimeDir, CreatedPrivateUnderXdgRuntimeDir) {
    TempDir tmp;
    ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().c_str());
    auto dir = quenda::platform::user_runtime_dir();
    ASSERT_TRUE(dir) << dir.error().detailed();
    EXPECT_EQ(*dir, tmp.path() / "quenda");
    struct stat st {};
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RuntimeDir, RefusesASymlinkInItsPlace) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "elsewhere");
    // The link leads to a real directory, so a check that followed it would find nothing wrong.
    std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "quenda");
    ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().c_str());
    EXPECT_FALSE(quenda::platform::user_runtime_dir());
}

TEST(RuntimeDir, LocalSocketNames) {
    TempDir tmp;
    ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().c_str());
    auto ok = quenda::platform::local_socket_path("dev-quenda_main.sock");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, tmp.path() / "quenda" / "dev-quenda_main.sock");
    // The explicit length 3 keeps the NUL inside "a\0b"; without it the string would end at "a", a
    // valid name. The 200-character name is longer than a Unix socket address can hold, which is
    // 108 bytes on Linux.
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\0b", 3), std::string(200, 'x')}) {
        EXPECT_FALSE(quenda::platform::local_socket_path(bad)) << bad;
    }
}

TEST(Process, RunsWithoutAShellAndReportsStatus) {
    TempDir tmp;
    auto marker = tmp / "out";
    // The argument with shell syntax arrives as one literal word.
    auto status = quenda::platform::run_and_wait("sh", {"-c", "printf '%s' \"$1\" > \"$2\"; exit 3", "sh", "$(x); y", marker.string()});
    ASSERT_TRUE(status);
    // The result is the decoded exit code, not the raw wait status, which would be 3 << 8 = 768.
    EXPECT_EQ(*status, 3);
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "$(x); y");
    // A program that cannot be started is reported as an error, not as an exit status.
    EXPECT_FALSE(quenda::platform::run_and_wait("/nonexistent/program", {}));
}

// The bits of one "SigXxx:" line of a /proc status text.
std::uint64_t signal_bits(const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":\t");
    // A missing field gives all bits set, so the checks that expect zero fail instead of passing
    // by accident.
    if (at == std::string::npos) return ~std::uint64_t{0};
    // The offset skips the name, the colon and the tab; the 16 hex digits after them make up a
    // 64-bit mask.
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// Whatever this process ignores or this thread blocks, a child starts with the defaults.
TEST(Process, ChildrenStartWithDefaultSignalActionsAndNothingBlocked) {
    TempDir tmp;
    const auto seen = tmp / "status";
    struct sigaction ignore {};
    struct sigaction previous {};
    // Ignored signals and the blocked mask both survive exec, so a child would inherit them unless
    // the spawn resets them.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked;
    sigset_t mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask);
    auto status = quenda::platform::run_and_wait("sh", {"-c", "exec cat /proc/self/status > \"$1\"", "sh", seen.string()});
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    // The assertions wait until the mask and the SIGPIPE action are restored, because a failing
    // ASSERT returns at once and would leave both changed for later tests.
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0);
    std::ifstream in(seen);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Signal n is bit n - 1, so SIGPIPE, number 13, is bit 12. Only that bit is tested here,
    // whereas the blocked mask must be entirely zero.
    EXPECT_EQ(signal_bits(text, "SigIgn") & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << text;
    EXPECT_EQ(signal_bits(text, "SigBlk"), 0u) << text;
}

// The signals a spawn holds are the only ones its child starts with blocked.
TEST(Process, AChildStartsWithTheHeldSignalsBlockedAndNoOther) {
    TempDir tmp;
    const auto seen = tmp / "status";
    constexpr int kHeld[] = {SIGHUP, SIGINT};
    auto pid = quenda::platform::spawn_process("sh", {"-c", "exec cat /proc/self/status > \"$1\"", "sh", seen.string()},
                                               {}, kHeld);
    ASSERT_TRUE(pid);
    int status = 0;
    // spawn_process hands back a pid without waiting, so the test reaps the child itself; the file
    // is complete only after that.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(seen);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // SIGHUP is 1 and SIGINT is 2, so the mask must equal exactly binary 11, or 3.
    EXPECT_EQ(signal_bits(text, "SigBlk"), (std::uint64_t{1} << (SIGHUP - 1)) | (std::uint64_t{1} << (SIGINT - 1)))
        << text;
}

// The program's own children get one OpenBLAS thread unless this process says otherwise: a
// value it has, even an empty one, is what the child sees; without defaults nothing is added.
TEST(Process, ChildrenGetTheDefaultsTheirParentLacks) {
    struct Case {
        const char* parent;  // nullptr: not set
        bool defaults;
        std::string seen;
    };
    const Case cases[] = {
        {nullptr, true, "1"}, {"4", true, "4"}, {"", true, ""}, {nullptr, false, "unset"}, {"4", false, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parent ? c.parent : "unset") + (c.defaults ? ", with defaults" : ""));
        const ScopedEnv env("OPENBLAS_NUM_THREADS", c.parent);
        // The form ${NAME-unset} substitutes only when the variable is not set. With ":-" an empty
        // value would print "unset" too, and the empty case could not be told from the absent one.
        const std::vector<std::string> args{"-c", "printf '%s' \"${OPENBLAS_NUM_THREADS-unset}\""};
        auto run = c.defaults ? quenda::platform::run_capturing("sh", args, quenda::platform::kOwnProgramEnvironment)
                              : quenda::platform::run_capturing("sh", args);
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_EQ(run->status, 0) << run->err;
        EXPECT_EQ(run->out, c.seen);
    }
}

}  // namespace
