// The command actor's loop: the store step and its history, the broadcast order, the
// analytics events, the timing lines, failures, and stopping.

#include <quenda/app_testing/actor_fixture.hpp>

#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/http/testing.hpp>
#include <quenda/store/commands.hpp>

namespace {

using namespace quenda::command_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
using quenda::log::Level;

GenericCommand panel(store::ActiveEditPanel value, std::optional<store::Scope> scope = project_scope("p"),
                     std::optional<std::uint32_t> interaction = 7) {
    return scoped(K::ProjectActiveEditPanelUpdate{value}, std::move(scope), interaction);
}

const store::HistoryUpdate* history_of(const store::StoreUpdate& u) { return u.history(); }

std::vector<std::uint32_t> sequences(const std::vector<store::StoreUpdate>& updates) {
    std::vector<std::uint32_t> out;
    for (const auto& u : updates)
        if (const auto* records = u.patch())
            for (const auto& r : *records) out.push_back(r.sequence);
    return out;
}

class CommandActorLoop : public ActorTest {};

TEST_F(CommandActorLoop, AnInteractionRecordsOneStepAndPublishesTheCountsBeforeTheRecords) {
    start();
    send(panel(store::ActiveEditPanel::Clip));
    send(scoped(K::RequestUndo{}, project_scope("p")));
    settle();
    drain_updates();  // now one redo step is waiting

    send(panel(store::ActiveEditPanel::Zoom, project_scope("p"), 8));
    settle();
    auto updates = drain_updates();
    ASSERT_EQ(updates.size(), 2u);
    ASSERT_TRUE(history_of(updates[0]));
    EXPECT_EQ(*history_of(updates[0]), (store::HistoryUpdate{"p", 1, 1}));  // redo is left as it was
    ASSERT_TRUE(updates[1].patch());
    EXPECT_EQ(updates[1].patch()->size(), 1u);
}

TEST_F(CommandActorLoop, AnEmptyReductionStillRecordsAnEntry) {
    start();
    // Scene "s1" has no script: splitting it changes nothing.
    send(scoped(K::ProjectSceneSplit{1}, store::Scope(store::SceneScope{"p", "s1"}), 4));
    settle();
    auto updates = drain_updates();
    ASSERT_EQ(updates.size(), 1u);  // the counts, and no patch
    ASSERT_TRUE(history_of(updates[0]));
    EXPECT_EQ(*history_of(updates[0]), (store::HistoryUpdate{"p", 1, 0}));
}

TEST_F(CommandActorLoop, NoHistoryWithoutAnInteractionOrAProject) {
    start();
    send(panel(store::ActiveEditPanel::Clip, project_scope("p"), std::nullopt));
    send(scoped(K::SettingsShowTimelineDiagnosticsToggle{}, store::Scope(store::SettingsScope{}), 3));
    settle();
    auto updates = drain_updates();
    ASSERT_EQ(updates.size(), 2u);
    for (const auto& u : updates) EXPECT_TRUE(u.patch());
    // The project got its (empty) history all the same; the settings did not.
    auto map = manager.history()->blocking_read();
    EXPECT_EQ(map->size(), 1u);
    ASSERT_TRUE(map->contains("p"));
    EXPECT_TRUE(map->at("p")->blocking_read()->undo.empty());
}

TEST_F(CommandActorLoop, BackToBackCommandsGetConsecutiveSequencesAndAHandledOneUsesNone) {
    start();
    const std::uint32_t before = sequence();
    send(marker());
    send(scoped(K::RequestOpenDevtools{}));  // handled: never reaches the store
    send(marker());
    send(panel(store::ActiveEditPanel::Canvas));
    settle();
    auto seqs = sequences(drain_updates());
    ASSERT_EQ(seqs.size(), 3u);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{before + 1, before + 2, before + 3}));
    EXPECT_TRUE(window_queue.second.try_recv());  // the devtools request reached the window actor
}

TEST(CommandActorTiming, OnlyMoreThanTenMillisecondsIsWorthAWarning) {
    const std::pair<rt::Duration, std::optional<std::int64_t>> cases[] = {
        {0ns, std::nullopt},
        {10ms, std::nullopt},
        {10'000'001ns, 10},
        {10'700us, 10},
        {999ms, 999},
        {1s, 1000},
        {2s + 5ms, 2005},
    };
    for (const auto& [elapsed, millis] : cases)
        EXPECT_EQ(command::slow_effect_millis(elapsed), millis) << elapsed.count();
}

TEST_F(CommandActorLoop, AnErrorAnswerLogsNoTimingLine) {
    start();
    send(scoped(K::RequestUndo{}, store::Scope(store::AppScope{})));
    settle();
    EXPECT_EQ(log_count("Failed to handle command: No project scope in undo command"), 1u);
    EXPECT_EQ(log_count("ms to complete"), 0u);
}

TEST_F(CommandActorLoop, AnalyticsEventsAreSentFirstEvenWhenTheCommandFails) {
    start();
    auto status = [](std::optional<store::FeedbackReportingStatus> s) {
        return scoped(K::FeedbackReportingStatusUpdate{std::move(s)});
    };
    send(scoped(K::RequestProjectExportVideo{}, store::Scope(store::AppScope{})));  // its row fails
    send(status(store::FeedbackReportingStatus::Pending{}));
    send(status(std::nullopt));
    send(status(store::FeedbackReportingStatus::Success{}));
    send(status(store::FeedbackReportingStatus::Failure{}));
    send(scoped(K::RequestProjectExportTimelineDialogOpen{}, project_scope("p")));
    send(marker());
    settle();
    EXPECT_EQ(drain_analytics(), (std::vector<std::string>{"desktop.project.export_video.requested",
                                                           "desktop.feedback.send.succeeded", "desktop.feedback.send.failed",
                                                           "desktop.project.export_timeline.dialog.open"}));
    EXPECT_EQ(log_count("Failed to handle command: Invalid scope for project export video command, expected Project scope"),
              1u);
}

TEST_F(CommandActorLoop, AReducerErrorIsLoggedOnceAndChangesNothing) {
    start();
    const std::uint32_t before = sequence();
    send(scoped(K::ProjectSceneSplit{1}, store::Scope(store::SceneScope{"p", "no such scene"}), 4));
    send(marker());
    settle();
    EXPECT_EQ(log_count("Failed to handle command: "), 1u);
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to handle command: Scene not found"));
    EXPECT_EQ(sequence(), before + 1);  // the marker alone
    EXPECT_EQ(drain_updates().size(), 1u);
}

// Each failed command is one report with the loop's context text, whichever step failed.
TEST_F(CommandActorLoop, EachFailureIsReportedOnce) {
    quenda::http_testing::ScriptedServer server{quenda::http_testing::always({200, {}, "{}"})};
    {
        auto guard = quenda::error_reporting::init_error_reporting(
            {"0.16.0", "main", true, "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42"});
        ASSERT_TRUE(guard.has_value());
        start();
        send(scoped(K::ProjectSceneSplit{1}, store::Scope(store::SceneScope{"p", "no such scene"}), 4));  // the store's
        send(scoped(K::RequestUndo{}, store::Scope(store::AppScope{})));  // the pre-store step's
        send(marker());
        settle();
    }  // the guard's release sends what is queued
    const auto requests = server.recorder().requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_NE(request.body.find("\"error while handling command\""), std::string::npos) << request.body;
    }
    EXPECT_NE(requests[0].body.find("Scene not found"), std::string::npos);
    EXPECT_NE(requests[1].body.find("No project scope in undo command"), std::string::npos);
}

// Whatever the loop's wait picks first, the commands queued before the stop are all applied,
// in order, before the loop completes; later sends fail.
TEST_F(CommandActorLoop, StoppingWithABacklogHandlesItFirst) {
    const std::uint32_t before = sequence();
    for (int i = 0; i < 64; ++i) send(marker());
    send(scoped(K::RequestOpenDevtools{}));  // handled before the store, the last one queued
    start();
    actor->signal.terminate();  // before the loop's first wait: both branches are ready
    runtime.block_on(actor->shutdown());
    EXPECT_TRUE(actor->signal.completion.is_cancelled());
    EXPECT_EQ(sequence(), before + 64);
    EXPECT_EQ(sequences(drain_updates()).size(), 64u);
    settle();  // the request's handler runs on a task of its own
    EXPECT_TRUE(window_queue.second.try_recv()) << "the request queued last was not handled";
    EXPECT_TRUE(queue.first.is_closed());  // the receiver went with the loop
    EXPECT_FALSE(queue.first.try_send(marker()));
}

TEST_F(CommandActorLoop, AClosedQueueEndsTheLoop) {
    // The actor's own context holds a sender of its queue; here the context's goes elsewhere.
    actor = runtime.block_on(start_actor(context(tap.first), manager, std::move(queue.second)));
    queue.first = rt::mpsc::channel<GenericCommand>(1).first;  // the last sender goes
    settle();
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "External command channel closed"));
    EXPECT_TRUE(actor->signal.completion.is_cancelled());
}

}  // namespace
