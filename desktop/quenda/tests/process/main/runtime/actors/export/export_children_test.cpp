// Whole exports from the page's commands: the command dispatch, the scripted save and folder
// dialogs answering paths in a temporary folder, the export actor and the real quenda
// executable's task-worker children doing the work. The video is read back with ffprobe, a
// second export is cancelled through its notification's Cancel command, the recordings are
// compared byte for byte and the timeline document is checked by xmllint. No child is left.

#include <gtest/gtest.h>

#include <quenda/dialog/scripted.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/export_project.hpp>
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/export_handlers.hpp"
#include "process/main/runtime/actors/export/export_actor.hpp"
#include <quenda/app_testing/child_processes.hpp>
#include "tasks/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors;
namespace cmd = actors::command;
namespace K = store::variants::CommandKind;
using quenda::media_testing::MediaFixtures;

fs::path log_root;

using export_tests::names_in;
using export_tests::read_text;

const store::NotificationUpdate* update_of(const store::GenericCommand& command) {
    const auto* update = command.kind.get_if<K::NotificationUpdate>();
    return update != nullptr ? &update->update : nullptr;
}

bool is_final(const store::GenericCommand& command) {
    const store::NotificationUpdate* update = update_of(command);
    return update != nullptr && update->kind && *update->kind != store::NotificationKind::Info;
}

bool is_progress(const store::GenericCommand& command) {
    const store::NotificationUpdate* update = update_of(command);
    return update != nullptr && !update->kind && update->progress;
}

// Reads the queue until `until` holds for a command; every command read is kept.
rt::Task<std::vector<store::GenericCommand>> read_until(rt::mpsc::Receiver<store::GenericCommand>* queue,
                                                        bool (*until)(const store::GenericCommand&)) {
    std::vector<store::GenericCommand> seen;
    while (auto next = co_await queue->recv()) {
        seen.push_back(std::move(*next));
        if (until(seen.back())) break;
    }
    co_return seen;
}

// A report of progress past the start of the timeline, or the export's end.
bool is_past_start_or_final(const store::GenericCommand& command) {
    return is_final(command) || (is_progress(command) && *update_of(command)->progress > 0.0);
}

// The Cancel command of the export whose notification is created among the commands read.
store::GenericCommand cancel_of(const std::vector<store::GenericCommand>& seen) {
    const auto* created = seen.back().kind.get_if<K::NotificationCreate>();
    EXPECT_NE(created, nullptr);
    return **created->notification.actions.at(0).command;
}

bool is_created(const store::GenericCommand& c) { return c.kind.get_if<K::NotificationCreate>() != nullptr; }

// The export and id a Cancel command of an export notification names.
std::pair<cmd::exports::CancelledExport, std::int32_t> cancelled_by(const store::GenericCommand& cancel) {
    using C = cmd::exports::CancelledExport;
    if (const auto* video = cancel.kind.get_if<K::RequestProjectExportVideoCancel>()) return {C::Video, video->task_id};
    if (const auto* timeline = cancel.kind.get_if<K::RequestProjectExportTimelineCancel>())
        return {C::Timeline, timeline->task_id};
    const auto* recordings = cancel.kind.get_if<K::RequestProjectExportRecordingsCancel>();
    EXPECT_NE(recordings, nullptr) << "no export's cancel command";
    return {C::Recordings, recordings != nullptr ? recordings->task_id : -1};
}

struct EarlyCancel {
    base::Status cancelled;
    std::vector<store::GenericCommand> queued;  // what the queue held right after the cancel
};

// Waits on the command queue for an export's notification and, in the same task, runs the
// cancel its Cancel command starts. The export spawns the run that hands its request to the
// task manager only after it has queued the notification, which wakes this task first: the
// cancel comes in between. The run's first step lists the request as running, so no such
// listing queued right after the cancel shows it came before the run.
rt::Task<EarlyCancel> cancel_on_creation(rt::mpsc::Receiver<store::GenericCommand>* queue,
                                         actors::export_::ExportActor exporter) {
    auto reading = read_until(queue, &is_created);
    const std::vector<store::GenericCommand> seen = co_await std::move(reading);
    const auto [kind, id] = cancelled_by(cancel_of(seen));
    EarlyCancel early;
    auto cancelling = cmd::exports::cancel_export(kind, id, std::move(exporter));
    early.cancelled = co_await std::move(cancelling);
    for (auto next = queue->try_recv(); next; next = queue->try_recv()) early.queued.push_back(std::move(*next));
    co_return early;
}

bool is_running_listed(const store::GenericCommand& c) { return c.kind.get_if<K::RunningTaskCreate>() != nullptr; }

enum class Moment { BeforeTheRequestRuns, BeforeAnyWorker, WhileTheWorkerStarts, AtTheFirstReport, MidWay };

class ExportChildren : public ::testing::Test {
protected:
    ExportChildren() {
        quenda::command_testing::analytics_events();
        quenda::tasks::register_task_types();
        project = demo_project(2.0);
        manager.store()->blocking_write()->root.projects.insert_or_assign("p", project);
    }

    void SetUp() override {
        workers.start(d);
        exporter.emplace(actors::export_::ExportActor{*workers.handle, manager, workers.commands.first});
    }
    void TearDown() override {
        exporter.reset();
        workers.stop(d);
    }

    void dispatch(store::GenericCommand command) {
        cmd::CommandActorContext context{
            workers.commands.first, manager,
            actors::window::WindowActorHandle{
                rt::mpsc::channel<actors::window::WindowActorRequest>(actors::window::kRequestCapacity).first,
                rt::broadcast::channel<actors::window::WindowActorEvent>(actors::window::kEventCapacity).first,
                rt::ShutdownSignal{}},
            actors::project::ProjectActorHandle{
                rt::mpsc::channel<actors::project::ProjectActorRequest>(actors::project::kRequestCapacity).first,
                std::make_shared<rt::RwLock<actors::project::ProjectHandleMap>>()},
            actors::account::AccountActorHandle{
                rt::mpsc::channel<actors::account::AccountRequest>(actors::account::kRequestCapacity).first}};
        context.export_ = exporter;
        context.dialog = actors::dialog::DialogActor(manager, scripted);
        const base::Result<bool> handled =
            d.wait(d.spawn(quenda::command_testing::pre_store(std::move(context), std::move(command))));
        ASSERT_TRUE(handled && *handled) << (handled ? "not handled" : handled.error().message());
    }
    std::vector<store::GenericCommand> read(bool (*until)(const store::GenericCommand&)) {
        return d.wait(d.spawn(read_until(&workers.commands.second, until)));
    }
    // Lets the idle workers of the cases before go and waits for them to end, as the rig's stop
    // does: a case that needs its worker started then finds none to take its request at once.
    void let_idle_workers_go() {
        d.settle();
        d.advance(std::chrono::seconds(2));
        for (const pid_t pid : quenda::testing::children()) d.runtime.block_on(quenda::testing::process_end(pid));
        d.advance(std::chrono::seconds(10));
        ASSERT_TRUE(quenda::testing::children().empty()) << "a worker outlived its idle time";
    }
    // Starts the export of `request` with its cancel sent before the export hands its request
    // to the task manager (checked), and reads on to the export's end.
    std::vector<store::GenericCommand> cancel_before_the_request_runs(store::CommandKind request) {
        auto early = d.spawn(cancel_on_creation(&workers.commands.second, *exporter));
        dispatch(scoped(std::move(request)));
        EarlyCancel cancelled = d.wait(std::move(early));
        EXPECT_TRUE(cancelled.cancelled) << cancelled.cancelled.error().message();
        EXPECT_FALSE(std::any_of(cancelled.queued.begin(), cancelled.queued.end(), &is_running_listed))
            << "the cancel came after the request was handed on";
        const auto final = std::find_if(cancelled.queued.begin(), cancelled.queued.end(), &is_final);
        if (final != cancelled.queued.end()) return {cancelled.queued.begin(), std::next(final)};
        return read(&is_final);
    }
    // The project "p": one take of a 1080p screen and a microphone, `seconds` long.
    store::Project demo_project(double seconds) {
        const fs::path screen = made.h264("mp4", {.width = 1920, .height = 1080, .fps = 30, .seconds = seconds}, false);
        const fs::path voice = made.wav({.seconds = seconds});
        export_tests::ExportProject p;
        p.scene("s", "O")
            .take("s", "t", 1.0)
            .source("scr", "Screen", store::SourceKind::Screen{false})
            .source("mic", "Mic", store::SourceKind::Microphone{})
            .clip("s", "t", "c-scr", screen, {store::MediaTrack::Video}, "scr", 0.0, seconds)
            .clip("s", "t", "c-mic", voice, {store::MediaTrack::Audio}, "mic", 0.0, seconds);
        return p.build();
    }
    // Five seconds: its video export takes a while.
    void use_five_second_project() {
        manager.store()->blocking_write()->root.projects.insert_or_assign("p", demo_project(5.0));
    }
    static store::GenericCommand scoped(store::CommandKind kind) {
        return store::GenericCommand{.kind = std::move(kind), .scope = store::Scope(store::ProjectScope{"p"})};
    }

    MediaFixtures made;
    quenda::testing::TempDir out;
    quenda::testing::TempDir home;
    quenda::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    store::Project project;
    store::StoreManager manager;
    std::shared_ptr<quenda::dialog::ScriptedDialogs> scripted = std::make_shared<quenda::dialog::ScriptedDialogs>();
    // After what the runtime's tasks use, so that they end first.
    qtask::testing::Driver d;
    quenda::testing::RealTaskWorkers workers;
    std::optional<actors::export_::ExportActor> exporter;
};

TEST_F(ExportChildren, AVideoExportCompletesAndASecondOneIsCancelledThroughItsNotification) {
    scripted->answer_file(out / "Demo.mp4");
    dispatch(scoped(K::RequestProjectExportVideo{0.5, 30}));
    const auto first = read(&is_final);
    ASSERT_TRUE(is_final(first.back()));
    EXPECT_EQ(update_of(first.back())->title, "Export complete");
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), &is_progress));
    const fs::path video = out / "Demo.mp4";
    EXPECT_EQ(names_in(out.path()), std::set<std::string>{"Demo.mp4"});
    export_tests::expect_exported_video(video, "960", "540", 2.0);

    scripted->answer_file(out / "Second.mp4");
    dispatch(scoped(K::RequestProjectExportVideo{1.0, 30}));
    const auto running = read(&is_progress);
    const auto made_at = std::find_if(running.begin(), running.end(), [](const store::GenericCommand& c) {
        return c.kind.get_if<K::NotificationCreate>() != nullptr;
    });
    ASSERT_NE(made_at, running.end());
    const auto* created = made_at->kind.get_if<K::NotificationCreate>();
    const store::NotificationAction& cancel = created->notification.actions.at(0);
    ASSERT_EQ(cancel.label, "Cancel");
    dispatch(**cancel.command);
    const auto second = read(&is_final);
    EXPECT_EQ(update_of(second.back())->title, "Export cancelled");
    EXPECT_EQ(names_in(out.path()), std::set<std::string>{"Demo.mp4"}) << "nothing of the cancelled export";
}

// Each export is recorded for the next start's sweep from before any worker runs it (the
// executor held), in the record of what it leaves (a hidden file beside its output, a building
// folder beside the folder it names), and once it has finished its entry has gone.
TEST_F(ExportChildren, AnExportIsRecordedFromBeforeItsWorkerUntilItHasFinished) {
    quenda::testing::TempDir data;
    exporter->unfinished = actors::export_::unfinished_records_in(data.path());
    const auto recorded = [&](bool folders) {
        auto entries = (folders ? actors::export_::unfinished_folder_exports_in(data.path())
                                : actors::export_::unfinished_exports_in(data.path()))
                           ->entries();
        EXPECT_TRUE(entries) << entries.error().message();
        return entries ? *entries : std::vector<fs::path>{};
    };
    struct Case {
        const char* what;
        store::CommandKind request;
        fs::path answer;
        fs::path entry;
        bool folders;
    };
    const std::vector<Case> cases{
        {"a video", K::RequestProjectExportVideo{0.5, 30}, out / "Demo.mp4", out / "Demo.mp4", false},
        {"the recordings", K::RequestProjectExportRecordings{store::ExportRecordingsOptions{false}}, out.path(),
         out / "Demo", true},
        {"the developers' timeline dump", K::RequestDevExportRenderTimeline{}, out / "dump.json", out / "dump.json",
         false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.wait(d.spawn(workers.handle->hold(qtask::TaskPriority::High, std::chrono::seconds(10))));
        scripted->answer_file(c.answer);
        dispatch(scoped(c.request));
        (void)read(&is_created);
        EXPECT_EQ(recorded(c.folders), std::vector<fs::path>{c.entry}) << "not recorded before its worker ran";
        EXPECT_EQ(recorded(!c.folders), std::vector<fs::path>{});
        d.advance(std::chrono::seconds(11));
        const auto ended = read(&is_final);
        EXPECT_TRUE(update_of(ended.back())->title->ends_with("complete")) << *update_of(ended.back())->title;
        EXPECT_TRUE(quenda::testing::eventually([&] {
            d.settle();
            return recorded(c.folders).empty();
        })) << "the finished export stayed recorded";
    }
}

TEST_F(ExportChildren, RecordingsAreCopiesAndTheTimelineIsAValidDocumentBesideItsMedia) {
    scripted->answer_file(out.path());
    dispatch(scoped(K::RequestProjectExportRecordings{store::ExportRecordingsOptions{false}}));
    const auto recorded = read(&is_final);
    EXPECT_EQ(update_of(recorded.back())->title, "Export complete");
    const fs::path folder = out / "Demo";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"S1_T1_Screen.mp4", "S1_T1_Mic.wav"}));
    const store::Scene& scene = project.scenes.at("s");
    const auto location = [&](const std::string& clip) {
        return fs::path(*project.medias.at(scene.takes.at("t").clips.at(clip).media).location);
    };
    EXPECT_EQ(read_text(folder / "S1_T1_Screen.mp4"), read_text(location("c-scr")));
    EXPECT_EQ(read_text(folder / "S1_T1_Mic.wav"), read_text(location("c-mic")));

    const fs::path timelines = out / "timelines";
    fs::create_directories(timelines);
    scripted->answer_file(timelines);
    dispatch(scoped(K::RequestProjectExportTimeline{store::ExportTimelineOptions{store::ExportTimelineFormat::DaVinciXML,
                                                                                  true}}));
    const auto exported = read(&is_final);
    EXPECT_EQ(update_of(exported.back())->title, "Export complete");
    const fs::path document = timelines / "Demo" / "project.xml";
    ASSERT_TRUE(fs::exists(document));
    EXPECT_EQ(std::system(("xmllint --noout " + document.string()).c_str()), 0);
    EXPECT_EQ(names_in(timelines / "Demo" / "medias"), (std::set<std::string>{"S1_Screen.mp4", "S1_Mic.wav"}));
}

// A cancel through the notification at each moment of a video export of five seconds into a
// file of that name that exists already: before the export has handed its request to the task
// manager, held in the executor (the task manager's hold on the manual clock) so that no
// worker exists when the cancel comes, sent while the worker is being started (the workers of
// the cases before gone), at the first progress report (sent before the first frame is taken)
// and at a later one, part of the way through. Each ends "Export cancelled", leaves nothing of
// its own in the folder (under the chosen name or a hidden one) and the existing file as it was.
TEST_F(ExportChildren, ACancelAtAnyMomentBeforeTheEndStopsTheVideoExportAndKeepsTheReplacedFile) {
    use_five_second_project();

    const std::vector<std::pair<std::string, Moment>> moments{
        {"before the request runs", Moment::BeforeTheRequestRuns},
        {"before any worker", Moment::BeforeAnyWorker},
        {"while the worker starts", Moment::WhileTheWorkerStarts},
        {"at the first report", Moment::AtTheFirstReport},
        {"mid-way", Moment::MidWay}};
    const fs::path existing = out / "Demo.mp4";
    for (const auto& [name, moment] : moments) {
        SCOPED_TRACE(name);
        std::ofstream(existing, std::ios::binary) << "an earlier export";  // whatever a case before did
        let_idle_workers_go();
        std::vector<store::GenericCommand> ended;
        if (moment == Moment::BeforeTheRequestRuns) {
            scripted->answer_file(existing);
            ended = cancel_before_the_request_runs(K::RequestProjectExportVideo{1.0, 30});
        } else {
            if (moment == Moment::BeforeAnyWorker)
                d.wait(d.spawn(workers.handle->hold(qtask::TaskPriority::High, std::chrono::seconds(10))));
            scripted->answer_file(existing);
            dispatch(scoped(K::RequestProjectExportVideo{1.0, 30}));
            const store::GenericCommand cancel = cancel_of(read(&is_created));
            if (moment == Moment::AtTheFirstReport) (void)read(&is_progress);
            if (moment == Moment::MidWay) {
                const auto reported = read(&is_past_start_or_final);
                ASSERT_FALSE(is_final(reported.back())) << "the export ended before any report past its start";
            }
            dispatch(cancel);
            if (moment == Moment::BeforeAnyWorker) d.advance(std::chrono::seconds(11));
            ended = read(&is_final);
        }
        ASSERT_TRUE(is_final(ended.back()));
        EXPECT_EQ(update_of(ended.back())->title, "Export cancelled");
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"Demo.mp4"}) << "nothing of the cancelled export";
        EXPECT_TRUE(read_text(existing) == "an earlier export") << "the existing file was replaced";
    }
}

// The folder exports cancelled before their worker has connected (before their request is
// handed to the task manager, held in the executor, or while the worker is started, the
// workers of the cases before gone), beside a folder of the name they would take: each ends
// "Export cancelled", leaves no folder of its own (under a free variant of the name or a
// hidden one) and the existing folder as it was.
TEST_F(ExportChildren, ACancelBeforeTheWorkerHasConnectedStopsTheFolderExportsAndLeavesNothing) {
    const fs::path existing = out / "Demo";
    fs::create_directories(existing);
    std::ofstream(existing / "kept.txt", std::ios::binary) << "an earlier export";
    struct Case {
        std::string name;
        store::CommandKind request;
        Moment moment;
    };
    const store::CommandKind recordings = K::RequestProjectExportRecordings{store::ExportRecordingsOptions{false}};
    const store::CommandKind timeline =
        K::RequestProjectExportTimeline{store::ExportTimelineOptions{store::ExportTimelineFormat::DaVinciXML, true}};
    const std::vector<Case> cases{{"recordings before the request runs", recordings, Moment::BeforeTheRequestRuns},
                                  {"recordings before any worker", recordings, Moment::BeforeAnyWorker},
                                  {"recordings while the worker starts", recordings, Moment::WhileTheWorkerStarts},
                                  {"timeline before the request runs", timeline, Moment::BeforeTheRequestRuns},
                                  {"timeline before any worker", timeline, Moment::BeforeAnyWorker},
                                  {"timeline while the worker starts", timeline, Moment::WhileTheWorkerStarts}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        let_idle_workers_go();
        scripted->answer_file(out.path());
        std::vector<store::GenericCommand> ended;
        if (c.moment == Moment::BeforeTheRequestRuns) {
            ended = cancel_before_the_request_runs(c.request);
        } else {
            if (c.moment == Moment::BeforeAnyWorker)
                d.wait(d.spawn(workers.handle->hold(qtask::TaskPriority::High, std::chrono::seconds(10))));
            dispatch(scoped(c.request));
            dispatch(cancel_of(read(&is_created)));
            if (c.moment == Moment::BeforeAnyWorker) d.advance(std::chrono::seconds(11));
            ended = read(&is_final);
        }
        ASSERT_TRUE(is_final(ended.back()));
        EXPECT_EQ(update_of(ended.back())->title, "Export cancelled");
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"Demo"}) << "nothing of the cancelled export";
        EXPECT_EQ(names_in(existing), std::set<std::string>{"kept.txt"});
        EXPECT_EQ(read_text(existing / "kept.txt"), "an earlier export");
    }
}

// The quit's step while a video export writes, part of the way through: once it returns, the
// export has ended "Export cancelled" and removed its unfinished file, its worker still there
// (the runtime's end drops the workers only afterwards); no "canceled" event, the user did not
// cancel. An export asked for afterwards ends cancelled without writing anything.
TEST_F(ExportChildren, AQuitEndsARunningExportBeforeItReturnsAndEveryLaterOneBeforeItRuns) {
    use_five_second_project();
    scripted->answer_file(out / "Demo.mp4");
    dispatch(scoped(K::RequestProjectExportVideo{1.0, 30}));
    const auto reported = read(&is_past_start_or_final);
    ASSERT_FALSE(is_final(reported.back())) << "the export ended before any report past its start";
    quenda::command_testing::drain_analytics();

    d.wait(d.spawn(exporter->shutdown()));
    EXPECT_EQ(names_in(out.path()), std::set<std::string>{}) << "nothing of the export once the quit's step is done";
    EXPECT_FALSE(quenda::testing::children().empty()) << "the worker was still there";
    const auto ended = read(&is_final);
    EXPECT_EQ(update_of(ended.back())->title, "Export cancelled");
    const std::vector<std::string> events = quenda::command_testing::drain_analytics();
    EXPECT_EQ(std::count(events.begin(), events.end(), "desktop.project.export_video.canceled"), 0);

    scripted->answer_file(out / "Later.mp4");
    dispatch(scoped(K::RequestProjectExportVideo{1.0, 30}));
    const auto later = read(&is_final);
    EXPECT_EQ(update_of(later.back())->title, "Export cancelled");
    EXPECT_EQ(names_in(out.path()), std::set<std::string>{});
}

}  // namespace

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "exports-test", log_root); }
