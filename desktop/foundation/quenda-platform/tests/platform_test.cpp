#include <quenda/platform/process.hpp>
#include <quenda/platform/runtime_dir.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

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
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RuntimeDir, RefusesASymlinkInItsPlace) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "elsewhere");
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
    EXPECT_EQ(*status, 3);
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "$(x); y");
    EXPECT_FALSE(quenda::platform::run_and_wait("/nonexistent/program", {}));
}

}  // namespace
