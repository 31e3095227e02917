// The task manager over the real kinds, with a scripted executor and cache; and with the
// cache actor's task-result cache on a temporary folder.

#include "process/main/runtime/actors/task/executor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kind_info.hpp"
#include "tasks/kinds.hpp"

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quenda::task {
namespace {

namespace fs = std::filesystem;
namespace actors = process::main::runtime::actors;
using testing::Driver;
using testing::ExecutorScript;
using P = TaskPriority;

// Every helper registers the task values first: a value made before registration has no type.
TaskArgs thumbnail_args(std::string project = "p", std::string path = "/media/a.mp4") {
    tasks::register_task_types();
    return store::ComputeThumbnailTaskArgs{std::move(project), std::move(path), 1.5};
}
TaskArgs waveform_args(std::string project, std::string path) {
    tasks::register_task_types();
    return store::ComputeWaveformTaskArgs{std::move(project), std::move(path), 50.0F};
}
// Serves both as the executor's scripted answer and as the expected value. Tests compare results
// by equality, so two separate calls give interchangeable values.
TaskResult thumbnail() {
    tasks::register_task_types();
    return store::ComputeThumbnailTaskResult{store::Thumbnail{store::ThumbnailFormat::Jpeg, {0xFF, 0xD8}, 8, 6}};
}
TaskResult permissions() {
    tasks::register_task_types();
    return store::CheckPermissionsTaskResult{true, true, false, false};
}

// Joins a manager to a scripted executor and an in-memory cache. Both scripts are held through
// shared pointers, so a test can read or change them after the manager has been built. The manager
// is initialised from the executor and cache members, so it must stay declared after them.
struct ManagerRig {
    Driver d;
    std::shared_ptr<ExecutorScript> executor = std::make_shared<ExecutorScript>();
    std::shared_ptr<testing::MemoryCache> cache = std::make_shared<testing::MemoryCache>();
    TaskManager manager{cache, {std::make_shared<testing::ScriptedExecutor>(executor)}, &tasks::find_task_kind_info};

    ManagerRig() { tasks::register_task_types(); }

    // Hands back the creation error for tests that expect one. Tests that merely need a request go
    // through create, which ends the program on a failure, since nothing after it would make
    // sense.
    base::Result<SharedTaskRequest> try_create(std::string kind, TaskArgs args, P priority = P::Normal) {
        return d.wait(d.spawn(manager.create_request(std::move(kind), std::move(args), priority)));
    }
    SharedTaskRequest create(std::string kind, TaskArgs args, P priority = P::Normal) {
        auto r = try_create(std::move(kind), std::move(args), priority);
        if (!r) base::fatal(r.error().message());
        return *r;
    }
    // Settling before the return means the request has already reached the executor, joined an
    // identical run or ended. The order of execute calls in a test therefore decides which request
    // is the run and which are its joiners. The handle comes back unfinished when the executor has
    // no answer scripted; finish then supplies the outcome.
    rt::JoinHandle<TaskExecution> execute(SharedTaskRequest r) {
        auto h = d.spawn(manager.execute(std::move(r)));
        d.settle();
        return h;
    }
    // Waits for the end, so something must be able to end the request without the test's further
    // help: a scripted answer, a cache entry, an earlier cancel or a refusal.
    TaskExecution run(SharedTaskRequest r) { return d.wait(execute(std::move(r))); }
    base::Status cancel(TaskRequestId id) { return d.wait(d.spawn(manager.cancel(id))); }
    base::Status cancel_matching(Labels labels) { return d.wait(d.spawn(manager.cancel_matching(std::move(labels)))); }
    // Settles after the outcome is delivered, so the manager's own work after a run (waking
    // joiners, storing the result, dropping the entry) is done before the test looks.
    void finish(TaskRequestId id, TaskOutcome outcome) {
        executor->finish(id, std::move(outcome));
        d.settle();
    }
};

// The failure's message, or "ok" for a call that did not fail.
template <class R>
std::string message_of(const R& r) {
    return r ? std::string("ok") : r.error().message();
}

TEST(TaskManager, TwoEqualRequestsTogetherRunOnceAndBothGetTheResult) {
    ManagerRig rig;
    // Equal kind and arguments give an equal hash, which is what joins the two, while the
    // identifiers still differ (1 and 2). Creating a request does not join it to anything; that
    // happens at execution.
    const auto first = rig.create("compute_thumbnail", thumbnail_args());
    const auto second = rig.create("compute_thumbnail", thumbnail_args());
    EXPECT_EQ(first->hash, second->hash);
    EXPECT_NE(first->id, second->id);
    auto a = rig.execute(first);
    auto b = rig.execute(second);
    ASSERT_EQ(rig.executor->executed.size(), 1u);
    EXPECT_EQ(rig.executor->executed[0]->id, first->id);
    EXPECT_EQ(message_of(rig.cancel(second->id)), "Task not found: 2");  // joined: never registered
    rig.finish(first->id, testing::ok(thumbnail()));
    EXPECT_EQ(rig.d.wait(std::move(a)), testing::done(thumbnail()));
    EXPECT_EQ(rig.d.wait(std::move(b)), testing::done(thumbnail()));
}

TEST(TaskManager, AMoreUrgentJoinRaisesTheRunEachTimeAgainstItsRegisteredPriority) {
    ManagerRig rig;
    // The run is registered as Background. The Critical join raises it. The High join is compared
    // with the registered Background, not with the Critical already asked for, so it sends a
    // second raise, to High. The last join is Background too, which is not more urgent, and sends
    // none. The list thus ends as (1, Critical), (1, High).
    const auto background = rig.create("compute_thumbnail", thumbnail_args(), P::Background);
    auto a = rig.execute(background);
    auto b = rig.execute(rig.create("compute_thumbnail", thumbnail_args(), P::Critical));
    EXPECT_EQ(rig.executor->raises, (std::vector<std::pair<TaskRequestId, P>>{{1, P::Critical}}));
    auto c = rig.execute(rig.create("compute_thumbnail", thumbnail_args(), P::High));
    auto d = rig.execute(rig.create("compute_thumbnail", thumbnail_args(), P::Background));
    EXPECT_EQ(rig.executor->raises, (std::vector<std::pair<TaskRequestId, P>>{{1, P::Critical}, {1, P::High}}));
    rig.finish(1, testing::ok(thumbnail()));
    // All four handles get the one outcome given to request 1; the three joiners had no run of
    // their own.
    for (auto* h : {&a, &b, &c, &d}) EXPECT_EQ(rig.d.wait(std::move(*h)), testing::done(thumbnail()));
}

TEST(TaskManager, AFailedRunFailsItsJoinerAndTheNextIdenticalRequestRunsAnew) {
    ManagerRig rig;
    auto a = rig.execute(rig.create("compute_thumbnail", thumbnail_args()));
    auto b = rig.execute(rig.create("compute_thumbnail", thumbnail_args()));
    // The two callers see different errors: the one that ran gets the executor's TaskError
    // unchanged, while the joiner gets a general message that names the kind but not the cause.
    rig.finish(1, std::unexpected(TaskError::other("decoder gone")));
    const TaskExecution failed = rig.d.wait(std::move(a));
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().task_error(), nullptr);
    EXPECT_EQ(*failed.error().task_error(), TaskError::other("decoder gone"));
    EXPECT_EQ(message_of(rig.d.wait(std::move(b))), "Deduplicated task result failed compute_thumbnail");
    // The failed run must have left neither a cached result nor a live entry to join, so request 3
    // reaches the executor and makes the count 2.
    auto c = rig.execute(rig.create("compute_thumbnail", thumbnail_args()));
    EXPECT_EQ(rig.executor->executed.size(), 2u);
    rig.finish(3, testing::ok(thumbnail()));
    EXPECT_EQ(rig.d.wait(std::move(c)), testing::done(thumbnail()));
}

TEST(TaskManager, ARequestWhoseArgumentsCannotBeDigestedUsesNoIdentifier) {
    ManagerRig rig;
    EXPECT_EQ(rig.create("compute_thumbnail", thumbnail_args())->id, 1u);
    // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, and creation fails on them. The next
    // good request gets 2 rather than 3, so an identifier is drawn only once the arguments have
    // been digested.
    const auto bad = rig.try_create("compute_thumbnail", thumbnail_args("p", std::string("/media/\xff\xfe.mp4")));
    EXPECT_FALSE(bad);
    EXPECT_EQ(rig.create("compute_thumbnail", thumbnail_args())->id, 2u);
}

TEST(TaskManager, RequestsTakeTheirIdentifiersFromTheManagersCounter) {
    ManagerRig rig;
    // An identifier drawn directly and one drawn by create_request come from the same sequence: 1
    // here, 2 for the request, 3 for the next direct call. Callers may mix both without a clash.
    EXPECT_EQ(rig.d.wait(rig.d.spawn(rig.manager.next_task_request_id())), 1u);
    EXPECT_EQ(rig.create("compute_thumbnail", thumbnail_args())->id, 2u);
    EXPECT_EQ(rig.d.wait(rig.d.spawn(rig.manager.next_task_request_id())), 3u);
}

TEST(TaskManager, AnAbandonedExecutionLeavesNoEntryAndTheNextIdenticalRequestRunsAnew) {
    ManagerRig rig;
    const auto first = rig.create("compute_thumbnail", thumbnail_args());
    auto abandoned = rig.execute(first);
    auto joined = rig.execute(rig.create("compute_thumbnail", thumbnail_args()));
    // Aborting the handle destroys the execution midway, with no outcome from the executor. The
    // settle lets that clean-up run; the joiner must then fail instead of waiting for a result
    // that can no longer come.
    abandoned.abort();
    rig.d.settle();
    EXPECT_EQ(message_of(rig.d.wait(std::move(joined))), "Deduplicated task result failed compute_thumbnail");
    EXPECT_EQ(message_of(rig.cancel(first->id)), "Task not found: 1");
    // Set only now, so that the first run stayed pending long enough to be abandoned. The new
    // request is answered at once, and the count of 2 shows that it did not join what was left of
    // the first.
    rig.executor->answer = testing::answer_ok(thumbnail());
    EXPECT_EQ(rig.run(rig.create("compute_thumbnail", thumbnail_args())), testing::done(thumbnail()));
    EXPECT_EQ(rig.executor->executed.size(), 2u);
}

TEST(TaskManager, ACachedResultAnswersWithoutAnExecutor) {
    ManagerRig rig;
    const auto r = rig.create("compute_thumbnail", thumbnail_args());
    // The cache is keyed by the request's hash, so an entry can be planted as soon as the request
    // exists. No answer is scripted: a run that missed the cache would never end.
    rig.cache->state->entries[r->hash] = thumbnail();
    EXPECT_EQ(rig.run(r), testing::done(thumbnail()));
    EXPECT_TRUE(rig.executor->executed.empty());
}

TEST(TaskManager, ACachedValueOfTheWrongTypeIsRemovedAndReplacedByTheNewResult) {
    quenda::testing::LogCapture logs;
    ManagerRig rig;
    const auto r = rig.create("compute_thumbnail", thumbnail_args());
    // A well-formed result of another kind is stored under the thumbnail's hash. The type check on
    // reading has to catch it, or the caller would receive permissions for a thumbnail request.
    rig.cache->state->entries[r->hash] = permissions();
    auto h = rig.execute(r);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kManagerTarget,
                              "Cached task result is of unexpected type: Executor returned a result of unexpected "
                              "type for task compute_thumbnail"));
    // The bad entry costs one removal and a warning, and the request goes on to the executor as on
    // a cache miss. The new result is then stored under the same hash.
    EXPECT_EQ(rig.cache->state->removes, 1);
    ASSERT_EQ(rig.executor->executed.size(), 1u);
    rig.finish(r->id, testing::ok(thumbnail()));
    EXPECT_EQ(rig.d.wait(std::move(h)), testing::done(thumbnail()));
    EXPECT_EQ(rig.cache->state->entries.at(r->hash), thumbnail());
}

TEST(TaskManager, OnlyCacheableKindsUseTheCache) {
    struct Row {
        const char* kind;
        TaskArgs args;
        TaskResult result;
        std::size_t runs;  // of two identical requests in turn
        int sets;
    };
    // The values must be built after the task types are registered. The helpers see to that
    // themselves; the permissions arguments have no helper, so a comma expression registers first
    // and then builds them.
    const Row rows[] = {
        {"check_permissions", (tasks::register_task_types(), store::CheckPermissionsTaskArgs{}), permissions(), 2, 0},
        {"compute_thumbnail", thumbnail_args(), thumbnail(), 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        // A fresh rig for each row keeps the counters apart. For check_permissions both requests
        // run and nothing is stored (2 runs, 0 sets). For compute_thumbnail the first run stores
        // its result and the second request is answered from it (1 run, 1 set).
        ManagerRig rig;
        rig.executor->answer = testing::answer_ok(row.result);
        EXPECT_EQ(rig.run(rig.create(row.kind, row.args)), testing::done(row.result));
        EXPECT_EQ(rig.run(rig.create(row.kind, row.args)), testing::done(row.result));
        EXPECT_EQ(rig.executor->executed.size(), row.runs);
        EXPECT_EQ(rig.cache->state->sets, row.sets);
    }
}

TEST(TaskManager, CancellingAFinishedRequestFindsNoTask) {
    ManagerRig rig;
    rig.executor->answer = testing::answer_ok(thumbnail());
    const auto r = rig.create("compute_thumbnail", thumbnail_args());
    // The request object is still held here, so the cancel below fails because the execution has
    // ended, not because the request was dropped.
    ASSERT_TRUE(rig.run(r));
    EXPECT_EQ(message_of(rig.cancel(r->id)), "Task not found: 1");
}

// A caller may offer a cancel (an export's notification does) before it executes the request:
// the cancel is kept, and the execution ends cancelled without running, whether it would have
// run, been answered from the cache or joined an identical run (which goes on untouched).
TEST(TaskManager, ARequestCancelledBeforeItsExecutionEndsCancelledWithoutRunning) {
    enum class Then { Runs, IsCached, Joins };
    for (const auto& [name, then] : {std::pair{"would run", Then::Runs}, std::pair{"would be cached", Then::IsCached},
                                     std::pair{"would join", Then::Joins}}) {
        SCOPED_TRACE(name);
        ManagerRig rig;
        std::optional<rt::JoinHandle<TaskExecution>> identical;
        // In the joining case the identical run is started first and takes identifier 1, so the
        // request under test becomes 2. In the other two cases the request under test is 1, which
        // is why the expected message below is built from its identifier.
        if (then == Then::Joins) identical.emplace(rig.execute(rig.create("compute_thumbnail", thumbnail_args())));
        const auto r = rig.create("compute_thumbnail", thumbnail_args());
        if (then == Then::IsCached) rig.cache->state->entries[r->hash] = thumbnail();
        // Succeeds although nothing is executing under this identifier yet: a request that is
        // built and still held can be marked.
        ASSERT_TRUE(rig.cancel(r->id));
        const TaskExecution ended = rig.run(r);
        ASSERT_FALSE(ended);
        ASSERT_NE(ended.error().task_error(), nullptr) << ended.error().message();
        EXPECT_TRUE(ended.error().task_error()->is_cancelled());
        // The single execution in the joining case is the identical run. The cancelled request
        // itself never reaches the executor, so the executor is not asked to cancel anything
        // either.
        EXPECT_EQ(rig.executor->executed.size(), then == Then::Joins ? 1u : 0u);
        EXPECT_TRUE(rig.executor->cancels.empty());
        // The execution used up the mark and the registration with it, so a second cancel is
        // answered as for an unknown identifier.
        EXPECT_EQ(message_of(rig.cancel(r->id)), "Task not found: " + std::to_string(r->id));
        if (identical) {
            rig.finish(1, testing::ok(thumbnail()));
            EXPECT_EQ(rig.d.wait(std::move(*identical)), testing::done(thumbnail()));
        }
    }
}

// A request that nobody holds any more can no longer be executed: its id is unknown again.
TEST(TaskManager, ARequestDroppedUnexecutedCannotBeCancelled) {
    ManagerRig rig;
    TaskRequestId id = 0;
    {
        // The inner block ends the life of the sole reference to the request. Only the number is
        // carried out of it, so that the test does not keep the request alive.
        const auto dropped = rig.create("compute_thumbnail", thumbnail_args());
        id = dropped->id;
    }
    EXPECT_EQ(message_of(rig.cancel(id)), "Task not found: " + std::to_string(id));
}

TEST(TaskManager, CancelMatchingCancelsTheRunsOfAProjectAndAnEmptyMapCancelsAll) {
    ManagerRig rig;
    std::vector<rt::JoinHandle<TaskExecution>> runs;
    runs.push_back(rig.execute(rig.create("compute_thumbnail", thumbnail_args("p", "/a.mp4"))));   // 1
    runs.push_back(rig.execute(rig.create("compute_waveform", waveform_args("p", "/a.mp4"))));     // 2
    runs.push_back(rig.execute(rig.create("compute_thumbnail", thumbnail_args("q", "/a.mp4"))));   // 3
    runs.push_back(rig.execute(rig.create("compute_thumbnail", thumbnail_args("p", "/b.mp4"))));   // 4
    // Selection goes by label and not by kind: requests 1 and 4 are thumbnails and 2 is a
    // waveform, all of project p. Request 3 has the same path as 1 but project q, and stays
    // pending.
    ASSERT_TRUE(rig.cancel_matching(labels_from_pairs({{"project", "p"}})));
    rig.d.settle();
    std::vector<TaskRequestId> cancelled = rig.executor->cancels;
    // Sorted because the test does not depend on the order in which the matching runs are
    // cancelled.
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<TaskRequestId>{1, 2, 4}));
    const TaskExecution first = rig.d.wait(std::move(runs[0]));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().task_error() != nullptr && first.error().task_error()->is_cancelled());
    EXPECT_TRUE(rig.executor->pending.contains(3));
    // With no labels to satisfy, every remaining run matches. Here that is just request 3.
    ASSERT_TRUE(rig.cancel_matching({}));
    EXPECT_EQ(rig.executor->cancels.back(), 3u);
    EXPECT_TRUE(rig.executor->pending.empty());
}

// A cancel for one kind leaves a request of another kind with that id untouched, running or
// built and not executed yet, and answers as for an unknown id.
TEST(TaskManager, ACancelForAKindFindsOnlyThatKindsRequest) {
    ManagerRig rig;
    auto running = rig.execute(rig.create("compute_thumbnail", thumbnail_args()));  // 1
    const auto built = rig.create("compute_waveform", waveform_args("p", "/a.mp4"));  // 2
    // Identifier 1 is running and 2 is built but not executed, so both places where a cancel could
    // find a request are tried with a kind that fits neither.
    for (const TaskRequestId id : {1u, 2u}) {
        SCOPED_TRACE(id);
        const base::Status refused = rig.d.wait(rig.d.spawn(rig.manager.cancel(id, "export_video")));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Task not found: " + std::to_string(id));
    }
    EXPECT_TRUE(rig.executor->cancels.empty());
    // Set after request 1 was handed over, so that one stays pending. The built request now has to
    // run to a result; had the refused cancel marked it, it would end cancelled.
    rig.executor->answer = testing::answer_ok(store::ComputeWaveformTaskResult{});
    EXPECT_TRUE(rig.run(built)) << "the built request was not marked cancelled";

    ASSERT_TRUE(rig.d.wait(rig.d.spawn(rig.manager.cancel(1, "compute_thumbnail"))));
    EXPECT_EQ(rig.executor->cancels, std::vector<TaskRequestId>{1});
    const TaskExecution ended = rig.d.wait(std::move(running));
    ASSERT_FALSE(ended);
    ASSERT_NE(ended.error().task_error(), nullptr) << ended.error().message();
    EXPECT_TRUE(ended.error().task_error()->is_cancelled());
}

TEST(TaskManager, AResultOfTheWrongTypeFailsAndLeavesNoEntry) {
    ManagerRig rig;
    // The executor reports success, but with another kind's value. The manager checks the type
    // before it stores or returns anything, so the caller gets an error and the cache sees no set.
    rig.executor->answer = testing::answer_ok(permissions());
    const auto r = rig.create("compute_thumbnail", thumbnail_args());
    EXPECT_EQ(message_of(rig.run(r)), "Executor returned a result of unexpected type for task compute_thumbnail");
    EXPECT_EQ(message_of(rig.cancel(r->id)), "Task not found: 1");
    EXPECT_EQ(rig.cache->state->sets, 0);
    // A corrected answer is used at once by the next identical request. Two executions show that
    // the bad result was neither kept in the cache nor left as a run to join.
    rig.executor->answer = testing::answer_ok(thumbnail());
    EXPECT_EQ(rig.run(rig.create("compute_thumbnail", thumbnail_args())), testing::done(thumbnail()));
    EXPECT_EQ(rig.executor->executed.size(), 2u);
}

TEST(TaskManager, NoExecutorFoundWhenTheFilterRefusesTheKind) {
    using actors::task::WorkerKindFilter;
    ManagerRig rig;
    rig.executor->filter = std::make_shared<WorkerKindFilter>();
    const auto proper = rig.create("compute_thumbnail", thumbnail_args());
    // The shared request is not altered in place; a copy gets the new kind and keeps identifier 1
    // and the hash. The capital letter alone is enough for the filter to refuse it.
    auto refused = std::make_shared<TaskRequest>(*proper);
    refused->kind = "Export_video";
    EXPECT_EQ(message_of(rig.run(refused)), "No executor found for task Export_video");
    EXPECT_TRUE(rig.executor->executed.empty());
    // The refusal clears the registration under identifier 1, even though the test still holds the
    // first request with that identifier.
    EXPECT_EQ(message_of(rig.cancel(proper->id)), "Task not found: 1");
}

TEST(TaskManager, HoldReachesEveryExecutor) {
    ManagerRig rig;
    rig.d.wait(rig.d.spawn(rig.manager.hold(P::Low, std::chrono::seconds(2))));
    EXPECT_EQ(rig.executor->holds, (std::vector<std::pair<P, rt::Duration>>{{P::Low, std::chrono::seconds(2)}}));
}

TEST(TaskManager, AThumbnailStoredByOneRunAnswersTheNextIdenticalRequestFromDisk) {
    tasks::register_task_types();
    quenda::testing::TempDir root;
    const fs::path version = root / "0.16.0___prod";
    fs::create_directories(version / "tasks");
    // Only the sending half of the channel is kept; the receiver goes with the temporary pair, so
    // no actor serves requests here. The cache has to work through the shared folder path alone.
    const actors::cache::CacheActorHandle handle{rt::mpsc::channel<actors::cache::CacheActorRequest>(8).first,
                                         std::make_shared<rt::Mutex<std::optional<fs::path>>>(version)};
    Driver d;
    auto executor = std::make_shared<ExecutorScript>();
    executor->answer = testing::answer_ok(thumbnail());
    std::string hash;
    for (int run = 0; run < 2; ++run) {
        // A fresh manager each time: only the folder is shared.
        TaskManager manager(std::make_shared<actors::task::CacheActorResultCache>(handle),
                            {std::make_shared<testing::ScriptedExecutor>(executor)}, &tasks::find_task_kind_info);
        auto r = d.wait(d.spawn(manager.create_request("compute_thumbnail", thumbnail_args(), P::Normal)));
        ASSERT_TRUE(r);
        hash = (*r)->hash;
        EXPECT_EQ(d.wait(d.spawn(manager.execute(*r))), testing::done(thumbnail()));
    }
    // The second manager begins with no runs to join and no memory of the first, so the single
    // execution can be explained only by the result read back from the folder.
    EXPECT_EQ(executor->executed.size(), 1u);
    // The entry's file name is the request's hash, so a change to the hashing leaves earlier files
    // unused.
    EXPECT_TRUE(fs::exists(version / "tasks" / hash));
}

TEST(WorkerKindFilter, AcceptsExactlyTheThirteenWorkerKinds) {
    const actors::task::WorkerKindFilter filter;
    TaskRequest r;
    for (const tasks::TaskWorkerRegistryEntry& entry : tasks::task_worker_registry()) {
        r.kind = entry.kind;
        EXPECT_TRUE(filter.can_execute(r)) << r.kind;
    }
    // Names are compared whole and exactly: a capital letter, a trailing space, an empty name and
    // a mere beginning of a kind are each refused.
    for (const char* kind : {"Export_video", "export_video ", "", "compute"}) {
        r.kind = kind;
        EXPECT_FALSE(filter.can_execute(r)) << kind;
    }
}

}  // namespace
}  // namespace quenda::task
