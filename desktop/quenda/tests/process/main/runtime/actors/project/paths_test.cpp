// The projects folder and new bundle paths: settings waited for on the manual clock, the
// override checked, free candidate names, and creation made exclusive.

#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/path/projects_directory.hpp"

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/app_testing/project_fixture.hpp>

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/testing/eventually.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace quenda::project_testing;
namespace path = quenda::process::main::runtime::actors::path;
namespace store = quenda::store;
namespace rt = quenda::rt;
using quenda::log::Level;
using quenda::folder_calls::testing::run_until_true;

class ProjectPaths : public ::testing::Test {
protected:
    void load_settings(std::optional<std::string> override_dir) {
        auto state = manager.store()->blocking_write();
        state->root.settings.loaded = true;
        state->root.settings.override_projects_dir = std::move(override_dir);
    }
    quenda::base::Result<fs::path> resolve() {
        return runtime.block_on(awaited(path::resolve_projects_directory(manager)));
    }

    quenda::testing::TempDir home;
    quenda::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    quenda::testing::LogCapture logs;
    rt::ManualClock clock;
    store::StoreManager manager{store::testing::fixed_environment()};
    // Nothing here waits on a thread: the clock may jump to each pause.
    rt::Runtime runtime = manual_runtime(clock, true);
};

TEST_F(ProjectPaths, LoadedSettingsWithoutOverrideGiveTheDefaultFolderAtOnce) {
    load_settings(std::nullopt);
    const rt::Instant start = clock.now();
    auto folder = resolve();
    ASSERT_TRUE(folder) << folder.error().detailed();
    EXPECT_EQ(*folder, home / "Quenda Projects");
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_EQ(clock.now(), start);
}

TEST_F(ProjectPaths, AnExistingOverrideFolderIsUsedAsWritten) {
    const fs::path chosen = home / "elsewhere";
    fs::create_directories(chosen);
    load_settings(chosen.string() + "/");
    auto folder = resolve();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->string(), chosen.string() + "/");
    EXPECT_FALSE(fs::exists(home / "Quenda Projects"));
}

TEST_F(ProjectPaths, AnOverrideThatIsAFileIsLoggedAndTheDefaultUsed) {
    const fs::path file = home / "a file";
    std::ofstream(file) << "x";
    load_settings(file.string());
    auto folder = resolve();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home / "Quenda Projects");
    EXPECT_TRUE(logs.contains(Level::Error, path::kLogTarget,
                              "Override projects directory is not valid (does not exist or is not a directory): " +
                                  file.string() + ". Using default directory."));
}

TEST_F(ProjectPaths, SettingsNeverLoadedFailAfterFiveSeconds) {
    const rt::Instant start = clock.now();
    auto folder = resolve();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "Unable to wait for condition, timed out");
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(home / "Quenda Projects"));  // the default is not used either
}

TEST_F(ProjectPaths, TakenNamesGetTheNextNumber) {
    const fs::path base = home / "base";
    fs::create_directories(base / "Demo.qdprojbundle");
    fs::create_directories(base / "Demo 2.qdprojbundle");
    auto made = path::generate_project_path(base, "Demo");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, base / "Demo 3.qdprojbundle");
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_EQ(logs.matching("Project file already exists, generating a new one: ").size(), 2u);
    EXPECT_TRUE(logs.contains(Level::Info, path::kLogTarget,
                              "Project file already exists, generating a new one: " + (base / "Demo 2.qdprojbundle").string()));
}

TEST_F(ProjectPaths, AMissingBaseFolderIsMadeWithTheFirstCandidate) {
    const fs::path base = home / "a" / "b";
    auto made = path::generate_project_path(base, "Demo 2");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, base / "Demo 2.qdprojbundle");
    auto next = path::generate_project_path(base, "Demo 2");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, base / "Demo 2 2.qdprojbundle");
}

TEST_F(ProjectPaths, AnyEntryTakesACandidateAndAHundredTakenFail) {
    const fs::path base = home / "full";
    fs::create_directories(base);
    std::ofstream(base / "Demo.qdprojbundle") << "a plain file";
    fs::create_symlink(base / "nowhere", base / "Demo 2.qdprojbundle");  // dangling: made exclusively, so taken
    for (int i = 3; i <= 100; ++i) fs::create_directories(base / ("Demo " + std::to_string(i) + ".qdprojbundle"));
    auto made = path::generate_project_path(base, "Demo");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Failed to generate a unique project path for: Demo");
    EXPECT_FALSE(fs::exists(base / "nowhere"));
}

TEST_F(ProjectPaths, ACandidateThatCannotBeMadeFailsWithItsPath) {
    const fs::path blocker = home / "blocker";
    std::ofstream(blocker) << "x";  // a file where the base folder should be
    auto made = path::generate_project_path(blocker / "base", "Demo");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Failed to create project directory: " + (blocker / "base" / "Demo.qdprojbundle").string());
    EXPECT_EQ(made.error().causes().size(), 1u);
}

// ------------------------------------------------------------------ a projects folder that does not answer

rt::Task<bool> answered_at_once() { co_return true; }

template <class T>
rt::Task<T> joined(rt::JoinHandle<T> task) {
    auto joining = std::move(task);
    auto outcome = co_await std::move(joining);
    if (!outcome) quenda::base::fatal(outcome.error().message());
    co_return std::move(*outcome);
}

// The projects folder held by its drive (its own look, then a new bundle's name in it): twenty
// resolutions and new bundles asked at once on a two-core runtime hold none of its workers, so
// another task runs meanwhile, and one thread waits in the drive. Once it answers again, so does
// every ask, and none names another folder.
TEST(ProjectPathsHeldFolder, TwentyAsksAboutAHeldProjectsFolderHoldNoWorker) {
    quenda::testing::TempDir home;
    quenda::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    store::StoreManager manager{store::testing::fixed_environment()};
    manager.store()->blocking_write()->root.settings.loaded = true;
    const fs::path projects = home.path() / "Quenda Projects";
    auto built = rt::Runtime::multi_thread(2, "paths-worker");
    ASSERT_TRUE(built) << built.error().detailed();
    rt::Runtime& runtime = *built;

    std::vector<rt::JoinHandle<quenda::base::Result<fs::path>>> asks;
    {
        quenda::project_testing::HungFolder hung(projects);
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 0) {
                asks.push_back(runtime.spawn(path::resolve_projects_directory(manager)));
            } else {
                asks.push_back(runtime.spawn(path::new_project_path_once_settings_loaded(manager, "Demo", path::SettingsWait{})));
            }
        }
        ASSERT_TRUE(quenda::testing::eventually([] { return quenda::project_testing::HungFolder::waiting() > 0; }))
            << "no look at the projects folder was made";
        auto probing = runtime.spawn(answered_at_once());
        EXPECT_TRUE(quenda::testing::eventually([&] { return probing.is_finished(); }, std::chrono::seconds(30)))
            << "a task asked while the projects folder is held never ran: the runtime's workers wait on the drive";
        EXPECT_EQ(quenda::project_testing::HungFolder::waiting(), 1u) << "more than one thread waits in the held drive";
    }
    for (auto& ask : asks) {
        const quenda::base::Result<fs::path> answer = runtime.block_on(joined(std::move(ask)));
        // Those past their bound (a slow machine) fail naming the held folder, and only it.
        if (!answer) {
            EXPECT_EQ(answer.error().message(), "The drive did not answer: " + projects.string());
        }
    }
    ASSERT_TRUE(quenda::testing::eventually([] { return quenda::folder_calls::unanswered_folders() == 0; }));
    const auto again = runtime.block_on(joined(runtime.spawn(path::resolve_projects_directory(manager))));
    ASSERT_TRUE(again) << again.error().detailed();
    EXPECT_EQ(*again, projects);
}

// The projects folder override held by its drive: its validation (asked by the page at each
// start) waits on no runtime worker, so a one-worker runtime still runs another task meanwhile;
// once the drive answers, the validation says what it found.
TEST(ProjectPathsHeldFolder, AValidationOfAHeldOverrideHoldsNoWorker) {
    quenda::testing::TempDir home;
    const fs::path chosen = home.path() / "share";
    fs::create_directories(chosen);
    store::StoreManager manager{store::testing::fixed_environment()};
    {
        auto state = manager.store()->blocking_write();
        state->root.settings.loaded = true;
        state->root.settings.override_projects_dir = chosen.string();
    }
    auto built = rt::Runtime::multi_thread(1, "paths-worker");
    ASSERT_TRUE(built) << built.error().detailed();
    rt::Runtime& runtime = *built;
    auto [commands, dispatched] = rt::mpsc::channel<store::GenericCommand>(4);

    auto hung = std::make_unique<quenda::project_testing::HungFolder>(chosen);
    auto validating = runtime.spawn(
        quenda::process::main::runtime::actors::command::handlers::validate_projects_dir_override(commands, manager.store(), path::SettingsWait{}));
    ASSERT_TRUE(quenda::testing::eventually([] { return quenda::project_testing::HungFolder::waiting() > 0; }))
        << "no look at the override was made";
    auto probing = runtime.spawn(answered_at_once());
    EXPECT_TRUE(quenda::testing::eventually([&] { return probing.is_finished(); }))
        << "a task asked while the override is held never ran: the validation holds the runtime's worker";
    hung.reset();
    const quenda::base::Status validated = runtime.block_on(joined(std::move(validating)));
    ASSERT_TRUE(validated) << validated.error().detailed();
    auto sent = dispatched.try_recv();
    ASSERT_TRUE(sent) << "the validation sent nothing";
    // Said either way: the folder is there, or (past the bound on a slow machine) not found.
    EXPECT_NE(sent->kind.get_if<store::variants::CommandKind::AppOverrideProjectsDirValidationErrorUpdate>(), nullptr);
}

rt::Task<quenda::base::Result<fs::path>> new_bundle(fs::path base, std::string name) {
    auto placing = path::new_bundle_folder(std::move(base), std::move(name));
    co_return co_await std::move(placing);
}

// A new bundle's name that the drive answers only after the bound: the creation fails naming the
// projects folder, and the folder made late is taken away again.
TEST(ProjectPathsHeldFolder, ABundleFolderMadeAfterItsBoundIsTakenAwayAgain) {
    quenda::testing::TempDir home;
    const fs::path base = home.path() / "projects";
    fs::create_directories(base);
    rt::ManualClock clock;
    rt::Runtime runtime = manual_runtime(clock, false);
    auto hung = std::make_unique<quenda::project_testing::HungFolder>(base / "Demo.qdprojbundle");
    auto placing = runtime.spawn(new_bundle(base, "Demo"));
    ASSERT_TRUE(runtime.block_on(run_until_true([] { return quenda::project_testing::HungFolder::waiting() > 0; })));
    clock.advance(quenda::folder_calls::kAnswerBound);
    const quenda::base::Result<fs::path> placed = runtime.block_on(joined(std::move(placing)));
    ASSERT_FALSE(placed) << "a bundle folder held past its bound was answered: " << *placed;
    EXPECT_EQ(placed.error().message(), "The drive did not answer: " + base.string());
    hung.reset();
    ASSERT_TRUE(quenda::testing::eventually([] { return quenda::folder_calls::unanswered_folders() == 0; }));
    EXPECT_TRUE(fs::is_empty(base)) << "the bundle folder made late stayed";
}

}  // namespace
