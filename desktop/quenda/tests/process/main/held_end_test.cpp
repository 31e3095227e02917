// The main process's last step in a child of this test, on a real FUSE drive that can be made to
// hold every call: the child holds a file open on the drive, the main socket (the program's own
// listener, its accept loop on a runtime that still runs at the end) and a connection to the
// display with a window shown, is told which folder's call is unanswered, and ends through the
// held end. The lock's release (the end's own step, here a line of the child's) finds the
// socket's file and the display's connection gone already and the file on the drive not yet let
// go of; the accept loop has ended before its socket closed, and no accept failed after it (a
// loop left to accept on a closed descriptor fails again and again). The quit's ERROR line comes only when
// a thread of the child is in fact held, and then names the unanswered folder and its drive. A
// fork of the child that never goes on to its exec (as a toolkit's launch of a helper that waits
// in its close of a file on the drive) keeps copies of every descriptor: the window goes all the
// same, and the main socket takes no connection. A listening socket the child inherited from the
// test is the test's server: it keeps its name and its connections.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <quenda/platform/runtime_dir.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>

#include "ipc/manager.hpp"
#include "process/main/held_end.hpp"
#include "quit_rig.hpp"

// Named: a unity batch may join this file with another end-to-end file of the program.
namespace held_end_e2e {
namespace {

namespace fs = std::filesystem;
namespace held_end = quenda::process::main::held_end;
using quenda::quit_testing::say;

constexpr std::string_view kHeldEndMain = "--held-end";
constexpr const char* kFileVariable = "QUENDA_TEST_END_FILE";
// The main socket's name in the child's runtime folder.
constexpr const char* kMainSocketName = "held-end-main.sock";
constexpr const char* kFolderVariable = "QUENDA_TEST_END_UNANSWERED";
constexpr const char* kHoldVariable = "QUENDA_TEST_END_HOLD";
constexpr std::string_view kReady = "end: ready";
// Said before it: where the main socket listens.
constexpr std::string_view kListens = "end: main socket ";
// Said before it: the window shown, and the stray fork's pid.
constexpr std::string_view kShown = "end: window and stray fork ";
// Said by the lock's release, after what it found of the socket's file and of the display.
constexpr std::string_view kLetGo = ", lock let go";
constexpr int kStatus = 3;
constexpr std::string_view kReturned = "end: returned";
constexpr int kReturnedStatus = 4;

int listening_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

// A connection to the display's X server, as the toolkit's is, and a window mapped on it.
struct Shown {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
};
std::optional<Shown> shown_window() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection, window);
    // Answered once the server has made and mapped it.
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    if (attributes == nullptr) return std::nullopt;
    std::free(attributes);
    return Shown{connection, window};
}

// Whether the display still knows the window, asked on a connection of this test's own (one
// the display refuses tells nothing: the window counts as still there).
bool window_exists(xcb_window_t window) {
    xcb_connection_t* connection = xcb_connect(capture_rig::xvfb().display().c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return true;
    }
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), &error);
    const bool exists = attributes != nullptr;
    std::free(attributes);
    std::free(error);
    xcb_disconnect(connection);
    return exists;
}

// A fork that never reaches its exec: it keeps its copies of every descriptor until it is killed.
pid_t stray_fork() {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only raw calls here: the fork of a process with threads. Its output is not the test's.
    const int null = static_cast<int>(::syscall(SYS_open, "/dev/null", O_RDWR));
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::syscall(SYS_dup2, null, fd);
    for (;;) ::syscall(SYS_pause);
}

// Whether a connection to the socket at `path` is taken.
bool connects(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether `fd` still stands for `file`, as the kernel names it (no call on the drive).
bool still_open(int fd, const fs::path& file) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == file;
}

// The main socket as the program's runtime listens on it, on a runtime of its own that runs on
// through the end: its path, or nothing when it does not listen.
std::optional<fs::path> main_socket() {
    static auto* runtime = new quenda::base::Result<quenda::rt::Runtime>(quenda::rt::Runtime::multi_thread(1));
    if (!*runtime) return std::nullopt;
    auto started = (*runtime)->block_on([]() -> quenda::rt::Task<quenda::base::Result<quenda::ipc::IpcManagerHandle>> {
        co_return quenda::ipc::IpcManager::start(quenda::ipc::IpcAddress::name(kMainSocketName));
    }());
    static auto* manager = new std::optional<quenda::ipc::IpcManagerHandle>();
    if (!started) return std::nullopt;
    manager->emplace(std::move(*started));
    auto path = quenda::platform::local_socket_path(kMainSocketName);
    if (!path) return std::nullopt;
    return *path;
}

int run_held_end_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    const fs::path file = std::getenv(kFileVariable);
    const char* unanswered = std::getenv(kFolderVariable);
    // The project's file, and another of the drive's that a call holds.
    const int on_drive = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int other = ::open((file.parent_path().parent_path() / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::optional<fs::path> socket_path = main_socket();
    // Kept for the life of the process, as the toolkit keeps its connection.
    static const std::optional<Shown> shown = shown_window();
    if (on_drive < 0 || other < 0 || !socket_path || !shown || ::write(on_drive, "x", 1) != 1) return 2;
    const int display = xcb_get_file_descriptor(shown->connection);
    const pid_t stray = stray_fork();
    if (stray < 0) return 2;
    say(std::string(kShown) + std::to_string(shown->window) + " " + std::to_string(stray));
    say(std::string(kListens) + socket_path->string());
    say(kReady);
    std::string line;
    if (!std::getline(std::cin, line)) return 2;
    if (std::getenv(kHoldVariable) != nullptr) {
        // A call whose kernel record tells no path: only the folder calls' account names it.
        std::thread([other] { (void)::fchmod(other, 0600); }).detach();
        if (!quenda::testing::eventually([] { return !held_end::held_calls().empty(); })) return 2;
    }
    held_end::set_unanswered_folders([unanswered] {
        return unanswered != nullptr ? std::vector<fs::path>{unanswered} : std::vector<fs::path>{};
    });
    held_end::set_lock_release([socket_path = *socket_path, display, on_drive, file] {
        std::error_code ec;
        const bool socket_there = fs::exists(fs::symlink_status(socket_path, ec));
        say(std::string("end: socket ") + (socket_there ? "there" : "gone") + ", display " +
            (is_socket(display) ? "there" : "gone") + ", file on the drive " +
            (still_open(on_drive, file) ? "open" : "let go") + std::string(kLetGo));
    });
    held_end::end_process(kStatus);
    say(kReturned);
    return kReturnedStatus;
}

const quenda::e2e::ChildRole kHeldEndRole{std::string(kHeldEndMain), &run_held_end_main};

constexpr std::string_view kHeldLine = "The process cannot end until the drive of ";

// The folders and files the held line names, as it lists them.
std::vector<std::string> named_folders(const std::string& log) {
    std::vector<std::string> named;
    const auto at = log.find(kHeldLine);
    if (at == std::string::npos) return named;
    const auto start = at + kHeldLine.size();
    const std::string list = log.substr(start, log.find(" answers", start) - start);
    for (std::size_t from = 0;;) {
        const auto comma = list.find(", ", from);
        named.push_back(list.substr(from, comma - from));
        if (comma == std::string::npos) return named;
        from = comma + 2;
    }
}

class HeldEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)capture_rig::xvfb(); }
};

// With a thread held by the drive, with nothing held but a folder's call unanswered, with only a
// file open on the drive, and with that file's close held by a drive that answers flushes: the
// socket's file and the display's connection go before the lock in each; a held one says which
// folder (or file) and drive keep it and ends once the drive answers, the unanswered one ends at
// once saying none, and the one whose file closed returns to the usual end.
TEST_F(HeldEnd, TheSocketAndTheDisplayGoBeforeTheLockAndOnlyAHeldEndSaysSo) {
    struct Case {
        const char* what;
        bool hold;        // a thread of the child waits on the drive
        bool unanswered;  // the folder calls know a folder of the drive unanswered
        bool held_close;  // the drive answers flushes, and holds them from the end on
    };
    for (const Case c : {Case{"a thread held by the drive", true, true, false},
                         Case{"a call unanswered, nothing held", false, true, false},
                         Case{"only a file open on the drive", false, false, false},
                         Case{"the close of a file on a drive that holds it", false, false, true}}) {
        SCOPED_TRACE(c.what);
        const bool hold = c.hold;
        const bool held = c.hold || c.held_close;
        quenda::testing::TempDir home;
        fs::create_directories(home.path() / "under" / "project");
        // The child's runtime folder, where its main socket listens.
        fs::create_directories(home.path() / "run");
        auto mounted = c.held_close ? quenda::testing::FuseMount::mount(quenda::testing::FuseMount::Kind::Passthrough,
                                                                        home.path() / "under", home.path() / "drive")
                                    : quenda::testing::FuseMount::mount_holdable(home.path() / "under", home.path() / "drive");
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
        const fs::path folder = drive / "project";
        quenda::testing::EnvOverrides variables{{"DISPLAY", capture_rig::xvfb().display()},
                                                {kFileVariable, (folder / "project.qdproj").string()}};
        if (c.unanswered) variables.emplace_back(kFolderVariable, folder.string());
        if (hold) variables.emplace_back(kHoldVariable, "1");
        const auto before = quenda::testing::children();
        // A server of the program's starter, whose listening socket the program inherits.
        const fs::path starters = home.path() / "starter.sock";
        struct ClosedAtEnd {
            int fd;
            ~ClosedAtEnd() { ::close(fd); }
        } const inherited{listening_socket(starters.string())};
        ASSERT_GE(inherited.fd, 0);
        ::fcntl(inherited.fd, F_SETFD, 0);
        quenda::testing::PipedChild child({fs::read_symlink("/proc/self/exe").string(), std::string(kHeldEndMain)},
                                          quenda::testing::private_home_env(home.path(), variables));
        ::fcntl(inherited.fd, F_SETFD, FD_CLOEXEC);
        struct ReleasedAtEnd {
            quenda::testing::FuseMount& drive;
            ~ReleasedAtEnd() { drive.release(); }
        } released{drive};
        std::string out = child.read_until(kReady, std::chrono::seconds(60));
        ASSERT_NE(out.find(kReady), std::string::npos) << out << child.err();
        unsigned window = 0;
        pid_t stray = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + out.find(kShown) + kShown.size(), "%u %d", &window, &stray), 2) << out;
        const auto listens = out.find(kListens) + kListens.size();
        const fs::path socket_path = out.substr(listens, out.find('\n', listens) - listens);
        struct KilledAtEnd {
            pid_t pid;
            ~KilledAtEnd() { ::kill(pid, SIGKILL); }
        } killed{stray};
        ASSERT_TRUE(window_exists(window));
        // A second name of the main socket, which its removal leaves: what the stray's copy would take.
        const fs::path alias = home.path() / "alias.sock";
        ASSERT_EQ(::link(socket_path.c_str(), alias.c_str()), 0);
        ASSERT_TRUE(connects(alias));
        if (held) drive.hold();
        child.write_line("go");
        out += child.read_until(kLetGo, std::chrono::seconds(30));
        ASSERT_NE(out.find(kLetGo), std::string::npos) << out << child.err();
        EXPECT_NE(out.find("end: socket gone, display gone, file on the drive open" + std::string(kLetGo)), std::string::npos)
            << out;
        EXPECT_TRUE(quenda::testing::in_order(out, {"The main socket takes no more connections", std::string(kLetGo)})) << out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
        // The stray fork still holds its copies of the display's connection and of the socket.
        EXPECT_TRUE(quenda::testing::eventually([&] { return !window_exists(window); }, std::chrono::seconds(10)));
        EXPECT_FALSE(connects(alias));
        // The starter's server keeps its name and takes connections.
        EXPECT_TRUE(connects(starters));

        if (held) {
            EXPECT_TRUE(quenda::testing::eventually([&] { return child.err().find(kHeldLine) != std::string::npos; },
                                                    std::chrono::seconds(30)))
                << child.err();
            const std::vector<std::string> named = named_folders(child.err());
            const std::string holder = c.held_close ? (folder / "project.qdproj").string() : folder.string();
            EXPECT_NE(std::find(named.begin(), named.end(), holder), named.end()) << child.err();
            EXPECT_NE(child.err().find("fusermount -u -z '" + drive.path().string() + "'"), std::string::npos)
                << child.err();
            EXPECT_FALSE(quenda::quit_testing::ends_within(child.pid(), std::chrono::seconds(0))) << child.err();
            drive.release();
        }
        EXPECT_TRUE(quenda::quit_testing::ends_within(child.pid(), std::chrono::seconds(30))) << child.err();
        ::kill(stray, SIGKILL);
        out += child.read_to_end(std::chrono::seconds(30));
        const bool returns = !c.unanswered && !c.held_close;
        EXPECT_EQ(child.wait(), returns ? kReturnedStatus : kStatus) << out << child.err();
        EXPECT_EQ(out.find(kReturned) != std::string::npos, returns) << out;
        if (!held) {
            EXPECT_EQ(child.err().find("The process cannot end"), std::string::npos) << child.err();
        }
        EXPECT_EQ(child.err().find("There was an error with an incoming IPC connection"), std::string::npos)
            << child.err().substr(0, 2000);
        quenda::quit_testing::reap_what_is_left(before);
    }
}

}  // namespace
}  // namespace held_end_e2e
