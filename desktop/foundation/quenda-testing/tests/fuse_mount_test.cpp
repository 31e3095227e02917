// The held drive of the test rig holds a call as a share gone away does: the call, once taken,
// outlasts even SIGKILL of its caller until the drive is released. The pass-through drive shows
// its folder's files, and, held, holds even a close, as a share does and bindfs does not.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The programs this process's children run, by their name.
std::multiset<std::string> children_names() {
    std::multiset<std::string> names;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(thread.path() / "children");
        for (pid_t pid = 0; list >> pid;) names.insert(read_line("/proc/" + std::to_string(pid) + "/comm"));
    }
    return names;
}

std::set<std::string> listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(FuseMount, APassThroughDriveShowsItsFolderAndLeavesNoMountNorProcess) {
    quenda::testing::TempDir dir;
    const std::filesystem::path under = dir.path() / "under";
    std::filesystem::create_directories(under);
    { std::ofstream(under / "before") << "made beside the drive"; }
    const std::multiset<std::string> before = children_names();
    {
        auto mounted = FuseMount::mount(FuseMount::Kind::Passthrough, under, dir.path() / "drive");
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        const FuseMount& drive = std::get<FuseMount>(mounted);
        ASSERT_TRUE(FuseMount::is_fuse_mount(drive.path()));
        EXPECT_EQ(read_text(drive / "before"), "made beside the drive");

        { std::ofstream(drive / "made") << "written through the drive"; }
        EXPECT_EQ(read_text(under / "made"), "written through the drive");
        EXPECT_EQ(read_text(drive / "made"), "written through the drive");
        std::filesystem::resize_file(drive / "made", 7);
        EXPECT_EQ(read_text(drive / "made"), "written");
        std::filesystem::create_directories(drive / "folder" / "inner");
        { std::ofstream(drive / "folder" / "inner" / "deep") << "deep"; }
        EXPECT_EQ(listing(drive.path()), (std::set<std::string>{"before", "made", "folder"}));
        // More entries than one answer of the drive holds.
        std::set<std::string> many;
        for (int k = 0; k < 300; ++k) many.insert("an entry of a long listing, number " + std::to_string(k));
        for (const std::string& name : many) std::ofstream(drive / "folder" / name) << name;
        many.insert("inner");
        EXPECT_EQ(listing(drive / "folder"), many);

        // A folder moved with what the kernel knows of it inside, and a file moved.
        std::filesystem::rename(drive / "folder", drive / "moved");
        EXPECT_EQ(read_text(drive / "moved" / "inner" / "deep"), "deep");
        std::filesystem::rename(drive / "made", drive / "renamed");
        EXPECT_EQ(::renameat2(AT_FDCWD, (drive / "before").c_str(), AT_FDCWD, (drive / "renamed").c_str(), RENAME_NOREPLACE), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(::renameat2(AT_FDCWD, (drive / "before").c_str(), AT_FDCWD, (drive / "after").c_str(), RENAME_NOREPLACE), 0);
        std::filesystem::create_symlink("renamed", drive / "link");
        EXPECT_EQ(std::filesystem::read_symlink(drive / "link"), "renamed");
        EXPECT_EQ(read_text(drive / "link"), "written");
        EXPECT_EQ(listing(under), (std::set<std::string>{"after", "renamed", "moved", "link"}));

        EXPECT_TRUE(std::filesystem::remove(drive / "renamed"));
        EXPECT_EQ(std::filesystem::remove_all(drive / "moved"), 303u);
        EXPECT_EQ(listing(drive.path()), (std::set<std::string>{"after", "link"}));
        EXPECT_GT(std::filesystem::space(drive.path()).capacity, 0u);

        // A database made through the drive (its journal made, synced and removed there) reads
        // back from the real file.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((drive / "made.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');", nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
        ASSERT_EQ(sqlite3_open_v2((under / "made.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::string value;
        const auto first = [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0];
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(db, "SELECT v FROM t", first, &value, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        EXPECT_EQ(value, "kept");
    }
    EXPECT_FALSE(FuseMount::is_fuse_mount(dir.path() / "drive"));
    EXPECT_EQ(children_names(), before);
}

// Held, a close of a file on the drive waits until the drive lets go where the drive answers
// flushes (a share, the pass-through drive), and not where it answered none (bindfs): the kernel
// asks such a drive for no flush again.
TEST(FuseMount, AHeldDriveHoldsACloseOnlyWhereItAnswersFlushes) {
    struct Row {
        const char* what;
        FuseMount::Kind kind;
        bool held;
    };
    for (const Row& row : std::array{Row{"bindfs", FuseMount::Kind::Bindfs, false},
                                     Row{"the pass-through drive", FuseMount::Kind::Passthrough, true}}) {
        SCOPED_TRACE(row.what);
        quenda::testing::TempDir dir;
        std::filesystem::create_directories(dir.path() / "under");
        { std::ofstream(dir.path() / "under" / "file") << "x"; }
        auto mounted = FuseMount::mount(row.kind, dir.path() / "under", dir.path() / "drive");
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        FuseMount& drive = std::get<FuseMount>(mounted);
        // The first close tells the kernel whether the drive answers flushes.
        const int first = ::open((drive / "file").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(first, 0);
        EXPECT_EQ(::close(first), 0);
        const int file = ::open((drive / "file").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(file, 0);

        drive.hold();
        std::atomic<pid_t> closer{0};
        std::atomic<int> closed{1};
        std::jthread closing([&] {
            closer = static_cast<pid_t>(::syscall(SYS_gettid));
            closed = ::close(file);
        });
        struct ReleasedFirst {
            FuseMount& drive;
            ~ReleasedFirst() { drive.release(); }
        } const released{drive};
        const auto waits = [&] {
            const pid_t tid = closer;
            return tid != 0 && read_line("/proc/self/task/" + std::to_string(tid) + "/wchan") == "request_wait_answer";
        };
        ASSERT_TRUE(quenda::testing::eventually([&] { return closed != 1 || waits(); })) << "the close neither ended nor waited";
        if (row.held) {
            EXPECT_EQ(closed, 1) << "the close ended while the drive was held";
            drive.release();
            EXPECT_TRUE(quenda::testing::eventually([&] { return closed != 1; })) << "the close never ended once released";
        }
        EXPECT_EQ(closed, 0);
    }
}

// Given a rate, the pass-through drive gives a file's bytes no faster than that, and whole: the
// slow share that tests of a copy's progress rely on.
TEST(FuseMount, APassThroughDriveGivenARateReadsNoFasterThanIt) {
    quenda::testing::TempDir dir;
    const std::filesystem::path under = dir.path() / "under";
    std::filesystem::create_directories(under);
    std::string bytes(std::size_t{256} << 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    { std::ofstream(under / "take", std::ios::binary) << bytes; }
    constexpr std::uint64_t kRate = std::uint64_t{512} << 10;
    auto mounted = FuseMount::mount(FuseMount::Kind::Passthrough, under, dir.path() / "drive", std::nullopt, kRate);
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const FuseMount& drive = std::get<FuseMount>(mounted);
    const auto start = std::chrono::steady_clock::now();
    const std::string read = read_text(drive / "take");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(read == bytes) << "read " << read.size() << " of " << bytes.size() << " bytes";
    EXPECT_GE(took, std::chrono::milliseconds(500)) << "256 KiB at 512 KiB a second";
    EXPECT_TRUE(std::holds_alternative<std::string>(
        FuseMount::mount(FuseMount::Kind::Bindfs, under, dir.path() / "other", std::nullopt, kRate)));
}

}  // namespace
