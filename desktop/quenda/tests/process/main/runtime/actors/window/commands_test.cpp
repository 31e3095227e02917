// The page's teleprompter commands through the real command actor, its store and the real
// window actor on the headless window manager.

#include <quenda/app_testing/window_fixture.hpp>

#include "process/main/runtime/actors/command/command_actor.hpp"

namespace quenda::window_actor_testing {
namespace {

namespace command = process::main::runtime::actors::command;
namespace project = process::main::runtime::actors::project;
namespace account = process::main::runtime::actors::account;
using quenda::log::Level;

// A coroutine so that the actor is spawned from inside the runtime; the fixture's constructor runs
// it to completion and keeps the handle.
rt::Task<command::CommandActorHandle> start_command_actor(command::CommandActorContext context,
                                                                 store::StoreManager manager,
                                                                 quenda::process::main::runtime::actors::CommandReceiver receiver) {
    co_return command::spawn_command_actor(std::move(context), std::move(manager), std::move(receiver));
}

// Puts a command actor between the test's queue and the window actor of the base fixture. Tests
// push commands in at one end and look at the results at the other: open windows, the store and
// the log.
class TeleprompterCommands : public WindowActorTest {
protected:
    // Members are initialised before this body, so the project and account handles declared
    // further down are ready. The queue's receiving end moves into the actor, which becomes its
    // reader; the sending end stays with the fixture for send().
    TeleprompterCommands() {
        command::CommandActorContext context{queue.first, store_manager, *window, project_handle,
                                             account::AccountActorHandle{account_queue.first}};
        commands = run(start_command_actor(std::move(context), store_manager, std::move(queue.second)));
    }
    // Stops the command actor while the window, the store and the runtime it works with still
    // exist; the members and the base class are destroyed after this body.
    ~TeleprompterCommands() override { run(commands->shutdown()); }

    // Success means that the command was queued, not that it was carried out. Tests therefore wait
    // with eventually() for an effect before they check anything.
    void send(store::CommandKind kind) { ASSERT_TRUE(queue.first.try_send(GenericCommand{.kind = std::move(kind)})); }

    // Picks windows by the root they were opened with, so the main window is not counted.
    [[nodiscard]] std::vector<WindowId> teleprompters() const {
        std::vector<WindowId> ids;
        for (WindowId id : open_windows())
            if (options_of(id)->root == "teleprompter") ids.push_back(id);
        return ids;
    }

    // Returns a copy, so the store's lock is held no longer than the read. Empty when the store
    // knows of no teleprompter window.
    [[nodiscard]] std::optional<store::WindowState> stored_teleprompter() const {
        return store_manager.store()->blocking_read()->root.windows.teleprompter_window;
    }

    [[nodiscard]] std::optional<double> stored_transparency() const {
        return store_manager.store()->blocking_read()->root.settings.teleprompter_transparency;
    }

    // Neither actor runs here: their queues are never read.
    project::ProjectActorHandle project_handle{
        rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity).first,
        std::make_shared<rt::RwLock<project::ProjectHandleMap>>()};
    // Both ends are kept, so the receiver lives as long as the fixture.
    std::pair<rt::mpsc::Sender<account::AccountRequest>, rt::mpsc::Receiver<account::AccountRequest>> account_queue =
        rt::mpsc::channel<account::AccountRequest>(account::kRequestCapacity);
    // Filled in the constructor's body, since starting the actor needs the other members first.
    std::optional<command::CommandActorHandle> commands;
};

TEST_F(TeleprompterCommands, OpeningTwiceSucceedsTwiceWithOneWindow) {
    send(K::RequestTeleprompterWindowOpen{});
    send(K::RequestTeleprompterWindowOpen{});
    // The message comes from the second request, so seeing it means that both have reached the
    // window actor.
    ASSERT_TRUE(eventually([&] { return log_count("Requested to create teleprompter window, but it is already created") != 0; }));
    settle();
    EXPECT_EQ(teleprompters().size(), 1u);
    // The second open is a success for the command actor: the window actor logs it and does not
    // answer with an error.
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(TeleprompterCommands, ClosingWithoutAWindowSucceedsAndTheActorWarns) {
    send(K::RequestTeleprompterWindowClose{});
    // Level and target are checked as well, which ties the warning to the window actor and not to
    // the command actor.
    ASSERT_TRUE(eventually([&] {
        return logs.contains(Level::Warn, actor::kLogTarget,
                             "Requested to close teleprompter window, but it is not created yet");
    }));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);

    // With a window, closing it reaches the manager, and the store learns that it is gone.
    send(K::RequestTeleprompterWindowOpen{});
    ASSERT_TRUE(eventually([&] { return teleprompters().size() == 1; }));
    const WindowId teleprompter = teleprompters().front();
    // The test plays the window manager and reports a move; the wait below is for the store to
    // record the window after it.
    announce(wm::events::WindowMoved{teleprompter, 1, 2});
    const store::WindowState shown{static_cast<std::int32_t>(teleprompter), true};
    ASSERT_TRUE(eventually([&] { return stored_teleprompter() == shown; }));
    send(K::RequestTeleprompterWindowClose{});
    // The store is the last to learn of the close, so waiting for it comes before looking at the
    // manager's windows.
    ASSERT_TRUE(eventually([&] { return !stored_teleprompter(); }));
    settle();
    EXPECT_TRUE(closed(teleprompter));
    EXPECT_TRUE(teleprompters().empty());
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(TeleprompterCommands, ANullTransparencyReachesTheWindowAndThenTheSettings) {
    // Set before the window opens, so the window gets 0.25 through its opening options and not
    // through a later request.
    store_manager.store()->blocking_write()->root.settings.teleprompter_transparency = 0.25;
    send(K::RequestTeleprompterWindowOpen{});
    ASSERT_TRUE(eventually([&] { return teleprompters().size() == 1; }));
    const WindowId teleprompter = teleprompters().front();
    EXPECT_EQ(options_of(teleprompter)->transparency, 0.25);

    send(K::RequestSettingsTeleprompterTransparencyUpdate{std::nullopt});
    // The window is told before the setting is written, so once the setting is empty the window's
    // request has been made.
    ASSERT_TRUE(eventually([&] { return !stored_transparency(); }));
    settle();
    const auto transparencies = requests_for<wm::requests::SetTransparency>(teleprompter);
    // Exactly one: the opening value did not count as a change. The null arrives as null and is
    // not replaced by a default on the way.
    ASSERT_EQ(transparencies.size(), 1u);
    EXPECT_EQ(transparencies[0].transparency, std::nullopt);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(TeleprompterCommands, WithTheWindowActorStoppedEachCommandFailsWithAClosedChannel) {
    // Stops the window actor alone. The command actor keeps reading its queue, and one failed
    // command must not keep it from the next, hence three failures for three commands.
    run(window->shutdown());
    // Differs from the 0.5 requested below, so a write that should not have happened would be
    // seen.
    store_manager.store()->blocking_write()->root.settings.teleprompter_transparency = 0.25;
    send(K::RequestTeleprompterWindowOpen{});
    send(K::RequestTeleprompterWindowClose{});
    send(K::RequestSettingsTeleprompterTransparencyUpdate{0.5});
    ASSERT_TRUE(eventually([&] { return log_count("Failed to dispatch command: channel closed") == 3; }));
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to dispatch command: channel closed"));
    // The setting is not changed when the window could not be.
    EXPECT_EQ(stored_transparency(), 0.25);
}

}  // namespace
}  // namespace quenda::window_actor_testing
