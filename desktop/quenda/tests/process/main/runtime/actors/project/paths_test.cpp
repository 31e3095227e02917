// The projects folder and new bundle paths: settings waited for on the manual clock, the
// override checked, free candidate names, and creation made exclusive.

#include "process/main/runtime/actors/path/projects_directory.hpp"

#include <quenda/app_testing/project_fixture.hpp>

#include <fstream>

namespace {

using namespace quenda::project_testing;
namespace path = quenda::process::main::runtime::actors::path;
namespace store = quenda::store;
namespace rt = quenda::rt;
using quenda::log::Level;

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

}  // namespace
