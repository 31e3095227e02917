#pragma once

// A real store manager with a broadcast receiver, the command queue, and a current-thread
// runtime on a manual clock that moves on by itself whenever every task waits, so that
// waits of seconds cost nothing. The command actor runs only while the test drives the
// runtime (settle). Tests that look at one dispatcher alone give it a "tap" queue instead
// of the actor's, and read what the handlers send.

#include "process/main/runtime/actors/command/command_actor.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include <quenda/store/testing/reduce_fixture.hpp>

#include <quenda/analytics/testing.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/dialog/scripted.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenda::command_testing {

namespace command = process::main::runtime::actors::command;
namespace window = process::main::runtime::actors::window;
namespace project = process::main::runtime::actors::project;
namespace account = process::main::runtime::actors::account;
namespace menu = process::main::runtime::actors::menu;
namespace K = store::variants::CommandKind;
using store::GenericCommand;
using namespace std::chrono_literals;

// The process's analytics queue, captured before anything sends an event.
inline rt::mpsc::Receiver<analytics::AnalyticsEvent>& analytics_events() {
    static rt::mpsc::Receiver<analytics::AnalyticsEvent> events = [] {
        auto captured = analytics::testing::capture_events();
        if (!captured) base::fatal(captured.error().message());
        return std::move(*captured);
    }();
    return events;
}

inline std::vector<std::string> drain_analytics() {
    std::vector<std::string> names;
    while (auto event = analytics_events().try_recv()) names.push_back(event->name);
    return names;
}

// Without auto-advance for tasks that wait on threads (SQLite's): the clock then moves
// only when a test advances it.
inline rt::Runtime manual_runtime(const rt::ManualClock& clock, bool auto_advance = true) {
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = auto_advance;
    auto runtime = rt::Runtime::build(std::move(options));
    if (!runtime) base::fatal(runtime.error().message());
    return std::move(*runtime);
}

inline rt::Task<void> pause(rt::Duration duration) {
    auto sleeping = rt::sleep(duration);
    co_await std::move(sleeping);
}

inline rt::Task<command::CommandActorHandle> start_actor(command::CommandActorContext context, store::StoreManager manager,
                                                         quenda::process::main::runtime::actors::CommandReceiver receiver) {
    co_return command::spawn_command_actor(std::move(context), std::move(manager), std::move(receiver));
}

inline rt::Task<base::Result<bool>> pre_store(command::CommandActorContext context, GenericCommand command) {
    co_return command::dispatch_pre_store_effect(context, command);
}

inline rt::Task<void> post_store(command::CommandActorContext context, GenericCommand command) {
    command::dispatch_post_store_effect(context, command);
    co_return;
}

inline GenericCommand scoped(store::CommandKind kind, std::optional<store::Scope> scope = std::nullopt,
                             std::optional<std::uint32_t> interaction = std::nullopt) {
    return GenericCommand{.kind = std::move(kind), .scope = std::move(scope), .interaction = interaction};
}

inline store::Scope project_scope(std::string id) { return store::ProjectScope{std::move(id)}; }

// Always changes the state, whatever it is: a command whose update shows that every
// command queued before it has been through the store.
inline GenericCommand marker() { return GenericCommand{.kind = K::SettingsShowTimelineDiagnosticsToggle{}}; }

class ActorTest : public ::testing::Test {
protected:
    ActorTest() {
        analytics_events();
        drain_analytics();
        manager.store()->blocking_write()->root = store::testing::fixture_root();
    }
    // A dialog a test left open is closed (with Cancel) before the runtime goes.
    ~ActorTest() override { dialogs->close_all(); }

    command::CommandActorContext context(quenda::process::main::runtime::actors::CommandSender sender) const {
        command::CommandActorContext out{std::move(sender), manager, window_handle, project_handle,
                                         account::AccountActorHandle{account_queue.first}};
        out.playback = quenda::process::main::runtime::actors::playback::PlaybackActorHandle{playback_queue.first};
        out.player = quenda::process::main::runtime::actors::player::PlayerActorHandle{player_queue.first, {}, {}};
        out.dialog = process::main::runtime::actors::dialog::DialogActor{manager, dialogs};
        out.menu = menu::MenuActorHandle{menu_queue.first};
        out.settings_load_failed = settings_load_failed;
        return out;
    }

    void start() { actor = runtime.block_on(start_actor(context(queue.first), manager, std::move(queue.second))); }

    void send(GenericCommand command) { ASSERT_TRUE(queue.first.try_send(std::move(command))); }

    // Runs every task until all of them wait and `time` has passed on the manual clock.
    void settle(rt::Duration time = 1ms) { runtime.block_on(pause(time)); }

    std::vector<store::StoreUpdate> drain_updates() {
        std::vector<store::StoreUpdate> out;
        while (auto update = updates.try_recv()) out.push_back(std::move(*update));
        return out;
    }

    // What the handlers sent to the tap queue.
    std::vector<GenericCommand> tapped() {
        std::vector<GenericCommand> out;
        while (auto command = tap.second.try_recv()) out.push_back(std::move(*command));
        return out;
    }

    [[nodiscard]] base::Result<bool> dispatch(GenericCommand command) {
        return runtime.block_on(pre_store(context(tap.first), std::move(command)));
    }

    store::Store state() const { return *manager.store()->blocking_read(); }
    std::uint32_t sequence() const { return manager.store()->blocking_read()->patch_sequence; }

    std::size_t log_count(std::string_view fragment) const { return logs.matching(fragment).size(); }

    rt::ManualClock clock;
    // Cancelled by a test whose settings fail to load.
    rt::CancellationToken settings_load_failed;
    store::StoreManager manager{store::testing::fixed_environment()};
    rt::broadcast::Receiver<store::StoreUpdate> updates = manager.subscribe();
    std::pair<quenda::process::main::runtime::actors::CommandSender, quenda::process::main::runtime::actors::CommandReceiver> queue =
        rt::mpsc::channel<GenericCommand>(quenda::process::main::runtime::actors::kCommandQueueCapacity);
    std::pair<quenda::process::main::runtime::actors::CommandSender, quenda::process::main::runtime::actors::CommandReceiver> tap =
        rt::mpsc::channel<GenericCommand>(quenda::process::main::runtime::actors::kCommandQueueCapacity);
    std::pair<rt::mpsc::Sender<window::WindowActorRequest>, rt::mpsc::Receiver<window::WindowActorRequest>> window_queue =
        rt::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
    window::WindowActorHandle window_handle{window_queue.first,
                                            rt::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity).first,
                                            rt::ShutdownSignal{}};
    // No project actor runs here: its queue is never read.
    project::ProjectActorHandle project_handle{
        rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity).first,
        std::make_shared<rt::RwLock<project::ProjectHandleMap>>()};
    // The account actor's queue, read by the tests of the login page.
    std::pair<rt::mpsc::Sender<account::AccountRequest>, rt::mpsc::Receiver<account::AccountRequest>> account_queue =
        rt::mpsc::channel<account::AccountRequest>(account::kRequestCapacity);
    // The playback and player actors' queues, read by the tests of their commands.
    std::pair<rt::mpsc::Sender<quenda::process::main::runtime::actors::playback::PlaybackActorRequest>,
              rt::mpsc::Receiver<quenda::process::main::runtime::actors::playback::PlaybackActorRequest>>
        playback_queue = rt::mpsc::channel<quenda::process::main::runtime::actors::playback::PlaybackActorRequest>(
            quenda::process::main::runtime::actors::playback::kRequestCapacity);
    std::pair<rt::mpsc::Sender<quenda::process::main::runtime::actors::player::PlayerActorRequest>,
              rt::mpsc::Receiver<quenda::process::main::runtime::actors::player::PlayerActorRequest>>
        player_queue = rt::mpsc::channel<quenda::process::main::runtime::actors::player::PlayerActorRequest>(
            quenda::process::main::runtime::actors::player::kRequestCapacity);
    // The menu actor's queue, read by the tests of the menu commands.
    std::pair<rt::mpsc::Sender<menu::MenuActorRequest>, rt::mpsc::Receiver<menu::MenuActorRequest>> menu_queue =
        rt::mpsc::channel<menu::MenuActorRequest>(menu::kRequestCapacity);
    // Dialogs stay open until a test answers them.
    std::shared_ptr<quenda::dialog::ScriptedDialogs> dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    quenda::testing::LogCapture logs;
    std::optional<command::CommandActorHandle> actor;
    // Last, so that its tasks go before what they use.
    rt::Runtime runtime = manual_runtime(clock);
};

}  // namespace quenda::command_testing
