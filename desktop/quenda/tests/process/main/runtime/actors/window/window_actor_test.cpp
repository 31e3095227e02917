// The window actor over a real headless window manager: windows are created by the manager's
// loop on this thread, page messages and manager events come through its broadcasts, and
// commands land on a real command queue.

#include "process/main/runtime/actors/window/window_actor.hpp"

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <atomic>

namespace quenda::process::main::runtime::actors::window {
namespace {

namespace wm = quenda::window;
using quenda::log::Level;
using quenda::testing::LogCapture;
using store::CommandKind;
using store::GenericCommand;

// Runs a spawned window actor through coroutine scenarios and checks what comes out of it:
// commands on a queue, broadcast events, log lines and the manager's records. Where a test needs
// the manager's loop, the scenario runs on a one-thread runtime while manager.run() holds the
// test's thread; the other tests block on the scenario alone and leave the loop unstarted. On
// their normal path the scenarios stop the actor, or wait for its end, before they return. The
// backend variable is set only while the manager is being created.
wm::WindowManager make_manager() {
    // No window is drawn, whichever window system the machine has.
    const quenda::testing::ScopedEnv headless{"QUENDA_WINDOW_BACKEND", "headless"};
    auto manager = wm::WindowManager::create(false, "0.16.0");
    EXPECT_TRUE(manager) << manager.error().message();
    return std::move(*manager);
}

// source_window is the one part that varies, which makes the command a probe: undo_from(9) posted
// from window 2 must come out of the queue as undo_from(2).
GenericCommand undo_from(std::optional<std::uint32_t> source_window) {
    return GenericCommand{.kind = CommandKind::RequestUndo{}, .source_window = source_window};
}

// A page message as the page posts it: the command's JSON, from the given window.
wm::IPCWebEvent posted(std::optional<wm::WindowId> window, const GenericCommand& command) {
    // The window named here and the source_window inside the JSON are independent, so a test can
    // make them disagree.
    return {window, {json::to_value(command)}};
}

// Lets the actor's task run until the log shows the line; false, as a failure of the test,
// when it never does.
rt::Task<bool> until_logged(const LogCapture* logs, std::string fragment) {
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    while (logs->matching(fragment).empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the actor never logged \"" << fragment << "\"";
            co_return false;
        }
        // Gives the thread to the actor's task; without it this loop could keep that task from
        // ever writing the line.
        co_await rt::yield_now();
    }
    co_return true;
}

// The next `count` commands of the queue, then the actor stopped.
rt::Task<std::vector<GenericCommand>> receive_then_stop(rt::mpsc::Receiver<GenericCommand>* queue, std::size_t count,
                                                        WindowActorHandle actor) {
    std::vector<GenericCommand> received;
    // There is no time limit here: while a sender is alive, a count higher than what the actor
    // forwards leaves this waiting.
    while (received.size() < count) {
        auto next = queue->recv();
        auto command = co_await std::move(next);
        // An empty result means that every sender is gone, so the list returned is shorter than
        // count and the test's comparison fails.
        if (!command) break;
        received.push_back(std::move(*command));
    }
    // The stop comes after the last expected command, so it cannot cut off messages the actor has
    // still to forward.
    auto stopping = actor.shutdown();
    co_await std::move(stopping);
    co_return received;
}

// Carries what the scenario saw to the test's thread, where it is checked. Both results start as
// failures, so a step that was not reached cannot pass for a success. The second one is meant to
// fail, and its "not asked" differs from the "channel closed" the test wants.
struct MainWindowRun {
    base::Result<WindowId> first = base::fail("not asked");
    base::Result<WindowId> second = base::fail("not asked");
    std::optional<GenericCommand> on_close;
    std::optional<WindowActorEvent> closed_other;
};

// Runs on the actor's runtime while the manager's loop runs on the test's thread.
rt::Task<MainWindowRun> main_window_scenario(wm::WindowManagerHandle manager, const wm::WindowManager* owner) {
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(16);
    auto actor = spawn_window_actor(manager, commands, store::StoreManager{}, UiTarget::Bundled);
    MainWindowRun run;
    // Subscribed before the first request, so the broadcast about window 5 cannot be missed.
    auto window_events = actor->subscribe();
    auto first = actor->create_main_window();
    run.first = co_await std::move(first);
    auto second = actor->create_main_window();
    run.second = co_await std::move(second);

    // Window 1 is the main window: its close request must only queue a command. The window itself
    // stays open, as the manager's records still list it at the end.
    owner->send_manager_event(wm::events::CloseWindowRequested{1});
    auto exit_command = queue.recv();
    run.on_close = co_await std::move(exit_command);
    // Any other window is closed at once, and its end is broadcast.
    owner->send_manager_event(wm::events::CloseWindowRequested{5});
    // This takes the first event since the subscription, so any earlier broadcast, for the main
    // window say, would fail the comparison in the test. No window 5 was created; only its id has
    // to come back.
    auto closed = window_events.recv();
    auto event = co_await std::move(closed);
    if (event) run.closed_other = std::move(*event);

    auto stopping = actor->shutdown();
    co_await std::move(stopping);
    // The loop is asked to end explicitly here; that the actor's stop is enough by itself has its
    // own test further down.
    manager.exit();
    co_return run;
}

TEST(WindowActor, CreatesTheMainWindowOnceAndTurnsCloseRequestsIntoCommands) {
    wm::WindowManager manager = make_manager();
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    auto scenario = runtime->spawn(main_window_scenario(manager.handle(), &manager));
    // The loop has to run before the join: it serves the scenario's window creation, so joining
    // first would wait for an answer that cannot come.
    EXPECT_EQ(manager.run(), 0);
    auto run = scenario.blocking_join();
    ASSERT_TRUE(run);

    ASSERT_TRUE(run->first) << run->first.error().message();
    EXPECT_EQ(*run->first, 1u);
    ASSERT_FALSE(run->second);  // no reply for a second main window
    // The caller learns only that its reply channel was dropped; the actor sends no reason of its
    // own.
    EXPECT_EQ(run->second.error().message(), "channel closed");

    const auto windows = manager.records().windows();
    ASSERT_EQ(windows.size(), 1u);
    const wm::WindowOptions& options = windows[0].options;
    EXPECT_EQ(options.root, "main");
    EXPECT_EQ(options.size, (wm::LogicalSize{1200, 800}));
    EXPECT_EQ(options.min_size, (wm::LogicalSize{600, 600}));
    EXPECT_EQ(options.title, std::nullopt);
    EXPECT_EQ(options.content, *webview_source(UiTarget::Bundled));
    EXPECT_TRUE(options.visible && options.resizable && options.maximizable);
    EXPECT_FALSE(options.floating || options.transparent || options.exclude_from_capture);

    // source_window stays empty, because the command comes from a manager event and not from a
    // page.
    EXPECT_EQ(run->on_close, (GenericCommand{.kind = CommandKind::RequestExit{}}));
    EXPECT_EQ(run->closed_other, WindowActorEvent(events::WindowClosed{5}));
}

rt::Task<std::vector<GenericCommand>> forwarding_scenario(wm::WindowManagerHandle manager, const wm::WindowManager* owner) {
    // Four slots for the four commands provoked below, so the actor never meets a full queue here.
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(4);
    auto actor = spawn_window_actor(manager, commands, store::StoreManager{}, UiTarget::Dev);
    // The JSON says 9 but the message comes from window 2: the message's window must win, giving
    // undo_from(2).
    owner->publish_page_message(posted(2, undo_from(9)));
    // With no window on the message there is nothing to put in, so the 5 from the JSON must
    // survive.
    owner->publish_page_message(posted(std::nullopt, undo_from(5)));
    // Sent right after the spawn, before the actor's task ever ran.
    owner->send_manager_event(wm::events::OpenFileRequested{"/projects/demo.quenda"});
    owner->send_manager_event(wm::events::DeepLinkRequested{"quenda://open?x=1"});
    // All four commands can only arrive if the actor's subscriptions exist by the time
    // spawn_window_actor returns; made later, inside the task, they would miss what was sent
    // above.
    auto receiving = receive_then_stop(&queue, 4, *actor);
    co_return co_await std::move(receiving);
}

TEST(WindowActor, ForwardsPageCommandsWithTheirWindowAndQueuesManagerEvents) {
    wm::WindowManager manager = make_manager();
    // No window is opened, so the manager's loop need not run: the broadcasts are sent straight
    // from this thread.
    auto received = rt::block_on(forwarding_scenario(manager.handle(), &manager));
    ASSERT_EQ(received.size(), 4u);
    // The two broadcasts are read in a random order; each keeps its own.
    auto is_undo = [](const GenericCommand& c) { return c.kind.is<CommandKind::RequestUndo>(); };
    std::vector<GenericCommand> pages;
    std::vector<GenericCommand> others;
    // Splitting by kind makes the check independent of the interleaving: open file, undo 2, undo
    // 5, deep link gives the same two lists as both undos followed by both events.
    for (auto& c : received) (is_undo(c) ? pages : others).push_back(c);
    EXPECT_EQ(pages, (std::vector<GenericCommand>{undo_from(2), undo_from(5)}));
    EXPECT_EQ(others, (std::vector<GenericCommand>{
                          {.kind = CommandKind::RequestProjectOpen{"/projects/demo.quenda", std::nullopt, false}},
                          {.kind = CommandKind::RequestDeepLinkOpen{{"quenda://open?x=1"}}},
                      }));
}

rt::Task<std::vector<GenericCommand>> burst_scenario(wm::WindowManagerHandle manager, const wm::WindowManager* owner,
                                                     std::uint32_t count) {
    // One slot for each page message and one for the deep link, 101 for a count of 100. No send
    // can find the queue full, so the test is about order alone.
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(count + 1);
    auto actor = spawn_window_actor(manager, commands, store::StoreManager{}, UiTarget::Dev);
    // The window ids double as sequence numbers: the commands are posted without a source_window
    // and take on 1 to count from their messages.
    for (std::uint32_t window = 1; window <= count; ++window)
        owner->publish_page_message(posted(window, undo_from(std::nullopt)));
    // Queued behind the page messages, before the actor's task ever ran.
    owner->send_manager_event(wm::events::DeepLinkRequested{"quenda://open?x=1"});
    auto receiving = receive_then_stop(&queue, count + 1, *actor);
    co_return co_await std::move(receiving);
}

// More page messages than one burst forwards: every one arrives once, in the order posted,
// and the manager's event waiting beside them is still queued.
TEST(WindowActor, PageMessagesBeyondABurstKeepTheirOrderBesideOtherEvents) {
    wm::WindowManager manager = make_manager();
    // This must stay above the number of messages the actor forwards in one burst; otherwise the
    // test would still pass but no longer reach the case it is named for.
    constexpr std::uint32_t kPosted = 100;
    auto received = rt::block_on(burst_scenario(manager.handle(), &manager, kPosted));
    ASSERT_EQ(received.size(), kPosted + 1);
    std::vector<GenericCommand> pages;
    std::vector<GenericCommand> expected;
    for (std::uint32_t window = 1; window <= kPosted; ++window) expected.push_back(undo_from(window));
    // The deep link is counted, not located, since its place among the undos depends on which
    // broadcast the actor reads first.
    std::size_t deep_links = 0;
    for (auto& c : received) {
        if (c.kind.is<CommandKind::RequestDeepLinkOpen>()) {
            ++deep_links;
        } else {
            pages.push_back(c);
        }
    }
    EXPECT_EQ(deep_links, 1u);
    // Comparing the whole lists catches a lost, a repeated and a swapped message alike.
    EXPECT_EQ(pages, expected);
}

rt::Task<std::vector<GenericCommand>> busy_scenario(wm::WindowManagerHandle manager, const wm::WindowManager* owner,
                                                    const LogCapture* logs) {
    // A single slot, filled below before the page message is posted, makes the actor's own send
    // meet a full queue every time.
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(1);
    auto actor = spawn_window_actor(manager, commands, store::StoreManager{}, UiTarget::Dev);
    (void)commands.try_send(undo_from(1));  // the queue is full
    owner->publish_page_message(posted(3, undo_from(std::nullopt)));
    // The queue may be read only after this line is logged; reading sooner could free the slot
    // before the actor tries it.
    auto waiting = until_logged(logs, "command channel is busy");
    // The empty list also fails the test's comparison, after until_logged has recorded the reason.
    if (const bool logged = co_await std::move(waiting); !logged) co_return std::vector<GenericCommand>{};
    // Taking undo 1 frees the slot, and the actor, which still holds undo 3, can then put it in.
    auto receiving = receive_then_stop(&queue, 2, *actor);
    co_return co_await std::move(receiving);
}

TEST(WindowActor, AFullCommandQueueIsLoggedOnceAndThenTakesTheCommand) {
    wm::WindowManager manager = make_manager();
    LogCapture logs;
    auto received = rt::block_on(busy_scenario(manager.handle(), &manager, &logs));
    EXPECT_EQ(received, (std::vector<GenericCommand>{undo_from(1), undo_from(3)}));
    const auto busy = logs.matching("Failed to send command to the main actor, command channel is busy: ");
    // One line for the command, however long the actor had to wait for room.
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].level, Level::Error);
    EXPECT_EQ(busy[0].target, kLogTarget);
    EXPECT_EQ(busy[0].text, "Failed to send command to the main actor, command channel is busy: " +
                                store::debug_text(undo_from(3)));
}

rt::Task<bool> shutdown_scenario(wm::WindowManagerHandle manager, const LogCapture* logs) {
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(1);
    auto actor = spawn_window_actor(manager, commands, store::StoreManager{}, UiTarget::Dev);
    // terminate() only asks for the stop. The log is read after the completion signal, when the
    // loop has surely written its last line.
    actor->signal.terminate();
    auto done = actor->signal.wait_for_completion();
    co_await std::move(done);
    const bool logged = logs->contains(Level::Info, kLogTarget, "Window actor shutdown requested, exiting actor loop.");
    // The loop has let its queue go.
    auto activating = actor->activate_main_window();
    // With the loop gone nobody can serve the request, so it has to come back as a failure instead
    // of waiting for ever.
    auto activated = co_await std::move(activating);
    co_return logged && !activated;
}

TEST(WindowActor, TerminationEndsTheLoopAndCompletesItsSignal) {
    wm::WindowManager manager = make_manager();
    LogCapture logs;
    EXPECT_TRUE(rt::block_on(shutdown_scenario(manager.handle(), &logs)));
}

// The actor stopped with no Exit asked of it, as a quit's stop may come before the Exit a quit
// step asked: the manager's loop, running on the test's thread, ends all the same. Past the
// wait, the test ends the loop itself and fails.
TEST(WindowActor, AStopBeforeAnyExitEndsTheManagersLoopToo) {
    wm::WindowManager manager = make_manager();
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    // The handle is a parameter and not a capture: a coroutine's frame keeps its parameters, while
    // captures would die with this temporary lambda before the task is done.
    auto scenario = runtime->spawn([](wm::WindowManagerHandle handle) -> rt::Task<void> {
        auto [commands, queue] = rt::mpsc::channel<GenericCommand>(1);
        auto actor = spawn_window_actor(handle, commands, store::StoreManager{}, UiTarget::Dev);
        actor->signal.terminate();
        auto done = actor->signal.wait_for_completion();
        co_await std::move(done);
    }(manager.handle()));
    std::atomic<bool> ended{false};
    std::atomic<bool> ended_by_the_test{false};
    // Without this thread, a loop that did not end would hold run() for good and the test could
    // report nothing. It wakes every 10 ms, so the join below is short once ended is set.
    std::thread rescue([&, handle = manager.handle()] {
        const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
        while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended) return;
        // Set before exit(), so it is already true when run() returns because of that call.
        ended_by_the_test = true;
        handle.exit();
    });
    EXPECT_EQ(manager.run(), 0);
    // Must come before the join: the other way round, the rescue thread would wait out its whole
    // limit and then mark the test as failed.
    ended = true;
    rescue.join();
    EXPECT_FALSE(ended_by_the_test) << "the loop waited for an Exit that never came";
    // The scenario returns only after the completion signal, so this shows that the actor ended
    // too, not just the loop.
    EXPECT_TRUE(scenario.blocking_join());
}

rt::Task<bool> failing_forward_scenario(wm::WindowManagerHandle manager, const wm::WindowManager* owner,
                                        const LogCapture* logs) {
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(1);
    { auto gone = std::move(queue); }  // nobody reads commands any more
    auto actor = spawn_window_actor(manager, commands, store::StoreManager{}, UiTarget::Dev);
    owner->publish_page_message(posted(1, undo_from(std::nullopt)));
    // Once this line is there the failed send is over, so the request below reaches an actor that
    // has already been through it.
    auto waiting = until_logged(logs, "Failed to handle IPC event: ");
    if (const bool logged = co_await std::move(waiting); !logged) co_return false;
    // The failure is forgotten: the actor still serves its requests.
    const bool running = !actor->signal.completion.is_cancelled();
    // Success here shows that the actor's request channel still works although the command queue
    // is closed.
    auto exiting = actor->exit();
    auto queued = co_await std::move(exiting);
    auto stopping = actor->shutdown();
    co_await std::move(stopping);
    co_return running && queued.has_value();
}

TEST(WindowActor, AFailedPageCommandIsLoggedAndTheActorGoesOn) {
    wm::WindowManager manager = make_manager();
    LogCapture logs;
    EXPECT_TRUE(rt::block_on(failing_forward_scenario(manager.handle(), &manager, &logs)));
    // One failed send leaves two lines: this one from handling the page message, with the error,
    // and the one below from the send itself.
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget, "Failed to handle IPC event: command channel closed"));
    EXPECT_EQ(logs.matching("Failed to send command to the main actor, command channel is closed: ").size(), 1u);
}

rt::Task<std::vector<GenericCommand>> unreadable_scenario(wm::WindowManagerHandle manager,
                                                          const wm::WindowManager* owner) {
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(2);
    auto actor = spawn_window_actor(manager, commands, store::StoreManager{}, UiTarget::Dev);
    // This is well-formed JSON without the `kind` field, so it fails when it is turned into a
    // command and not while the text is read.
    auto unreadable = json::parse(R"({"command":"request.undo"})");
    owner->publish_page_message({4, {std::move(*unreadable)}});
    owner->publish_page_message(posted(4, undo_from(std::nullopt)));
    // Page messages are handled in order, so when the good one arrives the bad one before it has
    // already been logged and dropped.
    auto receiving = receive_then_stop(&queue, 1, *actor);
    co_return co_await std::move(receiving);
}

TEST(WindowActor, AnUnreadablePageCommandIsLoggedAndDropped) {
    wm::WindowManager manager = make_manager();
    LogCapture logs;
    auto received = rt::block_on(unreadable_scenario(manager.handle(), &manager));
    EXPECT_EQ(received, (std::vector<GenericCommand>{undo_from(4)}));
    const auto failed = logs.matching("Failed to parse IPC message: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::Error);
    EXPECT_EQ(failed[0].target, kLogTarget);
    EXPECT_EQ(failed[0].text, "Failed to parse IPC message: missing field `kind`");
}

rt::Task<bool> closed_manager_scenario(wm::WindowManagerHandle manager) {
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(1);
    auto actor = spawn_window_actor(std::move(manager), commands, store::StoreManager{}, UiTarget::Dev);
    // Nothing here calls terminate(), so the completion has to come from the actor's own reaction
    // to the closed broadcasts.
    auto done = actor->signal.wait_for_completion();
    co_await std::move(done);
    co_return true;
}

TEST(WindowActor, EndsWhenTheManagersBroadcastsClose) {
    LogCapture logs;
    // Held in an optional so that it can be destroyed while its handle lives on; the actor is then
    // spawned on broadcasts that are already closed.
    std::optional<wm::WindowManager> manager = make_manager();
    wm::WindowManagerHandle handle = manager->handle();
    manager.reset();
    EXPECT_TRUE(rt::block_on(closed_manager_scenario(handle)));
    EXPECT_FALSE(logs.matching("channel closed").empty());
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::window
