// The project commands' tasks over the real project, media, wallpaper and command actors: real
// bundles under a temporary home, the built-in wallpapers' assets in a test folder, and a
// manual clock the tests move. What a task queues goes to a tap the test reads; what the
// project actor queues reaches the store through the command actor.

#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/command/media_import.hpp"
#include "process/main/runtime/actors/command/project_handlers.hpp"
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/project/file_steps.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"
#include <quenda/app_testing/media_helpers.hpp>
#include <quenda/app_testing/mount_namespace.hpp>
#include <quenda/app_testing/project_fixture.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kind_info.hpp"

#include <quenda/dialog/scripted.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/mounts.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/files.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace actors = quenda::process::main::runtime::actors;
namespace handlers = actors::command::handlers;
namespace wp = actors::wallpaper;
using store::BackgroundKind;
using store::BackgroundKindUpdate;
using store::GenericCommand;
using store::RgbColor;

// The test's assets folder holds a thumbnail and a full-size picture for this wallpaper, but only
// a thumbnail for the one below. Both are therefore listed, while a full-size path can be found
// for this one alone.
constexpr std::string_view kShipped = "wallpaper-tevn-wp001-22";
constexpr std::string_view kListed = "wallpaper-tevn-wp001-01";

// Runs the task to its end; whenever every runnable task has gone round and it still waits,
// the clock moves 10 ms (a thread's work, SQLite's, gets a moment of real time first). A task
// that never ends fails.
template <class T>
rt::Task<T> drive_task(rt::Task<T> task, rt::ManualClock clock) {
    // The task runs as a job of its own, so this coroutine can go on moving the clock while the
    // task waits.
    auto job = rt::spawn(std::move(task));
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    while (!job.is_finished()) {
        // Fifty rounds of yielding let chains of ready tasks run as far as they can before time
        // moves. Moving the clock sooner would let timeouts run out while work was still ready to
        // go on.
        for (int i = 0; i < 50 && !job.is_finished(); ++i) co_await rt::yield_now();
        if (job.is_finished()) break;
        // This limit is in real time, because the manual clock moves only through this loop and
        // says nothing about a task that hangs. The failure is recorded without ending the test,
        // so a value is still owed to the caller: T needs a default constructor.
        if (std::chrono::steady_clock::now() > deadline) {
            job.abort();
            ADD_FAILURE() << "the driven task never finished";
            co_return T{};
        }
        // Blocks the thread itself, on purpose, so that work on other threads gets real time. The
        // clock then moves in 10 ms steps, which is also how finely the tests can measure: a sleep
        // of 250 ms takes 25 steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock.advance(10ms);
    }
    auto joined = co_await job;
    co_return std::move(*joined);
}

// Starts the module, wallpaper and media actors from inside the runtime and hands their handles
// out through the shared slots, which are empty until this has run. The folder closures hold
// copies of the paths, since they are called after this coroutine has ended.
rt::Task<void> start_helpers(std::shared_ptr<std::optional<wp::WallpaperActorHandle>> wallpaper,
                             std::shared_ptr<std::optional<actors::media::MediaActorHandle>> media, fs::path modules,
                             fs::path assets, store::StoreManager manager, actors::task::TaskActorHandle tasks,
                             project::ProjectActorHandle projects, actors::CommandSender commands,
                             actors::recovery::RecoveryActorHandle recovery) {
    auto module_handle = actors::module::init_module_actor(
        actors::module::ModuleActorOptions{.modules_directory = [modules] { return base::Result<fs::path>(modules); }});
    *wallpaper = wp::init_wallpaper_actor(module_handle, [assets] { return base::Result<fs::path>(assets); });
    *media = actors::media::init_media_actor(std::move(manager), std::move(tasks), std::move(projects), std::move(commands),
                                             std::move(recovery));
    co_return;
}

// Puts a project with the id and a solid background into the store after the delay.
rt::Task<void> appear_after(store::StoreManager manager, std::string id, rt::Duration delay) {
    auto sleeping = rt::sleep(delay);
    co_await std::move(sleeping);
    // The project is built before the lock is taken, and the write guard lives until the coroutine
    // ends. The key in the map and the project's own id have to be the same, as lookups go by the
    // key.
    store::Project made = store::default_project();
    made.id = id;
    made.timeline.background.main_kind = store::BackgroundKind::Solid{store::RgbColor{1, 2, 3}};
    auto state = co_await manager.store()->write();
    state->root.projects.insert_or_assign(id, std::move(made));
}

// Gives nullopt both for a command without a scope and for one whose scope names no project, so a
// test can compare the result with an id directly.
std::optional<std::string> project_of(const GenericCommand& command) {
    const std::string* id = command.scope ? command.scope->project_id() : nullptr;
    return id ? std::optional(*id) : std::nullopt;
}

// A wallpaper actor the test scripts: it answers each listing with an empty map (after the
// test's hook), and holds every full-size lookup unanswered for the test to answer.
struct ScriptedWallpapers {
    // Counts the listings answered, so a test can tell whether a preparation has reached its
    // wallpaper step. The lookups below are stored together with their reply ends, and a test
    // answers one by sending on that reply.
    std::size_t listings = 0;
    std::vector<wp::GetHighResPath> lookups;
    // Removes this project from the store before the listing is answered, when set.
    std::optional<std::string> close_on_listing;
};

// Runs until the queue is closed and empty. A lookup is moved into the script and left open, so
// whoever asked goes on waiting. Whatever else arrives is taken to be a listing, as those are the
// two requests served here.
rt::Task<void> serve_wallpapers(rt::mpsc::Receiver<wp::WallpaperRequest> requests, store::StoreLock store,
                                std::shared_ptr<ScriptedWallpapers> script) {
    while (auto request = co_await requests.recv()) {
        if (auto* lookup = std::get_if<wp::GetHighResPath>(&*request)) {
            script->lookups.push_back(std::move(*lookup));
            continue;
        }
        ++script->listings;
        if (script->close_on_listing) {
            // The guard is released at the end of this block, before the reply goes out. Whoever
            // gets the listing therefore finds the lock free and the project already gone.
            auto state = co_await store->write();
            state->root.projects.erase(*script->close_on_listing);
        }
        (void)std::move(std::get<wp::GetWallpapers>(*request).reply).send(wp::WallpaperMap{});
    }
}

// Takes the token by value. The tests depend on copies of a token sharing one state: cancelling
// this copy is seen by the handler that holds another.
rt::Task<void> cancel_after(rt::CancellationToken token, rt::Duration delay) {
    auto sleeping = rt::sleep(delay);
    co_await std::move(sleeping);
    token.cancel();
}

// Waits for one item with no limit of its own. Run it through drive(), whose real-time limit ends
// it if nothing comes.
template <class T>
rt::Task<std::optional<T>> next_of(rt::mpsc::Receiver<T>* receiver) {
    auto receiving = receiver->recv();
    co_return co_await std::move(receiving);
}

// Two queues keep a test's view apart: handlers given links() send to the tap, which only the test
// reads, while the project actor sends to the command actor's queue and so changes the store. A
// test that wants a handler's commands in the store takes them from the tap and sends them on
// itself.
class ProjectCommands : public ProjectActorTest {
protected:
    void SetUp() override {
        fs::create_directories(assets);
        // The files only have to exist under the right names, since the tests compare paths and
        // never decode a picture. The second wallpaper gets no full-size file.
        for (std::string name : {std::string(kShipped) + ".jpg", std::string(kShipped) + "-high-res.jpg",
                                 std::string(kListed) + ".jpg"})
            std::ofstream(assets / name) << "jpeg";
        // The base fixture starts first, because the task manager's handle and the helper actors
        // below use its queue, its store manager and its project actor.
        start(settings_loaded);
        task_manager.emplace(std::make_shared<quenda::task::testing::MemoryCache>(),
                             std::vector<quenda::task::SharedTaskExecutor>{}, &quenda::tasks::find_task_kind_info);
        actors::task::TaskActorHandle tasks{*task_manager, std::make_shared<actors::task::TaskUpdateSubscriptions>(),
                                            queue.first};
        // After this call both slots are filled. links() and context() dereference them without a
        // check, so neither may be used earlier.
        runtime.block_on(start_helpers(wallpaper_slot, media_slot, home.path() / "modules", assets, manager, tasks,
                                       projects(), queue.first,
                                       actors::recovery::RecoveryActorHandle{
                                           recoveries.first, std::make_shared<actors::recovery::ProjectActorSlot>()}));
        // Drops what the start logged, so that log_count() in a test counts only what the test
        // itself caused.
        logs.clear();
    }

    // The name hides the base fixture's member of the same name, which is why some tests write
    // ProjectActorTest::links to reach it. Both slots are dereferenced twice, through the shared
    // pointer and then the optional.
    handlers::PreparationLinks links() { return {tap.first, manager, **media_slot, **wallpaper_slot}; }

    // Links whose wallpaper actor is the test's script and whose media queue the test holds.
    handlers::PreparationLinks scripted_links(std::shared_ptr<ScriptedWallpapers> script) {
        // Each call makes a new wallpaper queue with its own server task, so one script isn't
        // mixed with another's requests. The command tap and the store manager stay those of
        // links().
        auto [wallpaper_sender, wallpaper_receiver] = rt::mpsc::channel<wp::WallpaperRequest>(wp::kWallpaperRequestCapacity);
        (void)runtime.spawn(serve_wallpapers(std::move(wallpaper_receiver), manager.store(), std::move(script)));
        handlers::PreparationLinks out = links();
        out.wallpaper = wp::WallpaperActorHandle{std::move(wallpaper_sender)};
        // Nothing reads this queue but the test. It has a single place, so one preparation passes
        // without a reader, and a second request has to wait until the test takes the first.
        out.media.requests = media_requests.first;
        return out;
    }
    // A project the store lists, with the given background.
    void put_project(const std::string& id, BackgroundKind background) {
        // Writes straight into the store, so the project actor knows nothing of the project and
        // has no folder open for it. That is enough for a preparation, which looks for the project
        // in the store, but a close by the real project actor fails.
        store::Project made = store::default_project();
        made.id = id;
        made.timeline.background.main_kind = std::move(background);
        manager.store()->blocking_write()->root.projects.insert_or_assign(id, std::move(made));
    }
    // Only describes an opened project: the paths are derived from the id and no folder is made.
    // For "ordered" the media folder would be home/ordered/medias.
    project::OpenedProject opened(const std::string& id) {
        return project::OpenedProject{id, home.path() / id, id, home.path() / id / "medias"};
    }

    template <class T>
    T drive(rt::Task<T> task) {
        // Blocks the test's thread until the task ends, moving the manual clock while the task
        // waits. Use it where time has to pass, and settle() where it must stand still.
        return runtime.block_on(drive_task(std::move(task), clock));
    }

    // Takes out everything queued so far without waiting, so a second call returns only what came
    // after the first. Many tests use this to separate two phases.
    std::vector<GenericCommand> tapped() {
        std::vector<GenericCommand> out;
        while (auto command = tap.second.try_recv()) out.push_back(std::move(*command));
        return out;
    }
    // Lets the wallpaper lookups that run on their own finish.
    void settle() { runtime.block_on(go_round()); }
    // Yields 500 times and never touches the clock. Tasks that are ready can finish, while one
    // that sleeps stays asleep, so a test can look at a handler stopped halfway.
    static rt::Task<void> go_round() {
        for (int i = 0; i < 500; ++i) co_await rt::yield_now();
    }
    // Returns a copy of the whole root. Keep it in a variable before calling get_project on it,
    // since the pointer that returns points into that copy.
    store::Root root() const { return manager.store()->blocking_read()->root; }

    // Gives the commands' names in the order they were queued, so one comparison checks both which
    // commands were sent and their order.
    std::vector<std::string> kinds(const std::vector<GenericCommand>& commands) {
        std::vector<std::string> out;
        for (const auto& c : commands) out.emplace_back(store::command_name(c.kind));
        return out;
    }

    // The write guard is a temporary that lives until the whole expression ends, so the change
    // runs under the store's write lock. A change that took the lock again would wait for itself.
    void remember(std::function<void(store::Activity&)> change) { change(manager.store()->blocking_write()->root.app.activity); }

    // The command actor's context with the preparation's actors, and the given project actor.
    command::CommandActorContext context(project::ProjectActorHandle project_actor) {
        // The commands its handlers send go to the tap and not back into the command actor, so a
        // test sees them without their taking effect.
        command::CommandActorContext out{tap.first, manager, window_handle, std::move(project_actor),
                                         account::AccountActorHandle{account_queue.first}};
        out.media = **media_slot;
        out.wallpaper = **wallpaper_slot;
        return out;
    }
    // True means that the dispatcher took the command as its own, not that the handler did its
    // work. A create that fails still gives true here, and its failure shows only in the log.
    bool dispatched(command::CommandActorContext with, GenericCommand command) {
        auto handled = runtime.block_on(quenda::command_testing::pre_store(std::move(with), std::move(command)));
        return handled && *handled;
    }

    // SetUp passes this to the base fixture's start. A derived fixture has to change it in its
    // constructor, which runs before SetUp.
    bool settings_loaded = true;
    // The account handle in context() needs an open queue behind it. Nothing in these tests reads
    // it.
    std::pair<rt::mpsc::Sender<account::AccountRequest>, rt::mpsc::Receiver<account::AccountRequest>> account_queue =
        rt::mpsc::channel<account::AccountRequest>(account::kRequestCapacity);
    fs::path assets = home.path() / "assets";
    // Made in SetUp and kept as a member, because the task handle the media actor gets is made
    // from it.
    std::optional<quenda::task::TaskManager> task_manager;
    std::pair<rt::mpsc::Sender<actors::recovery::RecoveryRequest>, rt::mpsc::Receiver<actors::recovery::RecoveryRequest>>
        recoveries = rt::mpsc::channel<actors::recovery::RecoveryRequest>(actors::recovery::kRecoveryQueueCapacity);
    std::pair<actors::CommandSender, actors::CommandReceiver> tap =
        rt::mpsc::channel<GenericCommand>(actors::kCommandQueueCapacity);
    // Shared pointers to empty optionals, so that the coroutine in start_helpers can fill them
    // from inside the runtime while the fixture keeps its own reference.
    std::shared_ptr<std::optional<wp::WallpaperActorHandle>> wallpaper_slot =
        std::make_shared<std::optional<wp::WallpaperActorHandle>>();
    std::shared_ptr<std::optional<actors::media::MediaActorHandle>> media_slot =
        std::make_shared<std::optional<actors::media::MediaActorHandle>>();
    // The media actor's queue in the scripted links: one place, so the test can hold it full.
    std::pair<rt::mpsc::Sender<project::OpenedProject>, rt::mpsc::Receiver<project::OpenedProject>> media_requests =
        rt::mpsc::channel<project::OpenedProject>(1);
};

// ---------------------------------------------------------------- creation

TEST_F(ProjectCommands, CreateWithoutIntentOrRememberedBackgroundOnlyPrepares) {
    // No intent and a fresh memory: neither a tool nor a background is chosen, so the commands
    // queued are those of the preparation alone.
    const auto done = drive(handlers::create_project(links(), projects(), std::nullopt, std::nullopt));
    ASSERT_TRUE(done) << done.error().message();
    const auto sent = tapped();
    EXPECT_EQ(kinds(sent), (std::vector<std::string>{"request.sources.refresh_auto_bindings",
                                                     "request.sources.refresh_available_source_kinds",
                                                     "project.wallpapers.update"}));
    // Refreshing the sources concerns the application and not one project, so these two commands
    // go out without a scope.
    EXPECT_FALSE(sent[0].scope);
    EXPECT_FALSE(sent[1].scope);
    EXPECT_EQ(log_count("Project registered by the store"), 1u);
    // The default background is a wallpaper: one lookup of its full-size picture.
    settle();
    const auto later = tapped();
    // This command comes from a lookup that nobody waits for, which is why the test settles and
    // reads the tap a second time.
    ASSERT_EQ(kinds(later), std::vector<std::string>{"project.wallpaper.high_res_path.update"});
}

TEST_F(ProjectCommands, CreateSelectsTheIntentsToolAndTheRememberedBackgroundBeforeWaiting) {
    const BackgroundKind gradient = BackgroundKind::Gradient{RgbColor{1, 2, 3}, RgbColor{4, 5, 6}};
    // The remembered background has to be in the store before the handler starts, as that is where
    // the handler finds it.
    remember([&](store::Activity& a) { a.latest_background_kind = gradient; });
    const auto done = drive(handlers::create_project(links(), projects(), std::nullopt, store::NewProjectIntent::QuickRecording));
    ASSERT_TRUE(done) << done.error().message();
    auto sent = tapped();
    // Two commands for the choices and three from the preparation: the tool, the background, the
    // two source refreshes and the wallpaper list, at index 4. A command from a background lookup
    // may follow, so the count is a lower bound.
    ASSERT_GE(sent.size(), 5u);
    // The new project's id isn't known beforehand. It is read from the first command's scope, and
    // the later commands are compared with it.
    const auto id = project_of(sent[0]);
    ASSERT_TRUE(id);
    EXPECT_EQ(sent[0].kind, store::CommandKind(K::SelectActiveProjectTool{store::ActiveProjectTool::Record}));
    EXPECT_EQ(sent[1].kind, store::CommandKind(K::ProjectTimelineBackgroundMainKindUpdate{gradient}));
    EXPECT_EQ(project_of(sent[1]), id);
    EXPECT_EQ(kinds(sent)[4], "project.wallpapers.update");

    // Through the store: the project lists the wallpapers whose thumbnails ship.
    for (auto& c : sent) send(std::move(c));
    // The commands were only collected so far. Sent on through the command actor they change the
    // store, and the project then lists two wallpapers, one for each thumbnail in the assets
    // folder; the full-size file adds none.
    wait([&](const store::Store& s) {
        const store::Project* p = store::get_project(s.root, *id);
        return p && p->wallpapers.size() == 2 && p->timeline.background.main_kind == gradient;
    });
}

TEST_F(ProjectCommands, ARememberedMediaBackgroundIsNotCarriedOver) {
    // A media background names a media by id, and the new project has no such media. The handler
    // therefore queues no background command, and the project keeps its default.
    remember([](store::Activity& a) { a.latest_background_kind = BackgroundKind::Media{"m1"}; });
    const auto done = drive(handlers::create_project(links(), projects(), std::nullopt, std::nullopt));
    ASSERT_TRUE(done) << done.error().message();
    for (const auto& name : kinds(tapped())) EXPECT_NE(name, "project.timeline.background.main_kind.update");
}

// ---------------------------------------------------------------- opening, duplicating, renaming

TEST_F(ProjectCommands, OpenAndDuplicatePassOnOnlyWhatTheCommandGives) {
    using Start = std::function<rt::Task<base::Status>(project::ProjectActorHandle)>;
    using Check = std::function<void(const project::ProjectActorRequest&)>;
    const fs::path path = home.path() / "Talk.qdprojbundle";
    // The doubled optional tells three wishes apart. An empty outer one means that nothing may be
    // created, an outer one holding an empty inner one means creation without a template, and
    // "youtube" inside means creation from that template.
    const auto open_with = [](std::optional<std::optional<std::string>> creation) -> Check {
        return [creation](const project::ProjectActorRequest& request) {
            const auto* open = std::get_if<project::requests::Open>(&request);
            ASSERT_TRUE(open);
            EXPECT_EQ(open->create_if_not_exist, creation);
        };
    };
    const auto duplicate_with = [](std::optional<fs::path> from, std::optional<std::string> id) -> Check {
        return [from, id](const project::ProjectActorRequest& request) {
            const auto* duplicate = std::get_if<project::requests::Duplicate>(&request);
            ASSERT_TRUE(duplicate);
            EXPECT_EQ(duplicate->project_path, from);
            EXPECT_EQ(duplicate->project_id, id);
        };
    };
    struct Case {
        std::string name;
        Start start;
        Check check;
    };
    const std::vector<Case> cases = {
        {"open, no creation, a template",
         [&](project::ProjectActorHandle held) {
             // The template is given but creation is not asked for, so the request has to come out
             // with the outer optional empty and "youtube" dropped.
             return handlers::handle_open_project(links(), std::move(held), path.string(), "youtube", false);
         },
         open_with(std::nullopt)},
        {"open, creation, no template",
         [&](project::ProjectActorHandle held) {
             return handlers::handle_open_project(links(), std::move(held), path.string(), std::nullopt, true);
         },
         open_with(std::optional<std::string>())},
        {"open, creation, a template",
         [&](project::ProjectActorHandle held) {
             return handlers::handle_open_project(links(), std::move(held), path.string(), "youtube", true);
         },
         open_with(std::optional<std::string>("youtube"))},
        {"duplicate by id",
         [&](project::ProjectActorHandle held) {
             // Exactly one of the folder and the id is given in each duplicate case, and the other
             // has to reach the project actor as empty, not as an empty string or path.
             return handlers::duplicate_project(links(), std::move(held), std::nullopt, "p1", actors::path::SettingsWait{});
         },
         duplicate_with(std::nullopt, "p1")},
        {"duplicate by path",
         [&](project::ProjectActorHandle held) {
             return handlers::duplicate_project(links(), std::move(held), path.string(), std::nullopt, actors::path::SettingsWait{});
         },
         duplicate_with(path, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh queue that no actor reads. The handler stops at its request,
        // which the test can then inspect. The project handles are the real actor's, as the handle
        // needs some.
        auto [sender, receiver] = rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity);
        (void)runtime.spawn(c.start(project::ProjectActorHandle{sender, projects().project_handles}));
        settle();
        // The request holds the reply end. It is destroyed at the end of this round without an
        // answer, and that is what lets the waiting handler end.
        auto request = receiver.try_recv();
        ASSERT_TRUE(request);
        c.check(*request);
        EXPECT_FALSE(receiver.try_recv());
    }
    // Each request went unanswered: its handler ended with the closed reply, and prepared nothing.
    settle();
    EXPECT_TRUE(tapped().empty());
}

TEST_F(ProjectCommands, OpeningAMissingFolderFailsWithTheProjectActorsText) {
    // Asks the project actor directly first, so the text the handler has to pass on is taken from
    // the actor and not written out here.
    const auto direct = open(home.path() / "missing");
    ASSERT_FALSE(direct);
    const auto done =
        drive(handlers::handle_open_project(links(), projects(), (home.path() / "missing").string(), "youtube", false));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), direct.error().message());
    EXPECT_TRUE(tapped().empty());
    // The preparation logs this line when it starts. None in the log and none in the tap show that
    // the failure ended the handler before any preparation.
    EXPECT_EQ(log_count("Preparing project: "), 0u);
}

TEST_F(ProjectCommands, OnlyCreationAskedForMakesAProjectInAnEmptyFolder) {
    const fs::path folder = home.path() / "Made here";
    fs::create_directories(folder);
    // Without creation the template is not passed on, and an empty folder is no project.
    const auto refused = drive(handlers::handle_open_project(links(), projects(), folder.string(), "youtube", false));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(folder / "project.qdproj"));
    // The same folder as in the refused attempt, still empty, but now with creation asked for and
    // no template. What differs is the permission, not the folder.
    const auto done = drive(handlers::handle_open_project(links(), projects(), folder.string(), std::nullopt, true));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(fs::exists(folder / "project.qdproj"));
    EXPECT_EQ(log_count("Project registered by the store"), 1u);
}

TEST_F(ProjectCommands, DuplicateByIdPreparesTheCopy) {
    const auto made = create();
    ASSERT_TRUE(made);
    // Duplicating goes by id, so the source has to be open in the project actor, which create()
    // has seen to.
    const auto done = drive(handlers::duplicate_project(links(), projects(), std::nullopt, made->project_id, actors::path::SettingsWait{}));
    ASSERT_TRUE(done) << done.error().message();
    const auto sent = tapped();
    ASSERT_EQ(sent.size(), 3u);
    // The third command, the wallpaper list, is the one of the three with a project scope, so the
    // copy's id is read from it. It has to differ from the source's id, or the source would have
    // been prepared again.
    const auto copy = project_of(sent[2]);
    ASSERT_TRUE(copy);
    EXPECT_NE(*copy, made->project_id);
    const store::Root now = root();
    EXPECT_TRUE(store::get_project(now, *copy));
}

TEST_F(ProjectCommands, AFailedRenameDoesNotWaitForTheStore) {
    // The id "unknown" belongs to no open project. Without an early end the handler would wait for
    // a project the store will never list, until that wait timed out.
    const auto done = drive(handlers::rename_project(links(), projects(), std::nullopt, "unknown", "New"));
    ASSERT_FALSE(done);
    EXPECT_EQ(log_count("Waiting for project to be registered"), 0u);
    EXPECT_TRUE(tapped().empty());
}

TEST_F(ProjectCommands, ARenamedProjectIsRegisteredAgainBeforeTheHandlerEnds) {
    const auto made = create();
    ASSERT_TRUE(made);
    project_in_store(made->project_id);
    const auto done = drive(handlers::rename_project(links(), projects(), std::nullopt, made->project_id, "Renamed"));
    ASSERT_TRUE(done) << done.error().message();
    const auto sent = tapped();
    ASSERT_EQ(sent.size(), 3u);
    // The id is taken from what the preparation queued and not assumed to be the old one, so the
    // test holds whether or not a rename changes it.
    const auto renamed = project_of(sent[2]);
    ASSERT_TRUE(renamed);
    // The store is read at once, with no waiting: when the handler returns, the renamed project
    // has to be there already.
    const store::Root now = root();
    const store::Project* p = store::get_project(now, *renamed);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Renamed");
}

// ---------------------------------------------------------------- through the dispatcher

TEST_F(ProjectCommands, TwoRefreshCommandsQueueTwoRequests) {
    auto [sender, receiver] = rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity);
    const project::ProjectActorHandle held{sender, projects().project_handles};
    // Two equal commands one right after the other. With the queue unread, a handler that merged
    // them or skipped the second while the first was pending would leave only one request.
    ASSERT_TRUE(dispatched(context(held), GenericCommand{.kind = K::RequestRecentProjectsRefresh{}}));
    ASSERT_TRUE(dispatched(context(held), GenericCommand{.kind = K::RequestRecentProjectsRefresh{}}));
    settle();
    int refreshes = 0;
    while (auto request = receiver.try_recv())
        refreshes += std::holds_alternative<project::requests::RefreshRecentProjects>(*request) ? 1 : 0;
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(ProjectCommands, CloseThroughTheDispatcherLogsItsFailureOnce) {
    // The dispatcher takes the command although the close will fail. The close handler logs its
    // own failure and counts as done, so the dispatcher has nothing to add.
    ASSERT_TRUE(dispatched(context(projects()), project_command(K::RequestProjectClose{}, "unknown")));
    settle();
    EXPECT_EQ(log_count("Failed to close project: "), 1u);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(ProjectCommands, AFailedCreateIsADispatchFailureAndNothingElse) {
    // A project actor that has ended.
    const project::ProjectActorHandle gone{rt::mpsc::channel<project::ProjectActorRequest>(1).first,
                                           projects().project_handles};
    // The receiving half of that channel was a temporary and is gone by now, so the first send
    // fails with the closed channel. Here the handler returns the error and the dispatcher logs
    // it, unlike a failed close.
    ASSERT_TRUE(dispatched(context(gone), GenericCommand{.kind = K::RequestProjectCreate{}}));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: Failed to send request to project actor: channel closed"), 1u);
    EXPECT_TRUE(tapped().empty());
}

// ---------------------------------------------------------------- preparation

TEST_F(ProjectCommands, TheStoreIsTestedEveryHundredMilliseconds) {
    // The store is looked at when the wait starts and then every 100 ms. A project there from the
    // start is found at 0 ms. One that appears at 250 ms is missed at 0, 100 and 200 ms and found
    // at 300 ms.
    struct Case {
        std::string id;
        rt::Duration appears;
        rt::Duration registered_at;
    };
    for (const Case& c : {Case{"at-once", 0ms, 0ms}, Case{"late", 250ms, 300ms}}) {
        SCOPED_TRACE(c.id);
        logs.clear();
        // Times are measured against this start, because the manual clock goes on from where the
        // case before left it.
        const auto start = clock.now();
        (void)runtime.spawn(appear_after(manager, c.id, c.appears));
        const auto done = drive(handlers::prepare_project(
            links(), project::OpenedProject{c.id, home.path() / c.id, c.id, home.path() / c.id / "medias"}));
        ASSERT_TRUE(done) << done.error().message();
        // The wallpaper list takes no time of the clock: the whole routine ends with the wait.
        EXPECT_GE(clock.now() - start, c.registered_at);
        // Less than one interval of slack: the late project has to be found at 300 ms or later but
        // before 400 ms, so a missed look or a longer interval fails the test.
        EXPECT_LT(clock.now() - start, c.registered_at + 100ms);
        EXPECT_EQ(log_count("Project registered by the store"), 1u);
        // A solid background starts no lookup.
        settle();
        const auto sent = tapped();
        ASSERT_EQ(kinds(sent), (std::vector<std::string>{"request.sources.refresh_auto_bindings",
                                                         "request.sources.refresh_available_source_kinds",
                                                         "project.wallpapers.update"}));
        EXPECT_EQ(project_of(sent[2]), c.id);
    }
}

TEST_F(ProjectCommands, AProjectThatNeverReachesTheStoreTimesOutAfterThreeSeconds) {
    const auto start = clock.now();
    // Nothing ever puts "ghost" into the store, so the wait runs to its end on the manual clock,
    // which takes far less than 3 s of real time if the machine is quick.
    const auto done = drive(handlers::prepare_project(
        links(), project::OpenedProject{"ghost", home.path() / "ghost", "Ghost", home.path() / "ghost/medias"}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Unable to wait for condition, timed out");
    EXPECT_GE(clock.now() - start, 3s);
    // The wait may notice its end up to one interval of 100 ms late, and the test's clock adds a
    // step of 10 ms on top.
    EXPECT_LE(clock.now() - start, 3100ms + 10ms);
    EXPECT_EQ(log_count("Project registered by the store"), 0u);
    // Even the source refreshes are queued only after the project was found, so a wait that times
    // out leaves nothing to take back.
    EXPECT_TRUE(tapped().empty());
}

TEST_F(ProjectCommands, TheSourcesComeFirstThenTheMediaRequestThenTheWallpaperList) {
    // The project is in the store before the preparation starts, so the first look finds it and
    // settle(), which leaves the clock alone, is enough to reach the next step.
    put_project("ordered", BackgroundKind::Solid{RgbColor{1, 2, 3}});
    auto script = std::make_shared<ScriptedWallpapers>();
    // The media queue is full: the routine stops at its media request.
    ASSERT_TRUE(media_requests.first.try_send(opened("earlier")));
    (void)runtime.spawn(handlers::prepare_project(scripted_links(script), opened("ordered")));
    settle();
    const auto before = tapped();
    // These two were queued before the routine got stuck, and the wallpaper actor hasn't been
    // asked yet. That places the media request between the two.
    ASSERT_EQ(kinds(before), (std::vector<std::string>{"request.sources.refresh_auto_bindings",
                                                       "request.sources.refresh_available_source_kinds"}));
    EXPECT_FALSE(before[0].scope);
    EXPECT_FALSE(before[1].scope);
    EXPECT_EQ(script->listings, 0u);

    // Taking the earlier request frees the queue's only place, and the waiting preparation can put
    // its own there at the next settle().
    const auto earlier = media_requests.second.try_recv();
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->project_id, "earlier");
    settle();
    const auto queued = media_requests.second.try_recv();
    ASSERT_TRUE(queued);
    // Compares the whole description, so the media actor gets the folder and the name as well as
    // the id.
    EXPECT_EQ(*queued, opened("ordered"));
    const auto after = tapped();
    ASSERT_EQ(kinds(after), std::vector<std::string>{"project.wallpapers.update"});
    EXPECT_EQ(project_of(after[0]), "ordered");
    // A solid background: no lookup.
    EXPECT_EQ(script->listings, 1u);
    EXPECT_TRUE(script->lookups.empty());
}

TEST_F(ProjectCommands, AMediaActorThatHasEndedEndsThePreparationWithTheClosedQueue) {
    put_project("orphan", BackgroundKind::Solid{RgbColor{1, 2, 3}});
    auto script = std::make_shared<ScriptedWallpapers>();
    // Closing the receiver makes the preparation's send fail at once instead of waiting for a
    // place.
    media_requests.second.close();
    const auto done = drive(handlers::prepare_project(scripted_links(script), opened("orphan")));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "channel closed");
    // What was queued before the failure stays queued, and the steps after it, the wallpaper
    // listing among them, don't happen.
    EXPECT_EQ(kinds(tapped()), (std::vector<std::string>{"request.sources.refresh_auto_bindings",
                                                         "request.sources.refresh_available_source_kinds"}));
    EXPECT_EQ(script->listings, 0u);
}

TEST_F(ProjectCommands, AWallpaperBackgroundGetsOneLookupThatThePreparationDoesNotWaitFor) {
    put_project("papered", BackgroundKind::Wallpaper{std::string(kListed)});
    auto script = std::make_shared<ScriptedWallpapers>();
    const auto done = drive(handlers::prepare_project(scripted_links(script), opened("papered")));
    ASSERT_TRUE(done) << done.error().message();
    // The lookup runs on its own: the preparation ended before it was even asked, and it stays
    // unanswered for now.
    settle();
    // Exactly one lookup, for the wallpaper the project uses, although the listing may offer
    // others.
    ASSERT_EQ(script->lookups.size(), 1u);
    EXPECT_EQ(script->lookups[0].wallpaper_id, kListed);
    // The last command is still the wallpaper list: with the lookup unanswered, no full-size path
    // can have been queued.
    EXPECT_EQ(kinds(tapped()).back(), "project.wallpapers.update");

    (void)std::move(script->lookups[0].reply).send(wp::HighResPathResult(std::optional<std::string>("/pictures/big.jpg")));
    settle();
    const auto later = tapped();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].kind, store::CommandKind(K::ProjectWallpaperHighResPathUpdate{"/pictures/big.jpg"}));
    // The scope names the project and the wallpaper together, so the path lands on the right entry
    // of the right project.
    EXPECT_EQ(later[0].scope, store::Scope(store::WallpaperScope{"papered", std::string(kListed)}));
}

TEST_F(ProjectCommands, AProjectClosedDuringThePreparationStillGetsItsCommandsButNoLookup) {
    put_project("closing", BackgroundKind::Wallpaper{std::string(kListed)});
    auto script = std::make_shared<ScriptedWallpapers>();
    // The project is present when the preparation looks for it and gone when the listing is
    // answered. The removal thus falls after the media request and before the choice about a
    // lookup.
    script->close_on_listing = "closing";
    const auto done = drive(handlers::prepare_project(scripted_links(script), opened("closing")));
    ASSERT_TRUE(done) << done.error().message();
    const store::Root now = root();
    EXPECT_FALSE(store::get_project(now, "closing"));
    EXPECT_EQ(kinds(tapped()), (std::vector<std::string>{"request.sources.refresh_auto_bindings",
                                                         "request.sources.refresh_available_source_kinds",
                                                         "project.wallpapers.update"}));
    const auto queued = media_requests.second.try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->project_id, "closing");
    settle();
    // The background was a wallpaper, which would have called for a lookup, but the project that
    // used it is no longer in the store.
    EXPECT_TRUE(script->lookups.empty());
}

// ---------------------------------------------------------------- closing and exit

TEST_F(ProjectCommands, AFailedCloseIsLoggedNotFailed) {
    // The handler returns success although the project actor refuses the close, because the
    // failure has been logged already.
    const auto done = drive(handlers::close_project(projects(), "unknown"));
    EXPECT_TRUE(done);
    EXPECT_EQ(log_count("Failed to close project: "), 1u);
}

TEST_F(ProjectCommands, ExitClosesEveryProjectItCanThenExits) {
    const auto first = create();
    const auto third = create();
    ASSERT_TRUE(first && third);
    project_in_store(first->project_id);
    project_in_store(third->project_id);
    // A project the store lists but the project actor does not have open: its close fails.
    store::Project stray = store::default_project();
    stray.id = "stray";
    manager.store()->blocking_write()->root.projects.insert_or_assign("stray", stray);
    // Closing goes over the projects the store lists. Two closes succeed and the stray one fails,
    // and neither the remaining closes nor the exit may depend on that failure.
    const auto done = drive(handlers::exit_application(manager.store(), projects(), window_handle));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(log_count("Failed to close all projects: "), 1u);
    // Both projects the actor had open are closed, in spite of the stray one between or around
    // them in the map.
    EXPECT_EQ(open_count(), 0u);
    // No settling is needed: the handler has put its request into the window's queue before it
    // returns.
    auto request = window_queue.second.try_recv();
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<window::requests::Exit>(*request));
}

TEST_F(ProjectCommands, ExitWithNothingOpenOnlyExits) {
    const auto done = drive(handlers::exit_application(manager.store(), projects(), window_handle));
    ASSERT_TRUE(done);
    auto request = window_queue.second.try_recv();
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<window::requests::Exit>(*request));
    // A second look at the queue shows that the exit was asked once and nothing else was asked of
    // the window.
    EXPECT_FALSE(window_queue.second.try_recv());
}

TEST_F(ProjectCommands, ExitWritesTheLastEditOfAnOpenProject) {
    const auto made = create();
    ASSERT_TRUE(made);
    project_in_store(made->project_id);
    send(width_command(made->project_id, 1234));
    // Waits until the edit is in the store. Exiting sooner could close the project before the
    // command actor had applied the edit, and the test would then check nothing.
    wait([&](const store::Store& s) { return store::get_project(s.root, made->project_id)->render_target.width == 1234; });
    const auto done = drive(handlers::exit_application(manager.store(), projects(), window_handle));
    ASSERT_TRUE(done);
    // The project was closed by the exit, so opening it again reads it from its folder. The width
    // found afterwards can only have come through the file.
    const auto reopened = open(made->project_path);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(project_in_store(reopened->project_id).render_target.width, 1234);
}

// A project actor the test scripts for the page's quit: it answers every close at once but
// those of `held`, whose replies it keeps unanswered (a close whose drive never answers), and
// counts the refreshes of the recent projects it is asked for.
struct ScriptedCloses {
    std::set<std::string> held;
    // Answered as refused: the project's close, rename or delete is under way.
    std::set<std::string> refused;
    // How each close was asked, in the same order as the ids in the list below, since both are
    // written together.
    std::vector<project::CloseWay> ways;
    std::vector<std::string> asked;
    // The replies have to be kept and not dropped: a dropped reply would end the waiting close
    // with an error, while a kept one leaves it waiting.
    std::vector<project::Reply<project::CloseEnd>> kept;
    std::size_t refreshes = 0;
};

// Answers requests one after another until the queue closes. A held id wins over a refused one if
// a project is in both sets, and requests other than closes and refreshes are dropped with no
// answer.
rt::Task<void> serve_closes(project::RequestReceiver requests, std::shared_ptr<ScriptedCloses> script) {
    for (;;) {
        auto receiving = requests.recv();
        auto request = co_await std::move(receiving);
        if (!request) co_return;
        if (std::holds_alternative<project::requests::RefreshRecentProjects>(*request)) {
            ++script->refreshes;
            continue;
        }
        auto* close = std::get_if<project::requests::Close>(&*request);
        if (close == nullptr) continue;
        script->asked.push_back(close->project_id);
        script->ways.push_back(close->way);
        if (script->held.contains(close->project_id)) {
            script->kept.push_back(std::move(close->reply));
        } else if (script->refused.contains(close->project_id)) {
            // The refusal travels inside a successful result. The request was answered, and how
            // the close ended is part of the answer, which is different from a request that failed
            // to get through.
            project::CloseEnd refusal{base::Error("Failed to close project: Project not found: " + close->project_id)};
            (void)std::move(close->reply).send(base::Result<project::CloseEnd>(std::move(refusal)));
        } else {
            (void)std::move(close->reply).send(base::Result<project::CloseEnd>(project::CloseEnd{}));
        }
    }
}

// What the page's quit told the program's quit.
struct QuitSeen {
    // Counts the calls, because the quit may be begun and ended just once each. The list between
    // them holds the name of the step and the ids of the projects that were still closing when the
    // time ran out.
    int begun = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> ran_out;
    int closed = 0;
};

command::QuitLink quit_link(rt::CancellationToken quitting, std::shared_ptr<QuitSeen> seen, rt::Instant deadline) {
    return command::QuitLink{
        .quitting = std::move(quitting),
        .begin =
            [seen, deadline]() -> std::optional<rt::Instant> {
                // Giving a deadline means that this call has begun the quit. An empty answer would
                // mean that one is under way already, which a later test uses by replacing this
                // function.
                ++seen->begun;
                return deadline;
            },
        .ran_out = [seen](std::string_view step,
                          std::vector<std::string> ids) { seen->ran_out.emplace_back(std::string(step), std::move(ids)); },
        .closed = [seen] { ++seen->closed; },
    };
}

// The page's quit begins the program's quit, asks every project to close at once, and asks the
// window to go once all have closed, or once the quit's time for them is out: then it names
// those whose close had not ended, and only those, with the step that waited for them, and
// tells the quit, whose steps wait for these closes, that they are over.
TEST_F(ProjectCommands, ThePagesQuitWaitsForItsClosesUntilItsTimeIsOutAndNamesThoseLeft) {
    struct Case {
        const char* what;
        std::set<std::string> held;
    };
    const Case cases[] = {
        {"every close ends", {}},
        {"one close never ends", {"a"}},
        {"no close ends", {"a", "b"}},
    };
    // Only the store has to list the two. The scripted actor takes the closes and never touches
    // the store, so both are still there for the next case.
    put_project("a", BackgroundKind::Solid{RgbColor{1, 2, 3}});
    put_project("b", BackgroundKind::Solid{RgbColor{1, 2, 3}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto script = std::make_shared<ScriptedCloses>();
        script->held = c.held;
        auto [requests, receiver] = rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity);
        (void)runtime.spawn(serve_closes(std::move(receiver), script));
        const project::ProjectActorHandle scripted{requests, projects().project_handles};
        auto seen = std::make_shared<QuitSeen>();
        const rt::Instant start = clock.now();
        const rt::CancellationToken quitting;
        // The quit's time ends 5 s after this case's start on the manual clock, so the cases don't
        // eat into each other's time.
        const auto done = drive(handlers::exit_application(manager.store(), scripted, window_handle, std::nullopt,
                                                           quit_link(quitting, seen, start + 5s)));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(seen->begun, 1);
        EXPECT_EQ(seen->closed, 1);
        // The order in which the closes are asked isn't part of the rule, so the ids are sorted
        // before they are compared.
        std::vector<std::string> asked = script->asked;
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
        auto request = window_queue.second.try_recv();
        ASSERT_TRUE(request);
        EXPECT_TRUE(std::holds_alternative<window::requests::Exit>(*request));
        // With every close answered the handler has to end well before the 5 s, and nothing may be
        // reported as left over.
        if (c.held.empty()) {
            EXPECT_TRUE(seen->ran_out.empty());
            EXPECT_LT(clock.now() - start, 5s) << "the window waited for the quit's time though every close had ended";
        } else {
            ASSERT_EQ(seen->ran_out.size(), 1u);
            EXPECT_EQ(seen->ran_out[0].first, "the projects' close");
            std::vector<std::string> named = seen->ran_out[0].second;
            std::sort(named.begin(), named.end());
            // The set is sorted already, so it is compared with the sorted list directly. In the
            // case with "a" held, "b" has to be missing from the report.
            EXPECT_EQ(named, std::vector<std::string>(c.held.begin(), c.held.end()));
            EXPECT_GE(clock.now() - start, 5s) << "the window went before the quit's time was out";
        }
    }
}

// The page's quit asks its closes as closes that wait for one under way rather than asking it
// again; a quit asked again, once the quit has begun, joins it: it asks no project to close, asks
// the window nothing and tells the quit nothing, and says that it joined.
TEST_F(ProjectCommands, ThePagesQuitJoinsAQuitUnderWayAndItsClosesJoinClosesUnderWay) {
    put_project("a", BackgroundKind::Solid{RgbColor{1, 2, 3}});
    // The first quit runs before the joined one, and it also takes its exit request out of the
    // window's queue. The second case can therefore expect that queue to be empty.
    for (const bool under_way : {false, true}) {
        SCOPED_TRACE(under_way ? "the quit under way" : "the first quit");
        auto script = std::make_shared<ScriptedCloses>();
        auto [requests, receiver] = rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity);
        (void)runtime.spawn(serve_closes(std::move(receiver), script));
        const project::ProjectActorHandle scripted{requests, projects().project_handles};
        auto seen = std::make_shared<QuitSeen>();
        command::QuitLink link = quit_link(rt::CancellationToken(), seen, clock.now() + 5s);
        // Beginning gives no deadline here, which is how the handler learns that a quit is running
        // and that it only joins.
        if (under_way) link.begin = [] { return std::optional<rt::Instant>(); };
        const auto done = drive(handlers::exit_application(manager.store(), scripted, window_handle, std::nullopt, link));
        ASSERT_TRUE(done) << done.error().message();
        settle();
        if (under_way) {
            EXPECT_TRUE(script->asked.empty());
            EXPECT_FALSE(window_queue.second.try_recv());
            // The quit that was first tells when its own closes are over. A joining one that told
            // it too would end that step early.
            EXPECT_EQ(seen->closed, 0);
            EXPECT_EQ(log_count("The quit is under way already: this exit joins it"), 1u);
        } else {
            // A close asked by the quit waits for one that is under way. One list entry also shows
            // that the project was asked once.
            EXPECT_EQ(script->ways, std::vector<project::CloseWay>{project::CloseWay::JoinsOneUnderWay});
            EXPECT_TRUE(window_queue.second.try_recv());
            EXPECT_EQ(seen->closed, 1);
        }
    }
}

// The page's close refused because the project's close, rename or delete is under way (a double
// click) is said at INFO with the refusal's text; nothing is said at ERROR.
TEST_F(ProjectCommands, APagesCloseRefusedWhileOneIsUnderWayIsSaidAtInfo) {
    auto script = std::make_shared<ScriptedCloses>();
    script->refused = {"a"};
    auto [requests, receiver] = rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity);
    (void)runtime.spawn(serve_closes(std::move(receiver), script));
    const project::ProjectActorHandle scripted{requests, projects().project_handles};
    const auto done = drive(handlers::close_project(scripted, "a"));
    EXPECT_TRUE(done);
    // A close asked by the page is refused while another runs, where the quit's closes join it.
    // The two handlers have to choose differently.
    EXPECT_EQ(script->ways, std::vector<project::CloseWay>{project::CloseWay::RefusedWhileUnderWay});
    // The prefix stands twice because the log line starts with it and the refusal's own text does
    // as well.
    EXPECT_TRUE(logs.contains(quenda::log::Level::Info, command::kLogTarget,
                              "Failed to close project: Failed to close project: Project not found: a"));
    for (const auto& entry : logs.matching("Failed to close project: "))
        EXPECT_NE(entry.level, quenda::log::Level::Error) << entry.text;
}

// A window actor that has already ended (its loop gone, as a quit signal in the middle of the
// page's quit ends it) is the exit done when the program's quit has begun; without a quit above
// the handler, it fails the handler, and the application does not exit through it.
TEST_F(ProjectCommands, AnEndedWindowActorIsThePagesQuitDoneOnlyOnceTheQuitHasBegun) {
    for (const bool quitting : {true, false}) {
        SCOPED_TRACE(quitting ? "the quit begun" : "no quit above");
        auto [requests, receiver] = rt::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
        { const auto ended = std::move(receiver); }
        // The receiver was moved into an inner scope and destroyed there, so this handle's queue
        // is closed and the first send to it fails.
        const window::WindowActorHandle gone{
            requests, rt::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity).first, rt::ShutdownSignal{}};
        // Stays empty in the second case, so the handler runs with no quit above it and has nobody
        // who would finish the exit.
        std::optional<command::QuitLink> link;
        auto seen = std::make_shared<QuitSeen>();
        if (quitting) link = quit_link(rt::CancellationToken(), seen, clock.now() + 5s);
        const auto done = drive(handlers::exit_application(manager.store(), projects(), gone, std::nullopt, link));
        if (quitting) {
            EXPECT_TRUE(done) << done.error().message();
            // The quit still has to hear that the closes are over, although the window could no
            // longer be asked.
            EXPECT_EQ(seen->closed, 1);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), "channel closed");
        }
    }
}

// The page's refresh of the recent projects asks the project actor at once, whether or not the
// settings are loaded (the actor's refresh waits for them itself, on a task of its own), and not at
// all once the program's quit has begun.
TEST_F(ProjectCommands, TheRecentProjectsRefreshIsAskedAtOnceUnlessTheQuitHasBegun) {
    // None passes no token to the handler, Never passes one that stays uncancelled, and Before
    // passes one cancelled before the handler starts.
    enum class Quit : std::uint8_t { None, Never, Before };
    struct Case {
        const char* what;
        bool settings_loaded;
        Quit quit;
        std::size_t refreshes;
    };
    const Case cases[] = {
        {"settings loaded", true, Quit::Never, 1},
        {"settings still loading", false, Quit::Never, 1},
        {"settings loaded, the quit begun", true, Quit::Before, 0},
        {"settings still loading, the quit begun", false, Quit::Before, 0},
        {"no quit above it", false, Quit::None, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changes the flag in the store only, so the project actor and its queue are the same in
        // all the cases.
        manager.store()->blocking_write()->root.settings.loaded = c.settings_loaded;
        auto script = std::make_shared<ScriptedCloses>();
        auto [requests, receiver] = rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity);
        (void)runtime.spawn(serve_closes(std::move(receiver), script));
        const project::ProjectActorHandle scripted{requests, projects().project_handles};
        std::optional<rt::CancellationToken> quitting;
        if (c.quit != Quit::None) quitting.emplace();
        if (c.quit == Quit::Before) quitting->cancel();
        const rt::Instant start = clock.now();
        const auto done = drive(handlers::refresh_recent_projects(scripted, quitting));
        ASSERT_TRUE(done) << done.error().message();
        // An exact comparison: the clock only moves while a driven task still waits, so even a
        // single 10 ms step would show here.
        EXPECT_EQ(clock.now(), start) << "the refresh waited before it was asked";
        settle();
        EXPECT_EQ(script->refreshes, c.refreshes);
    }
}

TEST_F(ProjectCommands, RequestExitWritesAnEditToTheProjectFileBeforeTheWindowActorHearsOfIt) {
    const auto made = create();
    ASSERT_TRUE(made);
    project_in_store(made->project_id);
    send(width_command(made->project_id, 1234));
    wait([&](const store::Store& s) { return store::get_project(s.root, made->project_id)->render_target.width == 1234; });
    const fs::path file = made->project_path / "project.qdproj";
    // Reads the project file with a database connection of its own, past the store and the project
    // actor. It gives the first row's text, or an empty string when the table has no row.
    const auto saved_target = [&] {
        auto rows = quenda::sqlite_manager::testing::RawDatabase(file).rows("SELECT render_target FROM projects");
        return rows.empty() ? std::string() : rows[0][0];
    };
    // The edit is in the store but not yet in the file. Without this check the one at the end
    // could pass though the exit had written nothing.
    ASSERT_EQ(saved_target().find("1234"), std::string::npos);

    ASSERT_TRUE(dispatched(context(projects()), GenericCommand{.kind = K::RequestExit{}}));
    // The dispatcher returns before the exit is done, so the test waits for the window's request
    // with the clock moving, which lets the closes go on.
    const auto request = drive(next_of(&window_queue.second));
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<window::requests::Exit>(*request));
    // As the window actor receives its exit, the file already holds the edit.
    EXPECT_NE(saved_target().find("1234"), std::string::npos) << saved_target();
    EXPECT_EQ(open_count(), 0u);
    EXPECT_EQ(log_count("Failed to close all projects: "), 0u);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

// ---------------------------------------------------------------- an import under way

// An import actor over scripted workers (a run goes on until it is finished or cancelled), its
// media and notifications sent to the tap, into projects the project actor has open.
class ProjectCommandsDuringAnImport : public ProjectCommands {
protected:
    // The importer is built inside the runtime after the base fixture has started, because it uses
    // the base's queue and project actor. The scripted workers share the fixture's clock, so they
    // move with it.
    void SetUp() override {
        ProjectCommands::SetUp();
        spawner->clock = clock;
        runtime.block_on(quenda::task::testing::run_call([&] {
            importer.emplace(actors::import::ImportActor{
                quenda::media_testing_helpers::scripted_task_actor(spawner, queue.first), tap.first, projects()});
        }));
        std::ofstream(source) << "a clip";
    }

    // Lets the tasks run, the clock moving on between rounds, until `holds` does (a bounded
    // number of rounds).
    bool settle_until(const std::function<bool()>& holds) {
        // At most 500 steps of 10 ms, which is 5 s of the manual clock. The condition is asked
        // once more at the end, so a last round that fulfils it still counts.
        for (int round = 0; round < 500 && !holds(); ++round) {
            settle();
            clock.advance(10ms);
        }
        return holds();
    }

    // Gathers the cancel requests of all the workers, so a test can count how often one task was
    // cancelled without knowing which worker ran it.
    std::vector<quenda::task::TaskRequestId> cancels() const {
        std::vector<quenda::task::TaskRequestId> out;
        for (const auto& worker : spawner->workers) out.insert(out.end(), worker->cancels.begin(), worker->cancels.end());
        return out;
    }

    std::shared_ptr<quenda::task::testing::SpawnerScript> spawner = std::make_shared<quenda::task::testing::SpawnerScript>();
    std::shared_ptr<quenda::dialog::ScriptedDialogs> script = std::make_shared<quenda::dialog::ScriptedDialogs>();
    // Built from the script above it, so it has to stay below: members are initialised in the
    // order they are declared.
    actors::dialog::DialogActor dialogs{manager, script};
    fs::path source = home.path() / "talk.mp4";
    std::optional<actors::import::ImportActor> importer;
};

// A rename or a deletion (the project named by its id or by its folder) or a close of the
// project ends its running import before the project actor is asked: the import ends cancelled,
// and its notification, which a Cancel of the user's removes, stays as "Import cancelled" saying
// why, as its log lines do; no media and no take of it are queued.
TEST_F(ProjectCommandsDuringAnImport, ARenameADeletionOrACloseEndsItsNotificationCancelledSayingWhy) {
    enum class Step { RenameById, RenameByFolder, DeleteById, DeleteByFolder, Close };
    struct Case {
        const char* name;
        Step step;
        // The reason as it has to appear word for word, in the notification's description and in
        // both log lines.
        std::string why;
        // The project actor's first line for the step.
        std::string asked;
    };
    const Case cases[] = {
        {"rename by id", Step::RenameById, "the project was renamed", "Requested project rename: "},
        {"rename by folder", Step::RenameByFolder, "the project was renamed", "Requested project rename: "},
        {"deletion by id", Step::DeleteById, "the project was deleted", "Deleting project from path: "},
        {"deletion by folder", Step::DeleteByFolder, "the project was deleted", "Deleting project from path: "},
        {"close", Step::Close, "the project was closed", "Closing project... ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a project of its own, as the steps rename, delete or close it. The
        // tap and the log are emptied afterwards, so creating the project leaves no trace in the
        // counts.
        const auto made = create();
        ASSERT_TRUE(made) << made.error().message();
        project_in_store(made->project_id);
        tapped();
        logs.clear();
        // The workers' list grows over the cases, so the import of this case is recognised by the
        // count going up by one.
        const std::size_t started = spawner->started->size();
        auto importing = runtime.spawn(actors::command::media_import::handle_media_import(
            made->project_id, source.string(), "s1", true, dialogs, tap.first, *importer));
        // The step must not start before the import's task runs, or there would be no running
        // import for it to end.
        ASSERT_TRUE(settle_until([&] { return spawner->started->size() == started + 1; })) << "the import's task never ran";
        const quenda::task::TaskRequestId task = spawner->started->back();

        base::Status done;
        // Exactly one of the folder and the id is given to the renames and deletions, and the
        // importer goes along in every branch, since it is what cancels the import.
        switch (c.step) {
            case Step::RenameById:
                done = drive(handlers::rename_project(links(), projects(), std::nullopt, made->project_id, "Renamed", importer));
                break;
            case Step::RenameByFolder:
                done = drive(
                    handlers::rename_project(links(), projects(), made->project_path.string(), std::nullopt, "Renamed", importer));
                break;
            case Step::DeleteById:
                // The answer has to be ready before the deletion is driven, because the handler
                // asks through the dialogs and goes on only when it is confirmed.
                script->answer_choice(quenda::dialog::DialogChoice::ok());
                done = drive(handlers::delete_project(projects(), dialogs, std::nullopt, made->project_id, importer));
                break;
            case Step::DeleteByFolder:
                script->answer_choice(quenda::dialog::DialogChoice::ok());
                done = drive(
                    handlers::delete_project(projects(), dialogs, made->project_path.string(), std::nullopt, importer));
                break;
            case Step::Close:
                done = drive(handlers::close_project(projects(), made->project_id, importer));
                break;
        }
        ASSERT_TRUE(done) << done.error().message();
        ASSERT_TRUE(settle_until([&] { return importing.is_finished(); })) << "the import went on";
        // An import that was cancelled still ends with success: the user has been told through the
        // notification, so the caller has no error to report.
        const base::Status imported = runtime.block_on(quenda::task::testing::join(std::move(importing)));
        EXPECT_TRUE(imported) << imported.error().message();
        EXPECT_EQ(std::ranges::count(cancels(), task), 1);
        const std::vector<quenda::testing::CapturedLog> lines = logs.entries();
        // Gives the index of the first log line with the text, or the number of lines when there
        // is none. Comparing an index with the size therefore tells whether the line was found.
        const auto first = [&](const std::string& fragment) {
            return std::ranges::find_if(lines, [&](const auto& line) { return line.text.find(fragment) != std::string::npos; }) -
                   lines.begin();
        };
        const auto cancelling = first("Cancelling import task " + std::to_string(task) + " before project");
        ASSERT_LT(cancelling, std::ssize(lines)) << "the import actor did not cancel the import";
        EXPECT_LT(cancelling, first(c.asked)) << "the project actor was asked before the import ended";

        const std::vector<GenericCommand> sent = tapped();
        // These point into the list of commands above, which is const and outlives them.
        std::vector<const GenericCommand*> created;
        std::vector<const GenericCommand*> updated;
        for (const GenericCommand& command : sent) {
            if (command.kind.get_if<K::NotificationCreate>()) created.push_back(&command);
            if (command.kind.get_if<K::NotificationUpdate>()) updated.push_back(&command);
            EXPECT_FALSE(command.kind.get_if<K::NotificationDelete>()) << "the notification was removed";
            EXPECT_FALSE(command.kind.get_if<K::MediaCreate>());
            EXPECT_FALSE(command.kind.get_if<K::TakeCreate>());
        }
        // One notification was created, and the last update has its scope. The progress and the
        // end thus show in the same notification and not in a second one.
        ASSERT_EQ(created.size(), 1u);
        ASSERT_FALSE(updated.empty());
        EXPECT_EQ(updated.back()->scope, created[0]->scope);
        // Only the last update counts, as earlier ones may have reported progress. It has to clear
        // that progress and leave an empty list of actions, so the page offers no Cancel for an
        // import that is over.
        const store::NotificationUpdate& ended = updated.back()->kind.get_if<K::NotificationUpdate>()->update;
        EXPECT_EQ(ended.title, "Import cancelled");
        EXPECT_EQ(ended.description, "The media was not imported because " + c.why + ".");
        EXPECT_EQ(ended.kind, store::NotificationKind::Failure);
        EXPECT_EQ(ended.clear_progress, true);
        EXPECT_EQ(ended.actions, std::vector<store::NotificationAction>{});
        EXPECT_EQ(log_count("Failed to run import media task: cancelled because " + c.why), 1u);
        EXPECT_EQ(log_count("Failed to import media: cancelled because " + c.why), 1u);
    }
}

TEST_F(ProjectCommands, TheProjectsFolderOpensThroughTheDesktopsOpener) {
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"gdbus", "xdg-open"}) {
        std::ofstream(bin / tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                  << (home.path() / "args").string() << "\"\n";
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    // The test's folder comes first in the path, so its tools are found before the system's. The
    // system folders stay in for what the scripts and the handler need besides.
    quenda::testing::ScopedEnv path{"PATH", (bin.string() + ":/usr/bin:/bin").c_str()};
    const auto done = drive(handlers::handle_open_projects_folder(manager, actors::path::SettingsWait{}));
    ASSERT_TRUE(done) << done.error().message();
    const auto opened_args = [&] {
        std::ifstream in(home.path() / "args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    // The whole argument list is compared, so the opener got the folder and nothing more.
    EXPECT_EQ(opened_args(), std::vector<std::string>{projects_folder().string()});
    EXPECT_TRUE(fs::is_directory(projects_folder()));
    EXPECT_EQ(log_count("Error getting projects directory: "), 0u);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

class ProjectsFolderWhileTheSettingsLoad : public ProjectCommands {
protected:
    // Set in the constructor, because SetUp reads the flag when it starts the base fixture.
    ProjectsFolderWhileTheSettingsLoad() { settings_loaded = false; }
};

// Stands in for settings that load late: after the delay on the manual clock it sets the flag the
// waiting handlers look for.
rt::Task<void> settings_loaded_after(store::StoreLock store, rt::Duration after) {
    auto sleeping = rt::sleep(after);
    co_await std::move(sleeping);
    auto guard = co_await store->write();
    guard->root.settings.loaded = true;
}

// "Show all projects" asked while the settings still load waits for them for as long as they take
// (8 s here), then opens the projects folder; settings that could not be loaded are said in one
// line, and the quit ends the wait with nothing said. Nothing is opened but the folder.
TEST_F(ProjectsFolderWhileTheSettingsLoad, TheFolderOpensOnceTheyLoadHoweverLate) {
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"gdbus", "xdg-open"}) {
        // Appends instead of replacing, so anything opened in an earlier case would still be in
        // the file and would spoil the count of a later one.
        std::ofstream(bin / tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \""
                                  << (home.path() / "args").string() << "\"\n";
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    quenda::testing::ScopedEnv path{"PATH", (bin.string() + ":/usr/bin:/bin").c_str()};
    enum class End : std::uint8_t { Loaded, Failed, Quit };
    struct Case {
        const char* what;
        End end;
        std::size_t errors;
        std::size_t opened;
    };
    // The case that opens the folder comes last. It sets the loaded flag and leaves a line in the
    // file, and either would upset the two cases that expect nothing opened.
    for (const Case c : {Case{"their load fails", End::Failed, 1, 0}, Case{"the quit begins", End::Quit, 0, 0},
                         Case{"they load 8 s late", End::Loaded, 0, 1}}) {
        SCOPED_TRACE(c.what);
        logs.clear();
        // New tokens for each case, since a cancelled one can't be used again.
        actors::path::SettingsWait wait;
        if (c.end == End::Loaded) (void)runtime.spawn(settings_loaded_after(manager.store(), 8s));
        if (c.end == End::Failed) (void)runtime.spawn(cancel_after(wait.load_failed, 8s));
        if (c.end == End::Quit) (void)runtime.spawn(cancel_after(wait.quitting, 8s));
        const auto start = clock.now();
        const auto done = drive(handlers::handle_open_projects_folder(manager, wait));
        EXPECT_TRUE(done);
        // All three endings come 8 s after the start, so a handler that gave up on a shorter time
        // limit of its own fails here.
        EXPECT_GE(clock.now() - start, 8s);
        EXPECT_EQ(log_count("Error getting projects directory: The settings could not be loaded"), c.errors);
        // Counting the bare prefix as well shows that no other failure of the same step was logged
        // beside the expected one.
        EXPECT_EQ(log_count("Error getting projects directory: "), c.errors);
        // The file doesn't exist until something is opened. The stream then fails to open, the
        // loop reads no line, and the count is 0.
        std::ifstream in(home.path() / "args");
        std::vector<std::string> opened;
        for (std::string line; std::getline(in, line);) opened.push_back(line);
        EXPECT_EQ(opened.size(), c.opened);
        if (c.opened == 1) {
            EXPECT_EQ(opened[0], projects_folder().string());
        }
    }
}

// A copy asked while the settings still load (of a project opened by its folder, which needs no
// settings) is made in the projects folder once they load, 8 s late; settings that could not be
// loaded fail it saying so.
TEST_F(ProjectsFolderWhileTheSettingsLoad, ACopyIsMadeOnceTheyLoadHoweverLate) {
    // The settings' failed load is the program's one: the project actor's too. Last, then.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "their load fails" : "they load 8 s late");
        // Set again in each case, because waiting for the load in the first case leaves the flag
        // true.
        manager.store()->blocking_write()->root.settings.loaded = false;
        const fs::path folder = home.path() / (fails ? "Source one" : "Source two");
        fs::create_directories(folder);
        // Opening a project by its folder, with creation allowed, succeeds while the settings are
        // still loading. The copy below is then the step that has to wait.
        ASSERT_TRUE(drive(handlers::handle_open_project(links(), projects(), folder.string(), std::nullopt, true)));
        (void)tapped();
        // The failure token is the one the project actor holds too, so a failed load reaches both.
        // Once cancelled it stays so, which is why the failing case can't come first.
        actors::path::SettingsWait wait{.quitting = {}, .load_failed = ProjectActorTest::links.settings_load_failed};
        if (fails) {
            (void)runtime.spawn(cancel_after(wait.load_failed, 8s));
        } else {
            (void)runtime.spawn(settings_loaded_after(manager.store(), 8s));
        }
        const auto start = clock.now();
        const auto done = drive(handlers::duplicate_project(links(), projects(), folder.string(), std::nullopt, wait));
        EXPECT_GE(clock.now() - start, 8s);
        if (fails) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), "Failed to duplicate project: The settings could not be loaded");
            continue;
        }
        ASSERT_TRUE(done) << done.error().message();
        ASSERT_TRUE(fs::exists(projects_folder()));
        // Counts the folders that hold a project file, so a leftover folder without one isn't
        // taken for a copy.
        std::size_t copies = 0;
        for (const auto& entry : fs::directory_iterator(projects_folder()))
            copies += fs::exists(entry.path() / "project.qdproj") ? 1 : 0;
        EXPECT_EQ(copies, 1u);
    }
}

// ---------------------------------------------------------------- background kind

TEST_F(ProjectCommands, BackgroundKindIsSettledFromTheRequestMemoryOrDefaults) {
    const RgbColor purple{117, 58, 136};
    const BackgroundKind remembered_gradient = BackgroundKind::Gradient{RgbColor{9, 9, 9}, RgbColor{8, 8, 8}};
    struct Case {
        std::string name;
        BackgroundKindUpdate request;
        std::function<void(store::Activity&)> memory;
        BackgroundKind settled;
    };
    // A gradient with one colour missing is not completed: the given start (1, 1, 1) is dropped
    // and the whole remembered or default gradient is taken. A wallpaper without an id becomes the
    // default one. A remembered media belongs to another project, so the request settles with no
    // media at all.
    const std::vector<Case> cases = {
        {"solid without colour", BackgroundKindUpdate::Solid{std::nullopt}, {}, BackgroundKind::Solid{purple}},
        {"gradient with only start, default", BackgroundKindUpdate::Gradient{RgbColor{1, 1, 1}, std::nullopt}, {},
         BackgroundKind::Gradient{purple, RgbColor{204, 43, 90}}},
        {"gradient with only start, remembered", BackgroundKindUpdate::Gradient{RgbColor{1, 1, 1}, std::nullopt},
         [&](store::Activity& a) { a.latest_gradient_background_kind = remembered_gradient; }, remembered_gradient},
        {"wallpaper without id", BackgroundKindUpdate::Wallpaper{std::nullopt}, {},
         BackgroundKind::Wallpaper{std::string(kShipped)}},
        {"media of another project", BackgroundKindUpdate::Media{std::nullopt},
         [](store::Activity& a) { a.latest_media_background_kind = BackgroundKind::Media{"elsewhere"}; },
         BackgroundKind::Media{std::nullopt}},
        {"solid given whole", BackgroundKindUpdate::Solid{RgbColor{4, 5, 6}}, {}, BackgroundKind::Solid{RgbColor{4, 5, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the memory between the cases, so that what one case remembered can't settle the
        // next.
        remember([](store::Activity& a) { a = store::default_activity(); });
        // Cases written with {} hold an empty function, which tests false and leaves the default
        // memory as it is.
        if (c.memory) remember(c.memory);
        const auto done =
            drive(handlers::handle_background_main_kind_update(tap.first, manager.store(), **wallpaper_slot, "p", 7u,
                                                               c.request));
        ASSERT_TRUE(done) << done.error().message();
        settle();
        const auto sent = tapped();
        const bool wallpaper = c.settled.is<BackgroundKind::Wallpaper>();
        // The project's background and the remembered choice are queued for every kind. A
        // wallpaper adds a third command, the path its lookup found.
        ASSERT_EQ(sent.size(), wallpaper ? 3u : 2u);
        EXPECT_EQ(sent[0].kind, store::CommandKind(K::ProjectTimelineBackgroundMainKindUpdate{c.settled}));
        EXPECT_EQ(project_of(sent[0]), "p");
        // The interaction number goes with the project's change but not with the remembered choice
        // below, which has no scope either because it belongs to the application.
        EXPECT_EQ(sent[0].interaction, 7u);
        EXPECT_EQ(sent[1].kind, store::CommandKind(K::AppActivityLatestBackgroundKindUpdate{c.settled}));
        EXPECT_FALSE(sent[1].scope);
        EXPECT_FALSE(sent[1].interaction);
        if (wallpaper) {
            EXPECT_EQ(store::command_name(sent[2].kind), "project.wallpaper.high_res_path.update");
        }
    }
}

TEST_F(ProjectCommands, UndoingABackgroundChangeTakesItBackInOneStep) {
    const auto made = create();
    ASSERT_TRUE(made);
    // Read before the change, since the undo has to bring back exactly this value.
    const BackgroundKind before = project_in_store(made->project_id).timeline.background.main_kind;
    const BackgroundKind solid = BackgroundKind::Solid{RgbColor{1, 2, 3}};
    // A solid colour needs no wallpaper lookup, so the handler can do without a wallpaper actor
    // here.
    const auto done = drive(handlers::handle_background_main_kind_update(
        tap.first, manager.store(), std::nullopt, made->project_id, 9u, BackgroundKindUpdate::Solid{RgbColor{1, 2, 3}}));
    ASSERT_TRUE(done);
    for (auto& c : tapped()) send(std::move(c));
    const std::string id = made->project_id;
    // Both changes have to be in the store before the undo. Otherwise it could run ahead of the
    // change it is meant to take back.
    wait([&](const store::Store& s) {
        return store::get_project(s.root, id)->timeline.background.main_kind == solid &&
               s.root.app.activity.latest_background_kind == solid;
    });
    const auto undone = drive(handlers::undo(manager, id));
    ASSERT_TRUE(undone) << undone.error().message();
    const store::Root now = root();
    EXPECT_EQ(store::get_project(now, id)->timeline.background.main_kind, before);
    // The remembered choice is no step of the project's history.
    EXPECT_EQ(now.app.activity.latest_background_kind, solid);
}

TEST_F(ProjectCommands, AFullyGivenKindReadsNothingOfTheStore) {
    // The write lock is held to the end of the test. A handler that tried to read the store would
    // wait for it, and drive() would fail the test at its limit.
    auto held = manager.store()->blocking_write();
    const auto done = drive(handlers::handle_background_main_kind_update(
        tap.first, manager.store(), std::nullopt, "p", std::nullopt, BackgroundKindUpdate::Solid{RgbColor{1, 2, 3}}));
    EXPECT_TRUE(done);
    // The project's background and the remembered choice, both built from the request alone.
    EXPECT_EQ(tapped().size(), 2u);
}

// ---------------------------------------------------------------- high-resolution path

TEST_F(ProjectCommands, AFoundPathIsQueuedWithTheWallpaperScope) {
    // Called directly and awaited, so there is no need to settle before reading the tap, unlike
    // after a preparation.
    const auto done =
        drive(handlers::update_wallpaper_high_res_path(std::string(kShipped), "p", **wallpaper_slot, tap.first));
    ASSERT_TRUE(done);
    const auto sent = tapped();
    ASSERT_EQ(sent.size(), 1u);
    // The path is that of the full-size file which SetUp put beside the thumbnail, not of the
    // thumbnail itself.
    const std::string path = (assets / (std::string(kShipped) + "-high-res.jpg")).string();
    EXPECT_EQ(sent[0].kind, store::CommandKind(K::ProjectWallpaperHighResPathUpdate{path}));
    EXPECT_EQ(sent[0].scope, store::Scope(store::WallpaperScope{"p", std::string(kShipped)}));
    EXPECT_EQ(log_count("Getting high-res wallpaper path for wallpaper id: " + std::string(kShipped)), 1u);
    EXPECT_EQ(log_count("High-res wallpaper path for wallpaper id: " + std::string(kShipped) + " is: " + path), 1u);
}

TEST_F(ProjectCommands, NoPathOrAnErrorIsOnlyLogged) {
    // An id the wallpaper actor doesn't know gives an answer without a path, which is not an
    // error. The handler logs it and queues nothing.
    auto none = drive(handlers::update_wallpaper_high_res_path("not-a-wallpaper", "p", **wallpaper_slot, tap.first));
    EXPECT_TRUE(none);
    EXPECT_EQ(log_count("High-res wallpaper path not found for wallpaper id: not-a-wallpaper"), 1u);
    // A wallpaper actor that has ended.
    wp::WallpaperActorHandle gone{rt::mpsc::channel<wp::WallpaperRequest>(1).first};
    // This handle's receiver was a temporary and is gone, so the lookup fails on the closed
    // channel. The handler still returns success: without a full-size path the project goes on
    // working.
    auto failed = drive(handlers::update_wallpaper_high_res_path(std::string(kShipped), "p", gone, tap.first));
    EXPECT_TRUE(failed);
    EXPECT_EQ(log_count("Error getting high-res wallpaper path for wallpaper id: " + std::string(kShipped) + ": channel closed"),
              1u);
    EXPECT_TRUE(tapped().empty());
}

// ---------------------------------------------------------------- failures the page is shown

// A command as the page sends it.
GenericCommand from_page(const std::string& text) {
    // A text that doesn't read marks the test as failed and gives an empty command, so the caller
    // needs no check of its own.
    auto command = store::command_from_text(text);
    if (!command) ADD_FAILURE() << "the page's command does not read: " << command.error().message() << ": " << text;
    return command ? std::move(*command) : GenericCommand{};
}

// Gives the path as a JSON string with its quotes and escapes, so it is put into a command's text
// without adding quotes around it.
std::string json_string(const fs::path& path) { return quenda::json::to_text(path.string()); }

rt::Task<void> call_held_at_gate(fs::path folder, std::shared_ptr<quenda::folder_calls::testing::Gate> gate) {
    // The work stops in pass() until the gate is released, like a drive that doesn't answer. The
    // closure shares ownership of the gate, so the gate lives as long as the call does.
    std::function<base::Result<int>()> work = [gate]() -> base::Result<int> {
        gate->pass();
        return 0;
    };
    auto calling = quenda::folder_calls::call<int>(std::move(folder), std::move(work));
    (void)co_await std::move(calling);
}

// The page's project commands through the command actor as the program runs it: what its handlers
// send goes to the store, as the project actor's does, and the test reads the store the page gets.
class ProjectCommandsShown : public ProjectCommands {
protected:
    command::CommandActorContext through_the_store() {
        // Differs from context() in the queue: the handlers' commands go to the command actor's
        // own queue and reach the store. The token for a failed settings load is the one the
        // project actor uses.
        command::CommandActorContext out = context(projects());
        out.command_sender = queue.first;
        out.settings_load_failed = ProjectActorTest::links.settings_load_failed;
        return out;
    }
    // The errors of the loading sessions that ended failing, by session.
    std::map<std::string, std::string> failed_sessions() {
        std::map<std::string, std::string> out;
        // Does not wait for the lock. An empty map can therefore also mean that someone was
        // writing at that moment, and shown_failure() simply looks again in its next round.
        auto state = manager.store()->try_read();
        if (!state) return out;
        for (const auto& [id, session] : (*state)->root.project_loading_sessions)
            if (const auto* error = session.status.get_if<store::ProjectLoadingSessionStatus::Error>()) out[id] = error->error;
        return out;
    }
    // Runs ready tasks until the condition holds, within a limit, and doesn't move the manual
    // clock, unlike drive().
    bool run_until(std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    }
    // Sends the page's command and answers the error of the loading session it ended failing,
    // once one more has; nothing when none has within the tests' wait, the clock standing still.
    std::optional<std::string> shown_failure(const std::string& text) {
        // Sessions that failed earlier stay in the store, so the new failure is found as the one
        // whose id wasn't there before the command.
        const auto before = failed_sessions();
        if (!dispatched(through_the_store(), from_page(text))) return std::nullopt;
        std::optional<std::string> shown;
        (void)run_until([&] {
            for (const auto& [id, error] : failed_sessions())
                if (!before.contains(id)) shown = error;
            return shown.has_value();
        });
        // Empty when no further session failed in time. Comparing the result with a text then
        // fails with no need for a separate check.
        return shown;
    }
};

// With as many drives not answering as the calls allow, each project operation the page asks is
// refused as such, and the page is told through the operation's loading session, with no wait.
TEST_F(ProjectCommandsShown, EveryOperationRefusedPastTheDriveLimitShowsItsRefusal) {
    namespace calls = quenda::folder_calls;
    // The lines have the format of Linux's mountinfo: the mount's id, its parent, the device, the
    // root, the mount point and options, then the file system and its source after the dash. For i
    // = 0 the loop adds mount 30 under 21, device 0:60, at home/drive0, so each folder counts as a
    // drive of its own.
    std::string table = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    for (std::size_t i = 0; i < calls::kUnansweredFolderLimit; ++i)
        table += std::to_string(30 + i) + " 21 0:" + std::to_string(60 + i) + " / " +
                 (home.path() / ("drive" + std::to_string(i))).string() + " rw - cifs //host/d" + std::to_string(i) + " rw\n";
    // The source belongs to the process and not to the fixture. The guard below puts the usual one
    // back however the test ends, so the made-up mounts don't reach other tests.
    calls::set_mount_table_source([table] { return table; });
    struct MountsBack {
        ~MountsBack() { quenda::folder_calls::set_mount_table_source(nullptr); }
    } const mounts_back;
    // Made before any drive is held, because past the limit this create would be refused as well.
    const auto made = create();
    ASSERT_TRUE(made) << made.error().detailed();
    project_in_store(made->project_id);
    auto gate = std::make_shared<calls::testing::Gate>();
    // Declared after the guard for the mounts and so destroyed before it: the held calls are dealt
    // with while the made-up table is still in place.
    const calls::testing::GateOpener opener{gate};
    for (std::size_t i = 0; i < calls::kUnansweredFolderLimit; ++i)
        (void)runtime.spawn(call_held_at_gate(home.path() / ("drive" + std::to_string(i)), gate));
    // Only the held calls are awaited when the clock moves: no other look runs out its bound with them.
    ASSERT_TRUE(run_until([&] {
        // Both numbers are needed. The first says that all the calls are stopped at the gate, the
        // second that no other call is awaiting an answer that the clock's jump would also count
        // as missing.
        return gate->held.load() == static_cast<int>(calls::kUnansweredFolderLimit) &&
               calls::answers_awaited() == calls::kUnansweredFolderLimit;
    }));
    // One jump past the bound makes every held call count as unanswered at the same time.
    clock.advance(calls::kAnswerBound);
    ASSERT_TRUE(run_until([] { return calls::unanswered_folders() == calls::kUnansweredFolderLimit; }));

    // This folder is on none of the held drives, so a refusal can only come from their number and
    // not from the place that was asked for.
    const std::string elsewhere = json_string(home.path() / "Elsewhere.qdprojbundle");
    struct Case {
        const char* what;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"a new project", R"({"kind":{"kind":"request.project.create","template":null,"intent":{"kind":"QuickRecording"}}})"},
        {"an open", R"({"kind":{"kind":"request.project.open","project_path":)" + elsewhere +
                        R"(,"template":null,"create_if_not_exist":true}})"},
        {"a copy by its folder", R"({"kind":{"kind":"request.project.duplicate","project_path":)" + elsewhere +
                                     R"(,"project_id":null}})"},
        {"a copy of an open project", R"({"kind":{"kind":"request.project.duplicate","project_path":null,"project_id":")" +
                                          made->project_id + R"("}})"},
        {"a rename by its folder", R"({"kind":{"kind":"request.project.rename","project_path":)" + elsewhere +
                                       R"(,"project_id":null,"new_name":"Renamed"}})"},
    };
    // The clock isn't moved in the loop or by shown_failure(), so it has to read the same after
    // all the cases unless something else moved it.
    const auto start = clock.now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown_failure(c.command), "Too many drives do not answer") << "no loading session shows the refusal";
    }
    EXPECT_EQ(clock.now(), start) << "a refusal waited";
    EXPECT_TRUE(fs::is_directory(made->project_path));

    gate->release();
    // The count is kept for the whole process. Waiting until it is back at 0 keeps this test's
    // held drives from refusing the operations of a later one.
    ASSERT_TRUE(run_until([] { return quenda::folder_calls::unanswered_folders() == 0; })) << "the drives never answered again";
}

// A copy the page asks into a projects folder on a drive too small for its media shows the drive's
// failure through the copy's loading session, and nothing of the copy stays there.
TEST_F(ProjectCommandsShown, ACopyOntoAFullDriveShowsTheDrivesFailure) {
    // The test mounts a file system, so it runs in a mount namespace of its own, where the mount
    // isn't seen by the rest of the system.
    RUN_IN_MOUNT_NAMESPACE();
    // The source lies outside the projects folder, since that folder is covered by the small drive
    // once it is mounted.
    const fs::path source = home.path() / "shared" / "S.qdprojbundle";
    fs::create_directories(source);
    ASSERT_TRUE(run(make_bundle(source, "S")));
    // The media has to be larger than the 1 MiB the drive below offers, or the copy would fit and
    // nothing would fail.
    quenda::testing::write_file(source / "medias" / "take.mp4", std::string(3 * project::kCopyPart, 'x'));
    fs::create_directories(projects_folder());
    // The mount point has to exist first. A memory file system limited to 1 MiB then gives a real
    // "no space" error from the kernel and not a scripted one.
    ASSERT_EQ(::mount("quenda-test", projects_folder().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const BindMount drive{projects_folder()};

    const auto shown = shown_failure(R"({"kind":{"kind":"request.project.duplicate","project_path":)" + json_string(source) +
                                     R"(,"project_id":null}})");
    ASSERT_TRUE(shown) << "no loading session shows the copy's failure";
    // The expected text is taken from the standard library's message for the error code, so the
    // test doesn't depend on how the system words it.
    EXPECT_NE(shown->find(std::error_code(ENOSPC, std::generic_category()).message()), std::string::npos) << *shown;
    // The failure may be shown before the copy's remains are removed, so this waits for the folder
    // to become empty and lists what is left if it doesn't.
    EXPECT_TRUE(run_until([&] { return fs::is_empty(projects_folder()); }))
        << "the failed copy left " << ::testing::PrintToString(quenda::testing::names_in(projects_folder()));
}

// Whatever step a project operation the page asks fails at (the settings it needs, the look at
// the folder it names, the project it names, the template), the page is told why through the
// operation's loading session.
TEST_F(ProjectCommandsShown, EveryStepThatFailsShowsWhyThroughTheLoadingSession) {
    const auto made = create();
    ASSERT_TRUE(made) << made.error().detailed();
    // The open project is needed by the last case, which copies it by its id.
    project_in_store(made->project_id);
    const fs::path missing = home.path() / "Missing.qdprojbundle";
    const fs::path file = home.path() / "notes.txt";
    quenda::testing::write_file(file, "notes");
    struct Case {
        const char* what;
        std::string command;
        std::string shown;  // the session's error
        // When set, the settings are made to fail before the case runs. The default keeps the
        // other cases free of it.
        bool settings_failed = false;
    };
    const std::vector<Case> cases = {
        {"a new project from a template that does not exist",
         R"({"kind":{"kind":"request.project.create","template":"none such","intent":null}})", "Unknown project template: none such"},
        {"an open of a missing folder", R"({"kind":{"kind":"request.project.open","project_path":)" + json_string(missing) +
                                            R"(,"template":null,"create_if_not_exist":false}})", "Project does not exist in path: " + missing.string()},
        {"an open of a file", R"({"kind":{"kind":"request.project.open","project_path":)" + json_string(file) +
                                  R"(,"template":null,"create_if_not_exist":true}})",
         "Project path must be a directory or a file with the .qdproj extension"},
        {"a copy of a missing folder", R"({"kind":{"kind":"request.project.duplicate","project_path":)" + json_string(missing) +
                                           R"(,"project_id":null}})", "Project path does not exist"},
        {"a copy of a project not open", R"({"kind":{"kind":"request.project.duplicate","project_path":null,"project_id":"gone"}})",
         "Project with id gone not found"},
        {"a rename of a missing folder", R"({"kind":{"kind":"request.project.rename","project_path":)" + json_string(missing) +
                                             R"(,"project_id":null,"new_name":"Renamed"}})", "Project path does not exist"},
        {"a rename of a project not open", R"({"kind":{"kind":"request.project.rename","project_path":null,"project_id":"gone","new_name":"Renamed"}})",
         "Project with id gone not found"},
        // Last: the settings' failed load is the program's.
        {"a new project once the settings failed to load",
         R"({"kind":{"kind":"request.project.create","template":null,"intent":null}})", "The settings could not be loaded", true},
        {"a copy once the settings failed to load", R"({"kind":{"kind":"request.project.duplicate","project_path":null,"project_id":")" +
                                                       made->project_id + R"("}})", "The settings could not be loaded", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cancelling the token can't be undone, and the project actor shares it. Any case placed
        // after these two would see the failed settings as well.
        if (c.settings_failed) {
            manager.store()->blocking_write()->root.settings.loaded = false;
            ProjectActorTest::links.settings_load_failed.cancel();
        }
        // The whole text is compared, and a missing failure gives nullopt, which is unequal to
        // every text, so a silent failure is caught here too.
        EXPECT_EQ(shown_failure(c.command), c.shown) << "no loading session shows why";
    }
    // None of the failed operations may touch the disk: the open project's folder is still there,
    // and the missing folder wasn't made.
    EXPECT_TRUE(fs::is_directory(made->project_path));
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
