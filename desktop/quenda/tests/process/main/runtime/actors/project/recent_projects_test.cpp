// The recent projects' refresh beside bundles whose folders stop answering (each held by the
// test's interposer, as on shares gone away): the bundles are looked at side by side, so the ones
// that hold cost one bound together, and a refresh asked again skips them at once.

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/app_testing/project_fixture.hpp>

#include "process/main/runtime/actors/project/folder_calls.hpp"

#include <quenda/folder_calls/testing.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
using quenda::folder_calls::testing::run_until_true;

// Whether the refresh's task ended with its status fine.
rt::Task<bool> refresh_ended_fine(rt::JoinHandle<base::Status> refresh) {
    auto joining = std::move(refresh);
    auto joined = co_await std::move(joining);
    co_return joined && *joined;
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
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() == static_cast<std::size_t>(kHung); }))
        << "the hung bundles were not looked at side by side: " << HungFolder::waiting() << " held at once";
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

}  // namespace
