// A call about a folder that never returns holds no quit, in the whole program: the real main role
// runs in a child of this test with a driver of its own, which opens a project, edits it with the
// auto-save held, and asks an open of a bundle whose folder holds every file-system call for good
// (<quenda/app_testing/hung_folder.hpp>); or, before it, makes projects that the auto-save writes
// and then holds every call about their folders, the closes of their files among them. Once held,
// the test quits: the quit writes the project and ends as usual, with status 0, no project named
// and no line of a runtime that did not end.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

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
using quenda::quit_testing::shown;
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

// Set: before A, kSavedHeld projects are made, edited and written by their saves, and then
// every call about each one's folder is held, the closes of its files among them.
constexpr const char* kSavedVariable = "QUENDA_TEST_SAVED_HELD";
// More than the quit's 5 s hold if each clean project's close waited out its second.
constexpr int kSavedHeld = 6;

class Driver : public quenda::quit_testing::PageDriver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        handles_ = context.project->project_handles;
        project_requests_.emplace(context.project->requests);
        thread_ = std::thread(&Driver::run, this, context.store_manager, context.command_sender);
    }

private:
    // A new project, once the store has it.
    std::optional<std::string> created(store::StoreManager& manager, const Sender& commands) {
        std::set<std::string> before;
        for (const auto& [each, handle] : auto(*handles_->blocking_read())) before.insert(each);
        send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
        std::string made;
        if (!until([&] {
                for (const auto& [each, handle] : auto(*handles_->blocking_read()))
                    if (!before.contains(each) && manager.store()->blocking_read()->root.projects.contains(each)) made = each;
                return !made.empty();
            }))
            return std::nullopt;
        return made;
    }

    bool edited(store::StoreManager& manager, const Sender& commands, const std::string& id) {
        for (std::int32_t width = 1; width <= kEdits; ++width)
            send(commands, K::ProjectRenderTargetUpdate{store::RenderTarget{.template_ = "youtube", .width = width, .height = 1080}},
                 store::Scope(store::ProjectScope{id}));
        return until([&] { return manager.store()->blocking_read()->root.projects.at(id).render_target.width == kEdits; });
    }

    // The saved projects, each edited and written by its save (its file read back), then held
    // for good: never released, as the program never sees those drives again.
    bool saved_then_held(store::StoreManager& manager, const Sender& commands) {
        std::vector<fs::path> folders;
        std::vector<std::string> ids;
        for (int k = 0; k < kSavedHeld; ++k) {
            const std::optional<std::string> id = created(manager, commands);
            if (!id || !edited(manager, commands, *id)) return false;
            ids.push_back(*id);
            folders.push_back(handles_->blocking_read()->at(*id).root_path);
        }
        // Written now rather than at the auto-save's next tick.
        const bool saved = saved_now(handles_, *project_requests_, ids);
        project_requests_.reset();
        if (!saved) return false;
        const auto written = [](const fs::path& folder) {
            quenda::sqlite_manager::testing::RawDatabase db(folder / "project.qdproj");
            sqlite3_busy_timeout(db.handle(), 10000);  // beside the auto-save's own write
            return db.rows("SELECT render_target FROM projects").at(0).at(0).find("\"width\":" + std::to_string(kEdits)) !=
                   std::string::npos;
        };
        if (!until([&] { return std::all_of(folders.begin(), folders.end(), written); })) return false;
        using quenda::project_testing::HungFolder;
        // The closes first: a hold of every call would hold the next hold's own look at its folder.
        for (const fs::path& folder : folders) {
            (void)new HungFolder(folder, HungFolder::Holds::OnlyClose);
            (void)new HungFolder(folder);
        }
        return true;
    }

    void run(store::StoreManager manager, Sender commands) {
        if (!settled(manager, [](const store::Store& now) { return !now.root.app.sources.empty(); })) return;
        const bool saved = std::getenv(kSavedVariable) != nullptr;
        if (!saved) project_requests_.reset();
        // A first: a new project's name is looked for among the bundles' folders, which then hold.
        const std::optional<std::string> made = created(manager, commands);
        if (!made || (saved && !saved_then_held(manager, commands))) return;
        auto_save_held_.emplace();
        const std::string id = *made;
        const fs::path file = handles_->blocking_read()->at(id).project_file_path;

        if (saved) {
            if (!edited(manager, commands, id)) return;
            // Let go: the open projects' map is the runtime's alone to release.
            handles_.reset();
            say(std::string(kWritten) + file.string());
            say(kEdited);
            if (std::getenv(kExitVariable) != nullptr) send(commands, K::RequestExit{});
            return;
        }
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
    // The project actor's queue, until the saves the driver asks are asked.
    std::optional<quenda::process::main::runtime::actors::project::RequestSender> project_requests_;
    std::optional<quenda::process::main::runtime::actors::project::ScopedAutoSaveHold> auto_save_held_;
};

int run_hung_call_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    Driver driver;
    return quenda::quit_testing::run_driven_main(driver);
}

const quenda::e2e::ChildRole kHungCallRole{std::string(kHungCallMain), &run_hung_call_main};

class HungCallQuitEndToEnd : public quenda::quit_testing::QuitRig {};

// SIGTERM, "request.exit" and the main window's close with a call held for good and every project
// written: an open whose folder call never returns, or projects written before every call about
// their folders (their files' closes among them) was held. The quit ends with status 0, writes A,
// names no project and says nothing of a runtime that did not end.
TEST_F(HungCallQuitEndToEnd, ACallThatNeverReturnsHoldsNoQuit) {
    struct Case {
        const char* what;
        bool exit;      // the driver asks for "request.exit"
        bool windowed;  // the test closes the main window, else it sends SIGTERM
        bool saved;     // the held folders are those of projects written before
    };
    const Case cases[] = {
        {"an open held, SIGTERM", false, false, false},
        {"an open held, request.exit", true, false, false},
        {"written projects held, SIGTERM", false, false, true},
        {"written projects held, request.exit", true, false, true},
        {"written projects held, the main window closed", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quenda::testing::TempDir home;
        fs::create_directories(home.path() / "run");
        quenda::testing::EnvOverrides variables;
        if (c.exit) variables.emplace_back(kExitVariable, "1");
        if (c.saved) variables.emplace_back(kSavedVariable, "1");
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHungCallMain)},
                        quenda::quit_testing::main_env(home.path(), display(), c.windowed, variables));
        std::string out = main.read_until(kEdited, std::chrono::seconds(240));
        if (out.find(kEdited) == std::string::npos) {
            ADD_FAILURE() << "the driver never said \"" << kEdited << "\"\n" << shown(out) << main.err();
            main.kill(SIGKILL);
        } else if (c.windowed) {
            EXPECT_TRUE(quenda::quit_testing::close_main_window()) << shown(out) << main.err();
        } else if (!c.exit) {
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
