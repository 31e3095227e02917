// The recent projects' refresh beside bundles whose folders stop answering (each held by the
// test's interposer, as on shares gone away): the bundles are looked at side by side, so the ones
// that hold cost one bound together, and a refresh asked again skips them at once. And beside a
// new project whose database is still being written.

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/app_testing/project_fixture.hpp>

#include "process/main/runtime/actors/project/folder_calls.hpp"

#include <quenda/folder_calls/testing.hpp>
#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace sqlite_testing = quenda::sqlite_manager::testing;
namespace base = quenda::base;
using quenda::folder_calls::testing::run_until_true;

// Whether the refresh's task ended with its status fine.
rt::Task<bool> refresh_ended_fine(rt::JoinHandle<base::Status> refresh) {
    auto joining = std::move(refresh);
    auto joined = co_await std::move(joining);
    co_return joined && *joined;
}

rt::Task<base::Result<project::OpenedProject>> awaited_join(rt::JoinHandle<base::Result<project::OpenedProject>> task) {
    auto joining = std::move(task);
    auto joined = co_await std::move(joining);
    if (!joined) co_return base::fail("the creation's task ended without an answer");
    co_return std::move(*joined);
}

class RecentProjectsBesideHungBundles : public ProjectActorTest {
protected:
    RecentProjectsBesideHungBundles() {
        // The refreshes that have come to their publication, by number (in the order they began).
        links.hold_recent_projects = [reached = reached](std::uint64_t refresh) -> std::optional<rt::CancellationToken> {
            reached->store(refresh);
            return std::nullopt;
        };
    }

    bool run_until(std::function<bool()> holds) { return runtime.block_on(run_until_true(std::move(holds))); }

    // Whether the store lists the recent projects as loaded, with exactly these ids.
    bool lists_only(const std::vector<std::string>& ids) {
        auto state = manager.store()->try_read();
        if (!state) return false;
        const store::RecentProjects& recent = (*state)->root.app.recent_projects;
        if (recent.status != store::RecentProjectsStatus{store::RecentProjectsStatus::Loaded{}}) return false;
        std::vector<std::string> listed;
        for (const store::RecentProject& project : recent.projects) listed.push_back(project.id);
        return std::is_permutation(listed.begin(), listed.end(), ids.begin(), ids.end());
    }

    std::shared_ptr<std::atomic<std::uint64_t>> reached = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(RecentProjectsBesideHungBundles, FiveHungBundlesCostOneBoundAndAreSkippedAtOnceAfter) {
    start();
    const base::Result<project::OpenedProject> working = create();
    ASSERT_TRUE(working) << working.error().detailed();
    constexpr int kHung = 5;
    std::vector<fs::path> bundles;
    for (int i = 0; i < kHung; ++i) {
        bundles.push_back(projects_folder() / ("On share " + std::to_string(i) + ".qdprojbundle"));
        fs::create_directories(bundles.back());
        ASSERT_TRUE(runtime.block_on(make_bundle(bundles.back(), "On share " + std::to_string(i))));
    }
    std::vector<std::unique_ptr<HungFolder>> hung;
    for (const fs::path& bundle : bundles) hung.push_back(std::make_unique<HungFolder>(bundle));

    auto first = runtime.spawn(projects().refresh_recent_projects());
    // Once the working bundle's read has ended too: the bound moved on times out only the hung ones.
    ASSERT_TRUE(run_until([] {
        return HungFolder::waiting() == static_cast<std::size_t>(kHung) &&
               quenda::folder_calls::calls_under_way() == static_cast<std::size_t>(kHung);
    })) << "the hung bundles were not looked at side by side: " << HungFolder::waiting() << " held at once";
    // One bound, and no more: the refresh lists the working project without the hung ones.
    clock.advance(project::kFolderAnswerBound);
    ASSERT_TRUE(run_until([&] { return reached->load() == 1 && lists_only({working->project_id}); }))
        << "the refresh was not done within one bound";
    for (const fs::path& bundle : bundles)
        EXPECT_EQ(log_count("The drive did not answer: " + bundle.string()), 1u) << "no line named " << bundle;

    // Asked again: the bundles known not to answer are skipped at once, without a call to them.
    auto second = runtime.spawn(projects().refresh_recent_projects());
    ASSERT_TRUE(run_until([&] { return reached->load() == 2 && lists_only({working->project_id}); }))
        << "the refresh asked again waited for the hung bundles";
    EXPECT_EQ(HungFolder::waiting(), static_cast<std::size_t>(kHung)) << "a call about a hung bundle was made again";

    hung.clear();
    ASSERT_TRUE(runtime.block_on(refresh_ended_fine(std::move(first))));
    ASSERT_TRUE(runtime.block_on(refresh_ended_fine(std::move(second))));
}

// A projects folder of thousands of entries on a drive that gives each entry of its listing late,
// but steadily (the whole listing takes longer than the bound): the refresh lists the project all
// the same, and names no folder as one that did not answer.
TEST_F(RecentProjectsBesideHungBundles, AProjectsFolderOfThousandsOfEntriesOnASlowDriveIsSearchedWhole) {
    start();
    const base::Result<project::OpenedProject> working = create();
    ASSERT_TRUE(working) << working.error().detailed();
    constexpr int kEntries = 3000;
    for (int i = 0; i < kEntries; ++i) std::ofstream(projects_folder() / ("note-" + std::to_string(i) + ".txt"));
    const rt::ManualClock drive_clock = clock;
    // 2 ms an entry: 6 s for the whole listing.
    const LateReads late(projects_folder(),
                         [drive_clock](std::size_t) { drive_clock.advance(std::chrono::milliseconds(2)); });
    auto refresh = runtime.spawn(projects().refresh_recent_projects());
    ASSERT_TRUE(run_until([&] { return reached->load() == 1 && lists_only({working->project_id}); }))
        << "the refresh did not list the project";
    EXPECT_EQ(log_count("The drive did not answer"), 0u);
    ASSERT_TRUE(runtime.block_on(refresh_ended_fine(std::move(refresh))));
}

// The refresh beside a creation held in its database's first write (every sync of a project's
// file held, as the test's SQLite file system does, until the test lets them go).
class RecentProjectsBesideACreation : public RecentProjectsBesideHungBundles {
protected:
    // Before the first database of the process is opened (each suite runs in a process of its own).
    static void SetUpTestSuite() {
        static const bool installed = (sqlite_testing::install_sync_holding_vfs(), true);
        (void)installed;
    }
    ~RecentProjectsBesideACreation() override { sqlite_testing::release_held_syncs(); }
};

// A refresh while a new project's bundle is being written lists what is whole and leaves that
// bundle alone: opening it would write the half-made database's first tables beside the
// creation's own, which then fails ("database is locked"), and read no project from it. Let go,
// the creation is made whole, and the next refresh lists it.
TEST_F(RecentProjectsBesideACreation, ARefreshLeavesTheBundleOfANewProjectBeingWrittenAlone) {
    start();
    const fs::path whole = projects_folder() / "Whole.qdprojbundle";
    fs::create_directories(whole);
    ASSERT_TRUE(run(make_bundle(whole, "Whole")));
    const std::string whole_id = sqlite_testing::RawDatabase(whole / "project.qdproj").rows("SELECT id FROM projects").at(0).at(0);

    sqlite_testing::hold_syncs("project.qdproj", std::nullopt);
    auto creating = runtime.spawn(projects().create(std::nullopt));
    ASSERT_TRUE(run_until([] { return sqlite_testing::syncs_held_for_good() > 0; })) << "the creation never wrote its file";
    auto first = runtime.spawn(projects().refresh_recent_projects());
    ASSERT_TRUE(run_until([&] { return reached->load() == 1 && lists_only({whole_id}); })) << "the refresh did not list the whole project alone";
    EXPECT_EQ(log_count("for recent projects resolution"), 0u) << "the refresh opened the bundle being written";
    ASSERT_TRUE(runtime.block_on(refresh_ended_fine(std::move(first))));

    sqlite_testing::release_held_syncs();
    const base::Result<project::OpenedProject> made = runtime.block_on(awaited_join(std::move(creating)));
    ASSERT_TRUE(made) << made.error().detailed();
    EXPECT_EQ(sqlite_testing::RawDatabase(made->project_path / "project.qdproj").rows("SELECT id FROM projects"),
              (std::vector<std::vector<std::string>>{{made->project_id}}));
    auto second = runtime.spawn(projects().refresh_recent_projects());
    ASSERT_TRUE(run_until([&] { return reached->load() == 2 && lists_only({whole_id, made->project_id}); }))
        << "the next refresh did not list the new project";
    ASSERT_TRUE(runtime.block_on(refresh_ended_fine(std::move(second))));
}

}  // namespace
