// The task actor over the real scoped worker executor with a scripted spawner, a real
// bounded command queue and an in-memory result cache.

#include "process/main/runtime/actors/task/executor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"

#include <quenda/testing/log_capture.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/tasks.hpp>

#include <gtest/gtest.h>

namespace quenda::process::main::runtime::actors::task {
namespace {

using quenda::task::SharedTaskRequest;
using quenda::task::TaskError;
using quenda::task::TaskExecution;
using quenda::task::TaskOutcome;
using quenda::task::TaskPriority;
using quenda::task::TaskRequestId;
using quenda::task::TaskResult;
using quenda::task::TaskUpdate;
using quenda::task::testing::Driver;
using quenda::task::testing::SpawnerScript;
using UpdateError = rt::broadcast::TryRecvError;

// The helpers register the task values first: a value made before registration has no type.
TaskUpdate progress(float percentage) {
    tasks::register_task_types();
    return store::TranscribeMediaTaskUpdate{store::TranscribeMediaTaskUpdate::Progress{percentage}};
}
TaskResult thumbnail() {
    tasks::register_task_types();
    return store::ComputeThumbnailTaskResult{store::Thumbnail{store::ThumbnailFormat::Jpeg, {1, 2, 3}, 4, 3}};
}

// Sends in the given order, waiting for each update to be accepted. The parameters are taken by
// value because a coroutine may still be running after the caller's own objects are gone.
rt::Task<void> send_updates(TaskUpdateSender updates, TaskRequestId id, std::vector<TaskUpdate> values) {
    for (TaskUpdate& value : values) {
        auto sending = updates.send(TaskUpdateEntry{id, std::move(value)});
        co_await sending;
    }
}

// The test plays both neighbours of the actor: it holds the sender on which workers would report
// updates, and the receiving end of the command queue. Dropping either one is how tests close that
// side.
struct Rig {
    Driver d;
    std::shared_ptr<SpawnerScript> spawner = std::make_shared<SpawnerScript>();
    std::shared_ptr<quenda::task::testing::MemoryCache> cache = std::make_shared<quenda::task::testing::MemoryCache>();
    std::optional<TaskUpdateSender> updates;
    std::optional<CommandSender> commands;
    std::optional<rt::mpsc::Receiver<store::GenericCommand>> command_queue;
    std::optional<TaskActorHandle> handle;

    explicit Rig(std::size_t command_capacity = 10000) {
        tasks::register_task_types();
        spawner->clock = d.clock;
        auto [tx, rx] = rt::mpsc::channel<store::GenericCommand>(command_capacity);
        // A copy of the sender is kept before the original moves into the actor, so a test can put
        // its own commands into the same queue.
        commands = tx;
        command_queue.emplace(std::move(rx));
        d.call([&] {
            handle = init_task_actor(
                [this](TaskUpdateSender u) {
                    // The actor hands the update sender to this factory, where a real spawner
                    // would keep it for its workers. The rig keeps it instead, which makes it the
                    // sole holder and lets push speak for any request.
                    updates = std::move(u);
                    return std::make_shared<quenda::task::testing::ScriptedSpawner>(spawner);
                },
                cache, std::move(tx));
        });
        d.settle();
    }
    // The handle is released while the driver can still run, so the actor's tasks end before the
    // members they use are destroyed.
    ~Rig() {
        handle.reset();
        d.settle();
    }
    TaskUpdateReceiver subscribe(TaskRequestId id) { return d.wait(d.spawn(handle->subscribe_task_updates(id))); }
    // After the wait the updates have been accepted, and after the settle they have been
    // forwarded, so receivers can be read at once with try_recv.
    void push(TaskRequestId id, std::vector<TaskUpdate> values) {
        d.wait(d.spawn(send_updates(*updates, id, std::move(values))));
        d.settle();
    }
    SharedTaskRequest create(quenda::task::TaskArgs args) {
        // The kind is looked up from the type of the arguments and used without a check, so pass
        // only arguments that belong to a registered kind.
        auto kind = tasks::find_task_kind_by_args(args.type_name());
        auto r = d.wait(d.spawn(handle->create_request(std::string(kind->name), std::move(args), TaskPriority::Normal)));
        if (!r) base::fatal(r.error().message());
        return *r;
    }
    // An import request with one subscriber, executing on its worker until the test ends it.
    struct Execution {
        SharedTaskRequest request;
        TaskUpdateReceiver receiver;
        rt::JoinHandle<TaskExecution> outcome;
    };
    Execution start_import() {
        const auto r = create(store::ImportMediaTaskArgs{"p", "/in.mp4", "/out.mp4"});
        // The subscription comes before the execution, because an update sent while nobody is
        // subscribed is lost.
        auto receiver = subscribe(r->id);
        auto outcome = d.spawn(handle->execute(r));
        d.settle();
        return {r, std::move(receiver), std::move(outcome)};
    }
    // Takes what is queued now without waiting and leaves the queue empty, so a second call shows
    // only later commands.
    std::vector<store::GenericCommand> drain_commands() {
        std::vector<store::GenericCommand> out;
        while (auto c = command_queue->try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

store::GenericCommand create_command(std::string id, std::string kind) {
    return *store::GenericCommandBuilder()
                .set_kind(store::CommandKind::RunningTaskCreate{store::RunningTask{std::move(id), std::move(kind)}})
                .build();
}
store::GenericCommand remove_command(std::string id) {
    return *store::GenericCommandBuilder().set_kind(store::CommandKind::RunningTaskRemove{std::move(id)}).build();
}

TEST(TaskActor, TwoSubscribersOfOneRequestBothReceive) {
    Rig rig;
    auto first = rig.subscribe(1);
    auto second = rig.subscribe(1);
    rig.push(1, {progress(10)});
    EXPECT_EQ(first.try_recv(), progress(10));
    EXPECT_EQ(second.try_recv(), progress(10));
}

TEST(TaskActor, AnUpdateBeforeAnySubscriptionIsLost) {
    Rig rig;
    rig.push(1, {progress(10)});
    auto receiver = rig.subscribe(1);
    // The early update is not replayed, and the receiver is not told of a gap either: it reports
    // Empty, not Lagged.
    EXPECT_EQ(receiver.try_recv(), std::unexpected(UpdateError{UpdateError::Kind::Empty}));
    rig.push(1, {progress(20)});
    EXPECT_EQ(receiver.try_recv(), progress(20));
}

TEST(TaskActor, ASubscriberThatFallsBehindIsToldWhatItMissedAndReadsTheLastSixteen) {
    Rig rig;
    auto receiver = rig.subscribe(1);
    std::vector<TaskUpdate> values;
    // Twenty updates are sent before the receiver reads any. It keeps the last 16, so the first
    // read reports 4 skipped (0 to 3), and the reads after it give 4 to 19 in order.
    for (int i = 0; i < 20; ++i) values.push_back(progress(static_cast<float>(i)));
    rig.push(1, values);
    const auto lagged = receiver.try_recv();
    ASSERT_FALSE(lagged);
    EXPECT_EQ(lagged.error().kind, UpdateError::Kind::Lagged);
    EXPECT_EQ(lagged.error().skipped, 4u);
    for (int i = 4; i < 20; ++i) EXPECT_EQ(receiver.try_recv(), progress(static_cast<float>(i))) << i;
    EXPECT_EQ(receiver.try_recv(), std::unexpected(UpdateError{UpdateError::Kind::Empty}));
}

TEST(TaskActor, AfterTheExecutionItsReceiversDrainAndCloseAndANewSubscriptionIsFresh) {
    Rig rig;
    auto [r, receiver, execution] = rig.start_import();
    rig.push(r->id, {progress(50)});
    const auto worker = rig.spawner->worker_of(r->id);
    ASSERT_NE(worker, nullptr);
    // The end of the execution closes the broadcast even when the run failed. An update already
    // buffered is still delivered first; only then does the receiver see Closed.
    worker->finish(r->id, std::unexpected(TaskError::busy()));
    const TaskExecution outcome = rig.d.wait(std::move(execution));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(*outcome.error().task_error(), TaskError::busy());
    EXPECT_EQ(receiver.try_recv(), progress(50));
    EXPECT_EQ(receiver.try_recv(), std::unexpected(UpdateError{UpdateError::Kind::Closed}));
    // The same identifier can be subscribed to again after the end. This opens a new broadcast,
    // which carries later updates and none of the old ones.
    auto fresh = rig.subscribe(r->id);
    rig.push(r->id, {progress(60)});
    EXPECT_EQ(fresh.try_recv(), progress(60));
}

TEST(TaskActor, AnAbandonedExecutionIsUnlistedAndItsBroadcastStaysOpen) {
    Rig rig;
    auto [r, receiver, execution] = rig.start_import();
    ASSERT_NE(rig.spawner->worker_of(r->id), nullptr);
    // Abandoning the execution still sends the remove command, so the request does not stay listed
    // as running. The broadcast is not closed on this path, unlike after a normal end, and the old
    // receiver goes on receiving.
    execution.abort();
    rig.d.settle();
    EXPECT_EQ(rig.drain_commands(),
              (std::vector<store::GenericCommand>{create_command("1", "import_media"), remove_command("1")}));
    rig.push(r->id, {progress(70)});
    EXPECT_EQ(receiver.try_recv(), progress(70));
}

TEST(TaskActor, EachUpdateWithNoReceiverLeftIsLogged) {
    quenda::testing::LogCapture logs;
    Rig rig;
    { auto gone = rig.subscribe(1); }
    // The dropped subscription left a broadcast without receivers for request 1, so its two
    // updates give two warnings. Request 2 has no broadcast at all and adds none, which keeps the
    // count at 2.
    rig.push(1, {progress(1), progress(2)});
    rig.push(2, {progress(1)});  // no subscription at all: dropped silently
    EXPECT_EQ(logs.matching("Failed to send task update to subscription").size(), 2u);
    EXPECT_TRUE(logs.contains(quenda::log::Level::Warn, kLogTarget, "Failed to send task update to subscription"));
}

TEST(TaskActor, TheForwarderEndsWhenEveryUpdateSenderIsGone) {
    quenda::testing::LogCapture logs;
    Rig rig;
    rig.updates.reset();  // the scripted spawner holds none
    rig.d.settle();
    EXPECT_TRUE(logs.contains(quenda::log::Level::Debug, kLogTarget, "Task actor updates channel closed"));
}

TEST(TaskActor, EachExecutionListsItsRequestAsRunningAlsoWhenItFails) {
    struct Row {
        const char* name;
        quenda::task::testing::Answer answer;
    };
    // The answers in the rows are task values, so the types must be registered before the table is
    // built; the rig would do it too late.
    tasks::register_task_types();
    const Row rows[] = {{"success", quenda::task::testing::answer_ok(store::CheckPermissionsTaskResult{})},
                        {"failure", quenda::task::testing::answer_error(TaskError::crashed())}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.spawner->answer = row.answer;
        SharedTaskRequest r;
        // Seven requests are created and only the last is executed. The commands must then carry
        // 7, which a fixed or restarted number would not match.
        for (int i = 0; i < 7; ++i) r = rig.create(store::CheckPermissionsTaskArgs{});
        ASSERT_EQ(r->id, 7u);
        EXPECT_EQ(rig.d.wait(rig.d.spawn(rig.handle->execute(r))).has_value(), !row.answer.error.has_value());
        EXPECT_EQ(rig.drain_commands(), (std::vector<store::GenericCommand>{create_command("7", "check_permissions"),
                                                                            remove_command("7")}));
    }
}

TEST(TaskActor, TheTypedEntryFindsTheKindOfItsArgumentsAndTheTypedExitChecksTheResult) {
    Rig rig;
    const store::CheckPermissionsTaskResult granted{true, false, true, false};
    rig.spawner->answer = quenda::task::testing::answer_ok(TaskResult(granted));
    const auto r =
        rig.d.wait(rig.d.spawn(rig.handle->create_request(store::CheckPermissionsTaskArgs{}, TaskPriority::High)));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->kind, "check_permissions");
    EXPECT_EQ((*r)->priority, TaskPriority::High);
    EXPECT_EQ(rig.d.wait(rig.d.spawn(execute_typed<store::CheckPermissionsTaskResult>(*rig.handle, *r))), granted);
    // The same request runs a second time, since this kind's results are not cached. The
    // executor's result suits the request; it is the type asked for by the caller that differs,
    // and the typed exit turns that into an error.
    const auto wrong = rig.d.wait(rig.d.spawn(execute_typed<store::ComputeThumbnailTaskResult>(*rig.handle, *r)));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Executor returned a result of unexpected type for task check_permissions");
    // RunningTask is a value type but not the arguments of any task kind, so creation fails with
    // the type's name in the message.
    const auto unknown =
        rig.d.wait(rig.d.spawn(rig.handle->create_request(store::RunningTask{"1", "k"}, TaskPriority::High)));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Unknown task kind: RunningTask");
}

TEST(TaskActor, ACachedResultStillListsTheRequestAsRunning) {
    Rig rig;
    const auto r = rig.create(store::ComputeThumbnailTaskArgs{"p", "/a.mp4", 0.0});
    // The cached result spares the worker, but the pair of create and remove commands is sent all
    // the same, so whoever follows the running list sees each execution begin and end.
    rig.cache->state->entries[r->hash] = thumbnail();
    EXPECT_EQ(rig.d.wait(rig.d.spawn(rig.handle->execute(r))), quenda::task::testing::done(thumbnail()));
    EXPECT_TRUE(rig.spawner->spawned_for.empty());
    EXPECT_EQ(rig.drain_commands(),
              (std::vector<store::GenericCommand>{create_command("1", "compute_thumbnail"), remove_command("1")}));
}

TEST(TaskActor, AFullOrClosedCommandQueueIsLoggedAndTheTaskStillRuns) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed);
        quenda::testing::LogCapture logs;
        // A queue of one place can be filled by a single command. Nothing drains it during the
        // test, so both the create and the remove command find it full; in the other case the
        // receiver is gone and both find it closed.
        Rig rig(1);
        if (closed) {
            rig.command_queue.reset();
        } else {
            ASSERT_TRUE(rig.commands->try_send(remove_command("0")));
        }
        rig.spawner->answer = quenda::task::testing::answer_ok(TaskResult(store::CheckPermissionsTaskResult{}));
        const auto r = rig.create(store::CheckPermissionsTaskArgs{});
        // The running list is a side matter: a command that cannot be sent costs a warning, and
        // the execution neither waits for room nor fails.
        EXPECT_TRUE(rig.d.wait(rig.d.spawn(rig.handle->execute(r))));
        const std::string why = closed ? "Closed(..)" : "Full(..)";
        EXPECT_TRUE(logs.contains(quenda::log::Level::Warn, kLogTarget, "Failed to send running task create command: " + why));
        EXPECT_TRUE(logs.contains(quenda::log::Level::Warn, kLogTarget, "Failed to send running task remove command: " + why));
    }
}

TEST(TaskExecutorConstraints, FollowTheProcessorCount) {
    struct Row {
        std::optional<std::size_t> n;
        quenda::task::ScopedWorkerExecutorConstraints expected;
    };
    // The rows fit a total of n, a normal budget of n / 2 but at least 2, and a low budget of n /
    // 4 but at least 1, rounded down: 6 gives 6, 3, 1. An unknown count is treated as 8. With one
    // processor the normal budget of 2 is larger than the total of 1.
    const Row rows[] = {
        {1, {1, 2, 1}},   {2, {2, 2, 1}},   {4, {4, 2, 1}},    {5, {5, 2, 1}},         {6, {6, 3, 1}},
        {8, {8, 4, 2}},   {12, {12, 6, 3}}, {16, {16, 8, 4}},  {std::nullopt, {8, 4, 2}},
    };
    for (const Row& row : rows) EXPECT_EQ(executor_constraints(row.n), row.expected) << row.n.value_or(0);
    EXPECT_EQ(quenda::task::ScopedWorkerExecutorConstraints({8, 4, 2}).debug(),
              "ScopedWorkerExecutorConstraints { max_cpu_workers: 8, max_normal_priority_cpu_workers: 4, "
              "max_low_priority_cpu_workers: 2 }");
    // The count may be unknown on some machine, which passes here through the fallback of 1; a
    // known count must be at least 1.
    EXPECT_GE(available_processors().value_or(1), 1u);
}

TEST(TaskExecutorConstraints, AreLoggedWhenTheExecutorIsCreated) {
    quenda::testing::LogCapture logs;
    Driver d;
    d.call([] {
        // The processor count is passed in as 1, so the logged budgets do not depend on the
        // machine that runs the test.
        auto executor = create_scoped_worker_executor(
            std::make_shared<quenda::task::testing::ScriptedSpawner>(std::make_shared<SpawnerScript>()), 1);
    });
    d.settle();
    EXPECT_TRUE(logs.contains(quenda::log::Level::Info, kExecutorLogTarget,
                              "Using task executor constraints: ScopedWorkerExecutorConstraints { max_cpu_workers: 1, "
                              "max_normal_priority_cpu_workers: 2, max_low_priority_cpu_workers: 1 }"));
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::task
