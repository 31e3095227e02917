// The recovery actor over the real task actor (scripted workers stand in for the task-worker
// children) and the command actor over a real store. The actor's commands go through a tap,
// so each is seen before it is handed on to the command actor.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include <quenda/app_testing/scene_project.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace tasks_ns = quenda::process::main::runtime::actors::task;
namespace rec = quenda::process::main::runtime::actors::recovery;
namespace project = quenda::process::main::runtime::actors::project;
namespace K = store::variants::CommandKind;
using quenda::log::Level;
using quenda::task::testing::run_call;

using quenda::media_testing_helpers::add_project;
using quenda::media_testing_helpers::listing;
using quenda::media_testing_helpers::put_project;

// Tests drive three actors from one thread and look at two records of the same run: `sent`, the
// commands in the order the recovery actor issued them, and the store's state once the command
// actor has applied them. A started task stays open until finish() gives it an outcome, so a test
// can inspect the state between start and end.
class RecoveryActor : public quenda::command_testing::ActorTest {
protected:
    // The project goes into the manager before SetUp spawns any actor. Its four medias cover the
    // ways a location can resolve: m0 has none, m1 is a file in the media folder, m2 is an
    // absolute path elsewhere, and m3 starts with the media folder but leaves it through "..".
    RecoveryActor() {
        quenda::tasks::register_task_types();
        fs::create_directories(medias);
        std::ofstream(medias / "m1.mp4") << "damaged";
        std::ofstream(outside / "elsewhere.mp4") << "not ours";
        // Project "p": m0 without location, m1 in the media folder, m2 outside it.
        store::Project p = quenda::runtime_testing::scene_project();
        quenda::runtime_testing::add_clip(p, "m0");
        auto& m1 = quenda::runtime_testing::add_clip(p, "m1");
        m1.location = (medias / "m1.mp4").string();
        // Differs from the durations the scripted results carry (1.0, 2.5, 3.0), so a kept
        // duration can be told from a written one.
        m1.duration = 7.0;
        quenda::runtime_testing::add_clip(p, "m2").location = (outside / "elsewhere.mp4").string();
        // A location that climbs out of the folder through it.
        quenda::runtime_testing::add_clip(p, "m3").location = (medias / ".." / "m3.mp4").string();
        put_project(manager, std::move(p));
    }

    void SetUp() override {
        start();
        spawner->clock = clock;
        runtime.block_on(add_project(project_handle.project_handles, "p", bundle.path()));
        runtime.block_on(run_call([&] {
            // The task actor comes first because the recovery actor is given its handle.
            tasks.emplace(quenda::media_testing_helpers::scripted_task_actor(spawner, queue.first));
            handle = rec::spawn_recovery_actor(manager, tap.first, *tasks);
            handle->set_project_actor(project_handle);
        }));
        pump();
    }

    // Runs everything, handing the actor's commands on to the command actor, until quiet.
    void pump() {
        // A command that is handed on can cause further ones, which show up in the tap only after
        // the next settle; hence several rounds. The count bounds the wait: a chain needing more
        // than four rounds would leave its last commands in the tap until the next pump().
        for (int round = 0; round < 4; ++round) {
            settle();
            for (auto& command : tapped()) {
                // The copy has to be taken before the next line moves the command away.
                sent.push_back(command);
                send(std::move(command));
            }
        }
        // Lets the command actor work through what the last round sent, so that stored() and
        // dialog() read the state after it.
        settle();
    }
    // block_on returns once the request is queued; the run itself happens in pump(). A failed
    // ASSERT leaves only this helper, and the test goes on after the call.
    void recover(std::string media) {
        const auto queued = runtime.block_on(handle->recover_media("p", std::move(media)));
        ASSERT_TRUE(queued) << queued.error().message();
        pump();
    }
    // Ends a running task with an outcome the test chooses, then pumps so that the commands that
    // follow from it are recorded and applied. The worker is checked first because an id that is
    // not running yields null.
    void finish(qtask::TaskRequestId id, qtask::TaskOutcome outcome) {
        auto worker = spawner->worker_of(id);
        ASSERT_NE(worker, nullptr) << "task " << id << " is not running";
        worker->finish(id, std::move(outcome));
        pump();
    }
    store::Media stored(const std::string& media) const { return state().root.projects.at("p").medias.at(media); }
    std::vector<std::string> dialog() const {
        // A missing dialog and one with no medias both come back as an empty list, so callers
        // cannot tell them apart.
        const auto d = state().root.projects.at("p").recovery_dialog;
        return d ? d->medias : std::vector<std::string>{};
    }
    // Hands over the record and leaves it empty, so the next check sees only the commands issued
    // since this call.
    std::vector<store::GenericCommand> take_sent() { return std::exchange(sent, {}); }

    quenda::testing::TempDir bundle;
    quenda::testing::TempDir outside;
    // Initialised from `bundle`, so it has to stay declared after it.
    fs::path medias = bundle / "medias";
    std::shared_ptr<qtask::testing::SpawnerScript> spawner = std::make_shared<qtask::testing::SpawnerScript>();
    std::optional<tasks_ns::TaskActorHandle> tasks;
    // Optional so that SetUp can fill it once the runtime is up, and so that a test can drop it to
    // close the actor's request channel.
    std::optional<rec::RecoveryActorHandle> handle;
    std::vector<store::GenericCommand> sent;
};

store::GenericCommand media_command(store::CommandKind kind, std::string media) {
    return store::GenericCommand{.kind = std::move(kind), .scope = store::Scope(store::MediaScope{"p", std::move(media)})};
}
store::GenericCommand dialog_add(std::string media) {
    return store::GenericCommand{.kind = K::ProjectRecoveryDialogMediasAdd{{media}},
                                 .scope = store::Scope(store::ProjectScope{"p"})};
}

TEST_F(RecoveryActor, ASuccessGoesRecoveringThenReadyWithTheNewDuration) {
    recover("m1");
    EXPECT_TRUE(logs.contains(Level::Info, rec::kLogTarget, "Starting recovery for media_id: m1"));
    // Comparing whole vectors fixes order and count: the media is listed in the dialog first, then
    // marked Recovering at 0.0, and nothing else is sent before the task ends.
    EXPECT_EQ(take_sent(), (std::vector<store::GenericCommand>{
                               dialog_add("m1"),
                               media_command(K::MediaStatusUpdate{store::MediaStatus::Recovering{0.0}}, "m1")}));
    EXPECT_EQ(dialog(), std::vector<std::string>{"m1"});
    EXPECT_EQ(stored("m1").status, store::MediaStatus(store::MediaStatus::Recovering{0.0}));

    ASSERT_EQ(spawner->started->size(), 1u);
    const auto request = spawner->worker_of(1)->active.at(0);
    EXPECT_EQ(request->kind, "recover_media");
    EXPECT_EQ(request->priority, qtask::TaskPriority::Normal);
    EXPECT_EQ(request->profile, qtask::TaskProfile::CPUBound);
    EXPECT_FALSE(request->poisonous);
    EXPECT_EQ(request->max_concurrency, std::nullopt);
    // The task gets the file's full path in the media folder along with the project's id.
    EXPECT_EQ(*request->args.get_if<store::RecoverMediaTaskArgs>(), (store::RecoverMediaTaskArgs{"p", medias / "m1.mp4"}));

    finish(1, qtask::testing::ok(store::RecoverMediaTaskResult{2.5}));
    // The result's 2.5 replaces the 7.0 set in the fixture, through a command of its own that
    // follows the Ready status.
    EXPECT_EQ(take_sent(), (std::vector<store::GenericCommand>{
                               media_command(K::MediaStatusUpdate{store::MediaStatus::Ready{}}, "m1"),
                               media_command(K::MediaDurationUpdate{2.5}, "m1")}));
    EXPECT_EQ(stored("m1").status, store::MediaStatus(store::MediaStatus::Ready{}));
    EXPECT_EQ(stored("m1").duration, 2.5);
    EXPECT_TRUE(logs.contains(Level::Info, rec::kLogTarget, "Recovery successful for media_id: m1"));
}

TEST_F(RecoveryActor, AFailureSetsErrorWithTheTasksTextAndKeepsTheDuration) {
    recover("m1");
    // Drops the two commands of the start, so the check below sees only what the failure causes.
    take_sent();
    finish(1, std::unexpected(qtask::TaskError::other("Unsupported file type")));
    // The status text is the error's kind followed by its message: other("Unsupported file type")
    // becomes "other Unsupported file type". No duration command comes with it, which is why 7.0
    // stays.
    EXPECT_EQ(take_sent(), (std::vector<store::GenericCommand>{media_command(
                               K::MediaStatusUpdate{store::MediaStatus::Error{"other Unsupported file type"}}, "m1")}));
    EXPECT_EQ(stored("m1").status, store::MediaStatus(store::MediaStatus::Error{"other Unsupported file type"}));
    EXPECT_EQ(stored("m1").duration, 7.0);
    EXPECT_TRUE(logs.contains(Level::Error, rec::kLogTarget,
                              "Failed to recover media (id=m1): other Unsupported file type"));
}

TEST_F(RecoveryActor, OneRunPerMediaAtATimeAndANewOneAfterItEnds) {
    // Both queued before the loop runs: the second finds the first in progress.
    const auto first = runtime.spawn(handle->recover_media("p", "m1"));
    // Another project id with the same media id is still turned away, so a run in progress is
    // known by its media id alone.
    const auto second = runtime.spawn(handle->recover_media("other-project", "m1"));
    pump();
    EXPECT_EQ(spawner->started->size(), 1u);
    EXPECT_EQ(logs.matching("Recovery already in progress for media_id: m1").size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, rec::kLogTarget, "Recovery already in progress for media_id: m1"));
    finish(1, qtask::testing::ok(store::RecoverMediaTaskResult{1.0}));
    recover("m1");
    EXPECT_EQ(spawner->started->size(), 2u);
    // Two starts for three requests: the refused one never got as far as logging a start.
    EXPECT_EQ(logs.matching("Starting recovery for media_id: m1").size(), 2u);
}

TEST_F(RecoveryActor, AMediaWithoutLocationIsListedGetsNoTaskAndCanBeAskedAgain) {
    const store::MediaStatus before = stored("m0").status;
    recover("m0");
    EXPECT_EQ(take_sent(), std::vector<store::GenericCommand>{dialog_add("m0")});
    EXPECT_EQ(dialog(), std::vector<std::string>{"m0"});
    EXPECT_TRUE(spawner->started->empty());
    EXPECT_TRUE(logs.contains(Level::Error, rec::kLogTarget,
                              "Failed to get media path in recovery actor: media has no location"));
    EXPECT_EQ(stored("m0").status, before);
    // The failed run must have cleared its in-progress mark, or this second ask would be refused
    // with a warning instead of logging a second start.
    recover("m0");
    EXPECT_EQ(logs.matching("Starting recovery for media_id: m0").size(), 2u);
    EXPECT_EQ(logs.matching("Recovery already in progress").size(), 0u);
}

TEST_F(RecoveryActor, ALocationOutsideTheMediaFolderIsRefusedAndItsFileUntouched) {
    // Both are listed in the dialog like a media that can be recovered, but the run stops at the
    // path check: no status command is sent and no task starts.
    for (const char* media : {"m2", "m3"}) {
        recover(media);
        EXPECT_EQ(take_sent(), std::vector<store::GenericCommand>{dialog_add(media)}) << media;
    }
    EXPECT_TRUE(spawner->started->empty());
    EXPECT_EQ(logs.matching("Failed to get media path in recovery actor: media location outside the project's media folder")
                  .size(),
              2u);
    // The listing shows that no file was added, removed or renamed outside the folder, and the
    // read below that the existing one kept its bytes.
    EXPECT_EQ(listing(outside.path()), std::vector<std::string>{"elsewhere.mp4"});
    std::ifstream in(outside / "elsewhere.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not ours");
}

// p's media folder does not answer: m1's run waits on its look at the folder without the actor's
// thread, so that the actor takes another request meanwhile; the run then fails once the bound has
// run out, naming the folder, with nothing marked Recovering, and a later ask runs once the folder
// answers.
TEST_F(RecoveryActor, AMediaFolderThatDoesNotAnswerFailsOnlyItsOwnRunNamingIt) {
    using quenda::project_testing::HungFolder;
    HungFolder hung(medias);
    // Declared after `hung`, so it is destroyed first; its callback holds a reference to `hung`
    // and must not outlive it.
    const quenda::media_testing_helpers::LetGoAfterLimit let_go([&hung] { hung.release(); });
    const auto run_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };
    // Asked without a settle, whose wait for the manual clock waits for the held look too.
    const auto asked = runtime.spawn(handle->recover_media("p", "m1"));
    // The second request proves something only if the first look is already being held when it is
    // made.
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() == 1; })) << "m1's look never reached its folder";
    const auto again = runtime.spawn(handle->recover_media("p", "m1"));
    EXPECT_TRUE(run_until([&] { return logs.contains(Level::Warn, rec::kLogTarget, "Recovery already in progress for media_id: m1"); }))
        << "the actor took no request while m1's look waits";
    // Still one: the refused request did not begin a look of its own.
    EXPECT_EQ(HungFolder::waiting(), 1u);

    const std::string failure = "Failed to get media path in recovery actor: The drive did not answer: " + medias.string();
    ASSERT_TRUE(run_until([&] {
        // Moves the clock a whole bound at each check, so the deadline is passed even if the run
        // sets its timer only after an earlier advance.
        clock.advance(quenda::folder_calls::kAnswerBound);
        return logs.contains(Level::Error, rec::kLogTarget, failure);
    })) << "m1's run never ended";
    hung.release();
    // The held look returns on its own thread, and only then is the folder tried again.
    ASSERT_TRUE(run_until([] { return quenda::folder_calls::unanswered_folders() == 0; })) << "the held look never returned";
    pump();
    // One dialog entry for two requests, and no status command: the refused ask adds nothing, and
    // the failed run stops before Recovering.
    EXPECT_EQ(take_sent(), std::vector<store::GenericCommand>{dialog_add("m1")});
    EXPECT_TRUE(spawner->started->empty());
    recover("m1");
    EXPECT_EQ(spawner->started->size(), 1u);
}

TEST_F(RecoveryActor, ClosingEveryHandleEndsTheLoopWhileARunGoesOn) {
    recover("m1");
    take_sent();
    // Drops the test's handle to the actor while task 1 is still open.
    handle.reset();
    pump();
    EXPECT_TRUE(logs.contains(Level::Debug, rec::kLogTarget, "Recovery actor request channel closed"));
    finish(1, qtask::testing::ok(store::RecoverMediaTaskResult{3.0}));
    // The Ready status and the new duration: the run outlives the request loop and still reports
    // its result.
    EXPECT_EQ(take_sent().size(), 2u);
    EXPECT_EQ(stored("m1").duration, 3.0);
}

TEST(RecoveryMediaFolder, OnlyAFileDirectlyInsideTheFolderBelongsToIt) {
    quenda::testing::TempDir dir;
    fs::create_directories(dir / "medias" / "sub");
    fs::create_symlink(dir / "medias", dir / "link");
    std::ofstream(dir / "outside.mp4");
    fs::create_symlink(dir / "outside.mp4", dir / "medias" / "out.mp4");
    // A relative link that stays within the folder. It is refused all the same, so a link is not
    // accepted as the media file wherever it points.
    fs::create_symlink("a.mp4", dir / "medias" / "alias.mp4");
    struct Case {
        fs::path location;
        bool inside;
    };
    // a.mp4 is never created, so a location can belong to the folder without its file existing.
    // The folder part is resolved before comparing: "link/a.mp4" and "medias/sub/../a.mp4" both
    // end up directly in medias and count, while "medias/sub/a.mp4" lies one level too deep. A
    // bare "a.mp4" names no folder and is refused.
    const std::vector<Case> cases{
        {dir / "medias" / "a.mp4", true},           {dir / "medias" / "missing.mp4", true},
        {dir / "link" / "a.mp4", true},             {dir / "medias" / "sub" / ".." / "a.mp4", true},
        {dir / "medias" / ".." / "a.mp4", false},   {dir / "medias" / "sub" / "a.mp4", false},
        {dir / "a.mp4", false},                     {dir / "medias" / ".", false},
        {dir / "medias" / "..", false},             {dir / "medias/", false},
        {"a.mp4", false},                           {dir / "medias" / "out.mp4", false},
        {dir / "medias" / "alias.mp4", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rec::is_in_media_folder(c.location, dir / "medias"), c.inside) << c.location;
}

}  // namespace
