#pragma once

// What the whole-program quit tests share: the display (the process's Xvfb), one PulseAudio
// daemon for the suite, and the media the cases import, made once; the child's side of a
// driver that acts as the page does; and the test's side of a main child's end: its
// environment, the close of its main window, its end and what it leaves. None of it changes
// what a case checks: each case still starts its own main process, under a home of its own,
// and ends it.

#include <sched.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/dialog/backend.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/child_processes.hpp>

#include "logging.hpp"
#include "process/main/main_process.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/runtime_context.hpp"
#include "util/paths.hpp"

namespace quenda::quit_testing {

// ------------------------------------------------------------------ the child's side

// What the quit suites' drivers share: set, the driver asks for the quit itself ("request.exit")
// once it has edited (the quit-ways driver reads a count of such asks in a row); the line it says
// once its edits are in the store; the render target's width its last edit of a project gives.
inline constexpr const char* kExitVariable = "QUENDA_TEST_REQUEST_EXIT";
inline constexpr std::string_view kEdited = "driver: edited";
inline constexpr std::int32_t kEdits = 40;

// A line on the child's standard output, which the test reads.
inline void say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// A driven main's output as a failure shows it: the driver's own lines first, where a shortened
// report still has them, then the whole of it.
inline std::string shown(const std::string& out) {
    std::string said = "the driver said:\n";
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        if (out.compare(at, 7, "driver:") == 0) said.append(out, at, end - at).push_back('\n');
        at = end + 1;
    }
    return said + "the whole output:\n" + out;
}

// Drives the running program from a thread of its own, as a page would, until it is stopped.
class PageDriver {
public:
    PageDriver() = default;
    PageDriver(const PageDriver&) = delete;
    PageDriver& operator=(const PageDriver&) = delete;
    ~PageDriver() = default;

    // Before the driver goes: its thread reads what the driver holds.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

protected:
    using Sender = process::main::runtime::actors::CommandSender;

    // Polls until `condition` holds; false once the driver is stopped.
    bool until(const std::function<bool()>& condition) const {
        while (!stopping_) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The start has settled: the permissions and the activity are in the store and `ready` holds
    // of it, and the wizard has decided. The wizard waits for those two nodes for 5 s from its
    // start: its dialog opens at once, or, on a machine slow enough that its wait ran out first,
    // never; both are known once the nodes have been there longer than that wait. False once
    // the driver is stopped.
    bool settled(store::StoreManager& manager, const std::function<bool(const store::Store&)>& ready) const {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        if (!until([&] {
                const store::Store now = state();
                return now.root.app.permissions.loaded && now.root.app.activity.loaded && ready(now);
            }))
            return false;
        const auto loaded_at = std::chrono::steady_clock::now();
        return until([&] {
            return state().root.app.wizard_dialog.has_value() ||
                   std::chrono::steady_clock::now() - loaded_at > std::chrono::seconds(6);
        });
    }

    // Asks the project actor to write each project of `ids` now, as the auto-save's tick does,
    // and again while one still has changes its write began before (a store update it took
    // after the request), until none of them has anything unsaved; false once the driver stops.
    bool saved_now(const process::main::runtime::actors::project::ProjectHandles& handles,
                   const process::main::runtime::actors::project::RequestSender& requests,
                   const std::vector<std::string>& ids) const {
        auto asked_at = std::chrono::steady_clock::time_point{};
        return until([&] {
            bool clean = true;
            std::vector<std::string> unsaved;
            {
                const auto map = handles->blocking_read();
                for (const std::string& id : ids) {
                    const auto found = map->find(id);
                    if (found == map->end()) continue;
                    const auto& handle = found->second;
                    clean = clean && !handle.dirty && !handle.saving && !handle.writing;
                    if (handle.dirty && !handle.saving && !handle.writing) unsaved.push_back(id);
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (!unsaved.empty() && now - asked_at > std::chrono::milliseconds(100)) {
                asked_at = now;
                for (std::string& id : unsaved)
                    (void)requests.try_send(process::main::runtime::actors::project::requests::Save{std::move(id)});
            }
            return clean;
        });
    }

    // Queued as the page's commands are; one that finds no room is said.
    static void send(const Sender& commands, store::CommandKind kind, std::optional<store::Scope> scope = std::nullopt) {
        if (!commands.try_send(store::GenericCommand{.kind = std::move(kind), .scope = std::move(scope)}))
            say("driver: a command was refused");
    }

    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// The main child's logging, started as the program's own start does; false without a log folder.
inline bool start_main_logging() {
    std::vector<std::string> folder_errors;
    auto log_dir = quenda::util::paths::log_directory_before_logging(folder_errors);
    if (!log_dir) return false;
    quenda::logging::init_logging({.name = "main", .log_directory = *log_dir, .master = true});
    return true;
}

// The main process of the child, with `dialogs` (the program's own where null), the running
// program handed to `driver` (a PageDriver with `start(context)`), stopped once the process has
// ended; the process's status. `args` as the command line gives them (`--ui dev`: the page of
// the development server).
template <class Driver>
int run_driven_main(Driver& driver, std::shared_ptr<quenda::dialog::DialogBackend> dialogs = nullptr,
                    quenda::entry::MainArgs args = {}) {
    const int status = quenda::process::main::run_main_process(
        std::move(args),
        {.service_executable = std::filesystem::read_symlink("/proc/self/exe"),
         .dialogs = std::move(dialogs),
         .on_started = [&driver](const quenda::process::main::runtime::RuntimeContext& context) { driver.start(context); }});
    driver.stop();
    quenda::log::flush();
    return status;
}

// ------------------------------------------------------------------ the test's side

class QuitRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The display first: $DISPLAY then names it for everything started after.
        (void)capture_rig::xvfb();
        shared_ = std::make_unique<Shared>();
    }
    static void TearDownTestSuite() { shared_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(shared_->sound.ready()) << "the suite's PulseAudio daemon did not start";
        before_ = quenda::testing::children();
    }

    static const std::string& display() { return capture_rig::xvfb().display(); }
    static quenda::media_testing::MediaFixtures& fixtures() { return shared_->fixtures; }
    // A short clip with a long sparse tail: its copy into the project takes a while. Made on
    // first use, once a suite.
    static const std::filesystem::path& large_file() {
        if (shared_->large_file.empty()) {
            const std::filesystem::path made = shared_->files.path() / "large.mp4";
            std::filesystem::copy_file(
                shared_->fixtures.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false), made);
            std::filesystem::resize_file(made, std::uintmax_t{4} << 30);
            shared_->large_file = made;
        }
        return shared_->large_file;
    }
    // The clips are made on first use, once a suite (the fixtures keep what they made).
    // One second long: quick to import.
    static std::filesystem::path clip() {
        return shared_->fixtures.h264("mp4", {.width = 64, .height = 36, .seconds = 1.0}, false);
    }
    // An hour-long take: no machine exports it before the test acts. It costs most of a
    // suite's set-up, and few cases import it.
    static std::filesystem::path long_clip() {
        return shared_->fixtures.h264("mp4", {.width = 64, .height = 36, .fps = 1, .seconds = kLongClipSeconds}, false);
    }

    static constexpr int kLongClipSeconds = 3600;

    // The processes this test had before the case: what the case's end leaves alone.
    std::set<pid_t> before_;

private:
    struct Shared {
        quenda::testing::TempDir files;
        quenda::media_testing::MediaFixtures fixtures;
        quenda::testing::PulseDaemon sound;
        std::filesystem::path large_file;
    };
    static inline std::unique_ptr<Shared> shared_;
};

// How many cases of a table run side by side: one for every four processors this process may
// use, so that on a small machine they take their turns as before and a large one waits out
// their bounds together.
inline std::size_t cases_at_once() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<std::size_t>(std::max(1, processors / 4));
}

// Runs `body(case, index)` for each case of `cases`, cases_at_once() of them at a time, each on
// a thread of its own (on this one when one at a time). The cases must share nothing the test
// keeps: each its own home and drive, at most one of them with the main window; their failures
// are the test's.
template <class Cases, class Body>
void side_by_side(const Cases& cases, Body body) {
    const std::size_t count = std::size(cases);
    const std::size_t at_once = std::min(cases_at_once(), count);
    if (at_once <= 1) {
        for (std::size_t k = 0; k < count; ++k) body(std::data(cases)[k], k);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runs;
    for (std::size_t k = 0; k < at_once; ++k)
        runs.emplace_back([&] {
            for (std::size_t at; (at = next++) < count;) {
                // An exception would end the whole program from a thread: it fails its case, as
                // GoogleTest fails a test that throws on its own thread.
                try {
                    body(std::data(cases)[at], at);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "case " << at << " threw: " << e.what();
                } catch (...) {
                    ADD_FAILURE() << "case " << at << " threw";
                }
            }
        });
    for (std::thread& run : runs) run.join();
}

// The main child's environment under `home`: a real main window on `display` where `windowed`
// (GTK then finds no session services), the headless loop otherwise; `driver` tells the
// driver what to do.
inline quenda::testing::EnvOverrides main_env(const std::filesystem::path& home, const std::string& display,
                                              bool windowed, quenda::testing::EnvOverrides driver) {
    quenda::testing::EnvOverrides variables{{"DISPLAY", display}};
    for (auto& variable : driver) variables.push_back(std::move(variable));
    if (windowed) {
        variables.emplace_back("NO_AT_BRIDGE", "1");
        variables.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus");
    } else {
        variables.emplace_back("QUENDA_WINDOW_BACKEND", "headless");
    }
    return quenda::testing::private_home_env(home, variables);
}

// Asks the test client's `verb` of the program's main window `times` times in a row; false when
// the window never showed.
inline bool ask_of_main_window(std::string_view verb, int times) {
    quenda::testing::XClient x;
    std::string window = "-";
    if (!quenda::testing::eventually([&] { return (window = x.request("find Quenda")) != "-"; })) return false;
    for (int asked = 0; asked < times; ++asked) x.request(std::string(verb) + " " + window);
    return true;
}

// Closes the program's main window as its user does, through the window manager's delete,
// `times` times in a row (a close clicked again while the quit goes on); false when the window
// never showed.
inline bool close_main_window(int times = 1) { return ask_of_main_window("delete", times); }

// Destroys the program's main window from another X client, as a window manager gone wrong
// does; false when the window never showed.
inline bool destroy_main_window() { return ask_of_main_window("close", 1); }

// Closes the connection to the display of the client the main window is of (the program's), as
// a user's `xkill -id` does; false when the window never showed.
inline bool kill_main_windows_client() { return ask_of_main_window("kill", 1); }

// The render target's width the project's file holds.
inline std::int32_t saved_width(const std::filesystem::path& file) {
    quenda::sqlite_manager::testing::RawDatabase db(file);
    const std::string target = db.rows("SELECT render_target FROM projects").at(0).at(0);
    const auto at = target.find("\"width\":");
    if (at == std::string::npos) return -1;
    return std::stoi(target.substr(at + 8));
}

// The number of times `text` occurs in `log`.
inline std::size_t occurrences(const std::string& log, std::string_view text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// True once the child has ended within `limit`, left unreaped for its owner to wait for.
inline bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// How the main child ended, once it has: its status, when it ended, and all it printed.
struct Ended {
    int status = -1;
    std::chrono::steady_clock::time_point at;
    // From the quit to the end.
    std::chrono::milliseconds took{0};
    std::string out;
    std::string err;
    std::string log() const { return out + err; }
};

// Generous beside the program's own bound (10 s): it only tells a hung quit from a slow one.
inline constexpr auto kHungQuit = std::chrono::seconds(40);

// Waits for the main child's end, `out` being what was read of it so far; a child that does
// not end is killed and fails the test.
inline Ended end_of(quenda::testing::PipedChild& main, std::string out) {
    Ended ended;
    if (!ends_within(main.pid(), kHungQuit)) {
        ADD_FAILURE() << "the main process did not end\n" << out << main.err();
        main.kill(SIGKILL);
    }
    ended.at = std::chrono::steady_clock::now();
    // Standard output is shared with every child: it ends once all of them have.
    ended.out = out + main.read_to_end(kHungQuit);
    ended.status = main.wait();
    ended.err = main.err();
    return ended;
}

// The processes this test did not start before the case: the main child's leftovers, which
// are reparented to this test once their parent is gone.
inline std::set<pid_t> new_children(const std::set<pid_t>& before) {
    std::set<pid_t> now = quenda::testing::children();
    for (const pid_t pid : before) now.erase(pid);
    return now;
}

// Every process this test is the parent of, ended or not, that it was not before the case.
inline std::set<pid_t> new_children_or_zombies(const std::set<pid_t>& before) {
    std::set<pid_t> out;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(thread.path() / "children");
        pid_t pid = 0;
        while (list >> pid)
            if (!before.contains(pid)) out.insert(pid);
    }
    return out;
}

inline std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// True when the environment `pid` started with gives it `home` as its home: a process of a main
// child started under that home, or of one of its children.
inline bool runs_under(pid_t pid, const std::filesystem::path& home) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string wanted = "HOME=" + home.string();
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = std::min(env.find('\0', at), env.size());
        if (env.compare(at, end - at, wanted) == 0) return true;
        at = end + 1;
    }
    return false;
}

// What a main child started under `home` left, among cases that run side by side: each is given
// a moment to end, and one still running has outlived it, fails the test and is killed. The
// ended ones are reaped by reap_what_is_left once no case runs beside (another case's main may
// be among them, its end still to be read by its own case).
inline void outlived_under(const std::set<pid_t>& before, const std::filesystem::path& home) {
    for (const pid_t pid : new_children(before)) {
        if (!runs_under(pid, home) || ends_within(pid, std::chrono::seconds(5))) continue;
        ADD_FAILURE() << "outlived the main process: " << pid << " " << command_line(pid);
        ::kill(pid, SIGKILL);
    }
}

// What the main child left is given a moment to end and is then reaped: one still running
// has outlived it, fails the test and is killed.
inline void reap_what_is_left(const std::set<pid_t>& before) {
    for (const pid_t pid : new_children(before)) {
        if (ends_within(pid, std::chrono::seconds(5))) continue;
        ADD_FAILURE() << "outlived the main process: " << pid << " " << command_line(pid);
        ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : new_children_or_zombies(before)) {
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    }
}

}  // namespace quenda::quit_testing
