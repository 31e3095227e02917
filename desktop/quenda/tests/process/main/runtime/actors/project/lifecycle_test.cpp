// The project actor's lifecycle over real bundles and databases: closing (with real task
// cancellation and the player and playback queues held by the test), duplicating, renaming
// with retried moves on the manual clock, deleting, and the recent projects.

#include "process/main/runtime/actors/project/lifecycle.hpp"
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kind_info.hpp"
#include "tasks/kinds.hpp"

#include <quenda/app_testing/project_fixture.hpp>

#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>
#include <quenda/store/model/tasks.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors;
using quenda::log::Level;
using quenda::sqlite_manager::testing::RawDatabase;

using quenda::testing::names_in;
using quenda::testing::write_file;

// Sets a path's access and modification times to a whole second. The final 0 makes utimensat
// follow links. The assertion returns from this helper only, so the calling test goes on after a
// failure.
void set_modified(const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The real file-system calls, with chosen ones failing ("Device or resource busy").
struct FlakySteps {
    std::atomic<int> moves{0};
    // Counts parts read, not files: a file longer than one part raises it several times. Like the
    // other two counters it also counts the calls that are made to fail.
    std::atomic<int> copies{0};
    std::atomic<int> removes{0};
    int failing_moves = 0;   // the first N moves fail
    int failing_copy = 0;    // this copy (from 1) fails
    int failing_remove = 0;  // this removal (from 1) fails
};

// The steps keep a shared hold on the counters, so a test can set or change what fails after the
// actor has taken the steps, and read the counts later. Writing goes straight to the real call and
// is not counted.
project::SharedFileSteps flaky_steps(const std::shared_ptr<FlakySteps>& flaky) {
    const project::SharedFileSteps real = project::system_file_steps();
    const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
    return std::make_shared<const project::FileSteps>(project::FileSteps{
        [flaky, real, busy](const fs::path& from, const fs::path& to) {
            // The count goes up before the comparison. With failing_moves at 5, calls 1 to 5
            // answer busy and call 6 reaches the disk; with 0 no call fails.
            return ++flaky->moves <= flaky->failing_moves ? busy : real->move(from, to);
        },
        [flaky, real, busy](const fs::path& from, std::uintmax_t offset,
                            const std::function<bool()>& enough) -> std::expected<project::CopyPart, std::error_code> {
            // An exact match, so one chosen read fails and later ones work again. The count is 1
            // at the first call, so a failing_copy of 0 matches nothing.
            if (++flaky->copies == flaky->failing_copy) return std::unexpected(busy);
            return real->read(from, offset, enough);
        },
        real->write,
        [flaky, real, busy](const fs::path& path) {
            // Counted from the start of the fixture. A test that has already removed files must
            // add the count so far to the removal it wants to fail.
            return ++flaky->removes == flaky->failing_remove ? busy : real->remove(path);
        }});
}

// A scripted executor whose first cancellation also ends every other waiting run by itself
// and lets the manager forget them before answering: those runs end between the listing and
// their own cancellation. Given a refusal, every cancellation fails with that text instead.
class RacingExecutor final : public qtask::TaskExecutor {
public:
    // The script is copied into inner_ before it is moved into s_. Members are initialized in the
    // order they are declared, so inner_ has to stay declared ahead of s_, or it would be given an
    // empty pointer.
    explicit RacingExecutor(std::shared_ptr<qtask::testing::ExecutorScript> script, std::string refusal = {})
        : inner_(script), s_(std::move(script)), refusal_(std::move(refusal)) {}
    [[nodiscard]] bool can_execute(const qtask::TaskRequest& request) const override { return inner_.can_execute(request); }
    [[nodiscard]] rt::Task<qtask::TaskOutcome> execute(qtask::SharedTaskRequest request) override {
        return inner_.execute(std::move(request));
    }
    [[nodiscard]] rt::Task<std::expected<void, qtask::TaskError>> raise_priority(qtask::TaskRequestId id,
                                                                                qtask::TaskPriority priority) override {
        return inner_.raise_priority(id, priority);
    }
    // Not a coroutine itself: it picks one of two static coroutines and hands them copies, so the
    // returned task does not depend on this object. Whether a cancellation is the first is settled
    // at the call, not when its task runs. A refused one is neither recorded in the script nor
    // counted.
    [[nodiscard]] rt::Task<base::Status> cancel(qtask::TaskRequestId id) override {
        if (!refusal_.empty()) return refuse(refusal_);
        return race(s_, id, raced_++ == 0);
    }
    [[nodiscard]] rt::Task<void> hold(qtask::TaskPriority priority, rt::Duration duration) override {
        return inner_.hold(priority, duration);
    }

private:
    static rt::Task<base::Status> race(std::shared_ptr<qtask::testing::ExecutorScript> s, qtask::TaskRequestId id, bool first) {
        s->cancels.push_back(id);
        // A run ended by an earlier cancellation is no longer pending and must not be finished
        // twice. Its own cancellation is then just recorded, and answered with success.
        if (s->pending.contains(id)) s->finish(id, std::unexpected(qtask::TaskError::cancelled()));
        // With runs 1 and 2 waiting, cancelling 1 ends it as cancelled and then ends 2 as crashed.
        // The turns given after that let whoever awaits run 2 see its end before the answer for 1
        // comes back.
        if (first) {
            while (!s->pending.empty()) s->finish(s->pending.begin()->first, std::unexpected(qtask::TaskError::crashed()));
            for (int i = 0; i < 200; ++i) co_await rt::yield_now();
        }
        co_return base::Status{};
    }
    static rt::Task<base::Status> refuse(std::string text) { co_return base::fail(std::move(text)); }
    qtask::testing::ScriptedExecutor inner_;
    std::shared_ptr<qtask::testing::ExecutorScript> s_;
    std::string refusal_;
    int raced_ = 0;
};

// Gives the other tasks of the runtime 200 turns to reach their next wait. It is a bounded number
// of turns, not a signal: work done on another thread may still be going on afterwards, and is
// waited for by other means.
rt::Task<void> settle_tasks() {
    for (int i = 0; i < 200; ++i) co_await rt::yield_now();
}

// "100ms" or "1.139s".
rt::Duration parse_delay(const std::string& text) {
    // Milliseconds are tested first, because "100ms" ends in "s" too and would otherwise be read
    // as 100 seconds.
    if (text.ends_with("ms")) return std::chrono::milliseconds(std::stoll(text.substr(0, text.size() - 2)));
    // Rounded, not cut: 1.139 * 1000 in floating point may fall just short of 1139, and a clock
    // moved one millisecond too little would leave the rename asleep.
    return std::chrono::milliseconds(std::llround(std::stod(text.substr(0, text.size() - 1)) * 1000));
}

// Runs the rename and, after each failed attempt's WARN line (the rename then sleeps), moves
// the clock by exactly the delay that line names.
rt::Task<base::Result<project::OpenedProject>> drive_rename(project::ProjectActorHandle handle, project::RenameProjectParams params,
                                                            rt::ManualClock clock, const quenda::testing::LogCapture* logs) {
    constexpr std::string_view kRetrying = ". Retrying in ";
    // Spawned, so that the rename and this loop take turns. Awaiting it here would hang at its
    // first retry, since nobody else moves the manual clock.
    auto renaming = rt::spawn(handle.rename(std::move(params)));
    // The number of retry lines already answered with a move of the clock. It starts at 0, so the
    // capture must hold no retry line from an earlier rename of the same test.
    std::size_t advanced = 0;
    // Measured on the real clock, because the manual one stands still while the rename is stuck.
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    while (!renaming.is_finished()) {
        if (std::chrono::steady_clock::now() > deadline) {
            renaming.abort();
            co_return base::fail("the rename never finished");
        }
        co_await rt::yield_now();
        const auto lines = logs->matching(kRetrying);
        // One line is handled per turn, and the clock moves once for it. The yield above then lets
        // the rename wake and try again before the next line is looked for.
        if (lines.size() > advanced) {
            const std::string& text = lines[advanced].text;
            // The last occurrence is taken, so an error text quoted earlier in the line cannot
            // mislead it. In ". Retrying in 1.139s..." the delay begins after the marker and the 3
            // subtracted below drops the closing dots, which leaves "1.139s".
            const auto from = text.rfind(kRetrying) + kRetrying.size();
            clock.advance(parse_delay(text.substr(from, text.size() - from - 3)));
            ++advanced;
        }
    }
    auto joined = co_await renaming;
    co_return std::move(*joined);
}

// A bundle whose project has one media, "m1", and its file.
rt::Task<base::Status> bundle_with_media(fs::path root) {
    auto creating = project::create_project_directory(root);
    auto handle = co_await std::move(creating);
    if (!handle) co_return std::unexpected(handle.error().to_error());
    store::Project made = project::build_empty_project();
    made.name = "Recorded";
    made.medias.insert_or_assign("m1", store::Media{.id = "m1", .tracks = {store::MediaTrack::Video}});
    // The file is named after the media's id, which is how the duplication test looks for it in
    // the copy. Its content is no real video; the tests that use it just copy and find it.
    write_file(handle->medias_path / "m1.mp4", "video");
    auto writing = quenda::store_persistence::save_project_tree(handle->database, std::move(made));
    co_return co_await std::move(writing);
}

// Reads a project back from its files with a handle of its own, past the actor and the store. What
// it returns is what was written to disk, not what an open project holds in memory.
rt::Task<base::Result<store::Project>> load_bundle(fs::path root) {
    auto opening = project::open_project_directory(std::move(root));
    auto handle = co_await std::move(opening);
    if (!handle) co_return std::unexpected(handle.error().to_error());
    auto loading = project::load_project(handle->database);
    co_return co_await std::move(loading);
}

// The fixture for the lifecycle tests. It puts counted file steps in place before the actor
// starts, and for the tests on tasks also a task manager and the queues of the player and
// playback, whose messages it reads itself. Tests call start() once those links are filled in.
class ProjectLifecycle : public ProjectActorTest {
protected:
    // flaky is declared further down but is built before this body runs, so the steps get a live
    // object. With its limits left at 0 they behave as the real ones and merely count.
    ProjectLifecycle() { links.files = flaky_steps(flaky); }

    // Creates a project through the running actor, so start() must come first. It checks with
    // EXPECT because the ASSERT macros can be used only in functions that return void.
    project::OpenedProject created() {
        auto made = create();
        EXPECT_TRUE(made) << made.error().detailed();
        project_in_store(made->project_id);
        return *made;
    }
    // Writes a bundle under the test's home without the actor, so the project exists on disk but
    // is not open. The folder may have several levels, as in "case1/old.qdprojbundle", and missing
    // ones are made.
    fs::path bundle(const std::string& folder, const std::string& name) {
        const fs::path root = home / folder;
        fs::create_directories(root);
        auto made = run(make_bundle(root, name));
        EXPECT_TRUE(made) << made.error().detailed();
        return root;
    }
    // Log lines containing `fragment`, at `level`.
    std::size_t count(Level level, std::string_view fragment) const {
        const auto lines = logs.matching(fragment);
        // count_if gives a signed difference; the cast lets the result be compared with the
        // unsigned counts in the tests.
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [level](const auto& l) { return l.level == level; }));
    }
    // The index of the first captured line, of whatever level, that contains the fragment, or -1
    // if there is none. Comparing two indexes tells which line was logged first.
    std::ptrdiff_t position(std::string_view fragment) const {
        const auto all = logs.entries();
        const auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.text.find(fragment) != std::string::npos; });
        return it == all.end() ? -1 : it - all.begin();
    }
    bool in_store(const std::string& id) { return store::get_project(manager.store()->blocking_read()->root, id) != nullptr; }
    std::size_t store_projects() { return manager.store()->blocking_read()->root.projects.size(); }
    void settle() { runtime.block_on(settle_tasks()); }

    // Starts a scripted task through the manager with the project's label.
    void start_task(qtask::TaskManager& tasks, const std::string& project_id, const std::string& media) {
        // Done on each start, so a test needs no setup of its own for the task types. It comes
        // before the request, which names its kind by text.
        quenda::tasks::register_task_types();
        auto request = run(tasks.create_request("compute_thumbnail",
                                                store::ComputeThumbnailTaskArgs{project_id, media, 1.5}, qtask::TaskPriority::Normal));
        ASSERT_TRUE(request) << request.error().message();
        // The execution is spawned and its handle kept, since a scripted run stays pending until
        // the script finishes it. Call settle() afterwards to let the run reach the executor.
        runs.push_back(runtime.spawn(tasks.execute(*request)));
    }

    // Lets a test make a rename in one blocking call although it may sleep on the manual clock.
    // One that never ends comes back as an error after the wait limit.
    base::Result<project::OpenedProject> rename(project::RenameProjectParams params) {
        return runtime.block_on(drive_rename(projects(), std::move(params), clock, &logs));
    }

    // Hands the actor a task manager over `executor`, and player and playback queues whose
    // receiving ends the test holds.
    qtask::TaskManager& use_tasks(qtask::SharedTaskExecutor executor) {
        // The manager lives in the fixture, so the returned reference stays good until the test
        // ends or use_tasks is called again. The kind lookup passed here serves the types that
        // start_task registers.
        task_manager.emplace(std::make_shared<qtask::testing::MemoryCache>(), std::vector{std::move(executor)},
                             &quenda::tasks::find_task_kind_info);
        links.tasks = actors::task::TaskActorHandle{*task_manager, std::make_shared<actors::task::TaskUpdateSubscriptions>(),
                                                    queue.first};
        // No player or playback actor runs. The handles just hold the sending ends, and the
        // messages stay in the queues until player_told and playback_told take them.
        links.player = actors::player::PlayerActorHandle{player_queue.first, {}, {}};
        links.playback = actors::playback::PlaybackActorHandle{playback_queue.first};
        return *task_manager;
    }
    // Takes the oldest message off the player's queue and gives its project id, or nothing if the
    // queue is empty. A message of another kind than a teardown makes std::get throw, which fails
    // the test. Asking twice reads two messages.
    std::optional<std::string> player_told() {
        auto got = player_queue.second.try_recv();
        if (!got) return std::nullopt;
        return std::get<actors::player::requests::TearDownProject>(*got).project_id;
    }
    // The same for playback, where the message expected is that a project closed.
    std::optional<std::string> playback_told() {
        auto got = playback_queue.second.try_recv();
        if (!got) return std::nullopt;
        return std::get<actors::playback::requests::ProjectClosed>(*got).project_id;
    }

    std::shared_ptr<FlakySteps> flaky = std::make_shared<FlakySteps>();
    // Empty in the tests that do not call use_tasks; their links to tasks, player and playback are
    // left as the base fixture made them.
    std::optional<qtask::TaskManager> task_manager;
    std::vector<rt::JoinHandle<qtask::TaskExecution>> runs;
    std::pair<rt::mpsc::Sender<actors::player::PlayerActorRequest>, rt::mpsc::Receiver<actors::player::PlayerActorRequest>>
        player_queue = rt::mpsc::channel<actors::player::PlayerActorRequest>(actors::player::kRequestCapacity);
    std::pair<rt::mpsc::Sender<actors::playback::PlaybackActorRequest>, rt::mpsc::Receiver<actors::playback::PlaybackActorRequest>>
        playback_queue = rt::mpsc::channel<actors::playback::PlaybackActorRequest>(actors::playback::kRequestCapacity);
};

// ------------------------------------------------------------------ close

TEST_F(ProjectLifecycle, CloseSavesCancelsTheProjectsOwnTasksAndTellsThePlayerAndPlayback) {
    auto script = std::make_shared<qtask::testing::ExecutorScript>();
    qtask::TaskManager& tasks = use_tasks(std::make_shared<qtask::testing::ScriptedExecutor>(script));
    start();
    const auto opened = created();
    const std::string& id = opened.project_id;
    start_task(tasks, id, "/m/a.mp4");
    // The same media as the first task but another project, so a close that matched tasks by media
    // instead of by project would cancel it too.
    start_task(tasks, "another", "/m/a.mp4");
    start_task(tasks, id, "/m/b.mp4");
    // Until the runtime has had its turns the three runs have not reached the executor; the count
    // below makes sure that there is something to cancel.
    settle();
    ASSERT_EQ(script->executed.size(), 3u);
    // Subscribed before the close, because the closing flag is seen just as a passing update: once
    // the close is done the project is gone from the store.
    auto updates = manager.subscribe();

    auto closed = run(projects().close(id));
    ASSERT_TRUE(closed) << closed.error().detailed();
    settle();

    std::vector<qtask::TaskRequestId> cancelled = script->cancels;
    // Sorted because the order in which the tasks are cancelled is not part of what is checked.
    std::sort(cancelled.begin(), cancelled.end());
    // Requests are numbered from 1 in the order they were created, so the project's own two are 1
    // and 3, and 2 belongs to the other project.
    EXPECT_EQ(cancelled, (std::vector<qtask::TaskRequestId>{1, 3}));
    EXPECT_TRUE(script->pending.contains(2));  // the other project's task runs on
    EXPECT_EQ(player_told(), id);
    EXPECT_EQ(playback_told(), id);
    EXPECT_EQ(open_count(), 0u);
    // The handle is gone as soon as the close answers, but the store lets the project go by a
    // command of its own, so that has to be waited for.
    wait([id](const store::Store& s) { return store::get_project(s.root, id) == nullptr; });

    // The clean project was written all the same, after the closing flag and before the
    // actors were told.
    const auto closing = position("Closing project... (" + id + ")");
    const auto saved = position("Project saved. (" + id + ")");
    const auto notifying = position("Notifying actors about project close...");
    // Checked first since a missing line gives -1. With closing at 0 or more, the two comparisons
    // below also prove that the other two lines were logged.
    ASSERT_GE(closing, 0);
    EXPECT_LT(closing, saved);
    EXPECT_LT(saved, notifying);
    bool flagged = false;
    // Empties the subscription. Updates without a patch, and patches of other kinds or without the
    // flag, are passed over; one patch that sets closing is enough.
    while (auto update = updates.try_recv()) {
        if (const auto* records = update->patch())
            for (const auto& record : *records)
                if (const auto* patch = record.patch->kind.get_if<store::ProjectPatch>(); patch && patch->closing == true) flagged = true;
    }
    EXPECT_TRUE(flagged);
}

// Holds the store's write lock until `release` is cancelled.
rt::Task<void> hold_store(store::StoreLock store, rt::CancellationToken release) {
    auto locking = store->write();
    // The guard has to have a name: it lives in the coroutine until the end, and with it the lock.
    // A temporary would give the lock back at once.
    auto held = co_await locking;
    auto waiting = release.cancelled();
    co_await std::move(waiting);
}

// A close writes every command queued before it, even one the command actor has not reached
// when the close begins: with the store held, the command actor waits in a first edit and a
// second is queued behind it; the close, asked then, writes the second.
TEST_F(ProjectLifecycle, ACloseWritesTheCommandsQueuedBeforeIt) {
    start();
    const auto opened = created();
    rt::CancellationToken release;
    auto holding = runtime.spawn(hold_store(manager.store(), release));
    // The holder must have the lock before the first edit is sent, or the command actor could
    // apply that edit without waiting.
    settle();
    // The first edit is the one the command actor takes and gets stuck on; the next stays in the
    // queue. A save that waited for no more than the command in hand would write 1111 instead of
    // 1333.
    send(width_command(opened.project_id, 1111));
    send(width_command(opened.project_id, 1333));
    settle();
    // Spawned, because the close cannot finish while the store is held. Blocking on it here would
    // keep the release below from being reached.
    auto closing = runtime.spawn(awaited(projects().close(opened.project_id)));
    settle();
    release.cancel();
    auto closed = runtime.block_on(qtask::testing::join(std::move(closing)));
    ASSERT_TRUE(closed) << closed.error().detailed();
    (void)runtime.block_on(qtask::testing::join(std::move(holding)));
    // Read from the files, since the store would show the edit whether or not the close had saved
    // it.
    auto saved = run(load_bundle(opened.project_path));
    ASSERT_TRUE(saved) << saved.error().detailed();
    EXPECT_EQ(saved->render_target.width, 1333) << "the close wrote the project before the last edit queued before it";
}

TEST_F(ProjectLifecycle, ATaskEndingBetweenListingAndCancellingNoLongerStopsTheClose) {
    auto script = std::make_shared<qtask::testing::ExecutorScript>();
    qtask::TaskManager& tasks = use_tasks(std::make_shared<RacingExecutor>(script));
    start();
    const auto opened = created();
    start_task(tasks, opened.project_id, "/m/a.mp4");
    // The second task is what makes the race. Cancelling the first ends this one as crashed, so by
    // the time the close comes to it, it has ended by itself, and the close must still succeed.
    start_task(tasks, opened.project_id, "/m/b.mp4");
    settle();

    auto closed = run(projects().close(opened.project_id));
    ASSERT_TRUE(closed) << closed.error().detailed();
    EXPECT_EQ(player_told(), opened.project_id);
    EXPECT_EQ(playback_told(), opened.project_id);
    EXPECT_TRUE(script->pending.empty());
}

TEST_F(ProjectLifecycle, ACancellationThatFailsOtherwiseIsReturnedAfterTheActorsAreTold) {
    auto script = std::make_shared<qtask::testing::ExecutorScript>();
    // With a refusal text each cancellation fails, so the one task below is enough to give the
    // close an error that is not about a task already gone.
    qtask::TaskManager& tasks = use_tasks(std::make_shared<RacingExecutor>(script, "Worker unreachable"));
    start();
    const auto opened = created();
    start_task(tasks, opened.project_id, "/m/a.mp4");
    settle();

    auto closed = run(projects().close(opened.project_id));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Failed to close project: Worker unreachable");
    // Both are told and the handle is dropped although the close returns an error: the failed
    // cancellation is reported at the end and does not cut the steps short.
    EXPECT_EQ(player_told(), opened.project_id);
    EXPECT_EQ(playback_told(), opened.project_id);
    EXPECT_EQ(open_count(), 0u);
}

TEST_F(ProjectLifecycle, ClosingAnIdThatIsNotOpenFailsAtItsSaveAndTellsNoActor) {
    use_tasks(std::make_shared<qtask::testing::ScriptedExecutor>(std::make_shared<qtask::testing::ExecutorScript>()));
    start();
    auto closed = run(projects().close("nobody"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Failed to close project: Project not found: nobody");
    EXPECT_FALSE(player_told());
    EXPECT_FALSE(playback_told());
    // Together with the two empty queues this shows that the close stopped at its save, before the
    // step that tells the actors.
    EXPECT_EQ(position("Notifying actors about project close..."), -1);
}

TEST_F(ProjectLifecycle, CloseAllGoesOnPastAFailureAndLeavesOnlyTheFailedProjectOpen) {
    start();
    std::vector<project::OpenedProject> opened{created(), created(), created()};
    std::vector<std::string> order;
    // Walks a copy of the handles in the map's own order, which the test takes as the order
    // close_all follows. The failure is then put in the middle, with one project before it and one
    // after it.
    for (const auto& [id, handle] : auto(*projects().project_handles->blocking_read())) order.push_back(id);
    const auto second = std::find_if(opened.begin(), opened.end(), [&](const auto& o) { return o.project_id == order[1]; });
    ASSERT_NE(second, opened.end());
    // Renaming a table through a separate connection makes that project's save fail, while its
    // bundle and handle remain. The temporary connection is closed at the end of the statement,
    // before close_all runs.
    RawDatabase(second->project_path / "project.qdproj").exec("ALTER TABLE medias RENAME TO medias_away");

    auto all = run(projects().close_all());
    ASSERT_FALSE(all);
    // Just the start of the text is compared; the rest comes from the database error.
    EXPECT_TRUE(all.error().message().starts_with("Failed to close project: ")) << all.error().message();
    auto handles = projects().project_handles->blocking_read();
    EXPECT_FALSE(handles->contains(order[0]));
    EXPECT_TRUE(handles->contains(order[1]));
    EXPECT_FALSE(handles->contains(order[2]));
}

// ------------------------------------------------------------------ duplicate

TEST_F(ProjectLifecycle, ADuplicateIsACopyOfTheSavedProjectAndTheFilesOfItsMediasFolder) {
    start();
    const fs::path source = bundle("Demo.qdprojbundle", "Demo");
    write_file(source / "medias/a.bin", "first");
    write_file(source / "medias/b.bin", "second");
    fs::create_directories(source / "medias/sub");
    write_file(source / "medias/sub/c.bin", "nested");

    auto copy = run(projects().duplicate(source, std::nullopt));
    ASSERT_TRUE(copy) << copy.error().detailed();
    EXPECT_EQ(copy->name, "Copy of Demo");
    EXPECT_EQ(copy->project_path.parent_path(), projects_folder());
    // The folder "sub" and the file in it are left out: a duplicate takes the files directly in
    // the medias folder and does not go down into folders.
    EXPECT_EQ(names_in(copy->medias_path), (std::vector<std::string>{"a.bin", "b.bin"}));
    EXPECT_EQ(project_in_store(copy->project_id).name, "Copy of Demo");

    // An open copy with an unsaved edit: its copy has what the database holds.
    send(width_command(copy->project_id, 1280));
    // Waits until the edit is in the store, so that the duplicate is asked for while memory and
    // database differ. Without the wait the width check below could pass just because the edit had
    // not arrived.
    wait([id = copy->project_id](const store::Store& s) { return store::get_project(s.root, id)->render_target.width == 1280; });
    auto again = run(projects().duplicate(std::nullopt, copy->project_id));
    ASSERT_TRUE(again) << again.error().detailed();
    EXPECT_EQ(again->name, "Copy of Copy of Demo");
    EXPECT_NE(again->project_id, copy->project_id);
    EXPECT_NE(project_in_store(again->project_id).render_target.width, 1280);
    // The copy and the copy of the copy. The source was duplicated from its path without being
    // opened.
    EXPECT_EQ(open_count(), 2u);
}

TEST_F(ProjectLifecycle, TheCopysMediaKeepTheirIdsAndFindTheirFiles) {
    start();
    const fs::path source = home / "rec.qdprojbundle";
    fs::create_directories(source);
    ASSERT_TRUE(run(bundle_with_media(source)));
    auto copy = run(projects().duplicate(source, std::nullopt));
    ASSERT_TRUE(copy) << copy.error().detailed();
    // Closed and opened again, so that the media checked below come from the copy's own database
    // and not from what the duplication put in the store.
    ASSERT_TRUE(run(projects().close(copy->project_id)));
    auto reopened = open(copy->project_path);
    ASSERT_TRUE(reopened) << reopened.error().detailed();
    const store::Project in_store = project_in_store(reopened->project_id);
    ASSERT_TRUE(in_store.medias.contains("m1"));
    EXPECT_TRUE(fs::exists(reopened->medias_path / "m1.mp4"));
}

TEST_F(ProjectLifecycle, ADuplicateInATakenSecondGetsTheNextNumber) {
    start();
    const fs::path source = bundle("Demo.qdprojbundle", "Demo");
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // Bundle names go by the second, and the test cannot know in which second the duplicate is
    // made. Taking the names of now and the four seconds after it leaves room for a slow run, and
    // the answer must then be one of those names with " 2" added.
    for (int k = 0; k < 5; ++k) {
        taken.push_back(bundle_name(now + k));
        fs::create_directories(projects_folder() / (taken.back() + ".qdprojbundle"));
    }
    auto copy = run(projects().duplicate(source, std::nullopt));
    ASSERT_TRUE(copy) << copy.error().detailed();
    const std::string name = copy->project_path.filename().string();
    EXPECT_TRUE(std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return name == t + " 2.qdprojbundle"; }))
        << name;
}

// A media copies part by part, each part a call the drive answers within the bound, so a large
// file on a slow drive copies whole: its bytes and its permissions, whatever its size beside a
// part's.
TEST_F(ProjectLifecycle, ALargeMediaCopiesWholePartByPart) {
    start();
    const fs::path source = bundle("Demo.qdprojbundle", "Demo");
    const auto part = static_cast<std::size_t>(project::kCopyPart);
    struct Media {
        const char* name;
        std::size_t size;
        std::size_t parts;  // a file of whole parts takes one more, which finds its end
    };
    // The part counts follow from the sizes. "long.bin" takes a full part and then 5 bytes with
    // the end, so 2; "even.bin" takes a full part and an empty one, so 2; "short.bin" ends within
    // its first, so 1. The sum is 5.
    const Media medias[] = {{"long.bin", part + 5, 2}, {"even.bin", part, 2}, {"short.bin", 7, 1}};
    std::size_t parts = 0;
    for (const Media& media : medias) {
        std::string bytes(media.size, '\0');
        // A pattern that repeats after 251 bytes, shifted by the file's size. Bytes from another
        // place or another file would in general differ, which a file of zeros would not show.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + media.size) % 251);
        write_file(source / "medias" / media.name, bytes);
        parts += media.parts;
    }
    // Set by hand to read and write for the owner and read for the group, so the check on the copy
    // does not rest on the umask of the machine.
    fs::permissions(source / "medias/short.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    auto copy = run(projects().duplicate(source, std::nullopt));
    ASSERT_TRUE(copy) << copy.error().detailed();
    for (const Media& media : medias) {
        SCOPED_TRACE(media.name);
        std::ifstream from(source / "medias" / media.name, std::ios::binary);
        std::ifstream to(copy->medias_path / media.name, std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(from)), std::istreambuf_iterator<char>());
        const std::string copied((std::istreambuf_iterator<char>(to)), std::istreambuf_iterator<char>());
        EXPECT_EQ(copied.size(), media.size);
        // Compared inside EXPECT_TRUE so that a failure does not print the whole of both files.
        EXPECT_TRUE(copied == original);
    }
    EXPECT_EQ(fs::status(copy->medias_path / "short.bin").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Shows that the medias went through in parts as worked out above, 5 reads in all, and that
    // nothing else in the bundle was copied by these steps.
    EXPECT_EQ(flaky->copies.load(), static_cast<int>(parts));
}

// A file its owner may only read copies whole through the file steps as the copy takes them, each
// part opening the copy anew, and the copy ends with the file's own permissions, given by its last
// part only: of more than one part, of whole parts (the last one empty, finding the end), empty,
// and read by parts that each end after their first read, as on a slow drive. As a plain user: as
// root every open is allowed.
TEST(ProjectFileSteps, AReadOnlyFileCopiesWholeAndEndsReadOnly) {
#if defined(__SANITIZE_THREAD__)
    if (::geteuid() == 0) GTEST_SKIP() << "a copy in a forked child, which ThreadSanitizer does not support";
#endif
    const bool root = ::geteuid() == 0;
    const auto part = static_cast<std::size_t>(project::kCopyPart);
    // The number of reads that fill one part. A part that ends after its first read carries
    // kCopyRead bytes at most, so this is also how many such parts replace one full part.
    const auto reads = static_cast<int>(project::kCopyPart / project::kCopyRead);  // a part's, at most
    struct Case {
        std::size_t size;
        bool ends_early;  // each part ends after its first read
        int parts;  // the last one finds the end
    };
    // Ending early, part + 5 bytes take `reads` parts for the first full part, one more for the 5
    // bytes, and one that finds the end, as a part stopped after its first read has not looked
    // further: reads + 2. Twice the part takes 2 * reads parts and an empty last one. Not ending
    // early, the part that reads the 5 bytes goes on and finds the end itself, so 2.
    const Case cases[] = {{part + 5, false, 2}, {2 * part, false, 3}, {0, false, 1},
                          {part + 5, true, reads + 2}, {2 * part, true, 2 * reads + 1}};
    for (const Case& each : cases) {
        SCOPED_TRACE(std::to_string(each.size) + (each.ends_early ? " bytes, parts ending early" : " bytes"));
        quenda::testing::TempDir dir;
        const fs::path source = dir / "take.mp4";
        const fs::path target = dir / "copy.mp4";
        std::string bytes(each.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
        write_file(source, bytes);
        fs::permissions(source, fs::perms(0444));
        // The plain user must own the folder, to create the copy in it, and the source, because
        // the case is about a file whose own owner may only read it. Only root can give files
        // away, hence the test for it; a plain user already owns both.
        for (const fs::path& owned : {dir.path(), source}) {
            if (root) {
                ASSERT_EQ(::chown(owned.c_str(), quenda::testing::kUnprivilegedId, quenda::testing::kUnprivilegedId), 0);
            }
        }
        const bool ends_early = each.ends_early;
        // Returns its outcome as text because, as root, it runs in a child process, where a failed
        // assertion would not reach the test. The text names the step and the offset at which it
        // stopped.
        const auto copy = [&source, &target, ends_early]() -> std::string {
            const project::SharedFileSteps steps = project::system_file_steps();
            int parts = 0;
            for (std::uintmax_t offset = 0;;) {
                // The predicate answers the same each time it is asked. True ends a part after its
                // first read; false lets the part run until it is full or finds the end.
                auto part = steps->read(source, offset, [ends_early] { return ends_early; });
                if (!part) return "read at " + std::to_string(offset) + ": " + part.error().message();
                if (const std::error_code failed = steps->write(target, offset, *part))
                    return "write at " + std::to_string(offset) + ": " + failed.message();
                ++parts;
                // The next part starts after the bytes really read, not after a full part's
                // length; with parts that end early the two differ.
                offset += part->bytes.size();
                // Tested after the write, so a last part is written even when it is empty. An
                // empty file is created that way, and a file of whole parts gets its permissions.
                if (part->last) return "copied in " + std::to_string(parts);
            }
        };
        // As root the copy runs under the unprivileged id, and an empty optional means that no
        // result came back. As a plain user it runs right here.
        const std::optional<std::string> got = root ? quenda::testing::run_unprivileged(copy) : std::optional<std::string>(copy());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "copied in " + std::to_string(each.parts));
        std::ifstream to(target, std::ios::binary);
        EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(to)), std::istreambuf_iterator<char>()) == bytes);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0444));
    }
}

// A copy that fails at its third file leaves nothing in the projects folder: its bundle, built
// under a hidden name with its database and two media, goes whole.
TEST_F(ProjectLifecycle, ACopyFailingOnTheThirdFileLeavesNothing) {
    start();
    const fs::path source = bundle("Demo.qdprojbundle", "Demo");
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_file(source / "medias" / name, name);
    // The three files are a few bytes long and take one part each, so the third read is the third
    // file's. Two files have been copied by then, and they have to go with the bundle.
    flaky->failing_copy = 3;

    auto copy = run(projects().duplicate(source, std::nullopt));
    ASSERT_FALSE(copy);
    EXPECT_TRUE(copy.error().message().starts_with("Failed to duplicate project: ")) << copy.error().message();
    EXPECT_NE(copy.error().detailed().find("Device or resource busy"), std::string::npos);
    // Removed beside the request, on a thread of its own.
    EXPECT_TRUE(quenda::testing::eventually([this] { return names_in(projects_folder()).empty(); }))
        << "the copy left " << ::testing::PrintToString(names_in(projects_folder()));
    EXPECT_EQ(open_count(), 0u);
    EXPECT_EQ(store_projects(), 0u);
    // Three lines for three files: the line is logged before the copy is tried, so the failing
    // file has one too.
    EXPECT_EQ(count(Level::Info, "Copying media: "), 3u);
}

TEST_F(ProjectLifecycle, DuplicatingWithoutSourceOrWithAnIdNotOpenFails) {
    start();
    auto none = run(projects().duplicate(std::nullopt, std::nullopt));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Failed to duplicate project: Either project path or project id must be provided");
    auto missing = run(projects().duplicate(std::nullopt, std::string("ghost")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to duplicate project: Project with id ghost not found");
}

// ------------------------------------------------------------------ rename

TEST_F(ProjectLifecycle, RenamingAnOpenProjectMovesItsBundleAndReopensItWithItsTool) {
    start();
    const auto opened = created();
    const std::string& id = opened.project_id;
    send(project_command(K::SelectActiveProjectTool{store::ActiveProjectTool::Edit}, id));
    // The rename takes the tool from the store to give it back after reopening, so the edit must
    // have been applied first.
    wait([id](const store::Store& s) { return store::get_project(s.root, id)->active_tool == store::ActiveProjectTool::Edit; });

    auto renamed = rename({std::nullopt, id, "My: talk?"});
    ASSERT_TRUE(renamed) << renamed.error().detailed();
    EXPECT_EQ(renamed->project_id, id);
    EXPECT_EQ(renamed->name, "My: talk?");
    // The characters ":" and "?" are left out of the folder's name, while the project's name keeps
    // them as typed.
    EXPECT_EQ(renamed->project_path, projects_folder() / "My talk.qdprojbundle");
    EXPECT_FALSE(fs::exists(opened.project_path));
    EXPECT_EQ(flaky->moves.load(), 1);
    EXPECT_EQ(count(Level::Warn, "Project rename attempt"), 0u);
    EXPECT_EQ(count(Level::Info, "Closing project before renaming it (" + id + ")"), 1u);
    // The reopened project, its tool and its name reach the store through commands, perhaps in
    // several steps. The pointer is tested as well, because the project may be absent for a while.
    wait([id](const store::Store& s) {
        const store::Project* p = store::get_project(s.root, id);
        return p && p->active_tool == store::ActiveProjectTool::Edit && p->name == "My: talk?";
    });
}

TEST_F(ProjectLifecycle, TheNewFolderNameIsSanitizedAndNumberedWhenTaken) {
    start();
    struct Case {
        std::string new_name;
        std::string taken;  // a folder made first, or empty
        std::string bundle;
    };
    // "Talk" meets a folder of that name and gets the number 2. The second name has nothing in it
    // that a folder may keep, so it shrinks to the empty text and the bundle is called by its
    // extension alone.
    const std::vector<Case> cases{
        {"Talk", "Talk.qdprojbundle", "Talk 2.qdprojbundle"},
        {" ..<>:|?* .", "", ".qdprojbundle"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has a parent folder of its own, so a bundle from one case cannot make a name
        // taken in the next.
        const fs::path source = bundle("case" + std::to_string(++n) + "/old.qdprojbundle", "Old");
        if (!c.taken.empty()) fs::create_directories(source.parent_path() / c.taken);
        auto renamed = rename({source, std::nullopt, c.new_name});
        ASSERT_TRUE(renamed) << renamed.error().detailed();
        EXPECT_EQ(renamed->project_path, source.parent_path() / c.bundle) << c.new_name;
        EXPECT_EQ(renamed->name, c.new_name);
    }
}

TEST_F(ProjectLifecycle, AMoveFailingFiveTimesSucceedsAtTheSixthAttempt) {
    start();
    const fs::path source = bundle("old.qdprojbundle", "Old");
    flaky->failing_moves = 5;
    const rt::Instant began = clock.now();
    auto renamed = rename({source, std::nullopt, "New"});
    ASSERT_TRUE(renamed) << renamed.error().detailed();
    EXPECT_EQ(flaky->moves.load(), 6);
    // Each wait is 1.5 times the one before, worked out from the exact value and cut to whole
    // milliseconds: 100 * 1.5^3 = 337.5 gives 337, and 100 * 1.5^4 = 506.25 gives 506. Going on
    // from the cut 337 would have given 505.
    const std::vector<std::string> delays{"100ms", "150ms", "225ms", "337ms", "506ms"};
    for (std::size_t k = 0; k < delays.size(); ++k) {
        const std::string prefix = "Project rename attempt " + std::to_string(k + 1) + " failed: Some(";
        const auto lines = logs.matching(prefix);
        ASSERT_EQ(lines.size(), 1u) << prefix;
        EXPECT_EQ(lines[0].level, Level::Warn);
        EXPECT_TRUE(lines[0].text.ends_with(". Retrying in " + delays[k] + "...")) << lines[0].text;
    }
    // The sum of the five waits, 100 + 150 + 225 + 337 + 506. It can be compared exactly because
    // the manual clock moves only when the helper advances it.
    EXPECT_EQ(clock.now() - began, std::chrono::milliseconds(1318));
    // Not open: nothing closed, no tool restored, but the step is still logged.
    EXPECT_EQ(count(Level::Info, "Closing project before renaming it"), 0u);
    EXPECT_EQ(count(Level::Info, "Restoring active tool..."), 1u);
    EXPECT_EQ(renamed->name, "New");
}

TEST_F(ProjectLifecycle, AMoveThatAlwaysFailsGivesUpAfterTenAttempts) {
    start();
    const fs::path source = bundle("old.qdprojbundle", "Old");
    // More failures than the rename has attempts, so it is the limit on attempts that ends it.
    flaky->failing_moves = 100;
    const rt::Instant began = clock.now();
    auto renamed = rename({source, std::nullopt, "New"});
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(),
              "Failed to rename project: Failed to rename project\n\nCaused by:\n    Device or resource busy");
    EXPECT_EQ(flaky->moves.load(), 10);
    // Nine attempts are followed by a wait and logged as warnings. The tenth has no retry after it
    // and is logged as an error.
    EXPECT_EQ(count(Level::Warn, "Project rename attempt "), 9u);
    EXPECT_EQ(count(Level::Error, "Project rename attempt 10 failed: Some("), 1u);
    EXPECT_TRUE(logs.matching("Retrying in 2.562s...").size() == 1u);
    EXPECT_TRUE(logs.matching("Retrying in 1.139s...").size() == 1u);
    // The nine waits added up: the 1318 of the first five, then 759, 1139, 1708 and 2562.
    EXPECT_EQ(clock.now() - began, std::chrono::milliseconds(7486));
    EXPECT_TRUE(fs::exists(source / "project.qdproj"));
    // The new folder is made before the bundle is moved onto it, so after giving up it is still
    // there, empty, and the old bundle is whole in its old place.
    EXPECT_TRUE(fs::is_empty(home / "New.qdprojbundle"));
}

TEST_F(ProjectLifecycle, AnOpenProjectRenamedByPathIsFoundThroughItsFolder) {
    start();
    const auto opened = created();
    auto renamed = rename({opened.project_path, std::nullopt, "By path"});
    ASSERT_TRUE(renamed) << renamed.error().detailed();
    EXPECT_EQ(renamed->project_id, opened.project_id);
    EXPECT_EQ(count(Level::Info, "Closing project before renaming it (" + opened.project_id + ")"), 1u);
    // The logged parameters carry no id, so the id in the closing line was found by the actor from
    // the folder it was given.
    EXPECT_EQ(count(Level::Info, "project_id: None, new_name: \"By path\" }"), 1u);
}

TEST_F(ProjectLifecycle, APathEndingInASeparatorNamesTheBundleItself) {
    start();
    const auto opened = created();
    // For fs::path such a path has an empty filename, and its parent_path is the bundle itself.
    // Taken literally, the new folder would land inside the bundle instead of beside it.
    auto renamed = rename({fs::path(opened.project_path.string() + "/"), std::nullopt, "Slashed"});
    ASSERT_TRUE(renamed) << renamed.error().detailed();
    EXPECT_EQ(renamed->project_id, opened.project_id);
    EXPECT_EQ(renamed->project_path, projects_folder() / "Slashed.qdprojbundle");
    EXPECT_FALSE(fs::exists(opened.project_path));
    EXPECT_EQ(count(Level::Info, "Closing project before renaming it (" + opened.project_id + ")"), 1u);
}

// A rename naming a project that is not open, by an id the page still holds (one never open, or
// the project of a delete that failed once it had taken the project out), moves the bundle all the
// same; the close it cannot make is said as such, at INFO, and is no error.
TEST_F(ProjectLifecycle, ARenameOfAProjectNotOpenSaysSoAtInfoAndGoesOn) {
    start();
    const auto open = created();
    // The first removal fails, so the delete stops after the project has left the open ones but
    // before its files are gone. The next two checks make sure of that state.
    flaky->failing_remove = 1;
    ASSERT_FALSE(run(projects().delete_project(std::nullopt, open.project_id))) << "the delete did not fail";
    ASSERT_TRUE(fs::exists(open.project_path / "project.qdproj"));
    const fs::path never_open = bundle("old.qdprojbundle", "Old");
    struct Case {
        fs::path bundle;
        std::string id;
        fs::path renamed;
    };
    // The two bundles lie in different folders, so both can be renamed to "New" without one taking
    // the name from the other and getting a number.
    const Case cases[] = {{never_open, "ghost", home / "New.qdprojbundle"},
                          {open.project_path, open.project_id, projects_folder() / "New.qdprojbundle"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto renamed = rename({c.bundle, c.id, "New"});
        ASSERT_TRUE(renamed) << renamed.error().detailed();
        EXPECT_EQ(renamed->project_path, c.renamed);
        // Each id is counted by itself, so the line logged in the first case does not hide a
        // missing one in the second.
        EXPECT_EQ(count(Level::Info, "Nothing to close before renaming the project: Project not found: " + c.id), 1u);
    }
    EXPECT_EQ(count(Level::Error, "Project not found"), 0u);
}

TEST_F(ProjectLifecycle, ARenamedPathThatHoldsNoProjectMovesNothing) {
    start();
    const fs::path folder = home / "Documents";
    fs::create_directories(folder);
    write_file(folder / "letter.txt", "dear");
    auto renamed = rename({folder, std::nullopt, "Taken over"});
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), "Failed to rename project: Project path does not exist");
    EXPECT_TRUE(fs::exists(folder / "letter.txt"));
    // The path is refused before the new folder is made, unlike a move that fails, which leaves an
    // empty one behind.
    EXPECT_FALSE(fs::exists(home / "Taken over.qdprojbundle"));
    EXPECT_EQ(flaky->moves.load(), 0);
}

TEST(RenameTexts, ParamsAndErrorsHaveTheirLogTexts) {
    EXPECT_EQ(project::debug_text(project::RenameProjectParams{fs::path("/p/a.qdprojbundle"), std::nullopt, "N"}),
              "RenameProjectParams { project_path: Some(\"/p/a.qdprojbundle\"), project_id: None, new_name: \"N\" }");
    EXPECT_EQ(project::debug_text(project::RenameProjectParams{std::nullopt, std::string("id"), ""}),
              "RenameProjectParams { project_path: None, project_id: Some(\"id\"), new_name: \"\" }");
    using E = project::RenameProjectError;
    // A missing project has no detail to show; the other two kinds quote theirs.
    EXPECT_EQ((E{E::Kind::ProjectNotFound, {}}).debug(), "ProjectNotFound");
    EXPECT_EQ((E{E::Kind::MalformedProject, "no medias"}).debug(), "MalformedProject(\"no medias\")");
    EXPECT_EQ((E{E::Kind::Other, "disk"}).debug(), "Other(\"disk\")");
}

TEST(RenameRetryDelay, FollowsTheScheduleAndTheTimeLeft) {
    using std::chrono::milliseconds;
    // 100 * 1.5^(attempt - 1), cut to whole milliseconds: attempt 4 gives 337, attempt 9 gives
    // 2562. These are the waits that the two tests with failing moves see on the clock.
    const std::vector<std::int64_t> schedule{100, 150, 225, 337, 506, 759, 1139, 1708, 2562};
    for (int attempt = 1; attempt <= 9; ++attempt)
        EXPECT_EQ(project::rename_retry_delay(attempt, {}), milliseconds(schedule[attempt - 1]));
    // The second argument is the time already spent. Attempt 9 would wait 2562 ms, but after 119 s
    // the wait is cut to 1000 ms, which ends at 120 s.
    EXPECT_EQ(project::rename_retry_delay(9, std::chrono::seconds(119)), milliseconds(1000));
    // Long before attempt 40 the growing delay passes ten seconds, and it is held there.
    EXPECT_EQ(project::rename_retry_delay(40, {}), milliseconds(10'000));
    EXPECT_EQ(project::short_duration_text(milliseconds(100)), "100ms");
    // From one second on the text is in seconds, with up to three decimals and no trailing zeros:
    // 1500 ms is "1.5s" and 2000 ms is "2s".
    EXPECT_EQ(project::short_duration_text(milliseconds(1139)), "1.139s");
    EXPECT_EQ(project::short_duration_text(milliseconds(1500)), "1.5s");
    EXPECT_EQ(project::short_duration_text(milliseconds(2000)), "2s");
}

// ------------------------------------------------------------------ delete

rt::Task<project::ProjectActorHandle> spawn_actor(store::StoreManager manager, actors::CommandSender commands) {
    // A coroutine around a plain call, so that block_on runs the spawn inside the runtime.
    co_return project::spawn_project_actor(std::move(manager), std::move(commands));
}

TEST_F(ProjectLifecycle, DeletingByPathRemovesTheFolderOfAProjectNotOpen) {
    const fs::path source = bundle("gone.qdprojbundle", "Gone");
    // Loaded just for the project's id, which the delete by path has to find out from the bundle
    // itself and which the command checked below must carry.
    auto loaded = run(load_bundle(source));
    ASSERT_TRUE(loaded) << loaded.error().detailed();
    // An actor whose commands the test reads.
    auto [commands, dispatched] = rt::mpsc::channel<store::GenericCommand>(16);
    const project::ProjectActorHandle actor = runtime.block_on(spawn_actor(manager, commands));

    auto deleted = run(actor.delete_project(source, std::nullopt));
    ASSERT_TRUE(deleted) << deleted.error().detailed();
    EXPECT_FALSE(fs::exists(source));
    auto only = dispatched.try_recv();
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->kind.get_if<K::ProjectDelete>() != nullptr);
    EXPECT_EQ(only->scope, store::Scope(store::ProjectScope{loaded->id}));
    // One deletion is all that the actor sends. For a project that is not open there is no close
    // to go with it.
    EXPECT_FALSE(dispatched.try_recv());
    EXPECT_EQ(count(Level::Info, "Deleting project files..."), 1u);
}

TEST_F(ProjectLifecycle, WithIdAndPathThePathDecidesAndTheOpenProjectLeaves) {
    start();
    const auto kept = created();
    const auto doomed = created();
    // The path names one open project and the id the other, so the two disagree on purpose.
    auto deleted = run(projects().delete_project(doomed.project_path, kept.project_id));
    ASSERT_TRUE(deleted) << deleted.error().detailed();
    EXPECT_FALSE(fs::exists(doomed.project_path));
    EXPECT_TRUE(fs::exists(kept.project_path / "project.qdproj"));
    wait([&](const store::Store& s) { return store::get_project(s.root, doomed.project_id) == nullptr; });
    auto handles = projects().project_handles->blocking_read();
    EXPECT_FALSE(handles->contains(doomed.project_id));
    EXPECT_TRUE(handles->contains(kept.project_id));
}

TEST_F(ProjectLifecycle, AFolderWithoutAProjectIsNotDeleted) {
    start();
    const fs::path folder = home / "Documents";
    fs::create_directories(folder);
    write_file(folder / "letter.txt", "dear");
    auto deleted = run(projects().delete_project(folder, std::nullopt));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(),
              "Failed to delete project: unable to delete project, project not found in path: " + folder.string());
    EXPECT_TRUE(fs::exists(folder / "letter.txt"));
}

TEST_F(ProjectLifecycle, ALinkInsideTheBundleIsRemovedAsALink) {
    start();
    const fs::path source = bundle("linked.qdprojbundle", "Linked");
    const fs::path outside = home / "Outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep");
    // One link in the medias folder and one beside it, both to a folder outside. A removal that
    // followed either would empty that folder.
    fs::create_directory_symlink(outside, source / "medias/outside");
    fs::create_directory_symlink(outside, source / "elsewhere");
    auto deleted = run(projects().delete_project(source, std::nullopt));
    ASSERT_TRUE(deleted) << deleted.error().detailed();
    // symlink_status does not follow links, so a link left at this path would count as still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(ProjectLifecycle, DeletingThroughALinkToABundleChangesNothing) {
    const fs::path source = bundle("real.qdprojbundle", "Real");
    const fs::path link = home / "shortcut.qdprojbundle";
    fs::create_directory_symlink(source, link);
    auto [commands, dispatched] = rt::mpsc::channel<store::GenericCommand>(16);
    const project::ProjectActorHandle actor = runtime.block_on(spawn_actor(manager, commands));

    // The trailing separator matters: the system resolves "link/" to the folder behind the link,
    // so a check for a link that keeps the separator would see a plain folder and go on to delete
    // the real bundle.
    for (const fs::path& through : {link, fs::path(link.string() + "/")}) {
        auto deleted = run(actor.delete_project(through, std::nullopt));
        ASSERT_FALSE(deleted) << through;
        EXPECT_EQ(deleted.error().message(),
                  "Failed to delete project: unable to delete project, project path is a symbolic link: " + through.string());
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::exists(source / "project.qdproj")) << through;
        EXPECT_TRUE(fs::is_directory(source / "medias")) << through;
        EXPECT_FALSE(dispatched.try_recv()) << through;  // the store hears of no deletion
    }
}

TEST_F(ProjectLifecycle, DeleteMediasKeepsFoldersAndStopsAtTheFirstFileItCannotRemove) {
    start();
    const auto opened = created();
    fs::create_directories(opened.medias_path / "sub");
    write_file(opened.medias_path / "sub/inner.bin", "x");
    const fs::path outside = home / "Outside";
    fs::create_directories(outside);
    write_file(outside / "target.bin", "t");
    fs::create_symlink(outside / "target.bin", opened.medias_path / "link.bin");
    fs::create_directory_symlink(outside, opened.medias_path / "folder-link");
    write_file(opened.medias_path / "a.bin", "a");

    auto cleared = run(projects().delete_medias(opened.project_id));
    ASSERT_TRUE(cleared) << cleared.error().detailed();
    // The link to a file was removed and its target left alone. The link to a folder counts as a
    // folder and stays, like "sub".
    EXPECT_EQ(names_in(opened.medias_path), (std::vector<std::string>{"folder-link", "sub"}));
    EXPECT_TRUE(fs::exists(outside / "target.bin"));
    // Four entries, four lines: the line is logged for the two folders that are kept as well.
    EXPECT_EQ(count(Level::Info, "Deleting media: "), 4u);

    for (const char* name : {"x.bin", "y.bin", "z.bin"}) write_file(opened.medias_path / name, name);
    // Counted from the removals already made, so the second one from here fails, whatever the
    // number was for the first call.
    flaky->failing_remove = flaky->removes.load() + 2;
    auto stopped = run(projects().delete_medias(opened.project_id));
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().detailed().find("Device or resource busy"), std::string::npos);
    // Of the three new files the first is gone; the one that failed and the one after it remain,
    // beside "folder-link" and "sub". Which file comes first depends on the folder's listing, so
    // just the number is checked.
    EXPECT_EQ(names_in(opened.medias_path).size(), 2u + 2u);  // the two kept, the failed file and the one after it
    auto missing = run(projects().delete_medias("ghost"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Project handle not found for project: ghost");
}

// ------------------------------------------------------------------ recent projects

class RecentProjects : public ProjectLifecycle {
protected:
    store::RecentProjects refreshed() {
        // From Loading, so that the wait below sees this refresh's end.
        send(store::GenericCommand{.kind = K::RecentProjectsStatusUpdate{store::RecentProjectsStatus::Loading{}}});
        // The status must be seen as Loading before the refresh is asked for. Otherwise the wait
        // after it could be met by the end of an earlier refresh.
        wait([](const store::Store& s) { return s.root.app.recent_projects.status.is<store::RecentProjectsStatus::Loading>(); });
        auto sent = run(projects().refresh_recent_projects());
        EXPECT_TRUE(sent) << sent.error().detailed();
        wait([](const store::Store& s) {
            return !s.root.app.recent_projects.status.is<store::RecentProjectsStatus::Loading>();
        });
        return manager.store()->blocking_read()->root.app.recent_projects;
    }
};

TEST_F(RecentProjects, TheTenNewestBundlesAreListedAndABrokenOneIsSkipped) {
    start();
    std::vector<fs::path> bundles;
    for (int k = 0; k < 12; ++k) {
        const fs::path root = projects_folder() / ("p" + std::to_string(k) + ".qdprojbundle");
        fs::create_directories(root);
        ASSERT_TRUE(run(make_bundle(root, "Project " + std::to_string(k))));
        bundles.push_back(root);
    }
    // Set after the bundles are complete, because writing into a folder changes its modification
    // time. The times are a minute apart, with the highest number newest.
    for (int k = 0; k < 12; ++k) set_modified(bundles[k], 1'700'000'000 + k * 60);

    store::RecentProjects recent = refreshed();
    ASSERT_TRUE(recent.status.is<store::RecentProjectsStatus::Loaded>());
    ASSERT_EQ(recent.projects.size(), 10u);
    EXPECT_EQ(recent.projects[0].name, "Project 11");
    // Twelve bundles, 0 to 11, newest first: the tenth in the list is 2, and projects 1 and 0 fall
    // off the end.
    EXPECT_EQ(recent.projects[9].name, "Project 2");
    EXPECT_EQ(recent.projects[0].path, bundles[11].string());
    EXPECT_DOUBLE_EQ(recent.projects[0].last_modified_at, 1'700'000'000.0 + 11 * 60);

    fs::remove(bundles[5] / "project.qdproj");
    // Removing the file has just made this folder the newest, so its old time is put back to keep
    // it in sixth place from the top.
    set_modified(bundles[5], 1'700'000'000 + 5 * 60);
    recent = refreshed();
    // Nine, not ten: the ten newest are chosen first and the broken one is then dropped, so
    // Project 1 does not move up into its place.
    EXPECT_EQ(recent.projects.size(), 9u);
    EXPECT_EQ(count(Level::Error, "Failed to open project handle for recent projects resolution: ProjectNotFound"), 1u);
}

TEST_F(RecentProjects, AnEmptyProjectsFolderGivesAnEmptyLoadedList) {
    start();
    const store::RecentProjects recent = refreshed();
    EXPECT_TRUE(recent.status.is<store::RecentProjectsStatus::Loaded>());
    EXPECT_TRUE(recent.projects.empty());
    EXPECT_EQ(count(Level::Info, "Refreshed recent projects: 0"), 1u);
}

TEST_F(RecentProjects, AnOverrideInsideTheDefaultFolderListsItsBundlesTwice) {
    start();
    // The override folder lies inside the default one, so its bundle is found once from each of
    // them, while "B" is found from the default folder alone.
    const fs::path inner = projects_folder() / "Mine";
    fs::create_directories(inner / "a.qdprojbundle");
    ASSERT_TRUE(run(make_bundle(inner / "a.qdprojbundle", "A")));
    fs::create_directories(projects_folder() / "b.qdprojbundle");
    ASSERT_TRUE(run(make_bundle(projects_folder() / "b.qdprojbundle", "B")));
    store::Settings settings = manager.store()->blocking_read()->root.settings;
    settings.override_projects_dir = inner.string();
    send(store::GenericCommand{.kind = K::SettingsUpdate{std::move(settings)}});
    wait([](const store::Store& s) { return s.root.settings.override_projects_dir.has_value(); });

    const store::RecentProjects recent = refreshed();
    std::vector<std::string> names;
    for (const auto& p : recent.projects) names.push_back(p.name.value_or(""));
    // Sorted by name, because the three folders are made at nearly the same moment and their order
    // by time is not what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A", "B"}));
}

// ------------------------------------------------------------------ a flag that never comes

// Runs the actors until `done` is set (the close's save writes on a thread of its own); false
// after the tests' wait limit.
rt::Task<bool> until_set(std::shared_ptr<std::atomic<bool>> done) {
    // A limit in real time, since the caller has already moved the manual clock and nothing moves
    // it further here.
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    while (!done->load()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        auto yielding = rt::yield_now();
        co_await std::move(yielding);
    }
    co_return true;
}

rt::Task<void> close_and_tell(project::ProjectActorHandle actor, std::string project_id,
                              std::shared_ptr<std::atomic<bool>> answered) {
    auto closing = actor.close(std::move(project_id));
    (void)co_await std::move(closing);
    // Set once the close has answered, whatever the answer was. The test asks whether the close
    // ends, not whether it succeeds.
    answered->store(true);
}

// A closing flag that the command queue took just before it went, as the command actor's last
// drain at the program's end may, never reaches the store: the close does not wait for it for
// good, and the program's save after it is not held up behind it.
TEST_F(ProjectLifecycle, AFlagTakenByAQueueThatThenWentDoesNotHoldTheClose) {
    start();
    const auto opened = created();
    // An actor whose commands the test takes, then drops with their queue; it has the project
    // open too (what it queues as it opens it is taken and left).
    auto taken = rt::mpsc::channel<store::GenericCommand>(16);
    const project::ProjectActorHandle actor = runtime.block_on(spawn_actor(manager, taken.first));
    auto reopened = run(actor.open(opened.project_path, std::nullopt));
    ASSERT_TRUE(reopened) << reopened.error().detailed();
    // Takes what opening the project queued, so that the next command taken after the close begins
    // can only be the close's own.
    while (taken.second.try_recv()) {
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto closing = runtime.spawn(close_and_tell(actor, opened.project_id, answered));
    // Lets the close send its flag and begin to wait. The clock is moved after that, and after the
    // queue is gone, so that the recheck finds the flag's queue closed.
    settle();
    auto flag = taken.second.try_recv();
    ASSERT_TRUE(flag && flag->kind.get_if<K::ProjectClosingUpdate>() != nullptr) << "the close sent no flag";
    { const actors::CommandReceiver gone = std::move(taken.second); }
    clock.advance(project::kClosingFlagRecheck);
    EXPECT_TRUE(runtime.block_on(until_set(answered))) << "the close still waits for a flag that nothing will apply";
    // Joined just when the close has answered; joining one that still waits would block the test
    // for good.
    if (answered->load()) (void)runtime.block_on(qtask::testing::join(std::move(closing)));
}

// The closing flags among the commands the queue holds, taken.
std::size_t closing_flags(actors::CommandReceiver& commands) {
    std::size_t flags = 0;
    // Takes the other commands out along with the flags, so each call counts what was queued since
    // the call before.
    while (auto command = commands.try_recv())
        if (command->kind.get_if<K::ProjectClosingUpdate>() != nullptr) ++flags;
    return flags;
}

// A close's wait for its closing flag, whose application nothing brings here (the test takes
// the actor's commands): an edit of another project, a change outside every project and a lag
// of the store's broadcast leave it waiting (the lag sends the flag again); the store letting
// the project go ends it, with "Project not found".
TEST_F(ProjectLifecycle, AFlagWaitEndsWhenTheStoreLetsTheProjectGoAndOnlyThen) {
    start();
    const auto opened = created();
    const auto other = created();
    const std::string& id = opened.project_id;
    // This queue has no command actor behind it, so the flag the close sends stays unapplied until
    // the test takes it. The edits sent with send() go through the fixture's own commands and do
    // reach the store.
    auto taken = rt::mpsc::channel<store::GenericCommand>(64);
    const project::ProjectActorHandle actor = runtime.block_on(spawn_actor(manager, taken.first));
    auto reopened = run(actor.open(opened.project_path, std::nullopt));
    ASSERT_TRUE(reopened) << reopened.error().detailed();
    (void)closing_flags(taken.second);
    auto kept = std::make_shared<HeldAnswer>();
    auto closing = runtime.spawn(keep_held_close(actor, id, kept));
    settle();
    ASSERT_EQ(closing_flags(taken.second), 1u) << "the close sent no flag";

    send(width_command(other.project_id, 640));
    send(store::GenericCommand{.kind = K::RecentProjectsStatusUpdate{store::RecentProjectsStatus::Loading{}}});
    // Both updates must have been applied before the close is looked at. If it is still waiting
    // after that, it has let them pass.
    wait([&](const store::Store& s) {
        return store::get_project(s.root, other.project_id)->render_target.width == 640 &&
               s.root.app.recent_projects.status.is<store::RecentProjectsStatus::Loading>();
    });
    // A wait that ended would have begun the save.
    const std::string saving = "Saving project... (" + id + ")";
    settle();
    EXPECT_EQ(count(Level::Info, saving), 0u) << "an update that does not flag the project ended the wait";

    // Twice what the broadcast holds, published in one go, so the waiting close falls behind and
    // loses updates. It can no longer tell whether its flag was among them, which is why it sends
    // the flag again.
    for (std::size_t i = 0; i < 2 * store::StoreManager::kBroadcastCapacity; ++i)
        manager.publish_history(other.project_id, store::History{});
    settle();
    EXPECT_EQ(count(Level::Info, saving), 0u) << "a lag ended the wait";
    // The first flag was taken by the earlier count, so the one found here is new.
    EXPECT_EQ(closing_flags(taken.second), 1u) << "the flag was not sent again after the lag";

    send(project_command(K::ProjectClose{}, id));
    // The pointer shares ownership of the whole kept answer but points at its done flag, which
    // lets until_set watch the flag while the answer stays alive.
    ASSERT_TRUE(runtime.block_on(until_set(std::shared_ptr<std::atomic<bool>>(kept, &kept->done))))
        << "the close still waits though the store let the project go";
    ASSERT_FALSE(*kept->status);
    EXPECT_EQ(kept->status->error().message(), "Failed to close project: Project not found: " + id);
    // The project ended up gone without a save having begun: the close stopped in its wait for the
    // flag.
    EXPECT_EQ(count(Level::Info, saving), 0u);
    (void)runtime.block_on(qtask::testing::join(std::move(closing)));
}

}  // namespace
