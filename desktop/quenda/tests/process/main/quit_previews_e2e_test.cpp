// A quit while capture previews are shown leaves no shared memory, in the whole program: the real
// main role runs in a child of this test with a driver of its own, which asks for a preview of
// the display's monitor in the main window; once the capture service lends its frames from
// shared-memory sections, the test quits, and no section of that service stays in /dev/shm
// (what a failed case finds there is removed). A quit during a take, with a driver that records
// one, keeps the take's whole sound.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/shared_pool/shared_memory.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>

#include "process/main/runtime/runtime_context.hpp"
#include "quit_rig.hpp"

// Named: a unity batch may join this file with another end-to-end file of the program.
namespace quit_previews_e2e {
namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::quit_testing::shown;
using quenda::quit_testing::say;
using quenda::testing::PipedChild;

constexpr std::string_view kPreviewsMain = "--main-quit-previews";
constexpr std::string_view kAsked = "driver: previews asked";
constexpr std::string_view kCaptureSections = "quenda-shared-pool-capture-";
// Sections lent at once: the preview's frames are being shown, some held by the window.
constexpr std::size_t kShown = 4;

class Driver : public quenda::quit_testing::PageDriver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        thread_ = std::thread(&Driver::run, this, context.store_manager, context.command_sender);
    }

private:
    void run(store::StoreManager manager, Sender commands) {
        if (!settled(manager, [](const store::Store&) { return true; })) return;
        // As the recorder's page asks, from the main window.
        store::GenericCommand ask{.kind = K::RequestSourcesPreviewRegister{{store::SourceSpec{capture_rig::kMonitorId}}, "recorder"},
                                  .source_window = 1};
        if (!commands.try_send(std::move(ask))) say("driver: a command was refused");
        say(kAsked);
    }
};

constexpr std::string_view kTakeMain = "--main-quit-take";
constexpr std::string_view kRecorded = "driver: recorded 2 s";

// A new project's take of its screen and microphone slots, as the recorder's page starts one
// (its countdown, then the take); says so 2 s into the take.
class TakeDriver : public quenda::quit_testing::PageDriver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        thread_ = std::thread(&TakeDriver::run, this, context.store_manager, context.command_sender);
    }

private:
    struct Slots {
        std::string project;
        std::string screen;
        std::string microphone;
        std::vector<store::SourceSpec> bound;
    };

    // The new project's first bound screen and microphone slots.
    static std::optional<Slots> slots_of(const store::Store& state) {
        if (state.root.projects.size() != 1) return std::nullopt;
        const store::Project& project = state.root.projects.begin()->second;
        Slots slots{project.id, {}, {}, {}};
        for (const auto& [id, slot] : project.sources) {
            if (!slot.binded_source) continue;
            const bool screen = slot.kind.is<store::SourceKind::Screen>();
            std::string* place = screen ? &slots.screen
                                 : slot.kind.is<store::SourceKind::Microphone>() ? &slots.microphone
                                                                                 : nullptr;
            if (place == nullptr || !place->empty()) continue;
            *place = id;
            slots.bound.push_back(store::SourceSpec{*slot.binded_source, std::nullopt});
        }
        if (slots.screen.empty() || slots.microphone.empty()) return std::nullopt;
        return slots;
    }

    void run(store::StoreManager manager, Sender commands) {
        if (!settled(manager, [](const store::Store&) { return true; })) return;
        const auto state = [&] { return *manager.store()->blocking_read(); };
        send(commands, K::RequestProjectCreate{});
        std::optional<Slots> slots;
        if (!until([&] { return (slots = slots_of(state())).has_value(); })) return;
        store::Scene scene;
        scene.id = "scene-1";
        send(commands, K::ProjectSceneCreate{std::move(scene), {}, {}, true}, store::Scope(store::ProjectScope{slots->project}));
        if (!until([&] { return state().root.projects.at(slots->project).scenes.size() == 1; })) return;
        send(commands, K::RequestRecorderOpen{true, store::RecorderTarget{slots->project, "scene-1", {slots->screen, slots->microphone}}});
        // As the recorder's page asks, from the main window.
        if (!commands.try_send(store::GenericCommand{.kind = K::RequestSourcesPreviewRegister{slots->bound, "recorder"},
                                                     .source_window = 1}))
            say("driver: a command was refused");
        if (!until([&] { return state().root.recorder.status.is<store::RecorderStatus::Recording>(); })) return;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        say(kRecorded);
    }
};

int run_take_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    TakeDriver driver;
    return quenda::quit_testing::run_driven_main(driver);
}

const quenda::e2e::ChildRole kTakeRole{std::string(kTakeMain), &run_take_main};

int run_previews_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    Driver driver;
    return quenda::quit_testing::run_driven_main(driver);
}

const quenda::e2e::ChildRole kPreviewsRole{std::string(kPreviewsMain), &run_previews_main};

// `pid` is `ancestor` or one of its descendants.
bool descends_from(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        const auto fields = quenda::testing::stat_fields(pid);
        if (!fields || fields->size() < 2) return false;
        pid = static_cast<pid_t>(std::stol(fields->at(1)));
    }
    return false;
}

// The capture sections in /dev/shm, each with its producer's id: the family's name, then "."
// with the producer's id.
std::set<std::pair<std::string, pid_t>> capture_sections() {
    std::set<std::pair<std::string, pid_t>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kCaptureSections)) continue;
        const auto dot = name.find('.', kCaptureSections.size());
        if (dot == std::string::npos) continue;
        found.emplace(name, static_cast<pid_t>(std::atol(name.c_str() + dot + 1)));
    }
    return found;
}

class QuitPreviewsEndToEnd : public quenda::quit_testing::QuitRig {};

// SIGTERM to the whole group (a logout's) while the monitor's preview is shown: the capture
// service ends by the signal, the quit ends with status 0, and none of the service's sections stays.
TEST_F(QuitPreviewsEndToEnd, AQuitWhilePreviewsAreShownLeavesNoSharedMemory) {
    quenda::testing::TempDir home;
    fs::create_directories(home.path() / "run");
    PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kPreviewsMain)},
                    quenda::quit_testing::main_env(home.path(), display(), true, {}), quenda::testing::ProcessGroup::Own);
    std::string out = main.read_until(kAsked, std::chrono::seconds(240));
    // The capture services of this main process that lent frames.
    std::set<pid_t> producers;
    const auto lending = [&] {
        std::size_t sections = 0;
        for (const auto& [name, pid] : capture_sections()) {
            if (pid <= 0 || !descends_from(pid, main.pid())) continue;
            producers.insert(pid);
            ++sections;
        }
        return sections >= kShown;
    };
    if (out.find(kAsked) == std::string::npos) {
        ADD_FAILURE() << "the driver never said \"" << kAsked << "\"\n" << shown(out) << main.err();
        main.kill(SIGKILL);
    } else {
        EXPECT_TRUE(quenda::testing::eventually(lending, std::chrono::seconds(60))) << main.err();
        // To the whole group, as a logout sends it: the capture service ends by the signal.
        main.kill_group(SIGTERM);
    }
    const quenda::quit_testing::Ended ended = quenda::quit_testing::end_of(main, out);
    quenda::quit_testing::reap_what_is_left(before_);
    EXPECT_EQ(ended.status, 0) << ended.log();
    for (const auto& [name, pid] : capture_sections()) EXPECT_FALSE(producers.contains(pid)) << name << "\n" << ended.log();
    for (const pid_t pid : producers) (void)quenda::shared_pool::remove_abandoned_sections_of(pid);
}

// A quit 2 s into a take, by SIGTERM to the main alone or by another client destroying the main
// window, while the daemon's sine source still holds the last second or so of its sound: the
// quit ends with status 0, and the take's sound is as long as its screen's picture, both files
// finished.
TEST_F(QuitPreviewsEndToEnd, AQuitDuringATakeKeepsItsWholeSound) {
    for (const bool signal : {true, false}) {
        SCOPED_TRACE(signal ? "SIGTERM" : "the main window destroyed");
        quenda::testing::TempDir home;
        fs::create_directories(home.path() / "run");
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kTakeMain)},
                        quenda::quit_testing::main_env(home.path(), display(), true, {}), quenda::testing::ProcessGroup::Own);
        std::string out = main.read_until(kRecorded, std::chrono::seconds(240));
        if (out.find(kRecorded) == std::string::npos) {
            ADD_FAILURE() << "the driver never said \"" << kRecorded << "\"\n" << shown(out) << main.err();
            main.kill(SIGKILL);
        } else if (signal) {
            main.kill(SIGTERM);
        } else {
            EXPECT_TRUE(quenda::quit_testing::destroy_main_window());
        }
        const quenda::quit_testing::Ended ended = quenda::quit_testing::end_of(main, out);
        quenda::quit_testing::reap_what_is_left(before_);
        EXPECT_EQ(ended.status, 0) << ended.log();
        // The take's two files, in its project's media folder.
        std::optional<double> picture;
        std::optional<double> sound;
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (!entry.is_regular_file() || entry.path().parent_path().filename() != "medias") continue;
            const std::string extension = entry.path().extension().string();
            if (extension != ".mp4" && extension != ".wav") continue;
            const std::string duration = quenda::media_testing::probe_format_entry(entry.path(), "duration");
            ASSERT_NE(duration, "N/A") << entry.path() << " was not finished\n" << ended.log();
            (extension == ".mp4" ? picture : sound) = std::stod(duration);
        }
        ASSERT_TRUE(picture && sound) << ended.log();
        EXPECT_GT(*picture, 1.5);
        EXPECT_NEAR(*sound, *picture, 0.05);
    }
}

}  // namespace
}  // namespace quit_previews_e2e
