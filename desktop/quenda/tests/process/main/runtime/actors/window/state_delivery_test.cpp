// What the pages are told: each window's snapshot when it opens and its forwarder's updates
// afterwards, over the headless window manager (which keeps the messages it was asked to
// deliver), and how the window manager reads what a page posts.

#include <quenda/app_testing/window_fixture.hpp>

#include "process/main/page_requests.hpp"
#include "process/main/runtime/actors/window/state_delivery.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>

#include <atomic>

namespace quenda::window_actor_testing {
namespace {

using quenda::log::Level;

// The JSON of every page event the manager was asked to deliver to the window, in order.
class StateDelivery : public WindowActorTest {
protected:
    // Settles first, so messages still on their way are included. The list is built anew from what
    // the manager has seen so far, which makes counts cumulative: a second snapshot raises the
    // count from 1 to 2.
    std::vector<json::Value> delivered(WindowId id) {
        settle();
        std::vector<json::Value> out;
        for (const auto& request : requests_seen)
            if (const auto* m = std::get_if<wm::requests::SendIpcMessage>(&request); m && m->target == id)
                out.push_back(m->message);
        return out;
    }
    // Answers an empty string when there is no textual kind, so such an event matches none of the
    // names the tests compare with.
    static std::string kind_of(const json::Value& event) {
        const json::Value* kind = event.find("kind");
        return kind && kind->is_string() ? kind->as_string() : "";
    }
    // Only for a StoreSnapshot event: the fields are followed without a check, so callers assert
    // the kind first.
    static std::uint64_t snapshot_sequence(const json::Value& event) {
        return event.find("snapshot")->find("patch_sequence")->as_unsigned();
    }
    std::size_t snapshots(WindowId id) {
        std::size_t n = 0;
        for (const auto& event : delivered(id)) n += kind_of(event) == "StoreSnapshot";
        return n;
    }

    // A forwarder of its own for `id`, over broadcasts the test holds.
    void start_forwarder(WindowId id, rt::broadcast::Receiver<store::StoreUpdate> updates,
                         rt::broadcast::Receiver<actor::WindowActorEvent> events) {
        run(spawn_forwarder(loop.manager().handle(), store_manager, std::move(updates), std::move(events), id));
    }
    // Spawning happens inside a coroutine so that it takes place within the runtime. It returns
    // once the forwarder is spawned, without waiting for it to end.
    static rt::Task<void> spawn_forwarder(wm::WindowManagerHandle manager, store::StoreManager store_manager,
                                          rt::broadcast::Receiver<store::StoreUpdate> updates,
                                          rt::broadcast::Receiver<actor::WindowActorEvent> events, WindowId id) {
        rt::spawn(actor::forward_store_updates(std::move(manager), std::move(store_manager), std::move(updates),
                                               std::move(events), id));
        co_return;
    }
};

// An update of one record that carries nothing but its sequence, which is enough to recognise it
// on the other side.
store::StoreUpdate patch(std::uint32_t sequence) {
    return store::StoreUpdate{std::vector<store::GenericPatchRecord>{store::GenericPatchRecord{sequence, {}}}};
}

// Applies the commands one after another. The value alternates, true for 0, false for 1, true for
// 2, so each command after the first changes what the previous one set.
rt::Task<void> apply_commands(store::StoreManager manager, int count, std::shared_ptr<std::atomic<bool>> done) {
    for (int i = 0; i < count; ++i) {
        GenericCommand command{.kind = K::SettingsEnableEnhanceVoiceByDefaultUpdate{i % 2 == 0}};
        auto handling = store::handle_command(manager, std::move(command));
        auto handled = co_await std::move(handling);
        // Not a fatal assertion, because those leave with a plain return, which a coroutine does
        // not allow.
        EXPECT_TRUE(handled) << handled.error().message();
    }
    // Set after the last command, so a test that sees it knows that the loop is finished. The flag
    // is shared because the task runs apart from the test body.
    done->store(true);
}

// Returns as soon as the work is spawned, which lets the test open a window while the commands are
// still being applied.
rt::Task<void> spawn_commands(store::StoreManager manager, int count, std::shared_ptr<std::atomic<bool>> done) {
    rt::spawn(apply_commands(std::move(manager), count, std::move(done)));
    co_return;
}

TEST_F(StateDelivery, AWindowOpenedWhileCommandsApplyGetsASnapshotThenEveryLaterRecord) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    run(spawn_commands(store_manager, 100, done));
    // Where the snapshot falls among the 100 commands is left to timing; the checks below hold for
    // any position.
    const auto teleprompter = run(window->create_teleprompter_window());
    ASSERT_TRUE(teleprompter);
    ASSERT_TRUE(eventually([&] { return done->load(); }));

    const auto events = delivered(*teleprompter);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(kind_of(events.front()), "StoreSnapshot");
    // The page's replica: a record one above its sequence applies, an older one is skipped,
    // and nothing may leave a gap.
    std::uint64_t sequence = snapshot_sequence(events.front());
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (kind_of(events[i]) != "StorePatch") continue;
        for (const auto& record : events[i].find("records")->as_array()) {
            const std::uint64_t next = record.find("sequence")->as_unsigned();
            // With a snapshot at 40, records 39 and 40 are already part of it and are skipped. The
            // next one has to be 41; a 42 in its place would mean a lost record.
            if (next <= sequence) continue;
            ASSERT_EQ(next, sequence + 1);
            sequence = next;
        }
    }
    // Comparing with the store's own sequence catches a stream that has no gap but stops too
    // early.
    const auto store = run(store::view::snapshot(store_manager.store()));
    EXPECT_EQ(sequence, store.patch_sequence);
}

TEST_F(StateDelivery, EveryWindowOfTheActorGetsItsSnapshot) {
    // The main window is already open when the test begins, and its snapshot is counted from then.
    EXPECT_EQ(snapshots(kMainWindow), 1u);
    const auto teleprompter = run(window->create_teleprompter_window());
    ASSERT_TRUE(teleprompter);
    ASSERT_TRUE(run(window->open_recorder_window(std::nullopt)));
    settle();
    EXPECT_EQ(snapshots(*teleprompter), 1u);
    const auto windows = open_windows();
    ASSERT_EQ(windows.size(), 3u);
    // Opening the recorder reports no window id that the test uses; it is taken to be the last of
    // the three open windows.
    EXPECT_EQ(snapshots(windows.back()), 1u);
}

TEST_F(StateDelivery, APageAskingForAFreshSnapshotGetsOneInItsWindowOnly) {
    const auto teleprompter = run(window->create_teleprompter_window());
    ASSERT_TRUE(teleprompter);
    // As the page's "stale-snapshot" comes back from the manager.
    announce(wm::events::StaleSnapshot{kMainWindow});
    settle();
    EXPECT_TRUE(logs.contains(Level::Warn, actor::kLogTarget, "Received stale snapshot request for window 1, sending snapshot..."));
    // One from opening and one from the request. The teleprompter stays at one, so the fresh
    // snapshot was not sent to every window.
    EXPECT_EQ(snapshots(kMainWindow), 2u);
    EXPECT_EQ(snapshots(*teleprompter), 1u);
}

TEST_F(StateDelivery, PatchesHistoryAndLevelsReachThePageAsTheirJson) {
    store::History history;
    // An empty history, hence 0 for both undo and redo in the expected text.
    store_manager.publish_history("project-1", history);
    // 0.5 is exact in binary, so it prints as 0.5 after the float is widened.
    ASSERT_TRUE(run(window->send_audio_stats(kMainWindow, "mic", 0.5F)));
    const auto events = delivered(kMainWindow);
    // Compared as whole texts, with the keys in alphabetical order, and looked for anywhere in the
    // list because other events such as the opening snapshot are in it too.
    std::vector<std::string> texts;
    for (const auto& event : events) texts.push_back(json::to_text(event));
    EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"kind":"HistoryUpdate","project_id":"project-1","redo":0,"undo":0})"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"kind":"AudioStatsUpdate","peak":0.5,"source_id":"mic"})"),
              texts.end());
}

TEST_F(StateDelivery, ALaggingForwarderSendsOneSnapshotInsteadOfWhatItMissed) {
    auto [updates, updates_rx] = rt::broadcast::channel<store::StoreUpdate>(4);
    auto [events, events_rx] = rt::broadcast::channel<actor::WindowActorEvent>(8);
    // All ten are sent before the forwarder starts. The channel holds 4, so 7 to 10 remain and the
    // first 6 are lost, which makes the lag the same on each run.
    for (std::uint32_t n = 1; n <= 10; ++n) ASSERT_TRUE(updates.send(patch(n)));
    constexpr WindowId kWindow = 40;
    start_forwarder(kWindow, std::move(updates_rx), std::move(events_rx));
    // Five messages: one snapshot for the gap, then the four updates that were still in the
    // channel.
    ASSERT_TRUE(eventually([&] { return delivered(kWindow).size() == 5; }));
    const auto events_sent = delivered(kWindow);
    EXPECT_EQ(kind_of(events_sent[0]), "StoreSnapshot");
    EXPECT_EQ(events_sent[1].find("records")->as_array().at(0).find("sequence")->as_unsigned(), 7u);
    EXPECT_EQ(log_count("Window actor lagged store updates: 6, resending snapshot..."), 1u);
    // The store's broadcast ends: so does the forwarder.
    { auto gone = std::move(updates); }
    ASSERT_TRUE(eventually([&] { return log_count("Failed to receive store update in window actor: ") == 1; }));
}

TEST_F(StateDelivery, ClosingOneWindowEndsOnlyItsForwarder) {
    auto [updates, first_rx] = rt::broadcast::channel<store::StoreUpdate>(16);
    auto [events, first_events] = rt::broadcast::channel<actor::WindowActorEvent>(8);
    constexpr WindowId kA = 50;
    constexpr WindowId kB = 51;
    start_forwarder(kA, std::move(first_rx), std::move(first_events));
    // Subscribed before anything is sent, since a broadcast receiver does not get earlier
    // messages.
    start_forwarder(kB, updates.subscribe(), events.subscribe());
    ASSERT_TRUE(events.send(actor::events::WindowClosed{kA}));
    // Waiting for the exit before the patch is sent matters: a forwarder that was still running
    // could deliver it to the closed window.
    ASSERT_TRUE(eventually([&] { return log_count("Window closed: 50, exiting...") == 1; }));
    ASSERT_TRUE(updates.send(patch(1)));
    // A forwarder sends no snapshot of its own at the start, so the patch is the one message here.
    ASSERT_TRUE(eventually([&] { return delivered(kB).size() == 1; }));
    EXPECT_TRUE(delivered(kA).empty());
    // The window events' end leaves the forwarder on the store's updates.
    { auto gone = std::move(events); }
    ASSERT_TRUE(updates.send(patch(2)));
    ASSERT_TRUE(eventually([&] { return delivered(kB).size() == 2; }));
}

// ---------------------------------------------------------------- reading a page's message

TEST(PageRequests, ControlRequestsBecomeTheirWindowRequestsAndCommandsTheirJson) {
    namespace pm = process::main;
    // The window comes from the first argument, not from the page's text: 3 goes in and 3 is in
    // the request.
    auto maximize = pm::read_page_request(3, R"({"type":"control","message":{"type":"toggle-maximize"}})");
    ASSERT_TRUE(maximize);
    auto* request = std::get_if<wm::WindowRequest>(&*maximize);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(std::holds_alternative<wm::requests::ToggleMaximize>(*request));
    EXPECT_EQ(std::get<wm::requests::ToggleMaximize>(*request).window, 3u);

    // The keys are in another order than above, with each "type" after other fields, so reading
    // must not depend on their order.
    auto size = pm::read_page_request(2, R"({"message":{"height":600,"type":"set-size","width":800},"type":"control"})");
    ASSERT_TRUE(size);
    const auto& set_size = std::get<wm::requests::SetSize>(std::get<wm::WindowRequest>(*size));
    EXPECT_EQ(std::tuple(set_size.width, set_size.height, set_size.window), std::tuple(800, 600, 2u));

    // A command stays JSON at this stage; command_from_value then turns it into a typed command.
    auto command = pm::read_page_request(4, R"({"type":"ipc","message":{"kind":{"kind":"request.undo"}}})");
    ASSERT_TRUE(command);
    auto* value = std::get_if<json::Value>(&*command);
    ASSERT_NE(value, nullptr);
    auto read = store::command_from_value(*value);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->kind.is<K::RequestUndo>());
}

TEST(PageRequests, WhatCannotBeReadIsLoggedAndDropped) {
    // A page's text and the part of the log line that tells where reading it failed: in the
    // request as a whole or in the message of an "ipc" request.
    struct Case {
        std::string text;
        std::string log;
    };
    // The width 3000000000 is above 2147483647, the largest signed 32-bit value, and is refused
    // instead of wrapping to a negative size.
    const std::vector<Case> cases = {
        {R"({"type":"control","message":{"type":"set-size","width":3000000000,"height":600}})", "Failed to parse IPC request: "},
        {R"({"type":"ipc","message":{}})", "Failed to parse IPC message: "},
        {R"(not json)", "Failed to parse IPC request: "},
        {R"({"type":"control","message":{"type":"no-such-request"}})", "Failed to parse IPC request: "},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the single line expected below cannot come from the case
        // before.
        quenda::testing::LogCapture logs;
        EXPECT_FALSE(process::main::read_page_request(1, c.text)) << c.text;
        const auto lines = logs.matching(c.log);
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].target, wm::kIpcTarget);
    }
}

}  // namespace
}  // namespace quenda::window_actor_testing
