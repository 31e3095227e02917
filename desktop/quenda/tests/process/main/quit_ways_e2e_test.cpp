// Every way of quitting ends the program within its bound and writes what it can: the real
// main role runs in a child of this test (its own role of this program, with a driver of its
// own), this program being every service and task-worker child of that one. The driver makes
// projects and edits them with the auto-save held, so that only the quit's closes and saves can
// write the edits, and it holds a project file's syncs as a drive that is slow or never
// answers would; the test quits (a signal, "request.exit", the main window closed or destroyed,
// the program's connection to the display closed), reads the project files back with SQLite,
// and checks that nothing of the program outlives it (this program is the subreaper of
// everything the child starts).

#include <dlfcn.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <httplib.h>

#include <quenda/dialog/scripted.hpp>
#include <quenda/http/testing.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/machine_lock.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/e2e_rig.hpp>

#include "process/main/runtime/runtime_context.hpp"
#include "quit_rig.hpp"
#include "util/paths.hpp"

// Named: a unity batch may join this file with another end-to-end file of the program.
namespace quit_ways_e2e {
namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::quit_testing::shown;
using quenda::quit_testing::end_of;
using quenda::quit_testing::Ended;
using quenda::quit_testing::saved_width;
using quenda::quit_testing::kEdited;
using quenda::quit_testing::kEdits;
using quenda::quit_testing::kExitVariable;
using quenda::quit_testing::occurrences;
using quenda::quit_testing::reap_what_is_left;
using quenda::quit_testing::say;
using quenda::testing::PipedChild;

// The argument that makes this program the main process of these tests.
constexpr std::string_view kQuitWaysMain = "--main-quit-ways";

// Set to milliseconds: the first sync of the settings' database is held that long, as a slow
// drive would hold its load; the driver then asks for the recent projects as the page does at
// its start, and says when the settings are loaded.
constexpr const char* kSlowSettingsVariable = "QUENDA_TEST_SLOW_SETTINGS";
// Set to "<milliseconds>" or "<milliseconds>:fails": each open of the settings' database (its
// journal's too) waits that long, as on a drive slow to answer, and then fails, where said, as a
// drive's read error would; the driver then acts as with the slow settings above.
constexpr const char* kLateSettingsOpensVariable = "QUENDA_TEST_LATE_SETTINGS_OPENS";
// Set: the settings' database holds no database at all, so that their load fails once opened.
constexpr const char* kSettingsNotADatabaseVariable = "QUENDA_TEST_SETTINGS_NOT_A_DATABASE";
// Set: once the settings are loaded, every later sync of their database never returns (until the
// process ends), and the driver changes a setting, whose save then waits on that sync for good.
constexpr const char* kHoldSettingsSaveVariable = "QUENDA_TEST_HOLD_SETTINGS_SAVE";
// Set with the slow settings: once the start is over the driver asks for a new project, as the
// page's first click would, and says so once its creation is under way (its loading session
// shown), whether the settings were still loading then; then it asks for the quit where
// QUENDA_TEST_REQUEST_EXIT is set, else it says when the project is made or its creation
// failed, and then asks for the quit where QUENDA_TEST_EXIT_ONCE_ANSWERED is set.
constexpr const char* kNewProjectVariable = "QUENDA_TEST_NEW_PROJECT";
// Set with the new project above: the main window shows the development server's page, which
// asks for the new project itself as soon as it has the store; the driver only watches.
constexpr const char* kPageAsksVariable = "QUENDA_TEST_PAGE_ASKS";
constexpr const char* kExitOnceAnsweredVariable = "QUENDA_TEST_EXIT_ONCE_ANSWERED";
// Set to milliseconds with the late settings: the driver asks for "request.exit" that long after the
// runtime's start, whatever has loaded by then, and says so.
constexpr const char* kExitAfterVariable = "QUENDA_TEST_EXIT_AFTER";
// Set to a count: the driver makes that many projects and edits each, the auto-save held.
constexpr const char* kProjectsVariable = "QUENDA_TEST_PROJECTS";
// Set to "<n>:<milliseconds>" or "<n>:forever", n one number or several ("1,3"): once the edits
// are in the store, the next sync of each n-th project's file (from 1, in the store's order) is
// held that long, or that sync and every later one never return.
constexpr const char* kHoldVariable = "QUENDA_TEST_HOLD_PROJECT_SYNC";
// Set with the projects, the first one's sync held and "request.exit": once the quit has begun
// (the project's close waiting on that sync), the next sync of the settings' database is held
// longer than the rest of the quit takes, and the driver changes a setting, which the command
// actor still applies; then it says so.
constexpr const char* kChangeSettingInQuitVariable = "QUENDA_TEST_CHANGE_SETTING_IN_QUIT";
constexpr std::chrono::milliseconds kSettingInQuitHeld{4000};
// Set: before its quit, the driver asks for the close of the first project ("request.project.close"),
// and the quit at once after it.
constexpr const char* kCloseFirstVariable = "QUENDA_TEST_CLOSE_FIRST";
// Set to a folder: in the task worker, the disk stats' reading of that folder (the projects
// folder) waits, as on a drive slow to answer, until the gate file below exists. The driver
// opens the gate once the quit has stopped the command actor, so that the reading ends into the
// closed command queue, then lets the held project syncs go once the disk stats actor has ended.
constexpr const char* kHoldDiskReadingVariable = "QUENDA_TEST_HOLD_DISK_READING";
// The gate, in the child's runtime folder.
constexpr std::string_view kDiskReadingGate = "disk-reading-released";

// Set: the program shows its own dialogs, and once the edits are in the store the driver asks
// for the project's export as the page's button does, once for each line "export" it reads on
// its standard input, as many times as the variable says; then it says so.
constexpr const char* kExportDialogsVariable = "QUENDA_TEST_EXPORT_DIALOGS";
constexpr std::string_view kExportAsked = "export";
constexpr std::string_view kExportsAsked = "driver: every export asked";

// The driver's words on standard output.
constexpr std::string_view kStarted = "driver: started";
constexpr std::string_view kSettingsLoaded = "driver: settings loaded";
// Followed by "<id> <file>", for each project in the store's order.
constexpr std::string_view kProjectMade = "driver: project ";
constexpr std::string_view kCreateAsked = "driver: create asked";
constexpr std::string_view kExitAsked = "driver: exit asked";
constexpr std::string_view kCreateWaits = "driver: create asked, the settings still loading";
// Followed by the project's bundle folder.
constexpr std::string_view kNewProject = "driver: new project ";
constexpr std::string_view kNewProjectMade = "driver: new project made ";
// Followed by the failure its loading session shows.
constexpr std::string_view kNewProjectRefused = "driver: new project refused: ";
// Said by the task worker, as its reading of the held folder begins to wait.
constexpr std::string_view kDiskReadingHeld = "worker: disk reading held";
constexpr std::string_view kDiskStatsEnded = "driver: the disk stats actor ended";
constexpr std::string_view kSettingsSaveHeld = "driver: the settings' save held";
constexpr std::string_view kSettingChangedInQuit = "driver: a setting changed in the quit";


// Drives the running program from a thread of its own, as a page would, until it is stopped.
class Driver : public quenda::quit_testing::PageDriver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        if (context.project) handles_ = context.project->project_handles;
        if (context.disk_stats) disk_readings_ = context.disk_stats->requests;
        quitting_ = context.quit_progress->quitting();
        thread_ = std::thread(&Driver::run, this, context.store_manager, context.command_sender);
    }

private:

    void run(store::StoreManager manager, Sender commands) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        // The start is over but for the settings once the services and the other stored nodes
        // have answered, and the wizard, which waits for those nodes, has decided (settled()):
        // a quit before then would find the command queue closed to what the start still sends.
        const auto started = [](const store::Store& now) {
            return !now.root.app.sources.empty() && !now.root.app.audio_output_devices.empty();
        };
        if (std::getenv(kSlowSettingsVariable) != nullptr || std::getenv(kLateSettingsOpensVariable) != nullptr ||
            std::getenv(kSettingsNotADatabaseVariable) != nullptr) {
            // As the page asks at its start.
            send(commands, K::RequestRecentProjectsRefresh{});
            if (const char* after = std::getenv(kExitAfterVariable)) {
                // The moment is what the case is about.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(after)));
                send(commands, K::RequestExit{});
                say(state().root.settings.loaded ? std::string(kExitAsked) + ", the settings loaded" : std::string(kExitAsked));
                return;
            }
            if (!settled(manager, started)) return;
            if (std::getenv(kNewProjectVariable) != nullptr) {
                ask_new_project(state, commands);
                return;
            }
            if (!state().root.settings.loaded) say(kStarted);
            if (until([&] { return state().root.settings.loaded; })) say(kSettingsLoaded);
            return;
        }
        if (!settled(manager, started)) return;
        if (std::getenv(kHoldSettingsSaveVariable) != nullptr) {
            hold_the_settings_save(state, commands);
            return;
        }
        say(kStarted);
        const char* count = std::getenv(kProjectsVariable);
        if (count == nullptr) return;
        // Only the quit's closes and saves write the edits below.
        auto_save_held_.emplace();
        std::vector<std::string> ids;
        for (int made = 0; made < std::atoi(count); ++made) {
            send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
            std::string id;
            if (!until([&] {
                    const auto handles = handles_->blocking_read();
                    for (const auto& [known, handle] : *handles)
                        if (std::find(ids.begin(), ids.end(), known) == ids.end()) id = known;
                    return !id.empty() && state().root.projects.contains(id);
                }))
                return;
            ids.push_back(id);
        }
        // In the store's own order, which is the order the page's quit closes them in.
        ids.clear();
        for (const auto& [id, project] : state().root.projects) ids.push_back(id);
        for (const std::string& id : ids) say(std::string(kProjectMade) + id + " " + file_of(id).string());
        for (const std::string& id : ids) {
            for (std::int32_t width = 1; width <= kEdits; ++width)
                send(commands, K::ProjectRenderTargetUpdate{store::RenderTarget{.template_ = "youtube", .width = width, .height = 1080}},
                     store::Scope(store::ProjectScope{id}));
        }
        if (!until([&] {
                const store::Store now = state();
                for (const std::string& id : ids)
                    if (now.root.projects.at(id).render_target.width != kEdits) return false;
                return true;
            }))
            return;
        if (const char* hold = std::getenv(kHoldVariable)) {
            const std::string_view spec(hold);
            const auto colon = spec.find(':');
            const std::string_view time = spec.substr(colon + 1);
            std::optional<std::chrono::milliseconds> held;
            if (time != "forever") held = std::chrono::milliseconds(std::stoll(std::string(time)));
            std::istringstream which{std::string(spec.substr(0, colon))};
            for (std::string number; std::getline(which, number, ',');)
                quenda::sqlite_manager::testing::hold_syncs(file_of(ids.at(std::stoul(number) - 1)).string(), held);
        }
        say(kEdited);
        if (std::getenv(kCloseFirstVariable) != nullptr)
            send(commands, K::RequestProjectClose{}, store::Scope(store::ProjectScope{ids.at(0)}));
        if (const char* exits = std::getenv(kExitVariable))
            for (int asked = 0; asked < std::atoi(exits); ++asked) send(commands, K::RequestExit{});
        if (std::getenv(kChangeSettingInQuitVariable) != nullptr) {
            if (!until([&] { return quitting_.is_cancelled(); })) return;
            quenda::sqlite_manager::testing::hold_syncs("settings.db", kSettingInQuitHeld);
            send(commands, K::SettingsShowTimelineDiagnosticsToggle{});
            say(kSettingChangedInQuit);
        }
        if (std::getenv(kHoldDiskReadingVariable) != nullptr) end_the_held_disk_reading_in_the_quit(commands);
        if (const char* exports = std::getenv(kExportDialogsVariable)) ask_exports(std::atoi(exports), commands, ids.at(0));
    }

    // The project's export asked for at each line the test writes, `times` times.
    void ask_exports(int times, const Sender& commands, const std::string& id) {
        for (int asked = 0; asked < times; ++asked) {
            std::string line;
            for (char c = 0; c != '\n';) {
                if (::read(STDIN_FILENO, &c, 1) != 1) return;
                if (c != '\n') line.push_back(c);
            }
            if (line != kExportAsked) return;
            send(commands, K::RequestProjectExportVideo{1.0, 30}, store::Scope(store::ProjectScope{id}));
        }
        say(kExportsAsked);
    }

    // The quit's stop of the command actor closes its queue: the held reading then ends into
    // it. Once the disk stats actor has ended of it (its request queue closes with it), the
    // quit's save, held until then, may write.
    void end_the_held_disk_reading_in_the_quit(const Sender& commands) {
        if (!until([&] { return commands.is_closed(); })) return;
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        if (run == nullptr) return;
        std::ofstream(fs::path(run) / kDiskReadingGate).put('\n');
        if (!until([&] { return disk_readings_ && disk_readings_->is_closed(); })) return;
        say(kDiskStatsEnded);
        quenda::sqlite_manager::testing::release_held_syncs();
    }

    // The settings' save of a change hangs in its sync, as on a drive that stopped answering
    // after the load; then the quit, where asked.
    void hold_the_settings_save(const std::function<store::Store()>& state, const Sender& commands) {
        if (!until([&] { return state().root.settings.loaded; })) return;
        quenda::sqlite_manager::testing::hold_syncs("settings.db", std::nullopt);
        send(commands, K::SettingsShowTimelineDiagnosticsToggle{});
        if (!until([] { return quenda::sqlite_manager::testing::syncs_held_for_good() > 0; })) return;
        say(kSettingsSaveHeld);
        if (std::getenv(kExitVariable) != nullptr) send(commands, K::RequestExit{});
    }

    void ask_new_project(const std::function<store::Store()>& state, const Sender& commands) {
        if (std::getenv(kPageAsksVariable) == nullptr) send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
        if (!until([&] {
                const store::Store now = state();
                return !now.root.project_loading_sessions.empty() || !now.root.projects.empty();
            }))
            return;
        say(state().root.settings.loaded ? std::string(kCreateAsked) + ", the settings loaded" : std::string(kCreateWaits));
        if (std::getenv(kExitVariable) != nullptr) {
            send(commands, K::RequestExit{});
            return;
        }
        std::string id;
        std::optional<std::string> refused;
        if (!until([&] {
                const store::Store now = state();
                for (const auto& [session_id, session] : now.root.project_loading_sessions)
                    if (const auto* error = session.status.get_if<store::ProjectLoadingSessionStatus::Error>())
                        refused = error->error;
                if (now.root.projects.empty()) return refused.has_value();
                id = now.root.projects.begin()->first;
                return true;
            }))
            return;
        if (id.empty()) {
            say(std::string(kNewProjectRefused) + *refused);
        } else {
            say(std::string(kNewProjectMade) + handles_->blocking_read()->at(id).root_path.string());
        }
        if (std::getenv(kExitOnceAnsweredVariable) != nullptr) send(commands, K::RequestExit{});
    }

    fs::path file_of(const std::string& id) const { return handles_->blocking_read()->at(id).project_file_path; }

    quenda::process::main::runtime::actors::project::ProjectHandles handles_;
    std::optional<quenda::process::main::runtime::actors::project::ScopedAutoSaveHold> auto_save_held_;
    std::optional<quenda::rt::mpsc::Sender<quenda::process::main::runtime::actors::disk_stats::ReadNow>> disk_readings_;
    quenda::rt::CancellationToken quitting_;
};

int run_quit_ways_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    quenda::sqlite_manager::testing::install_sync_holding_vfs();
    if (const char* held = std::getenv(kSlowSettingsVariable))
        quenda::sqlite_manager::testing::hold_syncs("settings.db", std::chrono::milliseconds(std::stoll(held)));
    if (const char* late = std::getenv(kLateSettingsOpensVariable)) {
        const std::string_view rule(late);
        quenda::sqlite_manager::testing::delay_opens("settings.db", std::chrono::milliseconds(std::stoll(std::string(rule))),
                                                     rule.ends_with(":fails"));
    }
    if (std::getenv(kSettingsNotADatabaseVariable) != nullptr) {
        auto file = quenda::util::paths::settings_database_path();
        if (!file) return 2;
        std::ofstream(*file, std::ios::binary) << std::string(4096, 'x');
    }
    quenda::entry::MainArgs args;
    args.dev_ui = std::getenv(kPageAsksVariable) != nullptr;
    Driver driver;
    std::shared_ptr<quenda::dialog::DialogBackend> dialogs;
    if (std::getenv(kExportDialogsVariable) == nullptr) dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    return quenda::quit_testing::run_driven_main(driver, std::move(dialogs), std::move(args));
}

const quenda::e2e::ChildRole kQuitWaysRole{std::string(kQuitWaysMain), &run_quit_ways_main};

// ------------------------------------------------------------------ the test's side

// The projects the driver made, in order: their ids and files.
struct Made {
    std::string id;
    fs::path file;
};
std::vector<Made> made_projects(const std::string& out) {
    std::vector<Made> made;
    for (auto at = out.find(kProjectMade); at != std::string::npos; at = out.find(kProjectMade, at + 1)) {
        const auto start = at + kProjectMade.size();
        const std::string line = out.substr(start, out.find('\n', start) - start);
        const auto space = line.find(' ');
        made.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return made;
}

// The quits the tests give: a signal, or nothing where the driver asks for the quit itself.
std::function<bool(PipedChild&, std::string&)> signalled_with(int number) {
    return [number](PipedChild& main, std::string&) {
        main.kill(number);
        return true;
    };
}
bool the_drivers_own(PipedChild&, std::string&) { return true; }

// The quit's first line when a signal begins it, and when the page's quit does.
constexpr std::string_view kFirstSignal = "Quit signal received, the main process ends within 10 s";
constexpr std::string_view kQuitRequested = "Quit requested, the main process ends within 10 s";

// The suite's display and sound server (quit_rig.hpp); each case starts its own program.
class QuitWaysEndToEnd : public quenda::quit_testing::QuitRig {
protected:
    void SetUp() override {
        QuitRig::SetUp();
        fs::create_directories(home_ / "run");
    }

    // The main child's environment: the driver's `variables`, and a real main window where
    // `windowed`.
    quenda::testing::EnvOverrides env(quenda::testing::EnvOverrides variables, bool windowed = false) const {
        return quenda::quit_testing::main_env(home_.path(), display(), windowed, std::move(variables));
    }

    // The main child started with `environment` until its driver says `ready`, then quit by
    // `quit` (nothing to do where the driver asks for the quit itself; false when it could
    // not), then its end, the time counted from the quit's return, and what it left reaped.
    // Nothing when the driver was never ready or the quit failed (a failure is added). In a
    // process `group` of its own, the program is a terminal's foreground job. The driver has
    // `ready_within` to be ready.
    std::optional<Ended> quit_once(const quenda::testing::EnvOverrides& environment, std::string_view ready,
                                   const std::function<bool(PipedChild&, std::string&)>& quit,
                                   quenda::testing::ProcessGroup group = quenda::testing::ProcessGroup::Shared,
                                   std::chrono::seconds ready_within = std::chrono::seconds(240)) {
        auto main = start(environment, group);
        std::string out = main->read_until(ready, ready_within);
        if (out.find(ready) == std::string::npos) {
            ADD_FAILURE() << "the driver never said \"" << ready << "\"\n" << shown(out) << main->err();
            return std::nullopt;
        }
        const bool quitted = quit(*main, out);
        const auto quit_at = std::chrono::steady_clock::now();
        if (!quitted) {
            ADD_FAILURE() << "the quit did not come\n" << shown(out) << main->err();
            return std::nullopt;
        }
        Ended ended = end_of(*main, out);
        ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(ended.at - quit_at);
        main.reset();
        reap_what_is_left(before_);
        return ended;
    }

    std::unique_ptr<PipedChild> start(const quenda::testing::EnvOverrides& environment,
                                      quenda::testing::ProcessGroup group = quenda::testing::ProcessGroup::Shared) const {
        return std::make_unique<PipedChild>(
            std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), std::string(kQuitWaysMain)}, environment,
            group);
    }

    quenda::testing::TempDir home_;
};

// The main process's lines at ERROR, but those of what the tests' program lacks: no page ships,
// so a real window finds no folder of the page's files to load, and no module server is set, so
// the speech model asked for five seconds after the start (a slow start's quit may come later)
// cannot be fetched. An orderly quit has nothing to
// say at ERROR: the channels that close as the actors stop say so at INFO once the quit has
// begun. (A service whose connection closes before it has ended says so at ERROR too: those
// are the services' lines.)
std::vector<std::string> quit_errors(const std::string& log) {
    constexpr std::string_view kEveryQuits[] = {
        "] resource manager error: NotFound(\"invalid protocol request. bundle path is not a directory\")",
        "] unable to download module: module download server is not configured",
    };
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[ERROR] [main:") == std::string::npos) continue;
        if (std::none_of(std::begin(kEveryQuits), std::end(kEveryQuits),
                         [&](std::string_view every) { return line.ends_with(every); }))
            out.push_back(line);
    }
    return out;
}

// A quit in the start's first moments, while the settings still load from a slow drive (their
// first sync held 3 s), ends at once: nothing waits for the settings once the quit has begun
// (the page's refresh of the recent projects among them), there is nothing to save, and the
// quit has nothing to say at ERROR. It comes by a signal or by the main window's close, at
// moments counted from the window manager's start (from when a quit signal is the program's
// own), before the rest of the start has settled and after; the window's close comes once the
// window shows, if that is later.
// The sanitizers' options with no leak check at the process's exit: in the sanitizer build that
// check alone takes about half a second for a program with a web view, which is no part of the
// quit a one-second bound is about. The other cases keep it for the same quit's paths.
std::pair<std::string, std::optional<std::string>> without_exit_leak_check() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? std::string(given) + ":" : std::string();
    return {"ASAN_OPTIONS", options + "detect_leaks=0"};
}

TEST_F(QuitWaysEndToEnd, AQuitWhileTheSettingsStillLoadEndsWithinASecond) {
    // Said once the loop that hears the quit signals exists.
    constexpr std::string_view kLoopStarted = "initializing GPU context...";
    struct Case {
        const char* what;
        bool windowed_close;
        std::chrono::milliseconds after;
    };
    using std::chrono::milliseconds;
    for (const Case c : {Case{"SIGTERM at 0.5 s", false, milliseconds(500)}, Case{"SIGTERM at 1 s", false, milliseconds(1000)},
                         Case{"SIGTERM at 2 s", false, milliseconds(2000)},
                         Case{"the main window closed at 0.5 s", true, milliseconds(500)},
                         Case{"the main window closed at 1 s", true, milliseconds(1000)},
                         Case{"the main window closed at 2 s", true, milliseconds(2000)}}) {
        SCOPED_TRACE(c.what);
        const auto quitted =
            quit_once(env({{kSlowSettingsVariable, "3000"}, without_exit_leak_check()}, true), kLoopStarted,
                      [&](PipedChild& main, std::string&) {
                // The moment is what the case is about.
                std::this_thread::sleep_for(c.after);
                if (c.windowed_close) return quenda::quit_testing::close_main_window();
                main.kill(SIGTERM);
                return true;
            });
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        EXPECT_LT(ended.took, std::chrono::seconds(1)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
        EXPECT_EQ(ended.status, 0) << ended.log();
        // The settings were still loading when the quit came.
        EXPECT_EQ(ended.out.find(kSettingsLoaded), std::string::npos) << ended.log();
        EXPECT_EQ(quit_errors(ended.err), std::vector<std::string>{}) << ended.log();
    }
}

// A new project asked while the settings still load waits for them, and the quit asked meanwhile
// ("request.exit", once the creation is under way) ends that wait: the program ends within a
// second, with nothing to save and nothing said at ERROR. The settings are late by their first
// sync held 3 s, or by each open of their file 3 s late: no thread the quit needs waits for it.
TEST_F(QuitWaysEndToEnd, AQuitWhileANewProjectWaitsForTheSettingsEndsWithinASecond) {
    struct Case {
        const char* what;
        const char* variable;
    };
    for (const Case c : {Case{"the first sync held 3 s", kSlowSettingsVariable},
                         Case{"each open 3 s late", kLateSettingsOpensVariable}}) {
        SCOPED_TRACE(c.what);
        const auto quitted = quit_once(
            env({{c.variable, "3000"}, {kNewProjectVariable, "1"}, {kExitVariable, "1"}, without_exit_leak_check()}),
            kCreateAsked, &the_drivers_own);
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        ASSERT_NE(ended.out.find(kCreateWaits), std::string::npos) << "the settings were loaded before the creation\n"
                                                                   << ended.log();
        EXPECT_LT(ended.took, std::chrono::seconds(1)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
        EXPECT_EQ(ended.status, 0) << ended.log();
        EXPECT_EQ(quit_errors(ended.err), std::vector<std::string>{}) << ended.log();
    }
}

// "request.exit" 1.5 s after the start, while each open of the settings' file is 3 s late (their
// load still under way, the page's refresh of the recent projects waiting for them): the program
// ends within a second, with nothing said at ERROR.
TEST_F(QuitWaysEndToEnd, AnExitAskedWhileTheSettingsCrawlEndsWithinASecond) {
    const auto quitted = quit_once(
        env({{kLateSettingsOpensVariable, "3000"}, {kExitAfterVariable, "1500"}, without_exit_leak_check()}), kExitAsked,
        &the_drivers_own);
    ASSERT_TRUE(quitted);
    const Ended& ended = *quitted;
    ASSERT_EQ(ended.out.find(std::string(kExitAsked) + ", the settings loaded"), std::string::npos)
        << "the settings were loaded before the exit\n"
        << ended.log();
    EXPECT_LT(ended.took, std::chrono::seconds(1)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
    EXPECT_EQ(ended.status, 0) << ended.log();
    EXPECT_EQ(quit_errors(ended.err), std::vector<std::string>{}) << ended.log();
}

// The bundle folder the driver said it made, or nothing.
std::optional<fs::path> new_bundle(const Ended& ended) {
    const auto found = ended.out.find(kNewProjectMade);
    if (found == std::string::npos) return std::nullopt;
    const auto at = found + kNewProjectMade.size();
    return fs::path(ended.out.substr(at, ended.out.find('\n', at) - at));
}

// With each open of the settings' file 8 s late, longer than any bound of their other waits, a new
// project asked at the start is made once they are loaded, in the projects folder, and the quit
// after it ends in order.
TEST_F(QuitWaysEndToEnd, ANewProjectAskedWhileTheSettingsLoadIsMadeOnceTheyAre) {
    const auto quitted = quit_once(env({{kLateSettingsOpensVariable, "8000"}, {kNewProjectVariable, "1"}}), kNewProject,
                                   signalled_with(SIGTERM));
    ASSERT_TRUE(quitted);
    const Ended& ended = *quitted;
    ASSERT_NE(ended.out.find(kCreateWaits), std::string::npos) << "the settings were loaded before the creation\n" << ended.log();
    const std::optional<fs::path> bundle = new_bundle(ended);
    ASSERT_TRUE(bundle) << "the new project was not made\n" << ended.log();
    EXPECT_EQ(bundle->parent_path(), home_.path() / "Quenda Projects");
    EXPECT_TRUE(fs::exists(*bundle / "project.qdproj")) << ended.log();
    EXPECT_EQ(ended.status, 0) << ended.log();
}

// A new project asked while the settings load, whose load then fails (each open of their file 3 s
// late, then failing as on a drive's read error, or their file no database), is answered with that
// failure: its loading session shows "The settings could not be loaded" and so does the creation's
// answer, and the quit after it (a signal, "request.exit") ends in order.
TEST_F(QuitWaysEndToEnd, ANewProjectAskedWhileTheSettingsFailToLoadFailsSayingSo) {
    constexpr std::string_view kFailure = "The settings could not be loaded";
    struct Case {
        const char* what;
        const char* opens;  // each open's rule
        bool not_a_database;
        bool exit;  // the driver asks for "request.exit" once answered, else SIGTERM
    };
    for (const Case c : {Case{"a read error, then SIGTERM", "3000:fails", false, false},
                         Case{"a read error, then request.exit", "3000:fails", false, true},
                         Case{"no database, then SIGTERM", "3000", true, false},
                         Case{"no database, then request.exit", "3000", true, true}}) {
        SCOPED_TRACE(c.what);
        quenda::testing::EnvOverrides variables{{kLateSettingsOpensVariable, c.opens}, {kNewProjectVariable, "1"}};
        if (c.not_a_database) variables.emplace_back(kSettingsNotADatabaseVariable, "1");
        if (c.exit) variables.emplace_back(kExitOnceAnsweredVariable, "1");
        // The settings fail within 10 s: a minute tells an unanswered creation from a slow one.
        const auto quitted = quit_once(env(variables), kNewProjectRefused,
                                       c.exit ? &the_drivers_own : signalled_with(SIGTERM),
                                       quenda::testing::ProcessGroup::Shared, std::chrono::seconds(60));
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        ASSERT_NE(ended.out.find(kCreateWaits), std::string::npos) << "the settings failed before the creation\n"
                                                                   << ended.log();
        const auto at = ended.out.find(kNewProjectRefused) + kNewProjectRefused.size();
        EXPECT_EQ(ended.out.substr(at, ended.out.find('\n', at) - at), kFailure) << ended.log();
        EXPECT_NE(ended.log().find("Failed to create project: " + std::string(kFailure)), std::string::npos) << ended.log();
        EXPECT_FALSE(new_bundle(ended)) << ended.log();
        EXPECT_EQ(ended.status, 0) << ended.log();
        // Ended by its own exit, not by the process's bound.
        EXPECT_NE(ended.out.find("Exiting the main process"), std::string::npos) << ended.log();
    }
}

// The page of the development server for the test's length: it asks for a new project as soon as
// it has the store, as a user's first click would, amid what a start page asks.
class NewProjectPage {
public:
    NewProjectPage() {
        quenda::http_testing::reuse_fixed_port(server_);
        server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kPage), "text/html");
        });
        serving_ = std::thread([this] {
            server_.listen("127.0.0.1", 34256);
            listen_ended_ = true;
        });
        while (!server_.is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~NewProjectPage() {
        server_.stop();
        serving_.join();
    }
    NewProjectPage(const NewProjectPage&) = delete;
    NewProjectPage& operator=(const NewProjectPage&) = delete;

    // False when the port was taken.
    [[nodiscard]] bool serving() const { return server_.is_running(); }

private:
    // As a start page does, it asks at once for what it shows first (the recent projects, the
    // projects folder's check, the sources, the permissions, the sound outputs, its window's
    // size), again once it has the store, beside a burst of analytics events; then the new
    // project. It tells when its creation shows (its loading session in a patch), and after how
    // long, as an analytics event the main process logs.
    static constexpr std::string_view kPage = R"(<!doctype html>
<html><body><script>
const ipc = window.quenda.ipc;
const command = (kind) => ipc.send({ kind });
const start = () => {
  command({ kind: 'request.recent_projects.refresh' });
  command({ kind: 'request.settings.override_projects_dir.validate' });
  command({ kind: 'request.app.permissions.refresh' });
  command({ kind: 'request.app.audio_output_devices.refresh' });
  command({ kind: 'request.sources.refresh_available_source_kinds' });
  command({ kind: 'request.sources.refresh_auto_bindings' });
};
start();
window.quenda.control.send({ type: 'set-min-size', width: 600, height: 600 });
let askedAt = null;
let shown = false;
ipc.addMessageListener((event) => {
  if (askedAt !== null && !shown && event.kind === 'StorePatch' && JSON.stringify(event).includes('project_loading_session')) {
    shown = true;
    const after = Math.round(performance.now() - askedAt);
    command({ kind: 'request.event.track', name: 'test.creation.shown.after.' + after + 'ms', params: null });
  }
  if (event.kind !== 'StoreSnapshot' || askedAt !== null) return;
  start();
  for (let i = 0; i < 200; ++i) command({ kind: 'request.event.track', name: 'test.page.shown', params: null });
  askedAt = performance.now();
  command({ kind: 'request.project.create', template: null, intent: null });
  start();
});
</script></body></html>
)";
    // The development server's port is fixed: one test of any run on this machine at a time.
    const quenda::testing::MachineLock port_lock_{"port-34256"};
    httplib::Server server_;
    std::atomic<bool> listen_ended_ = false;
    std::thread serving_;
};

// Through the main window: the page asks for a new project in its first moments, among the requests
// a start page sends, while each open of the settings' file is late (8 s, longer than any bound of
// their other waits), or late and then failing as on a drive's read error, or their file holds no
// database. The creation shows at once, while the settings load, and is answered: made once they
// are loaded, or failed with "The settings could not be loaded", which its loading session shows as
// the creation's failure; the quit after it (a signal, "request.exit") ends in order.
TEST_F(QuitWaysEndToEnd, ANewProjectThePageAsksWhileTheSettingsCrawlOrFailIsAnswered) {
    const NewProjectPage page;
    ASSERT_TRUE(page.serving()) << "port 34256 of the development server is taken";
    constexpr std::string_view kFailure = "The settings could not be loaded";
    struct Case {
        const char* what;
        const char* opens;  // each open's rule
        bool not_a_database;
        bool made;  // else refused, saying kFailure
        bool exit;  // the driver asks for "request.exit" once answered, else SIGTERM
    };
    // Each open 8 s late: the page, which asks within about 3 s on two loaded cores, has long
    // asked when the load ends or fails.
    for (const Case c : {Case{"each open 8 s late, then SIGTERM", "8000", false, true, false},
                         Case{"a read error, then request.exit", "8000:fails", false, false, true},
                         Case{"no database, then SIGTERM", "8000", true, false, false}}) {
        SCOPED_TRACE(c.what);
        quenda::testing::EnvOverrides variables{
            {kLateSettingsOpensVariable, c.opens}, {kNewProjectVariable, "1"}, {kPageAsksVariable, "1"}};
        if (c.not_a_database) variables.emplace_back(kSettingsNotADatabaseVariable, "1");
        if (c.exit) variables.emplace_back(kExitOnceAnsweredVariable, "1");
        // The settings answer within 20 s: a minute tells an unanswered creation from a slow one.
        const auto quitted = quit_once(env(variables, true), c.made ? kNewProjectMade : kNewProjectRefused,
                                       c.exit ? &the_drivers_own : signalled_with(SIGTERM),
                                       quenda::testing::ProcessGroup::Shared, std::chrono::seconds(60));
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        ASSERT_NE(ended.out.find(kCreateWaits), std::string::npos) << "the settings were read before the creation\n"
                                                                   << ended.log();
        // Nothing before the project actor waits for the settings: the page hears of its creation
        // through its window while they load, within the 2 s a new project is answered in (a
        // fraction of a second on two loaded cores; a wait for the settings' 5 s bound shows as
        // over 5 s).
        constexpr std::string_view kShownAfter = "Received event: 'desktop.test.creation.shown.after.";
        const std::string log = ended.log();
        const auto shown = log.find(kShownAfter);
        ASSERT_NE(shown, std::string::npos) << "the page never saw its creation\n" << log;
        EXPECT_LT(std::stoll(log.substr(shown + kShownAfter.size())), 2000) << log;
        // Nor did anything else the page asked give up on the settings while they loaded.
        EXPECT_EQ(log.find("Failed to dispatch command: Unable to wait for condition"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to refresh recent projects: Unable to wait for condition"), std::string::npos) << log;
        const std::optional<fs::path> bundle = new_bundle(ended);
        if (c.made) {
            ASSERT_TRUE(bundle) << ended.log();
            EXPECT_EQ(bundle->parent_path(), home_.path() / "Quenda Projects");
            EXPECT_TRUE(fs::exists(*bundle / "project.qdproj")) << ended.log();
        } else {
            const auto at = ended.out.find(kNewProjectRefused) + kNewProjectRefused.size();
            EXPECT_EQ(ended.out.substr(at, ended.out.find('\n', at) - at), kFailure) << ended.log();
            EXPECT_FALSE(bundle) << ended.log();
        }
        EXPECT_EQ(ended.status, 0) << ended.log();
        EXPECT_NE(ended.out.find("Exiting the main process"), std::string::npos) << ended.log();
    }
}

// A settings' save that never ends (its sync held for good, as on a drive that stopped answering
// after the settings loaded) holds no quit: the settings' database is closed beside the runtime,
// so a signal's quit and "request.exit" end in their usual time, with the status 0 and nothing
// said at ERROR.
TEST_F(QuitWaysEndToEnd, ASettingsSaveThatNeverEndsHoldsNoQuit) {
    for (const bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "request.exit" : "SIGTERM");
        quenda::testing::EnvOverrides variables{{kHoldSettingsSaveVariable, "1"}, without_exit_leak_check()};
        if (exit) variables.emplace_back(kExitVariable, "1");
        const auto quitted = quit_once(env(variables), kSettingsSaveHeld, exit ? &the_drivers_own : signalled_with(SIGTERM));
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        EXPECT_LT(ended.took, std::chrono::seconds(1)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
        EXPECT_EQ(ended.status, 0) << ended.log();
        EXPECT_EQ(quit_errors(ended.err), std::vector<std::string>{}) << ended.log();
    }
}

// A setting changed once the quit has begun (the page's quit waiting on a project's slow close) is
// in the settings' file when the program has ended, although its write takes longer than the rest
// of the quit: the runtime's end does not cut it.
TEST_F(QuitWaysEndToEnd, ASettingChangedDuringTheQuitIsWritten) {
    const auto quitted = quit_once(env({{kProjectsVariable, "1"},
                                        {kHoldVariable, "1:3000"},
                                        {kExitVariable, "1"},
                                        {kChangeSettingInQuitVariable, "1"}}),
                                   kSettingChangedInQuit, &the_drivers_own);
    ASSERT_TRUE(quitted);
    const Ended& ended = *quitted;
    EXPECT_EQ(ended.status, 0) << ended.log();
    const fs::path file = home_.path() / "data" / "quenda" / "settings.db";
    ASSERT_TRUE(fs::exists(file)) << ended.log();
    quenda::sqlite_manager::testing::RawDatabase db(file);
    EXPECT_EQ(db.rows("SELECT value FROM settings WHERE key = 'show_timeline_diagnostics'"),
              (std::vector<std::vector<std::string>>{{"true"}}))
        << ended.log();
}

// The line that names a project the quit did not write.
std::string not_saved(const std::string& id) { return "Project " + id + " was not saved before the program ends: "; }

// Every way of quitting ends the program within its bound of 10 s while a project's save cannot
// finish (its file's syncs never return, as on a drive that stopped answering): the quit's
// closes and saves get 5 s from the quit's start, the project is then named once, with the
// step that was waiting for it, and the status says that something was lost.
TEST_F(QuitWaysEndToEnd, EveryWayOfQuittingEndsWithinItsBoundWhileASaveCannotFinish) {
    struct Way {
        const char* what;
        bool exit;      // the driver asks for "request.exit"
        bool windowed;  // the test closes the main window, as its user does
    };
    for (const Way way : {Way{"request.exit", true, false}, Way{"the main window closed", false, true}}) {
        SCOPED_TRACE(way.what);
        quenda::testing::EnvOverrides variables{{kProjectsVariable, "1"}, {kHoldVariable, "1:forever"}};
        if (way.exit) variables.emplace_back(kExitVariable, "1");
        const auto quitted = quit_once(env(variables, way.windowed), kEdited, [&](PipedChild&, std::string&) {
            return !way.windowed || quenda::quit_testing::close_main_window();
        });
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        EXPECT_LT(ended.took, std::chrono::seconds(10)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
        EXPECT_EQ(ended.status, 1) << ended.log();
        const std::vector<Made> projects = made_projects(ended.out);
        ASSERT_EQ(projects.size(), 1u) << ended.log();
        EXPECT_EQ(occurrences(ended.err, not_saved(projects[0].id) + "the projects' close did not finish within 5 s"), 1u)
            << ended.log();
        EXPECT_EQ(occurrences(ended.err, not_saved(projects[0].id)), 1u) << ended.log();
        // Ended by its own exit, not by the process's bound.
        EXPECT_NE(ended.out.find("Exiting the main process"), std::string::npos) << ended.log();
        EXPECT_EQ(ended.err.find("The main process did not end in time"), std::string::npos) << ended.log();
    }
}

// Said by a quit asked again, which joins the one under way.
constexpr std::string_view kJoined = "The quit is under way already: this exit joins it";

std::string closing(const std::string& id) { return "Closing project... (" + id + ")"; }

// With projects open and the drive of some hung, a quit costs the others nothing, whichever way
// it comes: each project closes, or is saved by the quit, on its own, every other's file has
// every edit, and only the hung ones are named, each once. The page's quit closes the projects in
// the store's order, with the first one hung; the quit's save takes them in an order of its own,
// so a signal's quit is tried with either one hung. A quit asked again while the first waits for
// the hung ones (the main window closed twice, "request.exit" twice) joins it: one round of
// closes, which names both hung ones.
TEST_F(QuitWaysEndToEnd, AHungProjectCostsNoOtherProjectItsEdits) {
    struct Way {
        const char* what;
        int exits;          // the driver asks for "request.exit" that many times
        int window_closes;  // the test closes the main window that many times, as its user does
        std::size_t projects;
        std::vector<std::size_t> held;  // the hung projects, from 1 in the store's order
    };
    const Way ways[] = {
        {"request.exit", 1, 0, 2, {1}},
        {"SIGTERM, the first one hung", 0, 0, 2, {1}},
        {"SIGTERM, the second one hung", 0, 0, 2, {2}},
        {"the main window closed", 0, 1, 2, {1}},
        {"request.exit twice, the first and the third of three hung", 2, 0, 3, {1, 3}},
        {"the main window closed twice, the first and the third of three hung", 0, 2, 3, {1, 3}},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        std::string held;
        for (const std::size_t n : way.held) held += (held.empty() ? "" : ",") + std::to_string(n);
        quenda::testing::EnvOverrides variables{{kProjectsVariable, std::to_string(way.projects)},
                                                {kHoldVariable, held + ":forever"}};
        if (way.exits > 0) variables.emplace_back(kExitVariable, std::to_string(way.exits));
        const bool windowed = way.window_closes > 0;
        const auto quitted = quit_once(env(variables, windowed), kEdited, [&](PipedChild& child, std::string& out) {
            if (windowed) return quenda::quit_testing::close_main_window(way.window_closes);
            if (way.exits > 0) return the_drivers_own(child, out);
            return signalled_with(SIGTERM)(child, out);
        });
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        EXPECT_LT(ended.took, std::chrono::seconds(10)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
        EXPECT_EQ(ended.status, 1) << ended.log();
        const std::vector<Made> projects = made_projects(ended.out);
        ASSERT_EQ(projects.size(), way.projects) << ended.log();
        for (std::size_t n = 1; n <= projects.size(); ++n) {
            const Made& made = projects[n - 1];
            SCOPED_TRACE("project " + std::to_string(n));
            if (std::find(way.held.begin(), way.held.end(), n) != way.held.end()) {
                EXPECT_EQ(occurrences(ended.err, not_saved(made.id)), 1u) << ended.log();
            } else {
                EXPECT_EQ(saved_width(made.file), kEdits) << ended.log();
                EXPECT_EQ(occurrences(ended.err, not_saved(made.id)), 0u) << ended.log();
            }
            EXPECT_LE(occurrences(ended.out, closing(made.id)), 1u) << "a project was closed twice\n" << ended.log();
        }
        const bool asked_twice = way.exits + way.window_closes > 1;
        EXPECT_EQ(occurrences(ended.out, kJoined), asked_twice ? 1u : 0u) << ended.log();
        EXPECT_EQ(ended.log().find("Project not found"), std::string::npos) << ended.log();
    }
}

// What an orderly quit of the one project the driver edited gives: the status 0, the project's
// file with every edit, no project said unwritten and nothing said at ERROR.
void expect_every_edit_written(const Ended& ended) {
    EXPECT_EQ(ended.status, 0) << ended.log();
    const std::vector<Made> projects = made_projects(ended.out);
    ASSERT_EQ(projects.size(), 1u) << ended.log();
    EXPECT_EQ(saved_width(projects[0].file), kEdits) << ended.log();
    EXPECT_EQ(ended.err.find("was not saved before the program ends"), std::string::npos) << ended.log();
    EXPECT_EQ(quit_errors(ended.err), std::vector<std::string>{}) << ended.log();
}

// The main socket's files under the child's home `home`.
std::vector<fs::path> main_sockets(const fs::path& home) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home, ec))
        if (entry.path().filename().string().find("quenda_main.sock") != std::string::npos) found.push_back(entry.path());
    return found;
}

// The sockets of the process `pid`, by inode.
std::set<std::uint32_t> socket_inodes(pid_t pid) {
    std::set<std::uint32_t> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(static_cast<std::uint32_t>(std::stoul(target.substr(8))));
    }
    return inodes;
}

// The bytes the X server has still to read of what the process `pid` wrote on its connections
// to it (its requests), as the kernel's socket diagnostics tell of the server's ends: those
// whose name is the server's and whose peer is a socket of the process.
std::uint64_t unread_by_the_display(pid_t pid) {
    const std::set<std::uint32_t> own = socket_inodes(pid);
    const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagnostics < 0) return 0;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
    std::uint64_t unread = 0;
    if (::send(diagnostics, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char buffer[32768];
        for (bool done = false; !done;) {
            const ssize_t got = ::recv(diagnostics, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            int left = static_cast<int>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
                int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
                std::string name;
                std::uint32_t peer = 0;
                std::uint32_t queued = 0;
                for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
                     RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                    if (attribute->rta_type == UNIX_DIAG_NAME)
                        name.assign(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
                    else if (attribute->rta_type == UNIX_DIAG_PEER)
                        std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                    else if (attribute->rta_type == UNIX_DIAG_RQLEN)
                        queued = static_cast<const unix_diag_rqlen*>(RTA_DATA(attribute))->udiag_rqueue;
                }
                if (own.contains(peer) && name.find(".X11-unix/X") != std::string::npos) unread += queued;
            }
        }
    }
    ::close(diagnostics);
    return unread;
}

// The program's windows destroyed by another X client (a window manager gone wrong) cost
// nothing: the export's save dialog destroyed again and again as it shows (the errors its
// requests and those about what they made meet end nothing), then the main window, each
// destroy said once, and the program then quits as at its main window's close. Its connection
// to the display closed by another client (`xkill -id` on the main window) quits as a signal
// does: the quit's save runs before the process ends, the loss said once. Either way every edit
// is written, the status is 0 and the main socket's file is gone.
TEST_F(QuitWaysEndToEnd, TheProgramsWindowsDestroyedOrItsDisplayLostQuitInOrder) {
    struct Case {
        const char* what;
        int dialogs;
        bool (*quit)();
        std::string_view said;
        std::size_t times;
    };
    for (const Case c : {Case{"the export's dialog destroyed 20 times, then the main window", 20,
                              &quenda::quit_testing::destroy_main_window, "Another X client destroyed the window", 21},
                         Case{"the connection to the display closed", 0, &quenda::quit_testing::kill_main_windows_client,
                              "The display was lost (", 1}}) {
        SCOPED_TRACE(c.what);
        quenda::testing::EnvOverrides variables{{kProjectsVariable, "1"}};
        if (c.dialogs > 0) variables.emplace_back(kExportDialogsVariable, std::to_string(c.dialogs));
        const auto quitted = quit_once(env(variables, true), kEdited, [&](PipedChild& main, std::string& out) {
            quenda::testing::XClient x;
            for (int destroyed = 0; destroyed < c.dialogs; ++destroyed) {
                main.write_line(kExportAsked);
                std::string dialog = "-";
                if (!quenda::testing::eventually([&] { return (dialog = x.request("find Export Video")) != "-"; })) {
                    ADD_FAILURE() << "export dialog " << destroyed << " never showed";
                    return false;
                }
                // Destroyed while requests of the program's about it wait in the server, unread
                // while the test holds the server: the dialog's end reaches the program only
                // after them, as when a destroy comes in the middle of a frame. Those of the
                // redraw an Expose asks for, or, where the program waits in a round trip of its
                // own (its loop then reads no event), those it wrote before it.
                if (!quenda::testing::eventually([&] { return x.request("mapped " + dialog) == "yes"; })) return false;
                x.request("grab");
                const std::uint64_t before = unread_by_the_display(main.pid());
                x.request("expose " + dialog);
                (void)quenda::testing::eventually([&] { return unread_by_the_display(main.pid()) > before; },
                                                  std::chrono::seconds(2));
                x.request("close " + dialog);
                x.request("ungrab");
                // Gone from the server at once: the next one found is a new one.
                if (x.request("find Export Video") != "-") return false;
            }
            if (c.dialogs > 0) {
                out += main.read_until(kExportsAsked, std::chrono::seconds(60));
                if (out.find(kExportsAsked) == std::string::npos) return false;
            }
            return c.quit();
        });
        ASSERT_TRUE(quitted);
        expect_every_edit_written(*quitted);
        EXPECT_EQ(occurrences(quitted->log(), c.said), c.times) << quitted->log();
        EXPECT_EQ(occurrences(quitted->log(), kQuitRequested), 1u) << quitted->log();
        EXPECT_EQ(main_sockets(home_.path()), std::vector<fs::path>{}) << quitted->log();
    }
}

// A hang-up (its terminal closed) quits as SIGTERM does, alone or after SIGTERM in the middle
// of a save held as a drive whose sync takes 3 s: the quit's save writes every edit, a second
// signal is said once, the status is the orderly quit's, and nothing of the program is left.
TEST_F(QuitWaysEndToEnd, AHangUpQuitsInOrderAndTheQuitsSaveWritesEveryEdit) {
    struct Case {
        const char* what;
        bool terminated_first;
    };
    for (const Case c : {Case{"SIGHUP alone", false}, Case{"SIGTERM, then SIGHUP 0.5 s into the save", true}}) {
        SCOPED_TRACE(c.what);
        const auto quitted =
            quit_once(env({{kProjectsVariable, "1"}, {kHoldVariable, "1:3000"}}), kEdited, [&](PipedChild& main, std::string& out) {
                main.kill(c.terminated_first ? SIGTERM : SIGHUP);
                out += main.read_until(kFirstSignal, std::chrono::seconds(60));
                if (out.find(kFirstSignal) == std::string::npos) return false;
                if (c.terminated_first) {
                    // The gap between the two signals is what the case is about.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    main.kill(SIGHUP);
                }
                return true;
            });
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        expect_every_edit_written(ended);
        EXPECT_EQ(occurrences(ended.out, "Quit signal received again, the quit goes on"), c.terminated_first ? 1u : 0u)
            << ended.log();
        EXPECT_TRUE(quenda::testing::in_order(
            ended.out, {"Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
            << ended.log();
    }
}

// A signal in the middle of the page's quit (its close held as a drive whose sync takes 3 s)
// cuts nothing: the quit has begun already, so the signal says no quit of its own, the close
// still writes every edit, and the status is the orderly quit's.
TEST_F(QuitWaysEndToEnd, ASignalDuringThePagesQuitCutsNothing) {
    const auto quitted = quit_once(env({{kProjectsVariable, "1"}, {kHoldVariable, "1:3000"}, {kExitVariable, "1"}}),
                                   kEdited, [](PipedChild& main, std::string& out) {
                                       out += main.read_until(kQuitRequested, std::chrono::seconds(60));
                                       if (out.find(kQuitRequested) == std::string::npos) return false;
                                       main.kill(SIGTERM);
                                       return true;
                                   });
    ASSERT_TRUE(quitted);
    const Ended& ended = *quitted;
    expect_every_edit_written(ended);
    EXPECT_EQ(occurrences(ended.out, kQuitRequested), 1u) << ended.log();
    EXPECT_EQ(occurrences(ended.out, kFirstSignal), 0u) << ended.log();
    EXPECT_EQ(quit_errors(ended.err), std::vector<std::string>{}) << ended.log();
}

// The page's quit right after the page's close of the project, and the page's quit asked twice
// (the window's close clicked twice): the quit waits for the close under way instead of asking
// for it again, and a quit asked again joins the first, so the project is closed once and
// nothing is said at ERROR; every edit is written and the program ends within a second.
TEST_F(QuitWaysEndToEnd, AQuitRightAfterAPagesCloseOrAskedTwiceSaysNothingAtError) {
    struct Case {
        const char* what;
        bool close_first;
        int exits;
    };
    for (const Case c : {Case{"the page's close, then request.exit", true, 1}, Case{"request.exit twice", false, 2}}) {
        SCOPED_TRACE(c.what);
        quenda::testing::EnvOverrides variables{
            {kProjectsVariable, "1"}, {kExitVariable, std::to_string(c.exits)}, without_exit_leak_check()};
        if (c.close_first) variables.emplace_back(kCloseFirstVariable, "1");
        const auto quitted = quit_once(env(variables), kEdited, the_drivers_own);
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        EXPECT_LT(ended.took, std::chrono::seconds(1)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
        expect_every_edit_written(ended);
        // One close round: the project is written once. Which of the page's close and the quit's
        // reaches the project first is theirs to race; the other waits (the quit's) or is refused
        // at INFO (the page's).
        EXPECT_EQ(occurrences(ended.log(), "Saving project... ("), 1u) << ended.log();
    }
}

// The services the main process says at ERROR ended by a signal (their status 128 + the
// signal's number), each line of them.
std::vector<std::string> services_ended_by_a_signal(const std::string& log) {
    constexpr std::string_view kExited = "service exited with status: exit code: ";
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(kExited);
        if (line.find("[ERROR] [main:") == std::string::npos || at == std::string::npos) continue;
        if (std::atoi(line.c_str() + at + kExited.size()) > 128) out.push_back(line);
    }
    return out;
}

// A hang-up (its terminal closed) and a Ctrl-C reach the whole foreground job, every service
// and task worker of the program with its main process, in the middle of the quit's save
// (held as a drive whose sync takes 3 s): the main alone answers them, with its orderly quit;
// no service dies of the signal under it, the save writes every edit, and the services end as
// the main ends them.
TEST_F(QuitWaysEndToEnd, ATerminalsQuitToTheWholeProgramIsTheMainsAlone) {
    struct Case {
        const char* what;
        int signal;
    };
    for (const Case c : {Case{"its terminal closed (SIGHUP)", SIGHUP}, Case{"Ctrl-C (SIGINT)", SIGINT}}) {
        SCOPED_TRACE(c.what);
        const auto quitted = quit_once(
            env({{kProjectsVariable, "1"}, {kHoldVariable, "1:3000"}}), kEdited,
            [&](PipedChild& main, std::string&) {
                main.kill_group(c.signal);
                return true;
            },
            quenda::testing::ProcessGroup::Own);
        ASSERT_TRUE(quitted);
        const Ended& ended = *quitted;
        expect_every_edit_written(ended);
        EXPECT_EQ(occurrences(ended.out, kFirstSignal), 1u) << ended.log();
        EXPECT_EQ(services_ended_by_a_signal(ended.err), std::vector<std::string>{}) << ended.log();
    }
}

// A start-up actor that ends during the quit ends as the quit stops it, unsaid: the disk stats'
// first reading, held in the task worker (its projects folder slow to answer) while SIGTERM's
// quit stops the command actor, ends into the closed command queue, which ends the actor, while
// the quit's save of the edited project is held (its syncs held until the actor has ended). The
// quit goes on in order: every edit written, the status 0, nothing said at ERROR.
TEST_F(QuitWaysEndToEnd, AReadingThatEndsIntoTheQuitsClosedQueueSaysNothingAtError) {
    const fs::path projects_folder = home_.path() / "Quenda Projects";
    const auto quitted = quit_once(env({{kProjectsVariable, "1"},
                                        {kHoldVariable, "1:forever"},
                                        {kHoldDiskReadingVariable, projects_folder.string()}}),
                                   kEdited, [](PipedChild& main, std::string& out) {
                                       if (out.find(kDiskReadingHeld) == std::string::npos)
                                           out += main.read_until(kDiskReadingHeld, std::chrono::seconds(60));
                                       if (out.find(kDiskReadingHeld) == std::string::npos) return false;
                                       main.kill(SIGTERM);
                                       return true;
                                   });
    ASSERT_TRUE(quitted);
    const Ended& ended = *quitted;
    ASSERT_NE(ended.out.find(kDiskStatsEnded), std::string::npos) << "the disk stats actor did not end in the quit\n"
                                                                  << ended.log();
    EXPECT_LT(ended.took, std::chrono::seconds(10)) << "the quit took " << ended.took.count() << " ms\n" << ended.log();
    expect_every_edit_written(ended);
}

}  // namespace

// In the task worker: a reading of the folder that QUENDA_TEST_HOLD_DISK_READING names waits
// until the driver opens the gate (a minute at most).
void wait_while_disk_reading_held(const char* path) {
    const char* held = std::getenv(kHoldDiskReadingVariable);
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (held == nullptr || run == nullptr || path == nullptr || std::string_view(path) != held) return;
    const fs::path gate = fs::path(run) / kDiskReadingGate;
    say(kDiskReadingHeld);
    (void)quenda::testing::eventually([&] { return fs::exists(gate); });
}

}  // namespace quit_ways_e2e

// The program defines statvfs itself: the dynamic linker finds a program's definition before
// the C library's, so the disk stats' reading in a task worker (this program) comes here first.
extern "C" int statvfs(const char* path, struct statvfs* buf) noexcept {
    using Statvfs = int (*)(const char*, struct statvfs*);
    static const auto real_statvfs = reinterpret_cast<Statvfs>(::dlsym(RTLD_NEXT, "statvfs"));
    quit_ways_e2e::wait_while_disk_reading_held(path);
    return real_statvfs(path, buf);
}
