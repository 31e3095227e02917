#pragma once

// A test that mounts (a small drive of its own, a second spelling of a folder) runs in a mount
// namespace of its own: it runs itself again in one (unshare -m), and is skipped where the
// machine allows none. What it mounts is taken away however the test ends, before its folders go.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <sys/wait.h>

namespace quenda::project_testing {

inline constexpr const char* kInMountNamespace = "QUENDA_TEST_IN_MOUNT_NAMESPACE";

// Unmounts what the test mounted at `at`, however the test ends.
struct BindMount {
    std::filesystem::path at;
    ~BindMount() { (void)::umount2(at.c_str(), MNT_DETACH); }
};

enum class MountNamespace { Here, RanThere, Unavailable };

// Where the current test runs: here (in the namespace already), ran there (the run in a namespace
// of its own has ended, its outcome checked), or nowhere such can be made.
inline MountNamespace in_mount_namespace() {
    if (std::getenv(kInMountNamespace) != nullptr) return MountNamespace::Here;
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) return MountNamespace::Unavailable;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command = std::string("unshare -m --propagation private env ") + kInMountNamespace + "=1 '" +
                                self.string() + "' --gtest_filter=" + test->test_suite_name() + "." + test->name();
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in a mount namespace of its own failed: " << status;
    return MountNamespace::RanThere;
}

}  // namespace quenda::project_testing

#define RUN_IN_MOUNT_NAMESPACE()                                                                                    \
    do {                                                                                                            \
        const ::quenda::project_testing::MountNamespace where = ::quenda::project_testing::in_mount_namespace();    \
        if (where == ::quenda::project_testing::MountNamespace::Unavailable)                                        \
            GTEST_SKIP() << "no mount namespace can be made here";                                                  \
        if (where == ::quenda::project_testing::MountNamespace::RanThere) return;                                   \
    } while (false)
