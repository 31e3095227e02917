// The playback service's store replica over real stores and the store engine's sequence rule.

#include "service/services/playback/store_replica.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/rt/runtime.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/store.hpp>
#include <quenda/testing/log_capture.hpp>

#include "segment_builder.hpp"

namespace quenda::service::playback {
namespace {

using namespace quenda::store;
using timeline::render::ProjectGuardPtr;
using timeline::render::SnapshotProjectProvider;
using playback_tests::record;

// A store holding the one project "p", named "start". The next record it accepts is `sequence` +
// 1: with 4, record 5 applies, 4 is stale and 6 is a gap.
Store store_with_project(std::uint32_t sequence) {
    Store store = initial_store();
    Project project = default_project();
    project.id = "p";
    project.name = "start";
    store.root.projects.insert_or_assign("p", project);
    store.patch_sequence = sequence;
    return store;
}

ProjectPatch rename(std::string name) {
    ProjectPatch patch;
    patch.name = std::move(name);
    return patch;
}

// An empty list is still a selection patch: it clears the selection, as the "cleared" step below
// shows.
ProjectPatch select(std::vector<TimelineSelection> selection) {
    ProjectPatch patch;
    patch.timeline_selection = std::move(selection);
    return patch;
}

std::string project_name(rt::Runtime& runtime, StoreReplica& replica) {
    auto guard = runtime.block_on(replica.acquire());
    EXPECT_TRUE(guard);
    const auto* project = (*guard)->project();
    return project ? project->name : std::string("<none>");
}

// Gives a spawned task one turn on the runtime without waiting for it to finish.
rt::Task<void> yield_once() { co_await rt::yield_now(); }

// Flattens two layers of result: the outer one says whether the task finished, the inner one is
// what the patch itself returned.
rt::Task<base::Result<PatchOutcome>> join(rt::JoinHandle<base::Result<PatchOutcome>> handle) {
    auto joined = co_await std::move(handle);
    if (!joined) co_return base::fail("the patch task did not finish");
    co_return std::move(*joined);
}

// The runtime belongs to the fixture, so it outlives the replicas and guards that the test bodies
// create on it.
struct StoreReplicaTest : ::testing::Test {
    rt::Runtime runtime = *rt::Runtime::current_thread();
};

// The rows sit on the edges of the steps: 3.98 still gives 2 while 3.99 gives 4, so a speed
// slightly under the nominal one already takes the higher factor. 16.0 gives 8, as 7.99 does, and
// a NaN speed falls back to 1.
TEST(PlaybackRenderFactor, SpeedsToFactors) {
    const struct {
        double speed;
        std::uint64_t factor;
    } cases[] = {{0.5, 1},  {1.99, 2}, {3.98, 2}, {3.99, 4}, {7.99, 8}, {16.0, 8},
                 {1.0, 1},  {std::numeric_limits<double>::quiet_NaN(), 1}};
    for (const auto& c : cases) EXPECT_EQ(render_factor_for_speed(c.speed), c.factor) << c.speed;
}

// One relevant record makes the whole batch relevant: a project rename counts for nothing alone,
// but the same rename followed by a media patch does count.
TEST(PlaybackRelevantBatch, KindsThatChangeWhatIsRendered) {
    SceneTimelineScope timeline{"p", "s"};
    const struct {
        const char* name;
        std::vector<GenericPatchRecord> records;
        bool relevant;
    } cases[] = {
        {"project name only", {record(1, rename("x"))}, false},
        {"selection alone", {record(1, select({}))}, false},
        {"scene timeline", {record(1, SceneTimelinePatch{}, timeline)}, true},
        {"project then media", {record(1, rename("x")), record(2, MediaPatch{}, MediaScope{"p", "m"})}, true},
        {"teleprompter", {record(1, TeleprompterPatch{}, TeleprompterScope{})}, false},
        {"empty batch", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_relevant_batch(c.records), c.relevant) << c.name;
}

// From 4, records 5 and 6 apply, the second 6 is skipped with a warning, and 7 still applies. A
// stale record is neither an error nor the end of its batch.
TEST_F(StoreReplicaTest, StaleRecordsAreSkippedWithOneWarningEach) {
    testing::LogCapture log;
    StoreReplica replica(store_with_project(4), "p");
    auto outcome = runtime.block_on(replica.apply_patch_records(
        {record(5, rename("five")), record(6, rename("six")), record(6, rename("stale")), record(7, rename("seven"))}));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_FALSE(outcome->relevant);
    EXPECT_FALSE(outcome->selection_changed);
    EXPECT_EQ(project_name(runtime, replica), "seven");
    EXPECT_EQ(log.matching("Received patch with sequence number less than or equal").size(), 1u);
    // The replica is at 7: 8 applies, 10 is a gap.
    ASSERT_TRUE(runtime.block_on(replica.apply_patch_records({record(8, rename("eight"))})));
    EXPECT_EQ(project_name(runtime, replica), "eight");
}

// After 5 the replica expects 6, so 7 fails the batch. There is no rollback: the name stays
// "five", and a caller that sees the error holds a partly updated replica.
TEST_F(StoreReplicaTest, AGapEndsWithNotContiguousAndKeepsWhatWasApplied) {
    StoreReplica replica(store_with_project(4), "p");
    auto outcome =
        runtime.block_on(replica.apply_patch_records({record(5, rename("five")), record(7, rename("seven"))}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Patch sequence is not contiguous");
    EXPECT_EQ(project_name(runtime, replica), "five");
}

// Each step is compared with what the previous step left, so the order of the rows matters. Going
// from {a, b} to {b, a} counts as a change although the members are the same.
TEST_F(StoreReplicaTest, SelectionChangesAreComparedInOrder) {
    StoreReplica replica(store_with_project(0), "p");
    const TimelineSelection a{"s", "a"};
    const TimelineSelection b{"s", "b"};
    const struct {
        const char* name;
        std::vector<TimelineSelection> selection;
        bool changed;
    } steps[] = {
        {"first selection", {a}, true}, {"same again", {a}, false},  {"one more", {a, b}, true},
        {"reordered", {b, a}, true},    {"cleared", {}, true},        {"still empty", {}, false},
    };
    // The store starts at 0, so the numbering starts at 1 and rises by one per step; a skipped
    // number would fail as a gap.
    std::uint32_t sequence = 1;
    for (const auto& step : steps) {
        auto outcome = runtime.block_on(replica.apply_patch_records({record(sequence++, select(step.selection))}));
        ASSERT_TRUE(outcome) << step.name;
        EXPECT_EQ(outcome->selection_changed, step.changed) << step.name;
    }
}

TEST_F(StoreReplicaTest, GuardsFindOnlyTheReplicasProject) {
    // The store holds "p" but the replica is bound to "q". Acquiring still succeeds, and the
    // missing project shows as a null pointer that users of a guard must check.
    StoreReplica other(store_with_project(0), "q");
    auto missing = runtime.block_on(other.acquire());
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)->project(), nullptr);
    missing->reset();

    // A snapshot replaces the store whole; the project id stays.
    StoreReplica replica(store_with_project(0), "p");
    runtime.block_on(replica.apply_snapshot(initial_store()));
    EXPECT_EQ(project_name(runtime, replica), "<none>");
    auto snapshot = store_with_project(9);
    snapshot.root.projects.at("p").name = "restored";
    runtime.block_on(replica.apply_snapshot(snapshot));
    EXPECT_EQ(project_name(runtime, replica), "restored");
    // A selection of a project that is not there reads as empty before and after.
    StoreReplica empty(initial_store(), "p");
    // The patch addresses project "p", which this store lacks. It is accepted without an error,
    // yet no selection changes.
    auto outcome = runtime.block_on(empty.apply_patch_records({record(1, select({{"s", "a"}}))}));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->selection_changed);
}

TEST_F(StoreReplicaTest, AGuardHoldsTheReplicaUntilDropped) {
    StoreReplica replica(store_with_project(0), "p");
    auto guard = runtime.block_on(replica.acquire());
    ASSERT_TRUE(guard);
    // The guard is still held, so the spawned patch cannot finish in the turn it gets next, and
    // the guard keeps reading the old name.
    auto pending = runtime.spawn(replica.apply_patch_records({record(1, rename("later"))}));
    runtime.block_on(yield_once());
    EXPECT_FALSE(pending.is_finished());
    EXPECT_EQ((*guard)->project()->name, "start");
    // The guard has to go before the join: the patch waits for it, so joining first would never
    // return.
    guard->reset();
    auto outcome = runtime.block_on(join(std::move(pending)));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(project_name(runtime, replica), "later");
}

TEST_F(StoreReplicaTest, ASnapshotProviderAlwaysYieldsItsProject) {
    Project project = default_project();
    project.name = "copy";
    SnapshotProjectProvider provider(project);
    // The second round shows that acquiring does not use the project up; each round's guard is
    // dropped before the next one is taken.
    for (int i = 0; i < 2; ++i) {
        auto guard = runtime.block_on(provider.acquire());
        ASSERT_TRUE(guard);
        ASSERT_NE((*guard)->project(), nullptr);
        EXPECT_EQ(*(*guard)->project(), project);
    }
}

}  // namespace
}  // namespace quenda::service::playback
