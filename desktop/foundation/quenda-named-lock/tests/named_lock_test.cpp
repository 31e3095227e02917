/*
 * Tests the try-only file lock within one process and against real second processes. The fixture
 * points XDG_RUNTIME_DIR at a fresh folder, so lock files of one test never meet those of another.
 * Tests inside the process cover name checks, the sharing of one object per name, and what happens
 * once a lock or its file goes. The others start NAMED_LOCK_HOLDER, which prints "held" or the
 * error's message, and compare that text to learn what flock shows a peer.
 */
#include <quenda/named_lock/named_lock.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quenda::named_lock::NamedLock;
using quenda::named_lock::NamedLockError;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;
using Kind = NamedLockError::Kind;

// Every test gets its own runtime folder, which child processes inherit.
class NamedLockTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Declared after tmp because it takes its path; it is also destroyed first, so the variable is
    // restored before the folder object goes.
    ScopedEnv env{"XDG_RUNTIME_DIR", tmp.path().c_str()};
};

TEST_F(NamedLockTest, NameErrorsComeFirstAndCarryTheirTexts) {
    struct Case {
        std::string name;
        Kind kind;
        const char* text;
    };
    // The name with a NUL needs its explicit length of 10 (6 + 1 + 3). Built from the plain
    // literal, it would end after "quenda" and be accepted.
    const std::vector<Case> cases{
        {"", Kind::EmptyName, "Name must not be empty"},
        {"quenda/shm", Kind::InvalidCharacter, "Invalid character in name"},
        {"/", Kind::InvalidCharacter, "Invalid character in name"},
        {"quenda\\shm", Kind::InvalidCharacter, "Invalid character in name"},
        {std::string("quenda\0shm", 10), Kind::InvalidCharacter, "Invalid character in name"},
    };
    for (const auto& c : cases) {
        auto lock = NamedLock::create(c.name, false);
        ASSERT_FALSE(lock) << c.name;
        EXPECT_EQ(lock.error().kind(), c.kind) << c.name;
        EXPECT_EQ(lock.error().message(), c.text) << c.name;
        // Only CreateFailed holds a system error, so the name errors convert without a cause.
        EXPECT_TRUE(lock.error().to_error().causes().empty());
    }
    // A refused name touches nothing, not even the runtime folder.
    EXPECT_FALSE(std::filesystem::exists(tmp / "quenda"));
}

TEST_F(NamedLockTest, OtherNamesAreFilesInThePrivateRuntimeFolder) {
    // The ".lock" suffix turns "." into "..lock" and ".." into "...lock". Without it both would
    // name directories instead of files.
    for (std::string name : {"quenda-single-instance-dev", "with: colon and space", ".", "..", "naïve"}) {
        auto lock = NamedLock::create(name, false);
        ASSERT_TRUE(lock) << name << ": " << lock.error().debug();
        EXPECT_EQ((*lock)->path().parent_path(), tmp / "quenda") << name;
        EXPECT_TRUE(std::filesystem::is_regular_file((*lock)->path())) << name;
        auto guard = NamedLock::try_lock(*lock);
        EXPECT_TRUE(guard) << name;
    }
}

TEST_F(NamedLockTest, OneObjectPerNameAndASecondTryWouldBlock) {
    auto a = NamedLock::create("quenda-shm-prod_1024_0", false);
    auto b = NamedLock::create("quenda-shm-prod_1024_0", false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    {
        auto guard = NamedLock::try_lock(*a);
        ASSERT_TRUE(guard);
        // This try stops at local_held_ and never reaches flock. That flag is needed: a and b
        // share one descriptor, and flock on an open file that already has the lock would succeed
        // again.
        auto again = NamedLock::try_lock(*b);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), Kind::WouldBlock);
        EXPECT_EQ(again.error().message(), "Named lock would block");
    }
    // Destroying the guard released it.
    EXPECT_TRUE(NamedLock::try_lock(*b));
}

TEST_F(NamedLockTest, ALiveLockIsReturnedWhateverTheMode) {
    auto simple = NamedLock::create("quenda-single-instance-prod", false);
    ASSERT_TRUE(simple);
    auto multi = NamedLock::create("quenda-single-instance-prod", true);
    ASSERT_TRUE(multi);
    EXPECT_EQ(simple->get(), multi->get());
    // The live lock is returned before the new flag is used, so the false of the first creation
    // stands.
    EXPECT_FALSE((*multi)->multithreaded());
}

TEST_F(NamedLockTest, AGoneLockIsCreatedAfresh) {
    std::weak_ptr<NamedLock> old;
    {
        auto first = NamedLock::create("quenda-shm-prod_64_1", true);
        ASSERT_TRUE(first);
        old = *first;
        // The guard is a temporary: it releases the lock within this statement and keeps no
        // reference to it.
        ASSERT_TRUE(NamedLock::try_lock(*first));
    }
    // The registry holds only a weak reference, so the end of the block destroyed the lock and
    // closed its file.
    EXPECT_TRUE(old.expired());
    auto second = NamedLock::create("quenda-shm-prod_64_1", false);
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->multithreaded());
    EXPECT_TRUE(NamedLock::try_lock(*second));
}

// The hold belongs to the open file and not to its name, so old and fresh can be two separate
// locks under one path.
TEST_F(NamedLockTest, ARemovedFileIsMadeAnewAndItsOldHolderKeepsItsHold) {
    auto old = NamedLock::create("quenda-shm-prod_32_0", true);
    ASSERT_TRUE(old);
    auto held = NamedLock::try_lock(*old);
    ASSERT_TRUE(held);
    EXPECT_TRUE(NamedLock::remove_file("quenda-shm-prod_32_0"));
    EXPECT_FALSE(std::filesystem::exists((*old)->path()));
    EXPECT_FALSE(NamedLock::remove_file("quenda-shm-prod_32_0")) << "nothing left to remove";
    // A name that fails the checks gives false here, not an error.
    EXPECT_FALSE(NamedLock::remove_file("quenda/shm"));

    // The name is a new file now, in this process as in any other.
    auto fresh = NamedLock::create("quenda-shm-prod_32_0", true);
    ASSERT_TRUE(fresh);
    // remove_file took the old entry out of the registry; otherwise this creation would have found
    // old, which is still alive.
    EXPECT_NE(fresh->get(), old->get());
    EXPECT_TRUE(std::filesystem::is_regular_file((*fresh)->path()));
    // The child gets its lock while held still exists here, because it opens the new file and held
    // is on the unlinked one.
    auto elsewhere = quenda::testing::run_child({NAMED_LOCK_HOLDER, "quenda-shm-prod_32_0", "multithreaded"});
    EXPECT_EQ(elsewhere.out, "held\n");
    // The old lock going leaves the new one the name's lock.
    held = std::unexpected(Kind::WouldBlock);
    // Assigning an error destroys the stored value; its kind plays no part. With the guard gone
    // too, the last reference to the old lock goes here, and its destructor finds the live entry
    // of fresh under the same path and must not erase it.
    old = std::unexpected(Kind::EmptyName);
    auto again = NamedLock::create("quenda-shm-prod_32_0", false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), fresh->get());
}

TEST_F(NamedLockTest, CreateFailedCarriesTheSystemError) {
    // One name longer than any file name the file system takes.
    auto lock = NamedLock::create(std::string(300, 'x'), false);
    ASSERT_FALSE(lock);
    const auto& e = lock.error();
    EXPECT_EQ(e.kind(), Kind::CreateFailed);
    // 300 characters and ".lock" make 305 bytes, above the 255 that Linux file systems commonly
    // take, so open fails and its errno is kept.
    ASSERT_EQ(e.os_code(), ENAMETOOLONG);
    EXPECT_EQ(e.message(), "Failed to create named lock: File name too long (os error 36)");
    // The debug form has the code in a field of its own, so its text lacks the "(os error 36)"
    // that message() shows.
    EXPECT_EQ(e.debug(), "CreateFailed(Os { code: 36, message: \"File name too long\" })");
    EXPECT_EQ(e.to_error().causes(), std::vector<std::string>{"File name too long (os error 36)"});
    // The failure left nothing behind: the next creation works.
    EXPECT_TRUE(NamedLock::create("quenda-ok", false));
}

TEST_F(NamedLockTest, AnUnusableRuntimeFolderIsCreateFailed) {
    // A regular file stands where the runtime folder should be, so no folder can be made beneath
    // it.
    std::ofstream(tmp / "file") << "x";
    ScopedEnv inner("XDG_RUNTIME_DIR", (tmp / "file").c_str());
    auto lock = NamedLock::create("quenda-single-instance-prod", false);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), Kind::CreateFailed);
    // This failure arises in lock_path, before any lock file is opened, and arrives as a
    // ready-made error whose text is appended to the prefix.
    EXPECT_TRUE(lock.error().message().starts_with("Failed to create named lock: Failed to create runtime folder"))
        << lock.error().message();
    EXPECT_FALSE(lock.error().to_error().causes().empty());
}

TEST(NamedLockError, TextsAndDebugForms) {
    struct Case {
        Kind kind;
        const char* message;
        const char* debug;
    };
    // CreateFailed is absent because it needs a system error; it is built through create_failed
    // below.
    const std::vector<Case> cases{
        {Kind::InvalidCharacter, "Invalid character in name", "InvalidCharacter"},
        {Kind::EmptyName, "Name must not be empty", "EmptyName"},
        {Kind::LockFailed, "Failed to lock named lock", "LockFailed"},
        {Kind::UnlockFailed, "Failed to unlock named lock", "UnlockFailed"},
        {Kind::WouldBlock, "Named lock would block", "WouldBlock"},
        {Kind::AlreadyMarshalled, "Lock has been marshalled already", "AlreadyMarshalled"},
        {Kind::MarshallingError, "Marshalling error with multithreaded lock", "MarshallingError"},
        {Kind::MarshallingNotFound, "Marshelled lock not found", "MarshallingNotFound"},
    };
    for (const auto& c : cases) {
        NamedLockError e(c.kind);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.debug(), c.debug);
    }
    EXPECT_EQ(NamedLockError::create_failed(EACCES).message(),
              "Failed to create named lock: Permission denied (os error 13)");
}

// (this process's mode, the other process's mode)
class AcrossProcesses : public NamedLockTest, public ::testing::WithParamInterface<std::pair<bool, bool>> {};

// Runs once for each pair of modes. The flag never reaches flock, so the results must be the same
// for all four.
TEST_P(AcrossProcesses, AHolderElsewhereBlocksUntilItDies) {
    const auto [here_multi, there_multi] = GetParam();
    auto lock = NamedLock::create("quenda-single-instance-sidekick", here_multi);
    ASSERT_TRUE(lock);

    // The holder helper as a second process: it takes the lock, says so, and keeps it until
    // its standard input closes or it is killed.
    quenda::testing::PipedChild holder(
        {NAMED_LOCK_HOLDER, "quenda-single-instance-sidekick", there_multi ? "multithreaded" : "simple"});
    // Waiting for this line ensures that the child has the lock before the first try; without it
    // the two processes would race.
    ASSERT_EQ(holder.read_line(), "held");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto blocked = NamedLock::try_lock(*lock);
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().kind(), Kind::WouldBlock);
    }

    // A holder that ends without releasing leaves the lock free.
    holder.kill(SIGKILL);
    // kill only sends the signal. The child must have ended before the next try, since its hold
    // lasts until the kernel closes its file.
    holder.wait();
    // Success also shows that the failed tries set local_held_ back to false. Left true, it would
    // give WouldBlock on a free file.
    auto guard = NamedLock::try_lock(*lock);
    ASSERT_TRUE(guard) << guard.error().debug();

    // And now this process is the one that blocks the other.
    auto other = quenda::testing::run_child(
        {NAMED_LOCK_HOLDER, "quenda-single-instance-sidekick", there_multi ? "multithreaded" : "simple"});
    // The holder returns 1 when it cannot get the lock; guard is still in scope here and keeps it
    // out.
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "Named lock would block\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, AcrossProcesses,
                         ::testing::Values(std::pair{false, false}, std::pair{true, true},
                                           std::pair{false, true}, std::pair{true, false}),
                         [](const auto& info) {
                             // Builds a readable test name: the pair {false, true} gives
                             // "SimpleHereMultiThere".
                             return std::string(info.param.first ? "Multi" : "Simple") + "Here" +
                                    (info.param.second ? "Multi" : "Simple") + "There";
                         });

TEST_F(NamedLockTest, AGuardTakenOnOneThreadIsReleasedOnAnother) {
    auto lock = NamedLock::create("quenda-shm-prod_8_3", true);
    ASSERT_TRUE(lock);
    std::optional<quenda::named_lock::NamedLockGuard> moved;
    std::thread taker([&] {
        auto guard = NamedLock::try_lock(*lock);
        // The move empties guard, so its destructor at the end of the thread releases nothing and
        // the hold passes to moved.
        if (guard) moved.emplace(std::move(*guard));
    });
    taker.join();
    ASSERT_TRUE(moved);
    auto blocked = quenda::testing::run_child({NAMED_LOCK_HOLDER, "quenda-shm-prod_8_3", "multithreaded"});
    EXPECT_EQ(blocked.out, "Named lock would block\n");
    // Releases on the main thread what taker locked. This works because the hold is a flock on the
    // open file plus an atomic flag, neither tied to a thread.
    moved.reset();
    auto free = quenda::testing::run_child({NAMED_LOCK_HOLDER, "quenda-shm-prod_8_3", "multithreaded"});
    // The holder returns 0 only after it took the lock and its standard input ended.
    EXPECT_EQ(free.status, 0);
    EXPECT_EQ(free.out, "held\n");
}

}  // namespace
