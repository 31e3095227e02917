#include <quenda/log/session.hpp>
#include <quenda/log/session_lock.hpp>

#include <fstream>
#include <signal.h>

#include <gtest/gtest.h>

#include <quenda/testing/temp_dir.hpp>

#include "writer.hpp"

namespace {

using namespace quenda::log;
using quenda::testing::TempDir;

TEST(SessionLock, MissingLockFileIsCreatedEmpty) {
    TempDir dir;
    ASSERT_FALSE(std::filesystem::exists(dir / "lock"));
    auto guard = try_lock_session(dir.path());
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(guard->kind(), SessionLockGuard::Kind::Exclusive);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "lock"));
    EXPECT_EQ(std::filesystem::file_size(dir / "lock"), 0u);
}

TEST(SessionLock, SharedLocksCoexistAndRefuseTheExclusiveTry) {
    TempDir dir;
    auto first = lock_session_shared(dir.path());
    auto second = lock_session_shared(dir.path());
    ASSERT_TRUE(first && second);
    // Locks belong to the open file, so even this process sees its own session as live.
    auto refused = try_lock_session(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "operation would block");

    first->release();
    EXPECT_FALSE(try_lock_session(dir.path()));  // the second shared lock is still in place
    second = lock_session_shared(dir.path());    // replacing the guard releases the old lock
    ASSERT_TRUE(second);
    second->release();
    EXPECT_TRUE(try_lock_session(dir.path()));
}

TEST(SessionLock, ExclusiveLockHeldRefusesAnotherTry) {
    TempDir dir;
    auto held = try_lock_session(dir.path());
    ASSERT_TRUE(held);
    EXPECT_FALSE(try_lock_session(dir.path()));
}

TEST(SessionLock, MissingDirectoryOrAFileFails) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    for (const auto& path : {dir / "missing", dir / "file"}) {
        EXPECT_FALSE(try_lock_session(path)) << path;
        EXPECT_FALSE(lock_session_shared(path)) << path;
        EXPECT_FALSE(open_session_lock_file(path)) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A session folder that is a link, or a lock that is one: every operation fails and nothing
// is made where the link leads.
TEST(SessionLock, NoLockIsMadeThroughALink) {
    TempDir logs;
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "1");
    std::filesystem::create_directory(logs / "2");
    std::filesystem::create_symlink(elsewhere / "lock", logs / "2" / "lock");
    for (const auto& path : {logs / "1", logs / "2"}) {
        EXPECT_FALSE(try_lock_session(path)) << path;
        EXPECT_FALSE(lock_session_shared(path)) << path;
        EXPECT_FALSE(open_session_lock_file(path)) << path;
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(SessionLock, AWriterThatDiesReleasesItsLock) {
    TempDir logs;
    std::filesystem::create_directory(logs / "100");
    quenda::log::test::Writer writer("slave", "svc", logs.path(), {{kLogSessionEnv, "100"}});
    auto refused = try_lock_session(logs / "100");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "operation would block");

    writer.child().kill(SIGKILL);
    writer.child().wait();
    EXPECT_TRUE(try_lock_session(logs / "100"));
}

}  // namespace
