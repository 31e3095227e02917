// Notifications: the commands the three operations queue, and the same commands applied by the
// real command actor to a real store.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/notification/notification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace quenda::command_testing {
namespace {

namespace notification = process::main::runtime::actors::notification;

// Runs one create as a task that block_on can drive. The sender and the value are held by the
// coroutine itself, but the environment is only pointed to, so it must outlive the task. An error
// result is passed on as it is.
rt::Task<base::Result<std::string>> create(quenda::process::main::runtime::actors::CommandSender sender, notification::NewNotification value,
                                           const store::Environment* environment) {
    auto creating = notification::create_notification(std::move(sender), std::move(value), *environment);
    co_return co_await std::move(creating);
}

rt::Task<base::Status> update(quenda::process::main::runtime::actors::CommandSender sender, std::string id, notification::NotificationChanges changes) {
    auto updating = notification::update_notification(std::move(sender), std::move(id), std::move(changes));
    co_return co_await std::move(updating);
}

rt::Task<base::Status> remove(quenda::process::main::runtime::actors::CommandSender sender, std::string id) {
    auto deleting = notification::delete_notification(std::move(sender), std::move(id));
    co_return co_await std::move(deleting);
}

// Wrapped in an optional so that it compares directly with a command's scope; a command without a
// scope then fails the comparison.
std::optional<store::Scope> notification_scope(std::string id) { return store::Scope(store::NotificationScope{std::move(id)}); }

class Notifications : public ActorTest {
protected:
    // Blocks until the create has finished, which keeps the address of `environment` valid for the
    // whole task even when a caller passes a temporary.
    base::Result<std::string> created(notification::NewNotification value,
                                      const store::Environment& environment = store::Environment::system()) {
        return runtime.block_on(create(tap.first, std::move(value), &environment));
    }
    // Queues one update for the fixed id "n" and returns its payload for comparison. It can be
    // called repeatedly in a test only because tapped() hands out each command once: every call
    // expects exactly one. The checks are EXPECTs because gtest's ASSERTs need a function
    // returning void, so a missing command or one of another kind gives a default update instead.
    store::NotificationUpdate queued_update(notification::NotificationChanges changes) {
        EXPECT_TRUE(runtime.block_on(update(tap.first, "n", std::move(changes))));
        auto commands = tapped();
        EXPECT_EQ(commands.size(), 1U);
        if (commands.empty()) return {};
        EXPECT_EQ(commands[0].scope, notification_scope("n"));
        const auto* payload = commands[0].kind.get_if<K::NotificationUpdate>();
        EXPECT_NE(payload, nullptr);
        return payload != nullptr ? payload->update : store::NotificationUpdate{};
    }
};

TEST_F(Notifications, CreateQueuesAClosedFalseRecordUnderAFreshLowerCaseVersionFourId) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant bits. Upper-case digits do not match.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto first = created({.title = "Export", .progress = 0.0});
    auto second = created({.title = "Export"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::regex_match(*first, uuid)) << *first;
    EXPECT_TRUE(std::regex_match(*second, uuid)) << *second;
    EXPECT_NE(*first, *second);

    auto commands = tapped();
    ASSERT_EQ(commands.size(), 2U);
    // Commands come out in the order they were queued, so the first one belongs to the first id.
    EXPECT_EQ(commands[0].scope, notification_scope(*first));
    const auto* payload = commands[0].kind.get_if<K::NotificationCreate>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->notification.id, *first);
    EXPECT_EQ(payload->notification.title, "Export");
    EXPECT_EQ(payload->notification.progress, 0.0);
    EXPECT_FALSE(payload->notification.closed);
    EXPECT_FALSE(commands[0].transaction);
    EXPECT_FALSE(commands[0].interaction);
}

TEST_F(Notifications, CreatedAtKeepsTheSubSecondPartAndTheEnvironmentChoosesTheId) {
    // A quarter is exact in binary and doubles near 1.7 billion are spaced far closer than that,
    // so the exact comparisons below hold unless the fraction is lost on the way.
    store::Environment environment{[] { return base::Result<double>(1'700'000'000.25); }, [] { return std::string("n-1"); }};
    auto id = created({.title = "Import", .kind = store::NotificationKind::Warning}, environment);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "n-1");
    auto commands = tapped();
    ASSERT_EQ(commands.size(), 1U);
    const auto& record = commands[0].kind.get_if<K::NotificationCreate>()->notification;
    EXPECT_EQ(record.created_at, 1'700'000'000.25);
    EXPECT_EQ(record.created_at - std::floor(record.created_at), 0.25);
    EXPECT_EQ(record.kind, store::NotificationKind::Warning);
}

TEST_F(Notifications, AClockThatCannotBeReadQueuesNothing) {
    // Only the clock fails here; the id source still works, so the error can come from nowhere
    // else.
    store::Environment environment{[] { return base::Result<double>(base::fail("clock before the epoch")); },
                                   [] { return std::string("n-1"); }};
    auto id = created({.title = "Import"}, environment);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "clock before the epoch");
    EXPECT_TRUE(tapped().empty());
}

TEST_F(Notifications, UpdatesCarryOnlyWhatChangesAndAlwaysBothClearFlags) {
    // An empty set of changes still queues a command, with both clear flags spelled out as false.
    store::NotificationUpdate keep_all;
    keep_all.clear_description = false;
    keep_all.clear_progress = false;
    EXPECT_EQ(queued_update({}), keep_all);

    // Clearing sets the flag to true and leaves the description itself without a value; the
    // untouched progress keeps its flag at false.
    store::NotificationUpdate retitled;
    retitled.title = "Done";
    retitled.clear_description = true;
    retitled.clear_progress = false;
    EXPECT_EQ(queued_update({.title = "Done", .description = notification::Clear{}}), retitled);

    // A new value travels in its own field with its clear flag false, so 0.5 arrives as progress
    // and not as a clear.
    store::NotificationUpdate progressed;
    progressed.description = "2 minutes left";
    progressed.clear_description = false;
    progressed.progress = 0.5;
    progressed.clear_progress = false;
    progressed.closed = true;
    EXPECT_EQ(queued_update({.description = std::string("2 minutes left"), .progress = 0.5, .closed = true}), progressed);

    // An empty list of actions is a change in itself, carried as a present but empty vector,
    // unlike actions that were left out.
    store::NotificationUpdate finished;
    finished.kind = store::NotificationKind::Success;
    finished.clear_description = false;
    finished.clear_progress = true;
    finished.actions = std::vector<store::NotificationAction>{};
    EXPECT_EQ(queued_update({.kind = store::NotificationKind::Success,
                             .progress = notification::Clear{},
                             .actions = std::vector<store::NotificationAction>{}}),
              finished);
}

TEST_F(Notifications, DeletingAnUnknownIdIsStillQueued) {
    // Success means only that the command was queued; whether the id exists is not looked up
    // before that.
    ASSERT_TRUE(runtime.block_on(remove(tap.first, "never-created")));
    auto commands = tapped();
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_TRUE(commands[0].kind.is<K::NotificationDelete>());
    EXPECT_EQ(commands[0].scope, notification_scope("never-created"));
}

TEST_F(Notifications, AClosedQueueFailsEveryOperationAndQueuesNothing) {
    // Room for four commands and only three operations, so a full queue cannot be the cause of the
    // failures. Closing the receiver keeps it usable for the final try_recv, which shows that
    // nothing slipped in.
    auto [sender, receiver] = rt::mpsc::channel<GenericCommand>(4);
    receiver.close();
    const store::Environment& system = store::Environment::system();
    EXPECT_FALSE(runtime.block_on(create(sender, {.title = "Export"}, &system)));
    EXPECT_FALSE(runtime.block_on(update(sender, "n", {})));
    EXPECT_FALSE(runtime.block_on(remove(sender, "n")));
    EXPECT_FALSE(receiver.try_recv());
}

TEST_F(Notifications, TheStoreAppliesCreateUpdateAndDeleteInOrder) {
    // From here commands go to `queue`, which the running actor reads, not to `tap`. Each
    // operation returns once its command is queued, so settle() has to come before the state is
    // read.
    start();
    store::Environment environment{[] { return base::Result<double>(12.5); }, [] { return std::string("n-1"); }};
    auto id = runtime.block_on(create(queue.first, {.title = "Exporting", .progress = 0.0}, &environment));
    ASSERT_TRUE(id);
    settle();
    ASSERT_TRUE(state().root.app.notifications.contains("n-1"));
    EXPECT_EQ(state().root.app.notifications.at("n-1").title, "Exporting");
    EXPECT_EQ(state().root.app.notifications.at("n-1").created_at, 12.5);

    // Progress was created as 0.0, a present value, so finding nullopt afterwards proves the clear
    // was applied.
    ASSERT_TRUE(runtime.block_on(update(queue.first, *id, {.title = "Exported", .progress = notification::Clear{}})));
    settle();
    EXPECT_EQ(state().root.app.notifications.at("n-1").title, "Exported");
    EXPECT_EQ(state().root.app.notifications.at("n-1").progress, std::nullopt);

    ASSERT_TRUE(runtime.block_on(remove(queue.first, *id)));
    settle();
    EXPECT_FALSE(state().root.app.notifications.contains("n-1"));
}

}  // namespace
}  // namespace quenda::command_testing
