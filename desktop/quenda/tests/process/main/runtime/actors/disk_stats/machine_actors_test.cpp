// The disk stats and permission actors over the real task actor (scripted workers stand in for
// the task-worker children) and the command actor over a real store, on the manual clock. The
// actors' commands go through a tap, so each is seen before it is handed on to the store.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"
#include "process/main/runtime/actors/permission/permission_actor.hpp"
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"

#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace tasks_ns = quenda::process::main::runtime::actors::task;
namespace disk = quenda::process::main::runtime::actors::disk_stats;
namespace permission = quenda::process::main::runtime::actors::permission;
namespace command = quenda::process::main::runtime::actors::command;
namespace K = store::variants::CommandKind;
using namespace std::chrono_literals;
using quenda::log::Level;
using quenda::task::testing::ok;
using quenda::task::testing::run_call;

// Drives the two actors by hand: a test moves the clock, answers the waiting worker run and looks
// at what followed. A result makes the actor send a command into the tap; pumping records it and
// passes it to the command actor, which changes the store. The task actor is built in SetUp,
// before either actor can start, and the command actor has to be running before pumped commands
// can take effect. Requests can be inspected only while their run is waiting, so tests read them
// before answering.
rt::Task<base::Status> await_status(rt::Task<base::Status> task) { co_return co_await std::move(task); }

class MachineActor : public quenda::command_testing::ActorTest {
protected:
    MachineActor() {
        quenda::tasks::register_task_types();
        auto state = manager.store()->blocking_write();
        // The disk stats actor waits for loaded settings before its first reading, so they count
        // as loaded unless a test turns this off. The override makes the temporary folder the
        // projects path it asks about.
        state->root.settings.loaded = true;
        state->root.settings.override_projects_dir = projects.path().string();
    }

    void SetUp() override {
        // The scripted workers must share the fixture's manual clock before the task actor is
        // built on them.
        spawner->clock = clock;
        runtime.block_on(run_call([&] {
            tasks.emplace(quenda::media_testing_helpers::scripted_task_actor(spawner, queue.first));
        }));
    }
    // The command actor, with the permission actor when there is one.
    void start_commands(std::optional<permission::PermissionActor> permission_actor = std::nullopt) {
        auto actor_context = context(queue.first);
        actor_context.permission = std::move(permission_actor);
        // The queue's receiver is moved away here, so this can be called once in a test.
        actor = runtime.block_on(
            quenda::command_testing::start_actor(std::move(actor_context), manager, std::move(queue.second)));
    }

    // Runs everything for `time`, handing the actors' commands on to the command actor.
    void pump(rt::Duration time = 1ms) {
        // Time moves once, before the rounds. Each round then hands on what the tap holds and lets
        // it run, so commands sent in answer to earlier ones are also delivered, up to four rounds
        // deep.
        settle(time);
        for (int round = 0; round < 4; ++round) {
            for (auto& command : tapped()) {
                // Copied before the next line moves the command away; the copy is what take_sent
                // later returns.
                sent.push_back(command);
                send(std::move(command));
            }
            settle();
        }
    }
    // The ids of the runs that started, in order.
    std::vector<qtask::TaskRequestId> started() const { return *spawner->started; }
    // Ends the oldest run still waiting with the outcome.
    void finish_next(qtask::TaskOutcome outcome) {
        // Runs are tried in the order they started. One whose worker is gone or that was already
        // answered is skipped, and exactly one run is ended per call.
        for (const auto id : *spawner->started) {
            auto worker = spawner->worker_of(id);
            if (worker == nullptr || !worker->pending.contains(id)) continue;
            worker->finish(id, std::move(outcome));
            return;
        }
        FAIL() << "no run is waiting";
    }
    // The request of a run that is still waiting.
    qtask::TaskRequest request_of(qtask::TaskRequestId id) const {
        const auto worker = spawner->worker_of(id);
        if (worker != nullptr)
            for (const auto& request : worker->active)
                if (request->id == id) return *request;
        // A run that was already answered is no longer active, so asking for it fails the test;
        // the empty request lets the caller carry on to its own checks.
        ADD_FAILURE() << "run " << id << " is not waiting";
        return {};
    }
    template <class Kind>
    std::vector<store::GenericCommand> take_sent() {
        // Empties the whole record, not just the wanted kind: commands of other kinds are dropped,
        // and the next call sees only what was sent after this one.
        std::vector<store::GenericCommand> out;
        for (auto& command : std::exchange(sent, {}))
            if (command.kind.is<Kind>()) out.push_back(std::move(command));
        return out;
    }

    quenda::testing::TempDir projects;
    // Shared with the task actor, so the test sees the runs it starts and answers them through the
    // same object.
    std::shared_ptr<qtask::testing::SpawnerScript> spawner = std::make_shared<qtask::testing::SpawnerScript>();
    // Empty until SetUp, because the task actor is built inside the runtime and not in the
    // constructor.
    std::optional<tasks_ns::TaskActorHandle> tasks;
    std::vector<store::GenericCommand> sent;
};

// ------------------------------------------------------------------ disk stats

store::DiskStatsTaskEntry entry(std::string path, std::uint64_t total, std::uint64_t free) {
    return store::DiskStatsTaskEntry{fs::path(std::move(path)), total, free};
}

TEST(DiskStatsFigures, AreDecimalGigabytesWithAdviceBelowEachVolumesThreshold) {
    // A gigabyte here is ten to the ninth bytes, not two to the thirtieth, so 500 of them must
    // read as exactly 500.0.
    constexpr std::uint64_t kGb = 1'000'000'000;
    struct Case {
        std::uint64_t main_free;
        std::uint64_t projects_free;
        std::optional<double> main_advice;
        std::optional<double> projects_advice;
    };
    // Advice is the threshold less the free space, 30 GB for the main volume and 20 GB for the
    // projects folder: 30 - 12.5 = 17.5 and 20 - 19.99 = 0.01. Free space equal to the threshold
    // gives no advice at all, not an advice of zero.
    const std::vector<Case> cases{
        {12'500'000'000, 100 * kGb, 17.5, std::nullopt},
        {30 * kGb, 100 * kGb, std::nullopt, std::nullopt},
        {31 * kGb, 100 * kGb, std::nullopt, std::nullopt},
        {100 * kGb, 19'990'000'000, std::nullopt, 0.01},
        {100 * kGb, 20 * kGb, std::nullopt, std::nullopt},
        // One volume for both: equal figures, advice by each threshold.
        {25 * kGb, 25 * kGb, 5.0, std::nullopt},
        {10 * kGb, 10 * kGb, 20.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.main_free) + " / " + std::to_string(c.projects_free));
        const auto stats = disk::disk_stats_of(entry("/", 500 * kGb, c.main_free), entry("/p", 500 * kGb, c.projects_free));
        EXPECT_EQ(stats.main_volume_total_space_gigabytes, 500.0);
        EXPECT_EQ(stats.main_volume_free_space_gigabytes, double(c.main_free) / 1e9);
        EXPECT_EQ(stats.projects_folder_free_space_gigabytes, double(c.projects_free) / 1e9);
        EXPECT_EQ(stats.main_volume_recommended_amount_to_free_gigabytes.has_value(), c.main_advice.has_value());
        if (c.main_advice) {
            // Compared with a tolerance because a subtraction such as 20 - 19.99 is not exact in
            // binary, while the plain divisions above can be compared exactly.
            EXPECT_NEAR(*stats.main_volume_recommended_amount_to_free_gigabytes, *c.main_advice, 1e-9);
        }
        EXPECT_EQ(stats.projects_folder_recommended_amount_to_free_gigabytes.has_value(), c.projects_advice.has_value());
        if (c.projects_advice) {
            EXPECT_NEAR(*stats.projects_folder_recommended_amount_to_free_gigabytes, *c.projects_advice, 1e-9);
        }
    }
}

class DiskStatsActor : public MachineActor {
protected:
    void start_actor() {
        start_commands();
        // The actor gets the tap's sender, not the command queue's, so its updates reach the store
        // only when the test pumps.
        runtime.block_on(run_call([&] { handle = disk::init_disk_stats_actor(*tasks, manager, tap.first); }));
    }
    // Answers the waiting reading and lets everything run.
    void read(std::vector<store::DiskStatsTaskEntry> entries) {
        finish_next(ok(qtask::TaskResult(store::DiskStatsTaskResult{std::move(entries)})));
        // Moves the clock by only a millisecond, so a run that starts here follows from the answer
        // and not from the minute timer.
        pump();
    }
    std::vector<store::DiskStatsTaskEntry> two(std::uint64_t total, std::uint64_t free) const {
        // Same order as the paths in the request, the root first and then the projects folder.
        return {entry("/", total, free), entry(projects.path().string(), total, free)};
    }
    std::optional<disk::DiskStatsActorHandle> handle;
};

TEST_F(DiskStatsActor, ReadsFourSecondsAfterStartThenAtOnceAgainThenOnRequestAndEveryMinute) {
    start_actor();
    // Stops just short of the four seconds; the next 200 ms reach 4.1 s and cross them.
    pump(3900ms);
    EXPECT_TRUE(started().empty());
    pump(200ms);
    ASSERT_EQ(started().size(), 1U);
    // The paths asked for: the root file system, then the projects folder.
    const auto worker = spawner->worker_of(started()[0]);
    ASSERT_NE(worker, nullptr);
    const auto* args = worker->active[0]->args.get_if<store::ReadDiskStatsTaskArgs>();
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->paths, (std::vector<fs::path>{fs::path("/"), projects.path()}));
    const qtask::TaskRequest reading = request_of(started()[0]);
    EXPECT_EQ(reading.kind, "read_disk_stats");
    EXPECT_EQ(reading.priority, qtask::TaskPriority::Background);
    EXPECT_EQ(reading.profile, qtask::TaskProfile::CPUBound);
    EXPECT_FALSE(reading.poisonous);
    EXPECT_FALSE(reading.max_concurrency);

    // The first answer sets off the second reading with no wait. 512'110'190'592 bytes are
    // 512.110190592 GB, kept in full in the store and shown as 512.11 in the log.
    read({entry("/", 512'110'190'592, 12'500'000'000), entry(projects.path().string(), 512'110'190'592, 19'990'000'000)});
    ASSERT_EQ(started().size(), 2U);
    read(two(40'000'000'000, 35'000'000'000));
    auto updates = take_sent<K::DiskStatsUpdate>();
    ASSERT_EQ(updates.size(), 2U);
    const store::DiskStats& stats = updates[0].kind.get_if<K::DiskStatsUpdate>()->disk_stats;
    EXPECT_EQ(stats.main_volume_total_space_gigabytes, 512.110190592);
    EXPECT_EQ(stats.projects_folder_total_space_gigabytes, 512.110190592);
    EXPECT_FALSE(updates[0].scope);
    EXPECT_EQ(logs.matching("Disk stats updated - Main volume: 512.11 GB, Free: 12.50 GB, Projects folder: 512.11 GB, "
                            "Free: 19.99 GB")
                  .size(),
              1U);
    // The store holds the figures of the second reading, the last command handed on.
    EXPECT_EQ(state().root.disk_stats, updates[1].kind.get_if<K::DiskStatsUpdate>()->disk_stats);

    // The refresh returns before its reading is answered, so success here means that the request
    // was taken, not that new figures are stored.
    ASSERT_TRUE(runtime.block_on(await_status(handle->refresh())));
    pump();
    ASSERT_EQ(started().size(), 3U);
    read(two(40'000'000'000, 35'000'000'000));
    EXPECT_EQ(take_sent<K::DiskStatsUpdate>().size(), 1U);
    // A minute later the timer starts one more reading without a request.
    pump(60s);
    EXPECT_EQ(started().size(), 4U);
}

TEST_F(DiskStatsActor, SettingsNeverLoadedEndTheActorAfterFiveSeconds) {
    // Undoes the fixture's setting before the actor starts, so its wait for the settings can only
    // run out.
    manager.store()->blocking_write()->root.settings.loaded = false;
    start_actor();
    // Ten seconds cover both the five-second limit and the usual four-second delay, so a reading
    // that still began would be seen.
    pump(10s);
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(log_count("Failed to initialize disk stats actor: Unable to wait for condition, timed out"), 1U);
    // With the actor ended, nobody takes requests, so a refresh reports failure instead of
    // waiting.
    EXPECT_FALSE(runtime.block_on(await_status(handle->refresh())));
    EXPECT_FALSE(state().root.disk_stats);
}

TEST_F(DiskStatsActor, AResultOfOneEntryEndsTheActorAndTheStoreKeepsTheLastFigures) {
    start_actor();
    pump(4s);
    read(two(40'000'000'000, 35'000'000'000));
    ASSERT_EQ(take_sent<K::DiskStatsUpdate>().size(), 1U);
    // A copy of the figures, to show below that the bad result neither changed nor cleared them.
    const auto kept = state().root.disk_stats;
    ASSERT_TRUE(kept);

    // Answers the second reading with one entry where two paths were asked for. The actor logs the
    // entries themselves, then ends with their count.
    read({entry("/", 1, 1)});
    EXPECT_EQ(log_count("Expected 2 disk stats entries, got ["), 1U);
    EXPECT_EQ(log_count("Failed to initialize disk stats actor: Expected 2 disk stats entries, got 1"), 1U);
    EXPECT_TRUE(take_sent<K::DiskStatsUpdate>().empty());
    EXPECT_EQ(state().root.disk_stats, kept);
    EXPECT_FALSE(runtime.block_on(await_status(handle->refresh())));
    // Two full periods pass without a new run, so the timer ended with the actor.
    pump(120s);
    EXPECT_EQ(started().size(), 2U);
}

TEST_F(DiskStatsActor, ClosingTheRequestQueueEndsTheActorSilently) {
    start_actor();
    pump(4s);
    read(two(40'000'000'000, 35'000'000'000));
    // Answers the repeat reading too, so the actor is idle and waiting for a request or the timer
    // when the handle goes.
    read(two(40'000'000'000, 35'000'000'000));
    // Dropping the handle closes the request queue, which the actor takes as a normal end: no
    // error is logged and the timer starts nothing more.
    handle.reset();
    pump(120s);
    EXPECT_EQ(started().size(), 2U);
    EXPECT_EQ(log_count("Failed to initialize disk stats actor"), 0U);
}

// A reading that finds the command queue closed ends the actor: a fault, said at ERROR and
// reported, unless the quit has begun, whose stopping of the command actor closed it; the actor
// then ends without a word.
TEST_F(DiskStatsActor, AClosedCommandQueueEndsItAFaultUnlessTheQuitHasBegun) {
    // Only the command actor is started here; each round below starts its own disk stats actor
    // with its own queue.
    start_commands();
    for (const bool quit_begun : {false, true}) {
        SCOPED_TRACE(quit_begun ? "the quit begun" : "no quit");
        // Both rounds run in one fixture, so the first round's error must not be counted in the
        // second.
        logs.clear();
        rt::CancellationToken quitting;
        auto own = rt::mpsc::channel<store::GenericCommand>(quenda::process::main::runtime::actors::kCommandQueueCapacity);
        // The actor holds the queue's only sender.
        runtime.block_on(
            run_call([&] { handle = disk::init_disk_stats_actor(*tasks, manager, std::move(own.first), quitting); }));
        pump(4s);
        ASSERT_FALSE(started().empty()) << "the first reading never began";
        if (quit_begun) quitting.cancel();
        // Closed while the first reading is still waiting, and after the quit was signalled where
        // there is one. The answer on the next line is then the first thing the actor tries to
        // send into the closed queue.
        own.second.close();
        read(two(40'000'000'000, 35'000'000'000));
        pump(120s);
        const auto ended = logs.matching("Failed to initialize disk stats actor: Failed to queue disk stats");
        if (quit_begun) {
            EXPECT_TRUE(logs.matching("Failed to initialize disk stats actor").empty());
        } else {
            ASSERT_EQ(ended.size(), 1U);
            EXPECT_EQ(ended[0].level, Level::Error);
        }
        // The actor ends in both rounds; the quit changes only whether the end is reported.
        EXPECT_FALSE(runtime.block_on(await_status(handle->refresh()))) << "the actor went on";
        // Otherwise the first round's run would satisfy the next round's check that a reading
        // began.
        spawner->started->clear();
    }
}

// ------------------------------------------------------------------ permissions

store::CheckPermissionsTaskResult granted(bool camera, bool microphone, bool screen, bool accessibility) {
    // Four flags of one type in a row: camera, microphone, screen, accessibility. The calls below
    // rely on this order.
    return store::CheckPermissionsTaskResult{camera, microphone, screen, accessibility};
}

class PermissionActor : public MachineActor {
protected:
    void start_actor() {
        // Built before the command actor, whose context takes a copy of it for the refresh and
        // request commands.
        runtime.block_on(run_call([&] { permissions = permission::init_permission_actor(*tasks, tap.first); }));
        start_commands(permissions);
        // A millisecond is enough for the first check to start; unlike the disk stats actor, this
        // one has no opening delay.
        pump();
    }
    // Answers the waiting check and lets everything run.
    void check(store::CheckPermissionsTaskResult result) {
        finish_next(ok(qtask::TaskResult(result)));
        pump();
    }
    std::optional<permission::PermissionActor> permissions;
};

TEST_F(PermissionActor, TheFirstCheckStoresLoadedAndAnUnchangedPeriodicOneSendsNothing) {
    start_actor();
    ASSERT_EQ(started().size(), 1U);
    // Taken before the check is answered, since only a waiting run can be looked up.
    const qtask::TaskRequest urgent = request_of(started()[0]);
    EXPECT_EQ(urgent.kind, "check_permissions");
    EXPECT_EQ(urgent.priority, qtask::TaskPriority::Critical);
    EXPECT_EQ(urgent.profile, qtask::TaskProfile::CPUBound);
    EXPECT_TRUE(urgent.poisonous);
    // The first result is sent on as a change because it also marks the stored permissions as
    // loaded.
    check(granted(true, true, true, true));
    const auto first = take_sent<K::AppPermissionsUpdate>();
    ASSERT_EQ(first.size(), 1U);
    EXPECT_FALSE(first[0].scope);
    const store::Permissions& stored = state().root.app.permissions;
    EXPECT_TRUE(stored.loaded);
    EXPECT_TRUE(stored.has_camera_permission && stored.has_microphone_permission &&
                stored.has_screen_capture_permission && stored.has_accessibility_permission);
    EXPECT_EQ(log_count("Permissions changed: Permissions { loaded: true"), 1U);

    // The periodic check right after it.
    ASSERT_EQ(started().size(), 2U);
    // Only the first check is urgent; the periodic ones run in the background, and both kinds are
    // poisonous.
    EXPECT_EQ(request_of(started()[1]).priority, qtask::TaskPriority::Background);
    EXPECT_TRUE(request_of(started()[1]).poisonous);
    check(granted(true, true, true, true));
    // The result equals the last one, so no command is sent, and the next check waits for the
    // timer instead of following at once.
    EXPECT_TRUE(take_sent<K::AppPermissionsUpdate>().empty());
    EXPECT_EQ(started().size(), 2U);
}

TEST_F(PermissionActor, EachChangeSendsOneUpdateWithScreenAndAccessibilityInTheirOwnFields) {
    start_actor();
    check(granted(true, true, true, true));
    check(granted(true, true, true, false));  // only accessibility
    auto changed = take_sent<K::AppPermissionsUpdate>();
    // Nothing was taken from the record in between, so it holds both the first load and the change
    // to accessibility.
    ASSERT_EQ(changed.size(), 2U);
    EXPECT_FALSE(state().root.app.permissions.has_accessibility_permission);
    EXPECT_TRUE(state().root.app.permissions.has_screen_capture_permission);

    // Ten seconds bring the next periodic check, which then waits for its answer.
    pump(10s);
    // Screen and accessibility get opposite values, so swapping the two fields would fail below.
    // Camera, screen and accessibility all change, yet one update carries them together.
    check(granted(false, true, false, true));
    changed = take_sent<K::AppPermissionsUpdate>();
    ASSERT_EQ(changed.size(), 1U);
    const auto& record = changed[0].kind.get_if<K::AppPermissionsUpdate>()->update;
    EXPECT_FALSE(record.has_camera_permission);
    EXPECT_TRUE(record.has_microphone_permission);
    EXPECT_FALSE(record.has_screen_capture_permission);
    EXPECT_TRUE(record.has_accessibility_permission);
    EXPECT_EQ(state().root.app.permissions, record);
}

TEST_F(PermissionActor, ARefreshDuringACheckGivesOneMoreUrgentCheckAfterIt) {
    start_actor();
    check(granted(true, true, true, true));
    ASSERT_EQ(started().size(), 2U);  // the periodic check is waiting
    send(quenda::command_testing::scoped(K::RequestAppPermissionsRefresh{}));
    pump();
    // The refresh does not start a second check beside the waiting one; it is kept until that one
    // is answered.
    EXPECT_EQ(started().size(), 2U);
    check(granted(true, true, true, true));
    ASSERT_EQ(started().size(), 3U);
    EXPECT_EQ(request_of(started()[2]).priority, qtask::TaskPriority::Critical);
    check(granted(true, true, true, true));
    // One refresh gives one extra check: answering it starts no fourth run.
    EXPECT_EQ(started().size(), 3U);
}

TEST_F(PermissionActor, AFailedPeriodicCheckEndsTheActorAndARefreshThenFails) {
    start_actor();
    check(granted(true, true, true, true));
    // The opening check succeeded, so this failure falls on the periodic one, and a single failure
    // is enough to end the actor.
    finish_next(std::unexpected(qtask::TaskError::other("no check today")));
    pump();
    const auto ended = logs.matching("Failed to initialize permission actor: ");
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_TRUE(ended[0].text.ends_with("no check today")) << ended[0].text;
    // Three periods of ten seconds pass without another check.
    pump(30s);
    EXPECT_EQ(started().size(), 2U);
    send(quenda::command_testing::scoped(K::RequestAppPermissionsRefresh{}));
    pump();
    // The command actor lives on: it logs that the refresh could not be delivered, and the stored
    // permissions stay loaded.
    EXPECT_EQ(log_count("Failed to dispatch command: channel closed"), 1U);
    EXPECT_TRUE(state().root.app.permissions.loaded);
}

TEST_F(PermissionActor, EachRequestCommandRunsOneRequestOfItsKindAndChangesNothing) {
    start_actor();
    check(granted(true, true, true, true));
    // Answers the periodic check as well, so that no check is waiting and each command's run below
    // is the worker's only active one.
    check(granted(true, true, true, true));
    // Also empties the record, so the check after the loop sees only what the request commands
    // caused.
    ASSERT_EQ(take_sent<K::AppPermissionsUpdate>().size(), 1U);
    const auto before = state().root.app.permissions;
    struct Case {
        store::CommandKind command;
        store::RequestPermissionsTaskArgs kind;
    };
    const std::vector<Case> cases{
        {K::RequestAppPermissionsScreenRequest{}, store::RequestPermissionsTaskArgs::Screen},
        {K::RequestAppPermissionsCameraRequest{}, store::RequestPermissionsTaskArgs::Camera},
        {K::RequestAppPermissionsMicrophoneRequest{}, store::RequestPermissionsTaskArgs::Microphone},
        {K::RequestAppPermissionsAccessibilityRequest{}, store::RequestPermissionsTaskArgs::Accessibility},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(store::command_name(c.command));
        // Counted anew for each case, so that each command must start exactly one run.
        const auto runs = started().size();
        send(store::GenericCommand{.kind = c.command});
        pump();
        ASSERT_EQ(started().size(), runs + 1);
        const auto worker = spawner->worker_of(started().back());
        ASSERT_NE(worker, nullptr);
        ASSERT_EQ(worker->active.size(), 1U);
        const auto* args = worker->active[0]->args.get_if<store::RequestPermissionsTaskArgs>();
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(*args, c.kind);
        const qtask::TaskRequest request = request_of(started().back());
        EXPECT_EQ(request.kind, "request_permissions");
        EXPECT_EQ(request.priority, qtask::TaskPriority::Critical);
        // Unlike the permission checks, a request is not marked poisonous.
        EXPECT_FALSE(request.poisonous);
        // The answer false is still a successful run: it is neither logged as a failed command nor
        // written to the stored permissions. It also frees the worker for the next case.
        finish_next(ok(qtask::TaskResult(store::RequestPermissionsTaskResult{false})));
        pump();
    }
    EXPECT_TRUE(take_sent<K::AppPermissionsUpdate>().empty());
    EXPECT_EQ(state().root.app.permissions, before);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0U);
}

}  // namespace
