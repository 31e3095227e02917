// The export actor and the export commands over the task actor with scripted workers (the test
// sends each run's progress and ends or cancels it) on a manual clock, the analytics queue
// captured and save and folder dialogs answered by the scripted backend.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/export_project.hpp>
#include "process/main/runtime/actors/command/export_handlers.hpp"
#include "process/main/runtime/actors/export/export_actor.hpp"
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"

#include <quenda/dialog/scripted.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors;
namespace ex = actors::export_;
namespace cmd = actors::command;
namespace K = store::variants::CommandKind;
using namespace std::chrono_literals;
using quenda::command_testing::drain_analytics;
using quenda::log::Level;
using quenda::task::testing::run_call;
using Commands = std::vector<store::GenericCommand>;
using Events = std::vector<std::string>;

// Copies out the commands of kind T in the order they were queued and drops the others, so a test
// can count one kind while unrelated commands share the queue.
template <class T>
std::vector<T> all_of(const Commands& commands) {
    std::vector<T> out;
    for (const auto& command : commands)
        if (const T* kind = command.kind.get_if<T>()) out.push_back(*kind);
    return out;
}

// Takes the task by value, so the coroutine's own frame keeps it alive until the await is over,
// whatever the caller does with its handle.
rt::Task<base::Status> awaited(rt::Task<base::Status> task) { co_return co_await std::move(task); }

// Counts the broadcasts held by the task actor, under their lock. Taking the lock is an await, so
// tests run this through block_on.
rt::Task<std::size_t> subscription_count(actors::task::SharedTaskUpdateSubscriptions subscriptions) {
    auto locking = subscriptions->broadcasts.lock();
    auto broadcasts = co_await locking;
    co_return broadcasts->size();
}

// Builds an export actor over a task actor whose workers do nothing by themselves: a run stays
// open until the test calls finish() or cancels it. The store holds two projects, "p" named "Demo"
// and "q" with an empty name. Request ids count up from 1 in the order of the starts, which is why
// the tests can name them as plain numbers.
class ExportActorTest : public quenda::command_testing::ActorTest {
protected:
    // The task types are registered in the constructor because it runs before SetUp, which builds
    // the task actor.
    ExportActorTest() { quenda::tasks::register_task_types(); }

    void SetUp() override {
        {
            // The write guard lives in this inner block alone, so the store is unlocked again
            // before the actors are built and start to use it.
            auto state = manager.store()->blocking_write();
            store::Project demo = export_tests::ExportProject().build();
            state->root.projects.insert_or_assign("p", demo);
            // "q" is the same project under another key, with its name emptied, for the case where
            // a file name cannot be taken from the project.
            demo.id = "q";
            demo.name = "";
            state->root.projects.insert_or_assign("q", demo);
        }
        runtime.block_on(run_call([&] {
            auto tasks = actors::task::init_task_actor(
                [this](actors::task::TaskUpdateSender sender) -> qtask::SharedTaskWorkerSpawner {
                    // The task actor hands its spawner the sender that workers report through.
                    // Keeping it here lets update() speak in a worker's place.
                    progress.emplace(std::move(sender));
                    return std::make_shared<qtask::testing::ScriptedSpawner>(spawner);
                },
                std::make_shared<qtask::testing::MemoryCache>(), tap.first);
            // The task actor and the exporter get the same sender, so the commands of both arrive
            // in one queue, which tapped() reads.
            exporter.emplace(ex::ExportActor{std::move(tasks), manager, tap.first});
        }));
        // Events are shared beyond one test, so the queue is emptied here and a test's first drain
        // shows what that test caused.
        drain_analytics();
    }

    // Runs the task to its status, then settles so that work it left behind has had its turn. For
    // an export the status tells whether the start succeeded; the run itself is still open when
    // this returns.
    base::Status call(rt::Task<base::Status> task) {
        const base::Status done = runtime.block_on(awaited(std::move(task)));
        settle();
        return done;
    }
    // Reports progress for request `id` as its worker would. The ASSERT leaves just this helper
    // when it fails, so the calling test carries on and its later expectations fail as well.
    void update(qtask::TaskRequestId id, qtask::TaskUpdate value) {
        ASSERT_TRUE(progress->try_send({id, std::move(value)}));
        settle();
    }
    // Ends the run with a successful result. The worker is looked up by request id, so the request
    // must have reached a worker first.
    void finish(qtask::TaskRequestId id, qtask::TaskResult result) {
        spawner->worker_of(id)->finish(id, qtask::testing::ok(std::move(result)));
        settle();
    }
    static qtask::TaskUpdate video_progress(double time, double total) {
        return qtask::TaskUpdate(store::ExportVideoTaskUpdate{store::ExportVideoTaskUpdate::Progress{time, total}});
    }
    // A new actor at each call, but all of them share `scripted`: answers set there before a
    // command are the ones its dialog gets, and the setups can be read back afterwards.
    actors::dialog::DialogActor dialogs() const { return actors::dialog::DialogActor(manager, scripted); }

    // Shared with the spawner made in SetUp, so that the tests see which requests were started, by
    // which worker, and which cancels arrived.
    std::shared_ptr<qtask::testing::SpawnerScript> spawner = std::make_shared<qtask::testing::SpawnerScript>();
    std::optional<actors::task::TaskUpdateSender> progress;
    std::optional<ex::ExportActor> exporter;
    std::shared_ptr<quenda::dialog::ScriptedDialogs> scripted = std::make_shared<quenda::dialog::ScriptedDialogs>();
    quenda::testing::TempDir dir;
};

TEST_F(ExportActorTest, AVideoExportShowsProgressWithTimeLeftThenTheResult) {
    ASSERT_TRUE(call(exporter->export_video("p", dir / "Demo.mp4", 0.5, 30)));
    const Commands created = tapped();
    const auto shown = all_of<K::NotificationCreate>(created);
    ASSERT_EQ(shown.size(), 1u);
    const store::Notification& notification = shown[0].notification;
    EXPECT_EQ(notification.title, "Exporting video...");
    EXPECT_FALSE(notification.description);
    EXPECT_EQ(notification.kind, store::NotificationKind::Info);
    EXPECT_EQ(notification.progress, 0.0);
    ASSERT_EQ(notification.actions.size(), 1u);
    EXPECT_EQ(notification.actions[0].label, "Cancel");
    // The button carries the request id, 1 for the first export, and that id is all the cancel
    // command needs to find the run.
    EXPECT_EQ((*notification.actions[0].command)->kind,
              store::CommandKind(K::RequestProjectExportVideoCancel{1}));
    ASSERT_TRUE(spawner->started_request(1));
    // The arguments are read from what the worker was given. They hold the project itself and not
    // just its id, next to the path, scale and frame rate passed to export_video.
    const auto& args = *spawner->worker_of(1)->active.at(0)->args.get_if<store::ExportVideoTaskArgs>();
    EXPECT_EQ(args.output_path, dir / "Demo.mp4");
    EXPECT_EQ(args.resolution_multiplier, 0.5);
    EXPECT_EQ(args.fps, 30u);
    EXPECT_EQ(args.project.name, "Demo");
    EXPECT_EQ(drain_analytics(), Events{"desktop.project.export_video.started"});

    // Thirty seconds of manual time pass before the first report, and the time left is worked out
    // from them.
    settle(30s);
    // 1.0 of 2.0 is 50% after 30 s, which leaves about 30 s more: "Less than a minute left".
    update(1, video_progress(1.0, 2.0));
    // The fraction may go down again, as the notification follows the latest report. 0.5 of 2.0 is
    // 25% after 30 s, so 120 s in all and 90 s left, worded as 1 minute.
    update(1, video_progress(0.5, 2.0));
    // With a total of zero there is no fraction to compute. The report is dropped with a warning
    // and no third update is queued.
    update(1, video_progress(0.5, 0.0));
    const auto changes = all_of<K::NotificationUpdate>(tapped());
    ASSERT_EQ(changes.size(), 2u) << "an update without a total changes nothing";
    EXPECT_EQ(changes[0].update.progress, 0.5);
    EXPECT_EQ(changes[0].update.description, "Less than a minute left (50%)");
    EXPECT_EQ(changes[1].update.progress, 0.25);
    EXPECT_EQ(changes[1].update.description, "About 1 mins left (25%)");
    EXPECT_TRUE(logs.contains(Level::Warn, ex::kLogTarget, "Received invalid total time for export video task update"));

    finish(1, qtask::TaskResult(store::ExportVideoTaskResult{}));
    const auto last = all_of<K::NotificationUpdate>(tapped());
    ASSERT_EQ(last.size(), 1u);
    const store::NotificationUpdate& done = last[0].update;
    EXPECT_EQ(done.title, "Export complete");
    EXPECT_EQ(done.kind, store::NotificationKind::Success);
    // Progress and description are removed through explicit flags, since a field left unset in an
    // update means no change.
    EXPECT_EQ(done.clear_progress, true);
    EXPECT_EQ(done.clear_description, true);
    ASSERT_TRUE(done.actions && done.actions->size() == 1u);
    EXPECT_EQ(done.actions->at(0).label, "Show in File Manager");
    EXPECT_EQ(done.actions->at(0).delete_, true);
    EXPECT_EQ((*done.actions->at(0).command)->kind,
              store::CommandKind(K::RequestOpenFileInFolder{(dir / "Demo.mp4").string()}));
    EXPECT_EQ(drain_analytics(), Events{"desktop.project.export_video.succeeded"});
    EXPECT_TRUE(logs.contains(Level::Info, ex::kLogTarget, "Export video task updates channel closed"));
}

// Cancelling ends the run as a failure, so the cancel's own event and the failure event are both
// sent, in that order.
TEST_F(ExportActorTest, ACancelledExportReadsExportCancelledAndKeepsItsCancelAction) {
    ASSERT_TRUE(call(exporter->export_video("p", dir / "Demo.mp4", 1.0, 60)));
    // The commands and events of the start are read away, so the checks below see just what the
    // cancel brings.
    tapped();
    drain_analytics();
    ASSERT_TRUE(call(exporter->cancel_export_video(1)));
    const auto last = all_of<K::NotificationUpdate>(tapped());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].update.title, "Export cancelled");
    EXPECT_EQ(last[0].update.kind, store::NotificationKind::Failure);
    EXPECT_FALSE(last[0].update.actions) << "the Cancel action stays";
    EXPECT_EQ(drain_analytics(),
              (Events{"desktop.project.export_video.canceled", "desktop.project.export_video.failed"}));
    EXPECT_TRUE(logs.contains(Level::Error, ex::kLogTarget, "Failed to run export video task: cancelled"));
}

TEST_F(ExportActorTest, ARecordingsExportOpensTheFolderTheTaskMade) {
    ASSERT_TRUE(call(exporter->export_recordings("p", dir.path(), store::ExportRecordingsOptions{true})));
    EXPECT_TRUE(logs.contains(Level::Info, ex::kLogTarget,
                              "Starting recordings export for project p in path " + dir.path().string() +
                                  " with options ExportRecordingsOptions { merge_audio_and_video: Some(true) }"));
    update(1, qtask::TaskUpdate(store::ExportRecordingsTaskUpdate{store::ExportRecordingsTaskUpdate::Progress{0.5}}));
    // The result names "Demo" inside the chosen folder. The action must open that path from the
    // result and not the folder passed to the export.
    finish(1, qtask::TaskResult(store::ExportRecordingsTaskResult{dir / "Demo"}));
    const auto changes = all_of<K::NotificationUpdate>(tapped());
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].update.progress, 0.5);
    EXPECT_EQ((*changes[1].update.actions->at(0).command)->kind,
              store::CommandKind(K::RequestOpenFolder{(dir / "Demo").string()}));
}

// This export offers no Cancel button and no progress, but its end still adds an action that shows
// the written file.
TEST_F(ExportActorTest, TheDevExportHasNoProgressNorActionsUntilItEnds) {
    ASSERT_TRUE(call(exporter->dev_export_render_timeline("p", dir / "dump.json")));
    const auto shown = all_of<K::NotificationCreate>(tapped());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].notification.title, "Exporting render timeline (dev)...");
    EXPECT_FALSE(shown[0].notification.progress);
    EXPECT_TRUE(shown[0].notification.actions.empty());
    finish(1, qtask::TaskResult(store::DevExportRenderTimelineTaskResult{}));
    const auto last = all_of<K::NotificationUpdate>(tapped());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].update.title, "Render timeline export complete");
    EXPECT_EQ((*last[0].update.actions->at(0).command)->kind,
              store::CommandKind(K::RequestOpenFileInFolder{(dir / "dump.json").string()}));
    // Nothing was drained since SetUp, so this covers the start as well as the end: this export
    // sends no analytics at all.
    EXPECT_TRUE(drain_analytics().empty());
}

TEST_F(ExportActorTest, AProjectThatIsGoneStartsNothing) {
    // The store has no project under this key, so the lookup fails before a notification or a
    // request is made.
    const base::Status started = call(exporter->export_timeline("gone", dir.path(), {}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Project not found for export timeline command");
    EXPECT_TRUE(all_of<K::NotificationCreate>(tapped()).empty());
    EXPECT_TRUE(spawner->started->empty());
    // The started event goes out before the project is looked up, so it is sent even though the
    // export then fails.
    EXPECT_EQ(drain_analytics(), Events{"desktop.project.export_timeline.started"});
}

TEST_F(ExportActorTest, AStartThatFailsAfterSubscribingLeavesNoSubscriptionBehind) {
    // Its notification cannot be queued: the command queue is closed.
    const rt::mpsc::Sender<store::GenericCommand> closed = rt::mpsc::channel<store::GenericCommand>(4).first;
    // Uses the same task actor as `exporter` and differs in its command sender, so a subscription
    // it left behind would show in the count below.
    const ex::ExportActor cut_off{exporter->tasks, manager, closed};
    ASSERT_FALSE(call(cut_off.export_video("p", dir / "Demo.mp4", 1.0, 30)));
    EXPECT_EQ(runtime.block_on(subscription_count(exporter->tasks.subscriptions)), 0u);
    EXPECT_TRUE(spawner->started->empty());
    // A started export keeps its subscription while it runs.
    ASSERT_TRUE(call(exporter->export_video("p", dir / "Demo.mp4", 1.0, 30)));
    EXPECT_EQ(runtime.block_on(subscription_count(exporter->tasks.subscriptions)), 1u);
}

// The four exports get ids 1 to 4 in the order they are started here.
TEST_F(ExportActorTest, AQuitCancelsEveryRunningExportAndSendsNoCanceledEvent) {
    ASSERT_TRUE(call(exporter->export_video("p", dir / "Demo.mp4", 1.0, 30)));
    ASSERT_TRUE(call(exporter->export_timeline("p", dir.path(), {})));
    ASSERT_TRUE(call(exporter->export_recordings("p", dir.path(), {})));
    ASSERT_TRUE(call(exporter->dev_export_render_timeline("p", dir / "dump.json")));
    // With run 2 over, the quit has to pass it by: id 2 must be missing from the cancels below.
    finish(2, qtask::TaskResult(store::ExportTimelineTaskResult{dir / "Demo"}));  // ended before the quit
    tapped();
    drain_analytics();

    runtime.block_on(exporter->shutdown());
    settle();
    // Cancels are recorded per worker, so they are gathered from all of them and sorted. The order
    // of the workers then does not matter.
    std::vector<qtask::TaskRequestId> cancelled;
    for (const auto& worker : spawner->workers)
        cancelled.insert(cancelled.end(), worker->cancels.begin(), worker->cancels.end());
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<qtask::TaskRequestId>{1, 3, 4}));
    const auto ended = all_of<K::NotificationUpdate>(tapped());
    // Three runs were open, the developers' export among them: it too is told "Export cancelled"
    // although it sends no events.
    ASSERT_EQ(ended.size(), 3u);
    for (const auto& change : ended) EXPECT_EQ(change.update.title, "Export cancelled");
    Events events = drain_analytics();
    std::sort(events.begin(), events.end());
    // The timeline's success event was drained before the quit and the developers' export has
    // none, which leaves two failures. There is no canceled event because that one belongs to a
    // user's cancel.
    EXPECT_EQ(events, (Events{"desktop.project.export_recordings.failed", "desktop.project.export_video.failed"}));

    // Started once the quit has ended the runs: cancelled before any worker takes it.
    const std::size_t started = spawner->started->size();
    // The call still succeeds. The cancellation is told through the notification and not through
    // the status of the start.
    ASSERT_TRUE(call(exporter->export_video("p", dir / "Later.mp4", 1.0, 30)));
    EXPECT_EQ(spawner->started->size(), started);
    const auto later = all_of<K::NotificationUpdate>(tapped());
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].update.title, "Export cancelled");
}

// ------------------------------------------------------------------ the commands

class ExportCommandsTest : public ExportActorTest {
protected:
    // The base fixture is set up first, then a user directories file is written that places the
    // videos folder at "Films" under HOME. HOME is the temporary folder, so dialogs should open at
    // dir / "Films".
    void SetUp() override {
        ExportActorTest::SetUp();
        fs::create_directories(dir / "config");
        // The stream is a temporary: it is closed at the end of this statement, so the file is
        // complete before a handler reads it.
        std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Films\"\n";
    }
    // These members can use `dir` because the base part of the fixture is constructed before them.
    // Both variables are in place before SetUp runs.
    quenda::testing::ScopedEnv home{"HOME", dir.path().c_str()};
    quenda::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
};

TEST_F(ExportCommandsTest, TheSaveDialogSuggestsTheProjectNameInTheVideosFolder) {
    struct Case {
        std::string project;
        std::string file_name;
    };
    std::size_t exports = 0;
    // "p" gives its name to the suggested file; "q" has an empty name, so the suggestion falls
    // back to "Untitled.mp4".
    for (const Case& c : {Case{"p", "Demo.mp4"}, Case{"q", "Untitled.mp4"}}) {
        // The answer is set before the command runs, as the command waits on the dialog and call()
        // does not return until it is done.
        scripted->answer_file(dir / c.file_name);
        ASSERT_TRUE(call(cmd::exports::handle_export_video(c.project, 0.5, 30, manager.store(), dialogs(), *exporter, tap.first)));
        const auto setup = scripted->file_setups().back();
        EXPECT_EQ(setup.title, "Export Video");
        EXPECT_EQ(setup.file_name, c.file_name);
        EXPECT_EQ(setup.directory, dir / "Films");
        ASSERT_EQ(setup.filters.size(), 1u);
        EXPECT_EQ(setup.filters[0].name, "MP4 Video");
        ++exports;
        EXPECT_EQ(spawner->started->size(), exports) << "each export gets its own request";
    }
    // The queue was not read inside the loop, so this counts the notifications of both exports. It
    // also empties the queue for the dismissed dialog below.
    EXPECT_EQ(all_of<K::NotificationCreate>(tapped()).size(), 2u);

    scripted->cancel_file();
    // A dismissed dialog is no error: the handler returns success and just does nothing more.
    ASSERT_TRUE(call(cmd::exports::handle_export_video("p", 0.5, 30, manager.store(), dialogs(), *exporter, tap.first)));
    EXPECT_EQ(spawner->started->size(), exports) << "a dismissed dialog starts nothing";
    EXPECT_TRUE(tapped().empty());
}

TEST_F(ExportCommandsTest, AClosedFolderPickerStartsNothingAndAChosenOneClosesTheDialog) {
    scripted->cancel_file();
    ASSERT_TRUE(call(cmd::exports::handle_export_recordings("p", {}, dialogs(), *exporter, tap.first)));
    EXPECT_TRUE(tapped().empty());
    // Even the started event is missing, so it is sent after a folder has been chosen and not when
    // the command arrives.
    EXPECT_TRUE(drain_analytics().empty());
    EXPECT_EQ(scripted->file_setups().back().title, "Export Recordings");

    scripted->answer_file(dir.path());
    ASSERT_TRUE(call(cmd::exports::handle_export_timeline("p", {}, dialogs(), *exporter, tap.first)));
    const Commands sent = tapped();
    EXPECT_EQ(all_of<K::NotificationCreate>(sent).size(), 1u);
    // Once a folder is chosen, the handler also asks for the page's own timeline export dialog to
    // close. After a dismissed picker no such command is sent.
    const auto closed = all_of<K::ProjectExportTimelineDialogClose>(sent);
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(scripted->file_setups().back().directory, dir / "Films");
}

TEST_F(ExportCommandsTest, TheDevExportWarnsWhenItsDialogIsDismissed) {
    scripted->cancel_file();
    // Dismissing still counts as success here; what differs from the video export's dialog is the
    // warning in the log.
    ASSERT_TRUE(call(cmd::exports::handle_dev_export_render_timeline("p", dialogs(), *exporter)));
    EXPECT_TRUE(logs.contains(Level::Warn, cmd::kLogTarget, "No output path in dev export render timeline command"));
    EXPECT_TRUE(tapped().empty());
}

TEST_F(ExportCommandsTest, CancelCommandsSendTheirEventOnlyAfterACancellation) {
    ASSERT_TRUE(call(exporter->export_recordings("p", dir.path(), {})));
    drain_analytics();
    struct Case {
        cmd::exports::CancelledExport kind;
        std::int32_t task_id;
        std::string error;  // empty: cancelled
        Events events;
    };
    using C = cmd::exports::CancelledExport;
    // The order matters. -1 does not fit a request id and fails in the conversion, 99 fits but
    // names no run, 1 is running and gets cancelled, and the same 1 given again is no longer found
    // because its run has ended.
    for (const Case& c : {Case{C::Video, -1, "unable to convert task id from command to TaskRequestId", {}},
                          Case{C::Timeline, 99, "Task not found: 99", {}},
                          Case{C::Recordings, 1, "", {"desktop.project.export_recordings.canceled",
                                                      "desktop.project.export_recordings.failed"}},
                          Case{C::Recordings, 1, "Task not found: 1", {}}}) {
        SCOPED_TRACE(c.task_id);
        const base::Status cancelled = call(cmd::exports::cancel_export(c.kind, c.task_id, *exporter));
        // Success is turned into an empty string, so one comparison checks both the outcome and
        // the message.
        EXPECT_EQ(cancelled ? std::string() : cancelled.error().message(), c.error);
        EXPECT_EQ(drain_analytics(), c.events);
    }
}

// Each cancel command finds its own kind's run only: given the id of a running export of
// another kind, or of an import, it answers as for an unknown id, sends no event and leaves
// that run going; given its own kind's, it cancels it.
TEST_F(ExportCommandsTest, ACancelCommandReachesOnlyARunOfItsOwnKind) {
    ASSERT_TRUE(call(exporter->export_video("p", dir / "Demo.mp4", 1.0, 30)));             // 1
    ASSERT_TRUE(call(exporter->export_timeline("p", dir.path(), {})));                      // 2
    ASSERT_TRUE(call(exporter->export_recordings("p", dir.path(), {})));                    // 3
    ASSERT_TRUE(call(exporter->dev_export_render_timeline("p", dir / "dump.json")));         // 4
    // The import goes straight to the task actor, past the exporter. create_request only gives it
    // an id; it is run by the execute() call below.
    auto import = runtime.block_on(exporter->tasks.create_request(
        store::ImportMediaTaskArgs{"p", (dir / "clip.mp4").string(), (dir / "copy.mp4").string()},
        qtask::TaskPriority::High));
    ASSERT_TRUE(import) << import.error().message();
    // The loops below rely on the import being number 5, so the test stops here if the numbering
    // differs.
    ASSERT_EQ((*import)->id, 5u);
    // The handle is kept to check at the end that the import's execution has returned. It is
    // filled inside a task because the spawn takes place on the runtime.
    std::optional<rt::JoinHandle<qtask::TaskExecution>> importing;
    runtime.block_on(run_call([&] { importing.emplace(rt::spawn(exporter->tasks.execute(*import))); }));
    // On a machine of few processors the executor's budget holds the later requests back (the
    // import and the developers' export among them) until the first ones end: the cancels below
    // reach them built or running alike.
    settle();
    // Both queues are emptied, so that anything found in the loop was caused by a refused cancel.
    drain_analytics();
    tapped();

    using C = cmd::exports::CancelledExport;
    struct Kind {
        C cancel;
        std::int32_t own;
        std::string event;
    };
    const std::vector<Kind> kinds{{C::Video, 1, "desktop.project.export_video"},
                                  {C::Timeline, 2, "desktop.project.export_timeline"},
                                  {C::Recordings, 3, "desktop.project.export_recordings"}};
    for (const Kind& kind : kinds) {
        // Three cancel commands, each given the four ids that are not its own, make twelve
        // refusals.
        for (const std::int32_t other : {1, 2, 3, 4, 5}) {
            if (other == kind.own) continue;
            SCOPED_TRACE(kind.event + " given " + std::to_string(other));
            const base::Status cancelled = call(cmd::exports::cancel_export(kind.cancel, other, *exporter));
            ASSERT_FALSE(cancelled);
            EXPECT_EQ(cancelled.error().message(), "Task not found: " + std::to_string(other));
            EXPECT_EQ(drain_analytics(), Events{});
            EXPECT_TRUE(tapped().empty()) << "no run ended";
        }
    }
    // The messages alone would not show a cancel that was passed on and then reported as not
    // found, so the workers' own records are checked too.
    for (const auto& worker : spawner->workers)
        EXPECT_EQ(worker->cancels, std::vector<qtask::TaskRequestId>{}) << "a cancel reached " << worker->name;

    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.event);
        ASSERT_TRUE(call(cmd::exports::cancel_export(kind.cancel, kind.own, *exporter)));
        // Exactly one pair per kind: an extra event would mean that the cancel had ended another
        // export as well.
        EXPECT_EQ(drain_analytics(), (Events{kind.event + ".canceled", kind.event + ".failed"}));
    }
    // The exports cancelled free the budget: the import and the developers' export, never
    // cancelled, run.
    ASSERT_TRUE(quenda::testing::eventually([&] {
        // Settling at each try lets requests that were waiting for the budget move on to a worker.
        settle();
        return spawner->started_request(5) && spawner->started_request(4);
    })) << "the import or the developers' export was cancelled";
    EXPECT_TRUE(spawner->worker_of(5)->runs(5)) << "the import goes on";
    EXPECT_TRUE(spawner->worker_of(4)->runs(4)) << "the developers' export goes on";
    // The import is ended from its worker's side, without any cancel command, so that its
    // execution can return.
    spawner->worker_of(5)->finish(5, std::unexpected(qtask::TaskError::cancelled()));
    settle();
    ASSERT_TRUE(importing->is_finished());
}

}  // namespace
