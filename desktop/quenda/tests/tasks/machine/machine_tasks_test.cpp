// The disk-space and permission task bodies, each run in a real task-worker child (the quenda
// executable) through the task actor.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

#include <quenda/disk_stats/disk_stats.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace {

// Runs disk-space and permission tasks end to end and checks the typed results or failure text
// that come back. The fixture starts the workers for each test, and its helpers turn task
// arguments into a request, execute it through the actor handle and unpack the outcome. Disk
// figures are compared with what the test process reads from the system itself, while permission
// answers are compared with fixed values.
std::filesystem::path log_root;

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors::task;
using qtask::testing::Driver;

// The run's failure text (TaskError Other), or a note why there is none.
std::string failure(const qtask::TaskExecution& outcome) {
    // A success also yields text, so a comparison with an expected error message fails readably
    // instead of reading an absent error.
    if (outcome) return "succeeded";
    const auto* error = outcome.error().task_error();
    if (error == nullptr || error->other_message() == nullptr) return "not Other: " + outcome.error().message();
    return *error->other_message();
}

class MachineTasks : public ::testing::Test {
protected:
    // Googletest calls this once, before the first SetUp of the suite, so the task types are
    // registered before any worker starts or request is created.
    static void SetUpTestSuite() { quenda::tasks::register_task_types(); }

    void SetUp() override {
        workers.start(d);
        // This points into workers, so it can be set only after start and must not be used once
        // the workers are stopped.
        handle = &*workers.handle;
    }
    void TearDown() override { workers.stop(d); }

    // Creating and executing are two separate waits on the driver. A failed creation ends the test
    // through fatal, whereas a failed execution is returned, so that a test can examine the error.
    template <class Args>
    qtask::TaskExecution run(Args args) {
        auto created = d.wait(d.spawn(handle->create_request(std::move(args), qtask::TaskPriority::Normal)));
        if (!created) base::fatal(created.error().message());
        return d.wait(d.spawn(handle->execute(*created)));
    }
    // Returns a copy because typed points into the outcome, which is often a temporary that dies
    // at the end of the caller's statement.
    template <class Result>
    static Result result(const qtask::TaskExecution& outcome) {
        if (!outcome) base::fatal("the run failed: " + outcome.error().message());
        const Result* typed = outcome->get_if<Result>();
        if (typed == nullptr) base::fatal("a result of another type");
        return *typed;
    }

    quenda::testing::TempDir folder;
    Driver d;
    quenda::testing::RealTaskWorkers workers;
    actors::TaskActorHandle* handle = nullptr;
};

TEST_F(MachineTasks, DiskStatsOfNoPathsHaveNoEntries) {
    EXPECT_TRUE(result<store::DiskStatsTaskResult>(run(store::ReadDiskStatsTaskArgs{})).entries.empty());
}

TEST_F(MachineTasks, DiskStatsGiveOneEntryPerPathInOrderAsTheVolumeReportsThem) {
    const fs::path inner = folder / "inner";
    fs::create_directories(inner);
    const auto stats = result<store::DiskStatsTaskResult>(run(store::ReadDiskStatsTaskArgs{{inner, fs::path("/")}}));
    // This must be an assertion that stops the test, since the loop indexes both entries.
    ASSERT_EQ(stats.entries.size(), 2U);
    const std::array<fs::path, 2> paths{inner, fs::path("/")};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(paths[i]);
        struct statvfs volume {};
        ASSERT_EQ(::statvfs(paths[i].c_str(), &volume), 0);
        EXPECT_EQ(stats.entries[i].path, paths[i]);
        // Block counts are in units of f_frsize, so 1000 blocks of 4096 bytes make 4096000.
        // Widening first keeps the product in 64 bits.
        EXPECT_EQ(stats.entries[i].total_bytes, std::uint64_t(volume.f_blocks) * volume.f_frsize);
        // Free space moves while the machine works: only its range is fixed.
        EXPECT_LE(stats.entries[i].free_bytes, stats.entries[i].total_bytes);
        // This needs some free space on both volumes; a completely full one fails here.
        EXPECT_GT(stats.entries[i].free_bytes, 0U);
    }

    // Two paths on one volume still give two entries, each with its own path.
    const auto same = result<store::DiskStatsTaskResult>(run(store::ReadDiskStatsTaskArgs{{folder.path(), inner}}));
    ASSERT_EQ(same.entries.size(), 2U);
    EXPECT_EQ(same.entries[0].path, folder.path());
    EXPECT_EQ(same.entries[1].path, inner);
    // The totals agree because inner is a plain directory created inside folder.
    EXPECT_EQ(same.entries[0].total_bytes, same.entries[1].total_bytes);
}

// The first path exists, so this shows that one bad path fails the whole run rather than giving a
// shorter list.
TEST_F(MachineTasks, AMissingSecondPathFailsTheRunWithTheSystemsText) {
    const auto outcome = run(store::ReadDiskStatsTaskArgs{{folder.path(), folder / "missing"}});
    ASSERT_FALSE(outcome);
    // The same lookup in the test process supplies the expected text, so the system's wording need
    // not be written here.
    const auto expected = quenda::disk_stats::get_disk_space(folder / "missing");
    ASSERT_FALSE(expected);
    EXPECT_EQ(failure(outcome), qtask::error_to_string(expected.error()));
    EXPECT_TRUE(failure(outcome).starts_with("Failed to get disk space information: ")) << failure(outcome);
}

TEST_F(MachineTasks, CaptureNeedsNoConsentHereSoEveryCheckIsGranted) {
    const auto permissions = result<store::CheckPermissionsTaskResult>(run(store::CheckPermissionsTaskArgs{}));
    EXPECT_TRUE(permissions.camera);
    EXPECT_TRUE(permissions.microphone);
    EXPECT_TRUE(permissions.screen);
    EXPECT_TRUE(permissions.accessibility);
}

TEST_F(MachineTasks, RequestsNeverFailAndOnlyAccessibilityIsGrantedWithoutASettingsPage) {
    struct Case {
        store::RequestPermissionsTaskArgs kind;
        bool granted;
    };
    // A refusal is a successful run with granted false. A failed run would instead reach fatal
    // inside result, which is how this loop checks that requests never fail.
    for (const Case c : {Case{store::RequestPermissionsTaskArgs::Screen, false},
                         Case{store::RequestPermissionsTaskArgs::Camera, false},
                         Case{store::RequestPermissionsTaskArgs::Microphone, false},
                         Case{store::RequestPermissionsTaskArgs::Accessibility, true}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(result<store::RequestPermissionsTaskResult>(run(c.kind)).granted, c.granted);
    }
}

}  // namespace

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "shell-state", log_root); }
