// Children started through the spawner: another process's children, which hold no file of the
// caller's, even one on a drive that holds every call, whose ends are told as the caller's own
// children's are; started in the folder the program was started in, whatever became of it;
// each start on its own, so that one a drive holds holds no other and never runs later; and a
// spawner that ends with the process that started it, its own end told once.

#include <quenda/platform/detail/spawn_watch.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/platform/spawner.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>
#include <array>
#include <memory>

#include <gtest/gtest.h>

extern char** environ;

// Several cases fork a copy of this (threaded) program that then starts a spawner of its own,
// with threads, as a program started afresh would: ThreadSanitizer refuses that by default.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace {

namespace platform = quenda::platform;
using quenda::testing::FuseMount;

class Spawner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(platform::start_spawner()); }
};

// A drive at `dir`/drive that can be made to hold every call, over `dir`/under, or why there is
// none here.
std::variant<FuseMount, std::string> holdable_drive(const quenda::testing::TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "under");
    return FuseMount::mount_holdable(dir.path() / "under", dir.path() / "drive");
}

// A program on a holdable drive at `dir`/drive that, once it runs, makes the file `ran` (in
// `dir`, off the drive).
struct TellingProgram {
    FuseMount drive;
    std::filesystem::path ran;
    std::string program;
};

// The telling program, or why there is no holdable drive here.
std::variant<TellingProgram, std::string> telling_program_on_a_holdable_drive(const quenda::testing::TempDir& dir) {
    auto mounted = holdable_drive(dir);
    if (auto* why = std::get_if<std::string>(&mounted)) return std::move(*why);
    TellingProgram made{std::move(std::get<FuseMount>(mounted)), dir.path() / "ran", {}};
    made.program = (made.drive / "program").string();
    {
        std::ofstream script(made.program);
        script << "#!/bin/sh\necho ran > '" << made.ran.string() << "'\n";
    }
    std::filesystem::permissions(made.program, std::filesystem::perms::owner_all);
    return made;
}

// The spawner of this process, found among its children by its name (which it takes as its
// image starts, a moment after its fork).
pid_t this_processs_spawner() {
    pid_t found = -1;
    (void)quenda::testing::eventually([&] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream list(task.path() / "children");
            pid_t child = 0;
            while (list >> child) {
                std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
                std::string name;
                std::getline(comm, name);
                if (name == "quenda-spawner") found = child;
            }
        }
        return found > 0;
    });
    return found;
}

// How many processes the spawner has started that it has not reaped yet, whether they have
// reached their program or are still on their way to it.
std::size_t spawners_children(pid_t spawner) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(spawner) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        pid_t child = 0;
        while (list >> child) ++count;
    }
    return count;
}

// Whether each process the spawner has started and not reaped has been sent its end (its SIGKILL
// waits while a drive holds its exec) or has ended.
bool spawners_children_sent_their_end(pid_t spawner) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(spawner) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;) {
            std::ifstream status("/proc/" + std::to_string(child) + "/status");
            // Reaped since it was listed.
            if (!status) continue;
            bool ended = false;
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("State:")) ended = ended || line.find("zombie") != std::string::npos;
                if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
                    ended = ended || (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGKILL - 1))) != 0;
            }
            if (!ended) return false;
        }
    }
    return true;
}

// A process of its own forked from this one, started in `folder` (named by PWD too, as the
// shell that starts a program names it) with a spawner of its own, after `prepare` there; once
// it is ready `between` runs here, then `body` there, whose text is the answer (or why none came
// within 30 s).
std::string in_a_starter(const std::filesystem::path& folder, const std::function<void()>& between,
                         const std::function<std::string()>& body, const std::function<void()>& prepare = {}) {
    int ready[2];
    int go[2];
    int answer[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0)
        return "no pipes";
    const pid_t starter = ::fork();
    if (starter == 0) {
        if (prepare) prepare();
        if (::chdir(folder.c_str()) != 0 || ::setenv("PWD", folder.c_str(), 1) != 0 || !platform::start_spawner())
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        char byte = 0;
        (void)!::read(go[0], &byte, 1);
        const std::string text = body();
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(0);
    }
    for (const int fd : {ready[1], go[0], answer[1]}) ::close(fd);
    std::string text = "the starter never got ready";
    char byte = 0;
    pollfd readied{ready[0], POLLIN, 0};
    if (starter > 0 && ::poll(&readied, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1) {
        between();
        (void)!::write(go[1], "g", 1);
        text = "no answer within 30 s";
        pollfd answered{answer[0], POLLIN, 0};
        if (::poll(&answered, 1, 30000) == 1) {
            text.clear();
            char part[512];
            ssize_t got = 0;
            while ((got = ::read(answer[0], part, sizeof part)) > 0) text.append(part, static_cast<std::size_t>(got));
        }
    }
    for (const int fd : {ready[0], go[1], answer[0]}) ::close(fd);
    if (starter > 0) {
        ::kill(starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
    }
    return text;
}

// Where a child of the starter started: its working folder, or why it did not start. Told by a
// shell, as an opener is one: its first step looks at its working folder unless nothing in its
// environment names one (and bash's at the folder its OLDPWD names).
std::string where_a_child_starts(const char* shell = "/bin/sh") {
    const auto run = platform::run_capturing(shell, {"-c", "readlink /proc/self/cwd"});
    if (!run) return "not started: " + run.error().message();
    return run->out;
}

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

// A process whose other threads allocate all the while it forks its spawner, as a program
// started by another program's threads may: a copy made at such a moment may find the
// allocator's lock taken for good, and the spawner must not need it before its exec. Each of
// many such starters starts its children.
TEST_F(Spawner, ASpawnerForkedBesideBusyThreadsStartsChildren) {
    constexpr int kStarters = 12;
    int answered = 0;
    std::string failures;
    for (int round = 0; round < kStarters; ++round) {
        int answer[2];
        ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            std::atomic<bool> stop = false;
            std::vector<std::thread> busy;
            // Threads that come and go, and threads that allocate.
            for (int i = 0; i < 3; ++i) {
                busy.emplace_back([&stop] {
                    while (!stop.load(std::memory_order_relaxed)) std::thread([] {}).join();
                });
            }
            for (int i = 0; i < 3; ++i) {
                busy.emplace_back([&stop, i] {
                    std::vector<std::unique_ptr<char[]>> blocks(64);
                    for (std::size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                        // Small and large blocks: the large ones go past the threads' own caches.
                        blocks[n % blocks.size()] = std::make_unique<char[]>((n % 7 == 0) ? (std::size_t{1} << 20) : 48 + i);
                    }
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string text = platform::start_spawner() ? "" : "no spawner";
            for (int i = 0; i < 3 && text.empty(); ++i) {
                const auto run = platform::run_capturing("/bin/echo", {"started"});
                if (!run) text = run.error().message();
                else if (run->out != "started\n") text = "told " + run->out;
            }
            if (text.empty()) text = "ok";
            (void)!::write(answer[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(answer[1]);
        std::string text = "no answer within 30 s";
        pollfd ready{answer[0], POLLIN, 0};
        if (::poll(&ready, 1, 30000) == 1) {
            char part[256];
            const ssize_t got = ::read(answer[0], part, sizeof part);
            text = got > 0 ? std::string(part, static_cast<std::size_t>(got)) : "nothing";
        }
        ::close(answer[0]);
        ::kill(starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
        if (text == "ok") ++answered;
        else failures += text + "; ";
    }
    EXPECT_EQ(answered, kStarters) << failures;
}

// A file open on a drive that holds every call, even one left open across an exec: a child of
// this process would carry it (to its exec at least, whose close of it a drive may hold for
// good). The spawner's child has none of this process's files, only its standard ones.
TEST_F(Spawner, AChildStartsWithNoFileOfTheCallerWhileItsDriveHoldsEveryCall) {
    quenda::testing::TempDir dir;
    auto mounted = holdable_drive(dir);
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

// The folder the program was started in, removed since or on a drive that then stops
// answering: a child starts at once, there, or in "/" once the folder is gone. (Sent there by
// its name, every child failed to start in the first, and each waited out its bound in the
// second, holding every other start.)
TEST_F(Spawner, ChildrenStartWhereTheProgramWasStartedWhateverBecameOfThatFolder) {
    quenda::testing::TempDir dir;
    auto mounted = holdable_drive(dir);
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    std::filesystem::create_directories(drive / "started");
    std::filesystem::create_directories(dir.path() / "removed");
    std::filesystem::create_directories(dir.path() / "here");
    std::filesystem::create_directories(dir.path() / "under" / "left");

    // Its look at the folder reaches the drive: an entry made there leaves nothing of the folder
    // in the drive's caches.
    const auto held = [&] {
        std::ofstream(drive / "started" / "entry") << "made";
        drive.hold();
    };
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::function<void()> then;
        std::string starts_in;
        const char* shell = "/bin/sh";
        std::function<void()> prepare = {};
    };
    std::filesystem::create_directories(dir.path() / "kept (deleted)");
    const Case cases[] = {
        {"a folder removed", dir.path() / "removed", [&] { std::filesystem::remove(dir.path() / "removed"); }, "/\n"},
        // Named as the system names a removed one.
        {"a folder whose name ends as a removed one's", dir.path() / "kept (deleted)", [] {},
         (dir.path() / "kept (deleted)").string() + "\n"},
        {"a folder on a drive that holds every call", drive / "started", held, (drive / "started").string() + "\n"},
        // As after a cd from a folder of that drive to this one. The folder was made beside the
        // drive, never looked at through it: a look at it reaches the drive.
        {"a folder whose shell came from one on a drive that holds every call", dir.path() / "here", [&] { drive.hold(); },
         (dir.path() / "here").string() + "\n", "/bin/bash",
         [&] { ::setenv("OLDPWD", (drive / "left").c_str(), 1); }},
    };
    for (const Case& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        const char* shell = c.shell;
        const std::string started = in_a_starter(
            c.folder, c.then, [shell] { return where_a_child_starts(shell); }, c.prepare);
        const auto took = std::chrono::steady_clock::now() - began;
        drive.release();
        EXPECT_EQ(started, c.starts_in) << c.name;
        EXPECT_LT(took, platform::kSpawnBound) << c.name << ": the child waited for its folder";
    }
}

// A program started with some of its standard descriptors closed, as a launcher may start it:
// its spawner still starts its children, each with an input of its own (/dev/null for one it
// was started without), never the link to the spawner.
TEST_F(Spawner, ChildrenStartWhicheverStandardDescriptorsTheProgramWasStartedWithout) {
    quenda::testing::TempDir dir;
    const std::vector<std::vector<int>> cases = {{STDIN_FILENO}, {STDOUT_FILENO, STDERR_FILENO},
                                                 {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const std::vector<int>& closed : cases) {
        const std::string said = in_a_starter(
            dir.path(), [] {},
            [] {
                // Its output only: a descriptor this process was started without is the
                // spawner's in the child.
                int out[2];
                if (::pipe2(out, O_CLOEXEC) != 0) return std::string("no pipe");
                for (int& end : out) {
                    const int above = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
                    ::close(std::exchange(end, above));
                }
                const std::pair<int, int> to_out[] = {{out[1], STDOUT_FILENO}};
                const auto child = platform::spawn_child("/bin/sh", {"sh", "-c", "echo \"$(readlink /proc/self/fd/0)\"; echo $PPID"},
                                                         platform::child_environment({}), {}, to_out);
                ::close(out[1]);
                if (!child) {
                    ::close(out[0]);
                    return "not started: " + child.error().message();
                }
                std::string text;
                char part[256];
                ssize_t got = 0;
                while ((got = ::read(out[0], part, sizeof part)) > 0) text.append(part, static_cast<std::size_t>(got));
                ::close(out[0]);
                (void)platform::wait_child_end(child->pid, std::chrono::seconds(30));
                int error = 0;
                (void)platform::reap_child(child->pid, error);
                ::close(child->pidfd);
                std::istringstream lines(text);
                std::string input;
                std::string parent;
                std::getline(lines, input);
                std::getline(lines, parent);
                const bool spawners = !parent.empty() && std::stol(parent) != static_cast<long>(::getpid());
                const char* given = input.empty()                  ? "no input"
                                    : input.starts_with("socket:") ? "its input a socket"
                                                                   : "started";
                return std::string(spawners ? "" : "started by the starter itself, ") + given;
            },
            [&closed] {
                for (const int fd : closed) ::close(fd);
            });
        std::string name;
        for (const int fd : closed) name += std::to_string(fd) + " ";
        EXPECT_EQ(said, "started") << "closed: " << name;
    }
}

// A program started by one that ignores its children's ends (an ignored SIGCHLD outlives an
// exec): its spawner still waits for each child it starts, and each end is told.
TEST_F(Spawner, EndsAreToldWhenTheProgramWasStartedIgnoringThem) {
    quenda::testing::TempDir dir;
    const std::string said = in_a_starter(
        dir.path(), [] {},
        [] {
            std::signal(SIGCHLD, SIG_DFL);
            const auto child = platform::spawn_watched("/bin/sh", {"-c", "exit 5"});
            if (!child) return "not started: " + child.error().message();
            // Within the starter's own bound for its answer.
            const int waited = platform::wait_child_end(child->pid, std::chrono::seconds(10));
            int error = 0;
            const auto status = platform::reap_child(child->pid, error);
            ::close(child->pidfd);
            if (waited != 0 || !status) return std::string("its end was never told");
            return "ended " + std::to_string(WEXITSTATUS(*status));
        },
        [] { std::signal(SIGCHLD, SIG_IGN); });
    EXPECT_EQ(said, "ended 5");
}

// A start whose program lies on a drive that holds every call waits in its exec: meanwhile
// other children start and the end of one started before is told; it fails at its bound, and
// once the drive answers again its program has not run and nothing of it is left.
TEST_F(Spawner, AStartADriveHoldsHoldsNoOtherAndNeverRunsLater) {
    quenda::testing::TempDir dir;
    auto made = telling_program_on_a_holdable_drive(dir);
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& [drive, ran, program] = std::get<TellingProgram>(made);
    const pid_t spawner = this_processs_spawner();
    ASSERT_GT(spawner, 0);
    const auto before = platform::spawn_watched("/bin/sleep", {"60"});
    ASSERT_TRUE(before) << before.error().detailed();

    drive.hold();
    auto held = std::async(std::launch::async, [&] {
        return platform::spawn_child(program, {program}, platform::child_environment({}), {}, {},
                                     std::chrono::milliseconds(500));
    });
    // Its start has reached the drive: a process on its way to the program.
    ASSERT_TRUE(quenda::testing::eventually([&] { return spawners_children(spawner) == 2; }))
        << "the held start never reached its exec";
    const auto other = platform::run_and_wait("/bin/true", {});
    EXPECT_TRUE(other && *other == 0) << "another start waited for the held one";
    ::syscall(SYS_pidfd_send_signal, before->pidfd, SIGKILL, nullptr, 0);
    EXPECT_EQ(platform::wait_child_end(before->pid, std::chrono::seconds(30)), 0) << "an end was not told";
    int error = 0;
    EXPECT_TRUE(platform::reap_child(before->pid, error)) << error;
    ::close(before->pidfd);
    const auto failed = held.get();
    ASSERT_FALSE(failed) << "the held start started";
    EXPECT_EQ(failed.error().message(), "the child did not start within 500 ms");

    drive.release();
    EXPECT_TRUE(quenda::testing::eventually([&] { return spawners_children(spawner) == 0; }))
        << "the held start was left running once its drive answered";
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the start said failed ran after all";
}

// The spawner held up across the deadline (stopped here, as a loaded machine can hold it up):
// the caller is told the start failed only once the spawner has sent the child its drive holds
// in its exec its end, so that the program does not run when the drive answers after the
// failure was told. (Told while the spawner is still stopped, the drive answers at once.)
// Stopped only after the spawner had given the start up (a machine slow to get there), it is
// told at once, its child ended all the same.
TEST_F(Spawner, AStartToldFailedHasItsChildEndedFirstWhateverHoldsTheSpawnerUp) {
    quenda::testing::TempDir dir;
    auto made = telling_program_on_a_holdable_drive(dir);
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& [drive, ran, program] = std::get<TellingProgram>(made);
    const pid_t spawner = this_processs_spawner();
    ASSERT_GT(spawner, 0);

    drive.hold();
    constexpr auto kBound = std::chrono::milliseconds(1000);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    auto held = std::async(std::launch::async, [&] {
        return platform::spawn_child(program, {program}, platform::child_environment({}), {}, {}, kBound);
    });
    ASSERT_TRUE(quenda::testing::eventually([&] { return spawners_children(spawner) == 1; }))
        << "the held start never reached its exec";
    ASSERT_EQ(::kill(spawner, SIGSTOP), 0);
    bool stopped = true;
    const auto go_on = [&] {
        if (std::exchange(stopped, false)) ::kill(spawner, SIGCONT);
    };
    struct GoOn {
        const std::function<void()> at_end;
        ~GoOn() { at_end(); }
    } going_on_at_the_end{go_on};
    const bool told_while_stopped =
        held.wait_until(deadline + std::chrono::milliseconds(300)) == std::future_status::ready;
    bool ended_when_told = told_while_stopped && spawners_children_sent_their_end(spawner);
    if (told_while_stopped) {
        // The drive answers right after the failure, while the spawner is still held up: the
        // program runs, unless its child had been ended.
        drive.release();
        (void)quenda::testing::eventually([&] { return std::filesystem::exists(ran); }, std::chrono::seconds(5));
    }
    go_on();
    const auto failed = held.get();
    if (!told_while_stopped) ended_when_told = spawners_children_sent_their_end(spawner);
    ASSERT_FALSE(failed) << "the held start started";
    EXPECT_EQ(failed.error().message(), "the child did not start within 1 s");

    drive.release();
    EXPECT_TRUE(quenda::testing::eventually([&] { return spawners_children(spawner) == 0; }))
        << "the held start was left running once its drive answered";
    EXPECT_TRUE(ended_when_told) << "the failure was told before the spawner had ended the child";
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the start told failed ran once its drive answered";
}

// A start whose thread reaches its fork only after the deadline (a machine busy enough) makes
// its child after the watch first looked: that child, held in its exec by the drive, is sent its
// end there too, which it takes as its exec returns, not left to run its program once the drive
// answers.
TEST_F(Spawner, AChildMadeAfterItsStartWasGivenUpIsEndedInItsExec) {
    quenda::testing::TempDir dir;
    auto made = telling_program_on_a_holdable_drive(dir);
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& [drive, ran, program] = std::get<TellingProgram>(made);
    drive.hold();

    pid_t pid = -1;
    std::atomic<pid_t> starting{-1};
    bool looked_first = false;
    auto start = std::async(std::launch::async, [&] {
        return platform::detail::spawn_by(
            std::chrono::steady_clock::now(), pid, [&](pid_t& child, const std::function<bool()>& given_up) {
                // The watch gives the start up, and looks for its child, before there is one.
                looked_first = quenda::testing::eventually(given_up);
                starting = static_cast<pid_t>(::gettid());
                char* const args[] = {program.data(), nullptr};
                return ::posix_spawn(&child, program.c_str(), nullptr, nullptr, args, environ);
            });
    });
    // The child has ended (its end came before the drive took its call), or, held in its exec,
    // has its SIGKILL waiting.
    const auto killed_in_exec = [&] {
        if (start.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        if (starting < 0) return false;
        std::ifstream children("/proc/self/task/" + std::to_string(starting.load()) + "/children");
        pid_t child = 0;
        if (!(children >> child)) return false;
        std::ifstream status("/proc/" + std::to_string(child) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
                if (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGKILL - 1))) return true;
        return false;
    };
    EXPECT_TRUE(quenda::testing::eventually(killed_in_exec))
        << "the child made after its start was given up was left to run";
    drive.release();
    const int error = start.get();
    EXPECT_TRUE(looked_first);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_TRUE(pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) << "the child was not reaped";
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the start given up ran after all";
}

// What a child is given is its own, not the spawner's: every signal at its default and only
// those asked held, the caller's environment as it is now (a PATH of its own to find the
// program in), and descriptors on the numbers asked whatever their order.
TEST_F(Spawner, AChildGetsTheSignalsEnvironmentAndDescriptorsItIsGiven) {
    quenda::testing::TempDir dir;
    {
        std::ofstream tool(dir / "quenda-spawned-tool");
        tool << "#!/bin/sh\necho \"$QUENDA_SPAWNED_VALUE $QUENDA_SPAWNED_DEFAULT\"\n";
    }
    std::filesystem::permissions(dir / "quenda-spawned-tool", std::filesystem::perms::owner_all);
    const std::string path = dir.path().string() + ":" + std::getenv("PATH");
    const quenda::testing::ScopedEnv searched("PATH", path.c_str());
    const quenda::testing::ScopedEnv value("QUENDA_SPAWNED_VALUE", "set-after-the-spawner");
    const platform::EnvironmentDefault defaults[] = {{"QUENDA_SPAWNED_DEFAULT", "a-default"}};
    const auto told = platform::run_capturing("quenda-spawned-tool", {}, defaults);
    ASSERT_TRUE(told) << told.error().detailed();
    EXPECT_EQ(told->out, "set-after-the-spawner a-default\n");

    // This thread blocks one signal and the process ignores another: neither reaches the child.
    const auto ignored = std::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigset_t before;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::pair<int, int> to_out[] = {{out[1], STDOUT_FILENO}};
    const int held[] = {SIGHUP};
    const auto started = platform::spawn_child("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                                               platform::child_environment({}), held, to_out);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::signal(SIGUSR1, ignored);
    ::close(out[1]);
    ASSERT_TRUE(started) << started.error().detailed();
    std::string signals;
    char part[256];
    ssize_t got = 0;
    while ((got = ::read(out[0], part, sizeof part)) > 0) signals.append(part, static_cast<std::size_t>(got));
    ::close(out[0]);
    EXPECT_EQ(platform::wait_child_end(started->pid, std::chrono::seconds(30)), 0);
    int error = 0;
    (void)platform::reap_child(started->pid, error);
    ::close(started->pidfd);
    // The C library's own signals (32 and up), which it keeps ignored across a spawn, aside.
    std::istringstream status(signals);
    std::string blk, blk_mask, ign, ign_mask;
    status >> blk >> blk_mask >> ign >> ign_mask;
    EXPECT_EQ(std::stoull(blk_mask, nullptr, 16) & 0x7fffffffULL, 1ULL << (SIGHUP - 1)) << signals;
    EXPECT_EQ(std::stoull(ign_mask, nullptr, 16) & 0x7fffffffULL, 0ULL) << signals;

    // Each list of numbers: the child writes its number into each, and each pipe must hold the
    // number it was given as.
    const std::vector<std::vector<int>> orders = {{4, 5, 6}, {8, 7}, {3, 9, 5}};
    for (const std::vector<int>& targets : orders) {
        std::vector<std::array<int, 2>> pipes(targets.size());
        std::vector<std::pair<int, int>> dups;
        std::string script;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            ASSERT_EQ(::pipe2(pipes[i].data(), O_CLOEXEC), 0);
            dups.emplace_back(pipes[i][1], targets[i]);
            script += "echo " + std::to_string(targets[i]) + " >&" + std::to_string(targets[i]) + "; ";
        }
        const auto child = platform::spawn_child("/bin/sh", {"sh", "-c", script}, platform::child_environment({}), {}, dups);
        for (auto& ends : pipes) ::close(ends[1]);
        ASSERT_TRUE(child) << child.error().detailed();
        for (std::size_t i = 0; i < targets.size(); ++i) {
            std::string text;
            while ((got = ::read(pipes[i][0], part, sizeof part)) > 0) text.append(part, static_cast<std::size_t>(got));
            ::close(pipes[i][0]);
            EXPECT_EQ(text, std::to_string(targets[i]) + "\n") << "the descriptor given as " << targets[i];
        }
        EXPECT_EQ(platform::wait_child_end(child->pid, std::chrono::seconds(30)), 0);
        (void)platform::reap_child(child->pid, error);
        ::close(child->pidfd);
    }
}

// A wait for a child's end has its bound, and one that nobody will reap is let go: its end is
// still taken by the spawner, and nothing is kept of it here.
TEST_F(Spawner, AWaitForAChildsEndHasItsBound) {
    const auto child = platform::spawn_watched("/bin/sleep", {"60"});
    ASSERT_TRUE(child) << child.error().detailed();
    EXPECT_EQ(platform::wait_child_end(child->pid, std::chrono::milliseconds(200)), ETIMEDOUT);
    ::syscall(SYS_pidfd_send_signal, child->pidfd, SIGKILL, nullptr, 0);
    EXPECT_EQ(platform::wait_child_end(child->pid, std::chrono::seconds(30)), 0);
    platform::forget_child(child->pid);
    int error = 0;
    EXPECT_FALSE(platform::reap_child(child->pid, error));
    ::close(child->pidfd);
}

// A child watched by its pidfd, which the watch makes non-blocking (the runtime's watch of a
// child does), has its end told all the same: also when the spawner's wait for it began again
// after the flag was set (as it does after the spawner was stopped and went on).
TEST_F(Spawner, TheEndOfAChildWhosePidfdIsMadeNonBlockingIsTold) {
    const auto child = platform::spawn_watched("/bin/sleep", {"60"});
    ASSERT_TRUE(child) << child.error().detailed();
    ASSERT_EQ(::fcntl(child->pidfd, F_SETFL, ::fcntl(child->pidfd, F_GETFL) | O_NONBLOCK), 0);
    const pid_t spawner = this_processs_spawner();
    ASSERT_GT(spawner, 0);
    ASSERT_EQ(::kill(spawner, SIGSTOP), 0);
    // Stopped, every thread of it: its waits start again as it goes on.
    EXPECT_TRUE(quenda::testing::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(spawner) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "T";
    }));
    ASSERT_EQ(::kill(spawner, SIGCONT), 0);
    ::syscall(SYS_pidfd_send_signal, child->pidfd, SIGKILL, nullptr, 0);
    EXPECT_EQ(platform::wait_child_end(child->pid, std::chrono::seconds(30)), 0) << "its end was never told";
    int error = 0;
    const auto status = platform::reap_child(child->pid, error);
    ASSERT_TRUE(status) << error;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    ::close(child->pidfd);
}

// The spawner killed: its end is told once, how it ended, and it is reaped; children then start
// from the process itself.
TEST_F(Spawner, TheSpawnersEndIsToldOnceAndItIsReaped) {
    quenda::testing::TempDir dir;
    const std::string said = in_a_starter(dir.path(), [] {}, [] {
        auto told = std::make_shared<std::atomic<int>>(0);
        auto how = std::make_shared<std::string>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        platform::on_spawner_end([told, how, done](const std::string& text) {
            *how = text;
            ++*told;
            *done = true;
        });
        // The reader that sees the end starts with the first child.
        if (!platform::run_and_wait("/bin/true", {})) return std::string("no first child");
        const pid_t spawner = this_processs_spawner();
        if (spawner <= 0) return std::string("no spawner");
        ::kill(spawner, SIGKILL);
        if (!quenda::testing::eventually([&] { return done->load(); }, std::chrono::seconds(30)))
            return std::string("the end was never told");
        const bool reaped = ::waitpid(spawner, nullptr, WNOHANG) < 0 && errno == ECHILD;
        const auto after = platform::run_and_wait("/bin/true", {});
        return *how + " told " + std::to_string(told->load()) + (reaped ? " reaped" : " left a zombie") +
               (platform::spawner_running() ? " still running" : "") + (after && *after == 0 ? " then started" : "");
    });
    EXPECT_EQ(said, "killed by signal 9 told 1 reaped then started");
}

// A spawner gone before the first start (killed, or its image never started): that start is
// made here, as every later one is once its end is seen.
TEST_F(Spawner, TheFirstStartAfterTheSpawnerWentIsMadeHere) {
    quenda::testing::TempDir dir;
    const std::string said = in_a_starter(dir.path(), [] {}, [] {
        const pid_t spawner = this_processs_spawner();
        if (spawner <= 0) return std::string("no spawner");
        ::kill(spawner, SIGKILL);
        // Ended, and not reaped yet: nothing here has looked at the link since.
        const bool ended = quenda::testing::eventually([&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(spawner), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == spawner;
        });
        if (!ended) return std::string("the spawner did not end");
        const auto first = platform::run_and_wait("/bin/sh", {"-c", "exit 4"});
        if (!first) return "not started: " + first.error().message();
        return "ended " + std::to_string(*first);
    });
    EXPECT_EQ(said, "ended 4");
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
