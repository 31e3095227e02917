// A call about a folder that never returns holds no quit, in the whole program: the real main role
// runs in a child of this test with a driver of its own, which opens a project, edits it with the
// auto-save held, and asks an open of a bundle whose folder holds every file-system call for good
// (<quenda/app_testing/hung_folder.hpp>). Once that call waits in the drive, the test quits: the
// quit writes the project and ends as usual, with status 0 and no line of a runtime that did not
// end.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/store/manager.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/hung_folder.hpp>

#include "process/main/runtime/runtime_context.hpp"
#include "quit_rig.hpp"

// Named: a unity batch may join this file with another end-to-end file of the program.
namespace hung_call_quit_e2e {
namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::quit_testing::kEdited;
using quenda::quit_testing::kEdits;
using quenda::quit_testing::kExitVariable;
using quenda::quit_testing::occurrences;
using quenda::quit_testing::saved_width;
using quenda::quit_testing::say;
using quenda::testing::PipedChild;

constexpr std::string_view kHungCallMain = "--main-hung-call";
// Followed by the project file the quit must write.
constexpr std::string_view kWritten = "driver: written ";

class Driver : public quenda::quit_testing::PageDriver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        handles_ = context.project->project_handles;
        thread_ = std::thread(&Driver::run, this, context.store_manager, context.command_sender);
    }

private:
    void run(store::StoreManager manager, Sender commands) {
        const auto started = [&] {
            const store::Store now = *manager.store()->blocking_read();
            return !now.root.app.sources.empty() && now.root.app.permissions.loaded && now.root.app.activity.loaded &&
                   now.root.app.wizard_dialog.has_value();
        };
        if (!until(started)) return;
        auto_save_held_.emplace();
        send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
        std::string id;
        if (!until([&] {
                const auto handles = handles_->blocking_read();
                if (handles->empty()) return false;
                id = handles->begin()->first;
                return manager.store()->blocking_read()->root.projects.contains(id);
            }))
            return;
        const fs::path file = handles_->blocking_read()->at(id).project_file_path;

        // The share: its folder is there, then its drive stops answering for good.
        const fs::path share = fs::path(std::getenv("HOME")) / "share";
        const fs::path gone = share / "Gone.qdprojbundle";
        fs::create_directories(gone);
        static const auto* const holding = new quenda::project_testing::HungFolder(share);
        (void)holding;
        send(commands, K::RequestProjectOpen{gone.string(), std::nullopt, false});
        if (!until([] { return quenda::project_testing::HungFolder::waiting() > 0; })) return;

        for (std::int32_t width = 1; width <= kEdits; ++width)
            send(commands, K::ProjectRenderTargetUpdate{store::RenderTarget{.template_ = "youtube", .width = width, .height = 1080}},
                 store::Scope(store::ProjectScope{id}));
        if (!until([&] { return manager.store()->blocking_read()->root.projects.at(id).render_target.width == kEdits; })) return;
        say(std::string(kWritten) + file.string());
        say(kEdited);
        if (std::getenv(kExitVariable) != nullptr) send(commands, K::RequestExit{});
    }

    quenda::process::main::runtime::actors::project::ProjectHandles handles_;
    std::optional<quenda::process::main::runtime::actors::project::ScopedAutoSaveHold> auto_save_held_;
};

int run_hung_call_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    Driver driver;
    return quenda::quit_testing::run_driven_main(driver);
}

const quenda::e2e::ChildRole kHungCallRole{std::string(kHungCallMain), &run_hung_call_main};

class HungCallQuitEndToEnd : public quenda::quit_testing::QuitRig {};

// SIGTERM and "request.exit" with a folder call held for good and every project written: the
// quit ends with status 0, writes the project, and says nothing of a runtime that did not end.
TEST_F(HungCallQuitEndToEnd, ACallThatNeverReturnsHoldsNoQuit) {
    for (const bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "request.exit" : "SIGTERM");
        quenda::testing::TempDir home;
        fs::create_directories(home.path() / "run");
        quenda::testing::EnvOverrides variables;
        if (exit) variables.emplace_back(kExitVariable, "1");
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHungCallMain)},
                        quenda::quit_testing::main_env(home.path(), display(), false, variables));
        std::string out = main.read_until(kEdited, std::chrono::seconds(240));
        if (out.find(kEdited) == std::string::npos) {
            ADD_FAILURE() << "the driver never said \"" << kEdited << "\"\n" << out << main.err();
            main.kill(SIGKILL);
        } else if (!exit) {
            main.kill(SIGTERM);
        }
        const quenda::quit_testing::Ended ended = quenda::quit_testing::end_of(main, out);
        quenda::quit_testing::reap_what_is_left(before_);
        out = ended.out;
        const std::string& err = ended.err;
        const int status = ended.status;
        const std::string log = ended.log();

        EXPECT_EQ(status, 0) << log;
        EXPECT_EQ(occurrences(err, "The runtime did not end within"), 0u) << log;
        EXPECT_EQ(occurrences(err, "was not saved before the program ends"), 0u) << log;
        const auto at = out.find(kWritten);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string file = out.substr(at + kWritten.size(), out.find('\n', at) - at - kWritten.size());
        EXPECT_EQ(saved_width(file), kEdits) << log;
    }
}

}  // namespace
}  // namespace hung_call_quit_e2e
