// The transcription actor over the real task actor (its manager and scoped worker executor,
// with scripted workers standing in for the task-worker children), the command actor over a
// real store, and a module queue the tests answer themselves. The actor's store commands go
// through a tap, so each can be seen before it is handed on to the command actor.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"
#include <quenda/app_testing/scene_project.hpp>
#include <quenda/store/testing/segment_builders.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"
#include "util/paths.hpp"

#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace tasks_ns = quenda::process::main::runtime::actors::task;
namespace tr = quenda::process::main::runtime::actors::transcription;
namespace mod = quenda::process::main::runtime::actors::module;
using quenda::log::Level;
using quenda::task::testing::run_call;
using Status = store::TranscriptionStatus;

// The resources folder of the running test (a function pointer cannot carry it).
fs::path g_resources;
// Reads g_resources at each call rather than once at start, so a test can point a running actor at
// another folder and later back again.
base::Result<fs::path> test_resource_path(std::string_view name) {
    return quenda::util::paths::resource_path_in(g_resources, name);
}

// Shared by the test and answer_modules. The answer is looked up when a request arrives, so a test
// may replace it after SetUp; asked keeps the requested modules in order of arrival.
struct ModuleScript {
    base::Result<fs::path> answer = fs::path("/modules/whisper-model-ggml-small-q5_1.bin");
    std::vector<mod::ModuleId> asked;
};

// Runs as a spawned coroutine until recv() comes back empty, which happens once the request
// channel has closed. The receiver and the script are taken by value, so the coroutine frame owns
// them after SetUp has returned. std::get throws for a request other than Get, so Get is the one
// kind these tests may cause.
rt::Task<void> answer_modules(rt::mpsc::Receiver<mod::ModuleRequest> requests, std::shared_ptr<ModuleScript> script) {
    for (;;) {
        auto next = co_await requests.recv();
        if (!next) co_return;
        auto& get = std::get<mod::Get>(*next);
        script->asked.push_back(get.module);
        // The answer is passed on without being moved from, so it stays in the script for later
        // requests. Whether the asker still waits for the reply is of no interest here.
        if (get.reply) (void)std::move(*get.reply).send(script->answer);
    }
}

// Sends one entry per value and awaits each send before the next, so the updates enter the queue
// in the order of the list. The vector is taken by value because the coroutine may be suspended
// while it still reads from it.
rt::Task<void> push_updates(tasks_ns::TaskUpdateSender updates, qtask::TaskRequestId id, std::vector<float> values) {
    for (float value : values) {
        auto sending = updates.send(tasks_ns::TaskUpdateEntry{
            id, qtask::TaskUpdate(store::TranscribeMediaTaskUpdate{store::TranscribeMediaTaskUpdate::Progress{value}})});
        co_await sending;
    }
}

// Takes the operation by value, so that this frame keeps it alive while it is awaited.
rt::Task<base::Status> await_status(rt::Task<base::Status> call) { co_return co_await std::move(call); }

// Puts a request straight into the actor's queue, past the handle's methods. This lets a test
// forge a status update that would otherwise come from a task, such as one that is late or has an
// unknown id. Success means that the request was queued, not that it was handled.
rt::Task<base::Status> send_raw(tr::RequestSender requests, tr::TranscriptionActorRequest request) {
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return base::fail("actor gone");
    co_return base::Status{};
}

// Builds one segment with one token. Equal texts give equal transcriptions, so a test can build
// its expected value apart from the result it feeds in.
store::Transcription words(std::string text) {
    return store::Transcription{{store::TranscriptionSegment{{store::TranscriptionToken{std::move(text), 0.5, 1.0}}}}};
}

// What the actor wrote: one entry per "media.transcription_status.update".
struct Written {
    std::string project_id;
    std::string media_id;
    // An empty status differs from Pending without a fraction, so a comparison tells "no status"
    // from "not yet started".
    std::optional<Status> status;
    // Compares the project too: m1 of "p" and m1 of "q" are different entries.
    friend bool operator==(const Written&, const Written&) = default;
};

// The constructor fills the store and the resources folder, then SetUp starts the actors on them.
// A test acts through call(), progress() or finish(), which all end in pump(); pump() records the
// actor's writes and passes them on, so afterwards both take_written() and stored() can be
// checked.
class TranscriptionActor : public quenda::command_testing::ActorTest {
protected:
    TranscriptionActor() {
        quenda::tasks::register_task_types();
        // Set anew for each test, since the folder belongs to the fixture object. This also undoes
        // a switch made by an earlier test.
        g_resources = resources.path();
        // An empty file is enough: the tests need its path to resolve, and the scripted workers do
        // not load it.
        std::ofstream(resources / "silero_vad.onnx").close();
        auto root = store::testing::fixture_root();
        // Project "p": scene "s", take "t", media m0 (no location) and m1 to m4 with files;
        // project "q" holds n1 and a media of its own named m1.
        store::Project p = quenda::runtime_testing::scene_project();
        quenda::runtime_testing::add_clip(p, "m0");
        for (const char* m : {"m1", "m2", "m3", "m4"})
            quenda::runtime_testing::add_clip(p, m).location = std::string("/media/") + m + ".mp4";
        store::Project q = quenda::runtime_testing::scene_project();
        q.id = "q";
        for (const char* m : {"n1", "m1"})
            quenda::runtime_testing::add_clip(q, m).location = std::string("/other/") + m + ".mp4";
        root.projects.insert_or_assign("p", p);
        root.projects.insert_or_assign("q", q);
        manager.store()->blocking_write()->root = std::move(root);
    }

    void SetUp() override {
        start();
        spawner->clock = clock;
        auto [module_tx, module_rx] = rt::mpsc::channel<mod::ModuleRequest>(mod::kModuleRequestCapacity);
        // The actors are set up inside block_on because rt::spawn is given no runtime and has to
        // find the running one. Holding the receiver through a shared pointer keeps the lambda
        // copyable whatever the receiver itself allows.
        runtime.block_on(run_call([&, module_rx = std::make_shared<decltype(module_rx)>(std::move(module_rx))] {
            // The factory is handed the sender for task updates and keeps it in the fixture, which
            // is how progress() can later speak for a worker. The spawner it returns shares the
            // script in spawner, where the tests see which tasks started and end them.
            tasks.emplace(tasks_ns::init_task_actor(
                [this](tasks_ns::TaskUpdateSender u) {
                    updates = std::move(u);
                    return std::make_shared<qtask::testing::ScriptedSpawner>(spawner);
                },
                std::make_shared<qtask::testing::MemoryCache>(), queue.first));
            rt::spawn(answer_modules(std::move(*module_rx), modules));
            // Must come after tasks has been filled, since it is dereferenced here. The commands
            // go into the tap, so nothing the actor writes reaches the store until pump() hands it
            // on.
            handle = tr::spawn_transcription_actor(manager, tap.first, *tasks, mod::ModuleActorHandle{module_tx},
                                                   &test_resource_path);
        }));
        // Lets the start-up work finish, so that a test begins with idle actors.
        pump();
    }

    // Runs everything, handing the actor's commands on to the command actor, until quiet.
    void pump() {
        // Handing a command on may cause more work and so more commands, hence the repetition. The
        // number of rounds is fixed, so a pair of actors that kept triggering each other could not
        // hang the test.
        for (int round = 0; round < 4; ++round) {
            settle();
            for (auto& command : tapped()) {
                const auto* update = command.kind.get_if<store::variants::CommandKind::MediaTranscriptionStatusUpdate>();
                // A command without a scope and one with another kind of scope both end as a null
                // pointer, and are reported below instead of being dereferenced.
                const auto* scope = command.scope ? command.scope->get_if<store::MediaScope>() : nullptr;
                if (update == nullptr || scope == nullptr) {
                    ADD_FAILURE() << "not a transcription status update";
                    // The unexpected command is dropped, not handed on.
                    continue;
                }
                // Has to come before the send: scope and update point into the command, which the
                // next line moves away.
                written.push_back({scope->project_id, scope->media_id, update->status});
                send(std::move(command));
            }
        }
        // Lets the command actor store what the last round handed on.
        settle();
    }
    // Empties the list as it returns it, so each check sees just the writes since the one before.
    std::vector<Written> take_written() { return std::exchange(written, {}); }

    // Success of the operation means that the request reached the actor's queue. What goes wrong
    // while it is handled appears in the log, which is why tests of failing requests still go
    // through here. A failed assertion leaves this helper but not the test that called it.
    void call(rt::Task<base::Status> operation) {
        const auto sent = runtime.block_on(await_status(std::move(operation)));
        ASSERT_TRUE(sent) << sent.error().message();
        pump();
    }
    void transcribe(std::string project, std::vector<std::string> medias) {
        call(handle->transcribe_medias(std::move(project), std::move(medias)));
    }
    // Reports progress on the task actor's own update channel, as if from the worker running that
    // task. Several values go in before the actors are pumped, so each has to show up as a write
    // of its own.
    void progress(qtask::TaskRequestId id, std::vector<float> values) {
        runtime.block_on(push_updates(*updates, id, std::move(values)));
        pump();
    }
    // Works on a running task alone; an id that is still waiting has no worker and fails the
    // assertion. The pump afterwards writes the final status and lets a waiting task take the free
    // place.
    void finish(qtask::TaskRequestId id, qtask::TaskOutcome outcome) {
        auto worker = spawner->worker_of(id);
        ASSERT_NE(worker, nullptr) << "task " << id << " is not running";
        worker->finish(id, std::move(outcome));
        pump();
    }
    // Reads what the command actor has stored, not what the actor under test sent. An unknown
    // project or medium throws from at(), while a known medium without a status gives nullopt.
    std::optional<Status> stored(const std::string& project, const std::string& media) const {
        return state().root.projects.at(project).medias.at(media).transcription_status;
    }
    // The requests the scripted workers were given, in order.
    std::vector<qtask::SharedTaskRequest> started() const {
        std::vector<qtask::SharedTaskRequest> out;
        for (const auto& w : spawner->workers)
            for (const auto& r : w->active) out.push_back(r);
        return out;
    }

    quenda::testing::TempDir resources;
    std::shared_ptr<qtask::testing::SpawnerScript> spawner = std::make_shared<qtask::testing::SpawnerScript>();
    std::shared_ptr<ModuleScript> modules = std::make_shared<ModuleScript>();
    // These three are optional because they come into being in SetUp, after the fixture has been
    // constructed.
    std::optional<tasks_ns::TaskUpdateSender> updates;
    std::optional<tasks_ns::TaskActorHandle> tasks;
    std::optional<tr::TranscriptionActorHandle> handle;
    std::vector<Written> written;
};

// Without a fraction this is the status of a medium that has been queued; with one, that of a
// running task. For example, pending("n1", 0.5, "q") is n1 of project "q" halfway through.
Written pending(std::string media, std::optional<double> fraction = std::nullopt, std::string project = "p") {
    return {std::move(project), std::move(media), Status(Status::Pending{fraction})};
}

TEST_F(TranscriptionActor, AMediumGoesPendingThenThroughItsProgressToSuccess) {
    transcribe("p", {"m1"});
    EXPECT_EQ(take_written(), std::vector<Written>{pending("m1")});
    EXPECT_EQ(stored("p", "m1"), Status(Status::Pending{}));

    // The request as the framework got it.
    ASSERT_EQ(spawner->started->size(), 1u);
    // Copied out of the temporary list, so the request can still be read after its worker has
    // finished.
    const auto request = started().at(0);
    EXPECT_EQ(request->kind, "transcribe_media");
    EXPECT_EQ(request->priority, qtask::TaskPriority::Low);
    EXPECT_EQ(request->profile, qtask::TaskProfile::CPUBound);
    EXPECT_FALSE(request->poisonous);
    // This limit is what makes a second medium wait for the first in the tests below.
    EXPECT_EQ(request->max_concurrency, std::optional<std::uint64_t>(1));
    // The arguments come from three places: the file from the medium's location in the store, the
    // model from the module queue's answer, and the last path from the resources folder.
    EXPECT_EQ(*request->args.get_if<store::TranscribeMediaTaskArgs>(),
              (store::TranscribeMediaTaskArgs{"p", "/media/m1.mp4", "/modules/whisper-model-ggml-small-q5_1.bin",
                                              resources / "silero_vad.onnx"}));
    EXPECT_EQ(modules->asked, std::vector<mod::ModuleId>{mod::ModuleId::WhisperModelGgmlSmallQ5});

    // The fractions travel as float and are compared as double. 0.25 and 0.5 are exact in both,
    // whereas 0.1f would not equal 0.1.
    progress(request->id, {0.25f, 0.5f});
    EXPECT_EQ(take_written(), (std::vector<Written>{pending("m1", 0.25), pending("m1", 0.5)}));
    EXPECT_EQ(stored("p", "m1"), Status(Status::Pending{0.5}));

    finish(request->id, qtask::testing::ok(store::TranscribeMediaTaskResult{words("hello")}));
    const Written success{"p", "m1", Status(Status::Success{words("hello")})};
    EXPECT_EQ(take_written(), std::vector<Written>{success});
    EXPECT_EQ(stored("p", "m1"), Status(Status::Success{words("hello")}));
    EXPECT_TRUE(logs.contains(Level::Info, tr::kLogTarget, "Transcription for media 'm1' completed"));

    // Progress that comes after the end changes nothing.
    call(send_raw(handle->requests, tr::TaskStatusUpdate{request->id, {tr::TranscriptionTaskStatus::Running{0.75}}}));
    // The task is already known as completed, so Running{0.75} must not turn the stored Success
    // back into Pending.
    EXPECT_TRUE(take_written().empty());
    EXPECT_EQ(stored("p", "m1"), Status(Status::Success{words("hello")}));
    EXPECT_EQ(logs.matching("Transcription task 1 is already completed, skipping progress update").size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, tr::kLogTarget,
                              "Transcription task 1 is already completed, skipping progress update"));
    // And a status for a task the actor never started is only warned about.
    call(send_raw(handle->requests, tr::TaskStatusUpdate{99, {tr::TranscriptionTaskStatus::Cancelled{}}}));
    EXPECT_TRUE(take_written().empty());
    EXPECT_TRUE(logs.contains(Level::Warn, tr::kLogTarget, "Transcription task 99 not found"));
}

TEST_F(TranscriptionActor, AMediumQueuedOrRunningIsNotQueuedAgainAndAnEndedOneIs) {
    transcribe("p", {"m1", "m1"});                          // queued
    // The check for duplicates goes by the media id alone, so "q" is refused its m1 while that of
    // "p" is active.
    call(handle->transcribe_medias("q", {"m1"}));           // the same id in another project
    ASSERT_EQ(spawner->started->size(), 1u);
    progress(1, {0.5f});
    transcribe("p", {"m1"});                                // running
    EXPECT_EQ(spawner->started->size(), 1u);
    // One warning each for the second m1 of the first list, the request for "q", and the request
    // made during the run.
    EXPECT_EQ(logs.matching("Media m1 is already queued or being transcribed").size(), 3u);
    EXPECT_TRUE(logs.contains(Level::Warn, tr::kLogTarget, "Media m1 is already queued or being transcribed"));

    // The error is rendered as "other boom", and the same text goes into both the stored status
    // and the log line.
    finish(1, std::unexpected(qtask::TaskError::other("boom")));
    EXPECT_EQ(stored("p", "m1"), Status(Status::Failed{"other boom"}));
    EXPECT_TRUE(logs.contains(Level::Error, tr::kLogTarget, "Transcription for media 'm1' failed: other boom"));
    // Discards the writes of the first run, so that the last check sees the second run alone.
    take_written();

    transcribe("p", {"m1"});
    ASSERT_EQ(spawner->started->size(), 2u);
    // The repeated medium gets a new task with the next id; the ended task is not revived.
    EXPECT_EQ(spawner->started->back(), 2u);
    EXPECT_EQ(take_written(), std::vector<Written>{pending("m1")});
}

TEST_F(TranscriptionActor, UnknownMediaAreWarnedAboutAndTheOthersQueued) {
    // "nope" is not in the project and m0 has no location. Both are skipped with a warning of
    // their own, and m2 behind them is still reached.
    transcribe("p", {"m1", "nope", "m0", "m2"});
    EXPECT_EQ(logs.matching("Media nope not found in project for transcription").size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, tr::kLogTarget, "Media nope not found in project for transcription"));
    EXPECT_TRUE(logs.contains(Level::Warn, tr::kLogTarget, "Unable to transcribe media, m0 has no location"));
    EXPECT_TRUE(logs.contains(Level::Info, tr::kLogTarget, "Scheduling transcription for media 'm2'..."));
    // Both requests exist; with one run at a time only the first has started.
    EXPECT_EQ(take_written(), (std::vector<Written>{pending("m1"), pending("m2")}));
    EXPECT_EQ(stored("p", "m0"), std::nullopt);
    EXPECT_EQ(*spawner->started, std::vector<qtask::TaskRequestId>{1});
    // Ending task 1 frees the single place, and task 2 starts within the same pump.
    finish(1, qtask::testing::ok(store::TranscribeMediaTaskResult{words("one")}));
    EXPECT_EQ(*spawner->started, (std::vector<qtask::TaskRequestId>{1, 2}));
}

TEST_F(TranscriptionActor, AProjectThatIsNotLoadedQueuesNothing) {
    transcribe("gone", {"m1"});
    // Both requests look the project up, so the message is expected twice. It is logged where the
    // lookup fails and does not surface as a failed request, hence the zero count below.
    call(handle->transcribe_pending_medias("gone"));
    EXPECT_EQ(logs.matching("Failed to get medias to be transcribed: Project gone not found").size(), 2u);
    EXPECT_TRUE(logs.contains(Level::Error, tr::kLogTarget, "Failed to get medias to be transcribed: Project gone not found"));
    EXPECT_EQ(logs.matching("Failed to handle transcription actor request").size(), 0u);
    EXPECT_TRUE(spawner->started->empty());
    EXPECT_TRUE(take_written().empty());
}

TEST_F(TranscriptionActor, WithoutTheVoiceActivityModelTheRequestFailsAndQueuesNone) {
    quenda::testing::TempDir empty;
    // Takes effect for the actor that is already running, because the path is resolved anew for
    // each request.
    g_resources = empty.path();
    transcribe("p", {"m0", "m1", "m2"});
    const std::string expected =
        "Failed to handle transcription actor request: Resource not found: \"" + (empty / "silero_vad.onnx").string() + "\"";
    EXPECT_TRUE(logs.contains(Level::Error, tr::kLogTarget, expected));
    // The failure belongs to the request as a whole: one line, though the list holds two media
    // that could be transcribed.
    EXPECT_EQ(logs.matching("Failed to handle transcription actor request").size(), 1u);
    EXPECT_TRUE(spawner->started->empty());
    // The missing file ends the request before the module queue is asked, so no model would be
    // fetched in vain.
    EXPECT_TRUE(modules->asked.empty());
    EXPECT_TRUE(take_written().empty());

    // The actor goes on.
    g_resources = resources.path();
    transcribe("p", {"m1"});
    // m1 is accepted here rather than refused as a duplicate, which shows that the failed request
    // left nothing behind in the actor's queue.
    EXPECT_EQ(take_written(), std::vector<Written>{pending("m1")});
}

TEST_F(TranscriptionActor, AModuleAnswerThatIsAnErrorFailsTheRequest) {
    modules->answer = base::fail("module download failed");
    transcribe("p", {"m1", "m2"});
    EXPECT_TRUE(logs.contains(Level::Error, tr::kLogTarget,
                              "Failed to handle transcription actor request: module download failed"));
    // Asked once for two media: the error ends the request instead of being met again for m2.
    EXPECT_EQ(modules->asked.size(), 1u);
    EXPECT_TRUE(spawner->started->empty());
    EXPECT_TRUE(take_written().empty());
}

TEST_F(TranscriptionActor, PendingMediasAreTheCandidatesInOrder) {
    {
        // The block ends the write access before the actor is called, which has to read the same
        // store.
        auto state = manager.store()->blocking_write();
        store::Project& p = state->root.projects.at("p");
        for (const char* m : {"failed", "pending", "done", "cancelled"})
            quenda::runtime_testing::add_clip(p, m).location = std::string("/media/") + m + ".mp4";
        p.medias.at("failed").transcription_status = Status::Failed{"x"};
        // Stored as Pending, yet the actor has no task for it. It is therefore a candidate again,
        // and its fraction goes from 0.5 back to none.
        p.medias.at("pending").transcription_status = Status::Pending{0.5};
        p.medias.at("done").transcription_status = Status::Success{};
        p.medias.at("cancelled").transcription_status = Status::Cancelled{};
        int n = 0;
        // The clips stand in another order than their media were added, so the result shows that
        // the timeline decides. "done" and "cancelled" are left out by their status, m3 and m4
        // because no segment uses them.
        for (const char* clip : {"c-failed", "c-done", "c-m2", "c-cancelled", "c-pending", "c-m1"}) {
            // The ids run from a0 to a5, so the order of insertion and the order of the keys
            // agree.
            const std::string id = "a" + std::to_string(n++);
            p.scenes.at("s").timeline.segments.insert_or_assign(
                id, store::testing::segment(id, 0.0, 1.0, store::testing::audio("s", "t", clip)));
        }
    }
    call(handle->transcribe_pending_medias("p"));
    EXPECT_EQ(take_written(),
              (std::vector<Written>{pending("failed"), pending("m2"), pending("pending"), pending("m1")}));
}

TEST_F(TranscriptionActor, CancellingOneProjectsMediaLeavesTheOtherProjectRunning) {
    transcribe("p", {"m1"});
    transcribe("q", {"n1"});
    take_written();
    // One run at a time: p's m1 runs, q's n1 waits its turn.
    call(handle->cancel_transcriptions("p", {"m1", "n1"}));
    EXPECT_TRUE(logs.contains(Level::Info, tr::kLogTarget, "Cancelling transcription tasks for project p"));
    EXPECT_TRUE(logs.contains(Level::Info, tr::kLogTarget, "Cancelling transcription task 1 for media m1"));
    // The space at the end of the text matters: without it the line "Cancelling transcription
    // tasks for project p" would match too. n1 was named in the request but belongs to "q", so it
    // adds no line.
    EXPECT_EQ(logs.matching("Cancelling transcription task ").size(), 1u);
    // A cancelled task is logged through the same line as a failed one, but its stored status is
    // Cancelled and not Failed.
    EXPECT_TRUE(logs.contains(Level::Error, tr::kLogTarget, "Transcription for media 'm1' failed: cancelled"));
    EXPECT_EQ(take_written(), (std::vector<Written>{{"p", "m1", Status(Status::Cancelled{})}}));
    EXPECT_EQ(stored("p", "m1"), Status(Status::Cancelled{}));

    // q's medium now runs, untouched.
    EXPECT_EQ(*spawner->started, (std::vector<qtask::TaskRequestId>{1, 2}));
    // Progress for task 2 is written under "q", so the cancellation in "p" took neither its task
    // nor its project from it.
    progress(2, {0.5f});
    EXPECT_EQ(take_written(), std::vector<Written>{pending("n1", 0.5, "q")});

    call(handle->cancel_all_transcriptions());
    EXPECT_TRUE(logs.contains(Level::Info, tr::kLogTarget, "Cancelling all transcription tasks..."));
    EXPECT_TRUE(logs.contains(Level::Info, tr::kLogTarget, "Cancelling transcription task 2 for media n1"));
    EXPECT_TRUE(logs.contains(Level::Debug, tr::kLogTarget, "All transcription tasks cancelled"));
    EXPECT_EQ(stored("q", "n1"), Status(Status::Cancelled{}));
}

TEST_F(TranscriptionActor, CancellingAllWithNothingActiveOnlyLogs) {
    call(handle->cancel_all_transcriptions());
    EXPECT_TRUE(logs.contains(Level::Info, tr::kLogTarget, "Cancelling all transcription tasks..."));
    // The closing line appears even when there was nothing to cancel.
    EXPECT_TRUE(logs.contains(Level::Debug, tr::kLogTarget, "All transcription tasks cancelled"));
    EXPECT_EQ(logs.matching("Cancelling transcription task ").size(), 0u);
    EXPECT_TRUE(take_written().empty());
}

// Needs no actor, since the mapping is a plain function. Queued and Running both become Pending
// and differ in the fraction alone; the three final statuses keep their content.
TEST(TranscriptionStatusMapping, EachTaskStatusHasItsStoreValue) {
    using T = tr::TranscriptionTaskStatus;
    const std::pair<T, Status> rows[] = {
        {T{T::Queued{}}, Status(Status::Pending{})},
        {T{T::Running{0.25}}, Status(Status::Pending{0.25})},
        {T{T::Completed{words("w")}}, Status(Status::Success{words("w")})},
        {T{T::Failed{"bad"}}, Status(Status::Failed{"bad"})},
        {T{T::Cancelled{}}, Status(Status::Cancelled{})},
    };
    for (const auto& [task_status, expected] : rows) EXPECT_EQ(tr::store_status(task_status), expected);
}

}  // namespace
