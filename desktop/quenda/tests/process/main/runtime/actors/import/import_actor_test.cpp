// The import actor over the task actor with scripted workers (the test answers or cancels
// each run), a project whose media folder is a real temporary directory, and the analytics
// queue captured.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/command/media_import.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace imp = quenda::process::main::runtime::actors::import;
namespace project = quenda::process::main::runtime::actors::project;
namespace K = store::variants::CommandKind;
using quenda::command_testing::drain_analytics;
using quenda::log::Level;
using quenda::media_testing_helpers::add_project;
using quenda::media_testing_helpers::Calls;
using quenda::media_testing_helpers::Imported;
using quenda::media_testing_helpers::record_call;
using quenda::media_testing_helpers::run_import;
using quenda::task::testing::run_call;

class ImportActorTest : public quenda::command_testing::ActorTest {
protected:
    ImportActorTest() {
        quenda::tasks::register_task_types();
        fs::create_directories(bundle / "medias");
    }

    void SetUp() override {
        start();
        spawner->clock = clock;
        runtime.block_on(add_project(project_handle.project_handles, "p", bundle.path()));
        runtime.block_on(run_call([&] {
            auto tasks = quenda::media_testing_helpers::scripted_task_actor(spawner, queue.first);
            actor.emplace(imp::ImportActor{std::move(tasks), tap.first, project_handle});
        }));
        drain_analytics();
    }

    rt::JoinHandle<Imported> begin(std::string project_id, fs::path file, std::optional<imp::ImportProgress> progress) {
        std::optional<rt::JoinHandle<Imported>> join;
        runtime.block_on(run_call([&] { join.emplace(rt::spawn(run_import(*actor, project_id, file, progress))); }));
        settle();
        return std::move(*join);
    }
    Imported end(rt::JoinHandle<Imported> join) {
        settle();
        return runtime.block_on(qtask::testing::join(std::move(join)));
    }

    quenda::testing::TempDir bundle;
    quenda::testing::TempDir sources;
    std::shared_ptr<qtask::testing::SpawnerScript> spawner = std::make_shared<qtask::testing::SpawnerScript>();
    std::optional<imp::ImportActor> actor;
};

TEST_F(ImportActorTest, AnImportWritesIdDotExtensionAndCreatesAReadyMedia) {
    const Calls calls = std::make_shared<Calls::element_type>();
    auto join = begin("p", sources / "talk.MP4", [calls](qtask::TaskRequestId id, float percentage) {
        return record_call(calls, id, percentage);
    });
    ASSERT_EQ(spawner->started->size(), 1u);
    const auto request = spawner->worker_of(1)->active.at(0);
    EXPECT_EQ(request->kind, "import_media");
    EXPECT_EQ(request->priority, qtask::TaskPriority::High);
    const auto& args = *request->args.get_if<store::ImportMediaTaskArgs>();
    EXPECT_EQ(args.project_id, "p");
    EXPECT_EQ(args.file_path, sources / "talk.MP4");
    EXPECT_EQ(args.target_path.parent_path(), bundle / "medias");
    const std::string name = args.target_path.filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.MP4")))
        << name;
    // The first progress call, before any update of the task.
    EXPECT_EQ(*calls, (Calls::element_type{{1, 0.0F}}));

    store::ImportMediaTaskResult result;
    result.imported_path = args.target_path;
    result.tracks = {store::MediaTrack::Video, store::MediaTrack::Audio};
    result.duration = 4.5;
    spawner->worker_of(1)->finish(1, qtask::testing::ok(result));
    const Imported imported = end(std::move(join));
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->id + ".MP4", name);
    EXPECT_EQ(imported->status, store::MediaStatus(store::MediaStatus::Ready{}));
    EXPECT_EQ(imported->tracks, result.tracks);
    EXPECT_EQ(imported->duration, 4.5);
    EXPECT_EQ(imported->location, args.target_path.string());
    EXPECT_FALSE(imported->transcription_status);
    EXPECT_EQ(tapped(), (std::vector<store::GenericCommand>{store::GenericCommand{
                            .kind = K::MediaCreate{*imported}, .scope = store::Scope(store::MediaScope{"p", imported->id})}}));
    EXPECT_EQ(drain_analytics(), (std::vector<std::string>{"desktop.media.import.started", "desktop.media.import.succeeded"}));
    EXPECT_TRUE(logs.contains(Level::Info, imp::kLogTarget, "Starting media import from " + (sources / "talk.MP4").string()));
}

TEST_F(ImportActorTest, NoExtensionOrAProjectThatIsNotOpenFailsBeforeAnyTask) {
    struct Case {
        const char* project;
        const char* file;
        const char* error;
    };
    for (const Case& c : {Case{"p", "README", "Input file has no extension"}, Case{"p", ".hidden", "Input file has no extension"},
                          Case{"closed", "talk.mp4", "Project not found"}}) {
        const Imported imported = end(begin(c.project, sources / c.file, std::nullopt));
        ASSERT_FALSE(imported) << c.file;
        EXPECT_EQ(imported.error().message(), c.error) << c.file;
        EXPECT_EQ(drain_analytics(), std::vector<std::string>{"desktop.media.import.started"}) << c.file;
    }
    EXPECT_TRUE(spawner->started->empty());
    EXPECT_TRUE(tapped().empty());
}

TEST_F(ImportActorTest, CancellingThroughTheProgressIdFailsTheImport) {
    const Calls calls = std::make_shared<Calls::element_type>();
    auto join = begin("p", sources / "voice.wav", [calls](qtask::TaskRequestId id, float percentage) {
        return record_call(calls, id, percentage);
    });
    ASSERT_EQ(calls->size(), 1u);
    const auto cancelled = runtime.block_on(actor->cancel_import(calls->at(0).first));
    EXPECT_TRUE(cancelled) << cancelled.error().message();
    const Imported imported = end(std::move(join));
    ASSERT_FALSE(imported);
    EXPECT_EQ(logs.matching("Failed to run import media task: ").size(), 1u);
    EXPECT_EQ(drain_analytics(), (std::vector<std::string>{"desktop.media.import.started", "desktop.media.import.failed"}));
    EXPECT_TRUE(tapped().empty());
}

// The import's cancel reaches an import only: given a running export's id, an unknown id or
// the id of an import that has ended, it answers as for an unknown id, cancels nothing and
// sends no canceled event; the export runs on to its end.
TEST_F(ImportActorTest, TheCancelReachesOnlyARunningImport) {
    // An import that ended first (the executor's budget may hold a second run back on a
    // machine of few processors): its id is no longer a running import's.
    auto join = begin("p", sources / "talk.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 1u);
    const qtask::TaskRequestId import_id = spawner->started->back();
    store::ImportMediaTaskResult imported;
    imported.duration = 1.0;
    spawner->worker_of(import_id)->finish(import_id, qtask::testing::ok(imported));
    ASSERT_TRUE(end(std::move(join)));

    store::ExportVideoTaskArgs video;
    video.output_path = sources / "Demo.mp4";
    video.resolution_multiplier = 1.0;
    video.fps = 30;
    auto exporting = runtime.block_on(actor->tasks.create_request(std::move(video), qtask::TaskPriority::Normal));
    ASSERT_TRUE(exporting) << exporting.error().message();
    const qtask::TaskRequestId export_id = (*exporting)->id;
    std::optional<rt::JoinHandle<qtask::TaskExecution>> execution;
    runtime.block_on(run_call([&] { execution.emplace(rt::spawn(actor->tasks.execute(*exporting))); }));
    settle();
    ASSERT_TRUE(spawner->started_request(export_id));
    drain_analytics();
    tapped();

    for (const qtask::TaskRequestId id : {export_id, import_id, qtask::TaskRequestId{99}}) {
        SCOPED_TRACE(id);
        const base::Status cancelled =
            runtime.block_on(quenda::process::main::runtime::actors::command::media_import::cancel_media_import(
                static_cast<std::int32_t>(id), *actor));
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().message(), "Task not found: " + std::to_string(id));
        EXPECT_EQ(drain_analytics(), std::vector<std::string>{}) << "no canceled event";
    }
    for (const auto& worker : spawner->workers)
        EXPECT_EQ(worker->cancels, std::vector<qtask::TaskRequestId>{}) << "a cancel reached " << worker->name;

    EXPECT_TRUE(spawner->worker_of(export_id)->runs(export_id)) << "the export goes on";
    spawner->worker_of(export_id)->finish(export_id, qtask::testing::ok(store::ExportVideoTaskResult{}));
    settle();
    ASSERT_TRUE(execution->is_finished());
    const qtask::TaskExecution done = runtime.block_on(qtask::testing::join(std::move(*execution)));
    EXPECT_TRUE(done) << done.error().message();
}


// The quit's step: every running import is cancelled as its Cancel would be, and the step ends
// only once each has ended; an import asked for after it ends cancelled before its task runs.
// Neither records a media.
TEST_F(ImportActorTest, AQuitCancelsTheRunningImportsAndEndsOnceTheyHaveEnded) {
    auto join = begin("p", sources / "talk.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 1u);
    const qtask::TaskRequestId id = spawner->started->back();
    std::optional<rt::JoinHandle<void>> quitting;
    runtime.block_on(run_call([&] { quitting.emplace(rt::spawn(actor->shutdown())); }));
    const Imported imported = end(std::move(join));
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imp::is_import_cancelled(imported.error())) << imported.error().message();
    std::vector<qtask::TaskRequestId> cancels;
    for (const auto& worker : spawner->workers) cancels.insert(cancels.end(), worker->cancels.begin(), worker->cancels.end());
    EXPECT_EQ(cancels, std::vector<qtask::TaskRequestId>{id});
    ASSERT_TRUE(quitting->is_finished()) << "the quit's step never ended";

    auto asked_later = begin("p", sources / "voice.wav", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 1u) << "an import asked for after the quit ran";
    const Imported later = end(std::move(asked_later));
    ASSERT_FALSE(later);
    EXPECT_TRUE(imp::is_import_cancelled(later.error())) << later.error().message();
    EXPECT_TRUE(tapped().empty());
}

// The real scene import's handler, its file given, sending to `commands`.
rt::Task<base::Status> import_into_scene(imp::ImportActor importer, quenda::process::main::runtime::actors::dialog::DialogActor dialog,
                                         quenda::process::main::runtime::actors::CommandSender commands, fs::path file) {
    auto importing = quenda::process::main::runtime::actors::command::media_import::handle_media_import(
        "p", file.string(), "s1", true, std::move(dialog), std::move(commands), std::move(importer));
    co_return co_await std::move(importing);
}

template <class Kind>
std::size_t commands_of_kind(const std::vector<store::GenericCommand>& commands) {
    return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](const store::GenericCommand& c) {
        return c.kind.get_if<Kind>() != nullptr;
    }));
}

// The real background import's handler, its file given, sending to `commands`.
rt::Task<base::Status> import_as_background(imp::ImportActor importer,
                                            quenda::process::main::runtime::actors::dialog::DialogActor dialog,
                                            quenda::process::main::runtime::actors::CommandSender commands, fs::path file) {
    auto importing = quenda::process::main::runtime::actors::command::media_import::handle_background_media_import(
        "p", file.string(), std::nullopt, std::move(dialog), std::move(commands), std::move(importer));
    co_return co_await std::move(importing);
}

using ImportHandler = rt::Task<base::Status> (*)(imp::ImportActor, quenda::process::main::runtime::actors::dialog::DialogActor,
                                                 quenda::process::main::runtime::actors::CommandSender, fs::path);
struct HeldShareCase {
    const char* what;
    ImportHandler handler;
    const char* extension;
};
class ImportsFromAHeldShare : public ImportActorTest, public ::testing::WithParamInterface<HeldShareCase> {};

// Two imports whose source lies on a share that does not answer, in a scene or as the
// background: their looks at the source wait without the runtime's thread and before any import
// hold, so that an import from another folder runs to its task and the quit's step ends
// meanwhile; each then fails once the bound has run out, naming the share's folder.
TEST_P(ImportsFromAHeldShare, HoldUpNoOtherImportNorTheQuit) {
    using quenda::project_testing::HungFolder;
    const HeldShareCase& c = GetParam();
    quenda::testing::TempDir share;
    for (const char* name : {"a", "b"}) std::ofstream(share / (std::string(name) + c.extension)) << name;
    std::ofstream(sources / "talk.mp4") << "talk";
    HungFolder hung(share.path());
    const quenda::media_testing_helpers::LetGoAfterLimit let_go([&hung] { hung.release(); });
    const auto run_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };
    std::vector<rt::JoinHandle<base::Status>> held;
    runtime.block_on(run_call([&] {
        for (const char* name : {"a", "b"})
            held.push_back(rt::spawn(c.handler(*actor, *context(tap.first).dialog, tap.first, share / (std::string(name) + c.extension))));
    }));
    // The first look waits in the share, the second for its turn behind it.
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() == 1 && quenda::folder_calls::answers_awaited() == 2; }))
        << "the imports' looks never reached the share";

    // Run without a settle, whose wait for the manual clock waits for the held looks too.
    std::optional<rt::JoinHandle<Imported>> elsewhere;
    runtime.block_on(run_call([&] { elsewhere.emplace(rt::spawn(run_import(*actor, "p", sources / "talk.mp4", std::nullopt))); }));
    EXPECT_TRUE(run_until([&] { return spawner->started->size() == 1; })) << "the import from another folder did not start";
    std::optional<rt::JoinHandle<void>> quitting;
    runtime.block_on(run_call([&] { quitting.emplace(rt::spawn(actor->shutdown())); }));
    EXPECT_TRUE(run_until([&] { return quitting->is_finished() && elsewhere->is_finished(); }))
        << "the quit's step waited for the looks at the share";
    EXPECT_EQ(HungFolder::waiting(), 1u);

    ASSERT_TRUE(run_until([&] {
        clock.advance(quenda::folder_calls::kAnswerBound);
        return std::ranges::all_of(held, [](const auto& each) { return each.is_finished(); });
    })) << "the imports from the share were never answered";
    for (auto& each : held) {
        const base::Status status = runtime.block_on(qtask::testing::join(std::move(each)));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "The drive did not answer: " + share.path().string());
    }
    hung.release();
}

INSTANTIATE_TEST_SUITE_P(Handlers, ImportsFromAHeldShare,
                         ::testing::Values(HeldShareCase{"scene", &import_into_scene, ".mp4"},
                                           HeldShareCase{"background", &import_as_background, ".png"}),
                         [](const auto& info) { return std::string(info.param.what); });

// An import whose task finishes as the quit begins, before the quit's cancel reaches it, is
// recorded: its media is queued, and the quit's step ends only once the handler has queued
// what follows it too (its take and the take's place on the timeline), for the command actor
// to apply before the projects are saved. Its copy stays, named by the media.
TEST_F(ImportActorTest, AnImportThatFinishesAsTheProgramQuitsIsRecordedWithWhatItsHandlerAdds) {
    const fs::path file = sources / "talk.mp4";
    std::ofstream(file) << "a clip";
    // Room for the notification, its first progress, its removal and the take: the take's
    // timeline step waits until the test reads.
    auto handler_channel = rt::mpsc::channel<store::GenericCommand>(4);
    std::optional<rt::JoinHandle<base::Status>> handler;
    runtime.block_on(run_call([&] {
        handler.emplace(rt::spawn(import_into_scene(*actor, *context(tap.first).dialog, handler_channel.first, file)));
    }));
    settle();
    ASSERT_EQ(spawner->started->size(), 1u);
    const qtask::TaskRequestId id = spawner->started->back();
    const auto& args = *spawner->worker_of(id)->active.at(0)->args.get_if<store::ImportMediaTaskArgs>();
    const fs::path copy = args.target_path;
    std::ofstream(copy) << "the whole copy";
    store::ImportMediaTaskResult result;
    result.imported_path = copy;
    result.tracks = {store::MediaTrack::Video};
    result.duration = 1.0;
    std::optional<rt::JoinHandle<void>> quitting;
    runtime.block_on(run_call([&] {
        quitting.emplace(rt::spawn(actor->shutdown()));
        spawner->worker_of(id)->finish(id, qtask::testing::ok(result));
    }));
    settle();
    const std::vector<store::GenericCommand> recorded = tapped();
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_TRUE(recorded[0].kind.get_if<K::MediaCreate>());
    EXPECT_FALSE(quitting->is_finished()) << "the quit's step ended before the handler had queued its take's timeline step";

    std::vector<store::GenericCommand> handled;
    while (!handler->is_finished()) {
        while (auto command = handler_channel.second.try_recv()) handled.push_back(std::move(*command));
        settle();
    }
    while (auto command = handler_channel.second.try_recv()) handled.push_back(std::move(*command));
    EXPECT_TRUE(runtime.block_on(qtask::testing::join(std::move(*handler))));
    EXPECT_EQ(commands_of_kind<K::TakeCreate>(handled), 1u);
    EXPECT_EQ(commands_of_kind<K::ProjectTimelineTakeAddToScene>(handled), 1u);
    settle();
    ASSERT_TRUE(quitting->is_finished()) << "the quit's step never ended";
    EXPECT_TRUE(fs::exists(copy)) << "the recorded media's copy was removed";
    EXPECT_EQ(logs.matching("Failed to run import media task: ").size(), 0u);
}

// Where the media can no longer be queued (the command actor has gone with its queue), no copy
// stays in the project, named by no media.
TEST_F(ImportActorTest, AnImportWhoseMediaCannotBeQueuedLeavesNoCopy) {
    auto closed = rt::mpsc::channel<store::GenericCommand>(1);
    { const auto gone = std::move(closed.second); }
    imp::ImportActor refused{actor->tasks, closed.first, actor->projects};
    std::optional<rt::JoinHandle<Imported>> join;
    runtime.block_on(run_call([&] { join.emplace(rt::spawn(run_import(refused, "p", sources / "talk.mp4", std::nullopt))); }));
    settle();
    ASSERT_EQ(spawner->started->size(), 1u);
    const qtask::TaskRequestId id = spawner->started->back();
    const fs::path copy = spawner->worker_of(id)->active.at(0)->args.get_if<store::ImportMediaTaskArgs>()->target_path;
    std::ofstream(copy) << "the whole copy";
    store::ImportMediaTaskResult result;
    result.imported_path = copy;
    result.duration = 1.0;
    spawner->worker_of(id)->finish(id, qtask::testing::ok(result));
    const Imported imported = end(std::move(*join));
    ASSERT_FALSE(imported);
    EXPECT_FALSE(fs::exists(copy)) << "the copy stayed in the project";
}

// A failed or cancelled import sweeps the media folder of the hidden copies no import holds
// (a worker ended mid-copy leaves its own), and keeps those a running import holds.
TEST_F(ImportActorTest, AFailedImportRemovesTheHiddenCopiesNoImportHolds) {
    const fs::path medias = bundle / "medias";
    const fs::path abandoned = medias / ".0f8fad5b-d9cb-469f-a165-70867728950e.mp4.0123456789abcdef.part";
    const fs::path held = medias / ".7c9e6679-7425-40de-944b-e07fc1f90ae7.mov.fedcba9876543210.part";
    std::ofstream(abandoned) << "left by a killed worker";
    std::ofstream(held) << "being copied";
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto join = begin("p", sources / "talk.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 1u);
    ASSERT_TRUE(runtime.block_on(actor->cancel_import(spawner->started->back())));
    const Imported imported = end(std::move(join));
    ::close(holder);
    ASSERT_FALSE(imported);
    EXPECT_FALSE(fs::exists(abandoned)) << "a copy no import held stayed";
    EXPECT_TRUE(fs::exists(held)) << "a running import's copy was removed";
}

// What p's import does in its media folder once its run has ended, and how it then ends.
struct FolderStepCase {
    const char* what;
    bool run_fails;       // p's run fails (its folder is swept), else it finishes (its copy is named)
    const char* warning;  // what the warning says before p's media folder
};
class AFolderStepThatDoesNotAnswer : public ImportActorTest, public ::testing::WithParamInterface<FolderStepCase> {};

// p's media folder opens never (its drive holds each open) when p's run has ended: the step the
// import then takes in the folder (the sweep after a failed run, the copy's name after a finished
// one) holds no thread of the runtime, so that an import into q is answered meanwhile; p's is
// answered once the step's bound has run out (with its run's failure, or recorded, its copy
// unnamed), and a warning names p's media folder.
TEST_P(AFolderStepThatDoesNotAnswer, HoldsUpNoOtherImport) {
    const FolderStepCase& c = GetParam();
    quenda::testing::TempDir other;
    fs::create_directories(other / "medias");
    runtime.block_on(add_project(project_handle.project_handles, "q", other.path()));
    const auto run_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };
    auto into_p = begin("p", sources / "talk.mp4", std::nullopt);
    auto into_q = begin("q", sources / "voice.wav", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 2u);
    const qtask::TaskRequestId p_task = spawner->started->at(0);
    const qtask::TaskRequestId q_task = spawner->started->at(1);
    const auto finished = [&](qtask::TaskRequestId task) {
        store::ImportMediaTaskResult result;
        result.imported_path = spawner->worker_of(task)->active.at(0)->args.get_if<store::ImportMediaTaskArgs>()->target_path;
        result.duration = 1.0;
        return qtask::testing::ok(result);
    };

    const fs::path medias = bundle / "medias";
    quenda::project_testing::HungFolder hung(medias, quenda::project_testing::HungFolder::Holds::OnlyOpen);
    const quenda::media_testing_helpers::LetGoAfterLimit let_go([&hung] { hung.release(); });
    const std::string failure = "Failed to read from source file: gone";
    spawner->worker_of(p_task)->finish(p_task, c.run_fails ? std::unexpected(qtask::TaskError::other(failure)) : finished(p_task));
    ASSERT_TRUE(run_until([] { return quenda::project_testing::HungFolder::waiting() > 0; }))
        << "p's step never reached its folder";

    spawner->worker_of(q_task)->finish(q_task, finished(q_task));
    ASSERT_TRUE(run_until([&] { return into_q.is_finished(); })) << "q's import was not answered while p's folder holds";
    const Imported q_imported = runtime.block_on(qtask::testing::join(std::move(into_q)));
    EXPECT_TRUE(q_imported) << q_imported.error().message();
    EXPECT_FALSE(into_p.is_finished()) << "p's import ended though its step never returns";

    ASSERT_TRUE(run_until([&] {
        clock.advance(quenda::folder_calls::kAnswerBound);
        return into_p.is_finished();
    })) << "p's import was never answered";
    const Imported p_imported = runtime.block_on(qtask::testing::join(std::move(into_p)));
    if (c.run_fails) {
        ASSERT_FALSE(p_imported);
        EXPECT_NE(p_imported.error().message().find(failure), std::string::npos) << p_imported.error().message();
    } else {
        EXPECT_TRUE(p_imported) << p_imported.error().message();
    }
    EXPECT_TRUE(logs.contains(Level::Warn, imp::kLogTarget, std::string(c.warning) + "The drive did not answer: " + medias.string()));
    hung.release();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AFolderStepThatDoesNotAnswer,
    ::testing::Values(FolderStepCase{"sweep", true, "Failed to sweep the media folder after a failed import: "},
                      FolderStepCase{"name", false, "Failed to name the imported copy: "}),
    [](const auto& info) { return std::string(info.param.what); });

// What another account puts at the copy's name once the copy is not there is never removed by
// the import: not after a run that failed because its copy was replaced as it was written, nor
// after a run whose copy was named, then replaced before its media could be queued (the queue
// full, then gone).
TEST_F(ImportActorTest, AFileThatTookTheCopysPlaceStays) {
    const std::string theirs = "another account's file";
    struct Case {
        const char* name;
        bool named;
    };
    for (const Case c : {Case{"failed run", false}, Case{"named copy, media not queued", true}}) {
        SCOPED_TRACE(c.name);
        auto queue = rt::mpsc::channel<store::GenericCommand>(1);
        ASSERT_TRUE(queue.first.try_send(store::GenericCommand{}));
        std::optional<rt::mpsc::Receiver<store::GenericCommand>> receiver(std::move(queue.second));
        imp::ImportActor importer{actor->tasks, queue.first, actor->projects};
        std::optional<rt::JoinHandle<Imported>> join;
        runtime.block_on(run_call([&] { join.emplace(rt::spawn(run_import(importer, "p", sources / "talk.mp4", std::nullopt))); }));
        settle();
        const qtask::TaskRequestId id = spawner->started->back();
        const fs::path copy = spawner->worker_of(id)->active.at(0)->args.get_if<store::ImportMediaTaskArgs>()->target_path;
        if (c.named) {
            std::ofstream(copy) << "the whole copy";
            store::ImportMediaTaskResult result;
            result.imported_path = copy;
            result.duration = 1.0;
            spawner->worker_of(id)->finish(id, qtask::testing::ok(result));
            settle();
            ASSERT_FALSE(join->is_finished()) << "the media was not held at the full queue";
            fs::remove(copy);
            std::ofstream(copy) << theirs;
            receiver.reset();
        } else {
            std::ofstream(copy) << theirs;
            spawner->worker_of(id)->finish(
                id, std::unexpected(qtask::TaskError::other("Failed to create target file: the file being written was replaced")));
        }
        const Imported imported = end(std::move(*join));
        ASSERT_FALSE(imported);
        EXPECT_EQ(quenda::media_testing_helpers::read_all(copy), theirs);
        fs::remove(copy);
    }
}

rt::Task<imp::ProjectImportsEnded> end_imports_of(imp::ImportActor actor, std::string project_id,
                                                  imp::ProjectEnd why = imp::ProjectEnd::Closed) {
    auto ending = actor.end_project_imports(std::move(project_id), why);
    co_return co_await std::move(ending);
}

std::vector<qtask::TaskRequestId> all_cancels(const qtask::testing::SpawnerScript& spawner) {
    std::vector<qtask::TaskRequestId> cancels;
    for (const auto& worker : spawner.workers) cancels.insert(cancels.end(), worker->cancels.begin(), worker->cancels.end());
    return cancels;
}

// A close's first step ends the running imports of that project alone, as the quit's does, and
// ends once they have; until the close lets it go, an import into that project is cancelled
// before its task runs, while one into another project runs.
TEST_F(ImportActorTest, AClosesImportStepEndsThatProjectsImportsAndStartsNoneUntilTheCloseIsOver) {
    quenda::testing::TempDir other;
    fs::create_directories(other / "medias");
    runtime.block_on(add_project(project_handle.project_handles, "q", other.path()));
    auto into_p = begin("p", sources / "talk.mp4", std::nullopt);
    auto into_q = begin("q", sources / "voice.wav", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 2u);
    const qtask::TaskRequestId p_task = spawner->started->at(0);
    std::optional<rt::JoinHandle<imp::ProjectImportsEnded>> ending;
    runtime.block_on(run_call([&] { ending.emplace(rt::spawn(end_imports_of(*actor, "p"))); }));
    const Imported p_imported = end(std::move(into_p));
    ASSERT_FALSE(p_imported);
    EXPECT_TRUE(imp::is_import_cancelled(p_imported.error())) << p_imported.error().message();
    EXPECT_EQ(all_cancels(*spawner), std::vector<qtask::TaskRequestId>{p_task});
    const std::string closed = "Failed to run import media task: cancelled because the project was closed";
    EXPECT_EQ(logs.matching(closed).size(), 1u);
    settle();
    ASSERT_TRUE(ending->is_finished()) << "the close's import step never ended";
    std::optional<imp::ProjectImportsEnded> ended(runtime.block_on(qtask::testing::join(std::move(*ending))));

    auto during_close = begin("p", sources / "later.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 2u) << "an import into the closing project ran";
    const Imported refused = end(std::move(during_close));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(imp::is_import_cancelled(refused.error())) << refused.error().message();
    EXPECT_EQ(logs.matching(closed).size(), 2u) << "the import refused during the close was not told why";
    auto other_project = begin("q", sources / "other.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 3u) << "an import into another project was held";

    // Ended first: the executor's budget on two processors runs two at a time.
    for (const qtask::TaskRequestId id : {spawner->started->at(1), spawner->started->at(2)})
        ASSERT_TRUE(runtime.block_on(actor->cancel_import(id)));
    (void)end(std::move(into_q));
    (void)end(std::move(other_project));

    ended.reset();
    auto after_close = begin("p", sources / "again.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), 4u) << "the project stayed closed to imports after its close";
    ASSERT_TRUE(runtime.block_on(actor->cancel_import(spawner->started->at(3))));
    (void)end(std::move(after_close));
}

// An import begun while a rename or a deletion of its project holds the project is refused
// before its task runs, and told which.
TEST_F(ImportActorTest, AnImportRefusedDuringARenameOrADeletionIsToldWhich) {
    struct Case {
        imp::ProjectEnd why;
        const char* text;
    };
    for (const Case c : {Case{imp::ProjectEnd::Renamed, "the project was renamed"},
                         Case{imp::ProjectEnd::Deleted, "the project was deleted"}}) {
        SCOPED_TRACE(c.text);
        const std::optional<imp::ProjectImportsEnded> ended(runtime.block_on(end_imports_of(*actor, "p", c.why)));
        const std::size_t started = spawner->started->size();
        const Imported refused = end(begin("p", sources / "talk.mp4", std::nullopt));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(imp::is_import_cancelled(refused.error())) << refused.error().message();
        EXPECT_EQ(spawner->started->size(), started) << "the refused import's task ran";
        EXPECT_EQ(logs.matching(std::string("Failed to run import media task: cancelled because ") + c.text).size(), 1u);
    }
}

// Two ends of one project's imports under way at once (a close, and the close a rename begins
// with): the project stays closed to imports until both are over, though the first has ended.
// The project stays open in the project actor's map all along, so that the import actor's own
// count of the ends under way is all that refuses an import.
TEST_F(ImportActorTest, AProjectStaysClosedToImportsUntilEveryEndUnderWayIsOver) {
    std::optional<imp::ProjectImportsEnded> closed(runtime.block_on(end_imports_of(*actor, "p")));
    std::optional<imp::ProjectImportsEnded> renamed(runtime.block_on(end_imports_of(*actor, "p", imp::ProjectEnd::Renamed)));
    const std::size_t started = spawner->started->size();
    closed.reset();
    auto during_rename = begin("p", sources / "talk.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), started) << "an import ran while the rename's close was under way";
    const Imported refused = end(std::move(during_rename));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(imp::is_import_cancelled(refused.error())) << refused.error().message();
    EXPECT_EQ(logs.matching("Failed to run import media task: cancelled because the project was closed").size(), 1u);

    renamed.reset();
    auto after = begin("p", sources / "again.mp4", std::nullopt);
    ASSERT_EQ(spawner->started->size(), started + 1) << "the project stayed closed to imports after both ends";
    ASSERT_TRUE(runtime.block_on(actor->cancel_import(spawner->started->back())));
    (void)end(std::move(after));
}

// An import's end is whichever reached it first of the user's Cancel and its project's close,
// though the other follows before the import has ended: after the user's, the import is not
// told the project's end (its notification goes, as after any Cancel of the user's).
TEST_F(ImportActorTest, AnImportsEndIsTheUsersCancelOrItsProjectsCloseWhicheverCameFirst) {
    struct Case {
        const char* name;
        bool user_first;
        std::size_t told;
    };
    for (const Case c : {Case{"the user's Cancel first", true, 0}, Case{"the close first", false, 1}}) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto join = begin("p", sources / "talk.mp4", std::nullopt);
        const qtask::TaskRequestId id = spawner->started->back();
        std::optional<rt::JoinHandle<base::Status>> cancelling;
        std::optional<rt::JoinHandle<imp::ProjectImportsEnded>> ending;
        // Both before either has reached the task actor.
        runtime.block_on(run_call([&] {
            if (c.user_first) cancelling.emplace(rt::spawn(actor->cancel_import(id)));
            ending.emplace(rt::spawn(end_imports_of(*actor, "p")));
            if (!c.user_first) cancelling.emplace(rt::spawn(actor->cancel_import(id)));
        }));
        const Imported imported = end(std::move(join));
        ASSERT_FALSE(imported);
        EXPECT_TRUE(imp::is_import_cancelled(imported.error())) << imported.error().message();
        EXPECT_EQ(logs.matching("Failed to run import media task: cancelled").size(), 1u);
        EXPECT_EQ(logs.matching("Failed to run import media task: cancelled because the project was closed").size(), c.told);
        (void)runtime.block_on(qtask::testing::join(std::move(*cancelling)));
        (void)runtime.block_on(qtask::testing::join(std::move(*ending)));
    }
}

// An import whose project closed while it copied, by a close that did not wait for it, queues
// no media, which would be recorded nowhere, and leaves no copy; nor does one whose project was
// renamed meanwhile, open again by then with its media in another folder, where no media of it
// would find the copy.
TEST_F(ImportActorTest, AnImportWhoseProjectClosedMeanwhileQueuesNoMediaAndLeavesNoCopy) {
    quenda::testing::TempDir renamed;
    fs::create_directories(renamed / "medias");
    struct Case {
        const char* name;
        bool open_again;
    };
    for (const Case c : {Case{"closed", false}, Case{"renamed and open again", true}}) {
        SCOPED_TRACE(c.name);
        runtime.block_on(add_project(project_handle.project_handles, "p", bundle.path()));
        const std::size_t started = spawner->started->size();
        auto join = begin("p", sources / "talk.mp4", std::nullopt);
        ASSERT_EQ(spawner->started->size(), started + 1);
        const qtask::TaskRequestId id = spawner->started->back();
        const fs::path copy = spawner->worker_of(id)->active.at(0)->args.get_if<store::ImportMediaTaskArgs>()->target_path;
        std::ofstream(copy) << "the whole copy";
        project_handle.project_handles->blocking_write()->erase("p");
        if (c.open_again) runtime.block_on(add_project(project_handle.project_handles, "p", renamed.path()));
        store::ImportMediaTaskResult result;
        result.imported_path = copy;
        result.duration = 1.0;
        spawner->worker_of(id)->finish(id, qtask::testing::ok(result));
        const Imported imported = end(std::move(join));
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().message(), "The project was closed before the media was recorded");
        EXPECT_FALSE(fs::exists(copy)) << "the copy stayed in the project's old folder";
        EXPECT_TRUE(fs::is_empty(renamed / "medias"));
        EXPECT_EQ(commands_of_kind<K::MediaCreate>(tapped()), 0u);
    }
}

}  // namespace
