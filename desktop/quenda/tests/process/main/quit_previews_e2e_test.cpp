// A quit while capture previews are shown leaves no shared memory, in the whole program: the real
// main role runs in a child of this test with a driver of its own, which asks for a preview of
// the display's monitor in the main window; once the capture service lends its frames from
// shared-memory sections, the test quits, and no section of that service stays in /dev/shm
// (what a failed case finds there is removed).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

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
    for (const auto& [name, pid] : capture_sections()) EXPECT_FALSE(producers.contains(pid)) << name;
    for (const pid_t pid : producers) (void)quenda::shared_pool::remove_abandoned_sections_of(pid);
}

}  // namespace
}  // namespace quit_previews_e2e
