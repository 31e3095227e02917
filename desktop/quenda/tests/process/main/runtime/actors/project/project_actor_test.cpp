// The project actor over real bundles and databases: creating, opening, dirty flagging and
// auto-save on the manual clock, replies and their texts.

#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/templates.hpp"

#include <quenda/app_testing/project_fixture.hpp>

#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/store_persistence/migrations.hpp>
#include <quenda/store_persistence/project.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <type_traits>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
using quenda::log::Level;
using quenda::sqlite_manager::testing::RawDatabase;
using store::ProjectStorageStatus;

// The table name is pasted into the SQL text, so pass only fixed names from the test itself.
// count(*) gives one row even for an empty table, so the two at(0) calls find a value; a missing
// table fails earlier, in the query.
std::size_t count_rows(const fs::path& database, const std::string& table) {
    RawDatabase db(database);
    return std::stoul(db.rows("SELECT count(*) FROM " + table).at(0).at(0));
}

// Reads the file, not the store, so it tells what a save has really written. Callers look for a
// width as a substring of the column's text, so a test must pick a width that the rest of the text
// does not contain: 1080, for one, is also used as a height in these tests.
std::string saved_render_target(const fs::path& bundle) {
    RawDatabase db(bundle / "project.qdproj");
    return db.rows("SELECT render_target FROM projects").at(0).at(0);
}

// The storage statuses a project went through, from a receiver subscribed beforehand.
std::vector<ProjectStorageStatus> statuses(rt::broadcast::Receiver<store::StoreUpdate>& updates, const std::string& id) {
    // Takes what is already queued and does not wait for more. Call it after waiting for the last
    // expected status, or the list may be short. The updates read here are used up: a second call
    // on the same receiver starts after them.
    std::vector<ProjectStorageStatus> out;
    while (auto update = updates.try_recv()) {
        // An update that carries no patch records gives null here, so it is passed over and the
        // reading goes on.
        const auto* records = update->patch();
        if (!records) continue;
        for (const auto& record : *records) {
            const auto* patch = record.patch->kind.get_if<store::ProjectPatch>();
            const auto* scope = record.patch->scope.get_if<store::ProjectScope>();
            // A patch holds just the fields that changed. One that sets a new render target
            // without a status adds nothing to the list, and neither does a status of another
            // project, so the order seen is that of this project alone.
            if (patch && scope && scope->project_id == id && patch->storage_status) out.push_back(*patch->storage_status);
        }
    }
    return out;
}

// Builds a database as it stood after the first `applied` migrations, by cutting the current list
// short. `applied` must not exceed the length of that list, since resize would then add empty
// entries. The result is a local of the coroutine, so it is gone before the caller opens the file
// itself.
rt::Task<base::Status> old_database(fs::path file, std::size_t applied) {
    auto all = quenda::store_persistence::project_migrations();
    all.resize(applied);
    auto running = quenda::sqlite_manager::run_migrations(std::move(file), std::move(all));
    auto db = co_await std::move(running);
    if (!db) co_return std::unexpected(std::move(db.error()));
    co_return base::Status{};
}

// Runs the actors until `fragment` is logged; false after the tests' wait limit.
rt::Task<bool> until_logged(const quenda::testing::LogCapture* logs, std::string fragment) {
    // The limit is counted in real time and not on the tests' manual clock, so it also runs out
    // while that clock stands still.
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    while (logs->matching(fragment).empty()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        // Giving way between two looks lets the actor's tasks run. A loop that did not suspend
        // could keep the very thread that has to write the awaited line.
        auto yielding = rt::yield_now();
        co_await std::move(yielding);
    }
    co_return true;
}

// start() is left to the test bodies and not done by the fixture, so that a test can first prepare
// folders, or do without the actor as the one on directory failures does.
class ProjectActor : public ProjectActorTest {
protected:
    // Uses EXPECT because ASSERT contains a plain return, which does not compile in a function
    // that returns a value. After a failed creation the code goes on to use the missing result, so
    // look at the first failure reported.
    project::OpenedProject created() {
        auto made = create();
        EXPECT_TRUE(made) << made.error().detailed();
        project_in_store(made->project_id);
        return *made;
    }
    // A project bundle on disk that no actor has open.
    fs::path bundle(const std::string& folder, const std::string& name = "On disk") {
        const fs::path root = home / folder;
        fs::create_directories(root);
        auto made = run(make_bundle(root, name));
        EXPECT_TRUE(made) << made.error().detailed();
        return root;
    }
    // Moves the clock by one whole auto-save period, which makes one save round due. It does not
    // wait for that round: follow it with wait_status or until_logged before looking at the file.
    void tick() { clock.advance(project::kAutoSavePeriod); }
};

TEST_F(ProjectActor, CreateMakesATimeNamedBundleWithTheEmptyProject) {
    start();
    // A receiver gets what is sent after it subscribed. The loading session comes and goes within
    // the creation, so subscribing after create() would miss it.
    auto updates = manager.subscribe();
    auto made = create();
    ASSERT_TRUE(made) << made.error().detailed();
    const project::OpenedProject& opened = *made;

    EXPECT_EQ(opened.project_path.parent_path(), projects_folder());
    // The name is a date and a time with dashes in place of colons. The pattern leaves no room for
    // a number before the extension, so it also shows that the first candidate name was free.
    EXPECT_TRUE(std::regex_match(opened.project_path.filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.qdprojbundle)")));
    EXPECT_EQ(opened.name, "Untitled");
    EXPECT_EQ(opened.medias_path, opened.project_path / "medias");
    EXPECT_TRUE(fs::is_empty(opened.medias_path));
    const fs::path database = opened.project_path / "project.qdproj";
    EXPECT_EQ(count_rows(database, "_quenda_migrations"), quenda::store_persistence::project_migrations().size());
    // Pins the number as well as the match with the list above. Adding a migration breaks this
    // line until the 18 is raised.
    EXPECT_EQ(count_rows(database, "_quenda_migrations"), 18u);
    {
        RawDatabase db(database);
        EXPECT_EQ(db.rows("SELECT id, name FROM projects"),
                  (std::vector<std::vector<std::string>>{{opened.project_id, "Untitled"}}));
    }
    EXPECT_TRUE(logs.contains(Level::Info, project::kLogTarget, "Creating new project from template None"));

    const store::Project project = project_in_store(opened.project_id);
    EXPECT_EQ(project.name, "Untitled");
    std::vector<const store::ProjectSource*> sources;
    for (const auto& [id, source] : project.sources) sources.push_back(&source);
    // The sources are keyed by id, which says nothing of their place, so they are put in order by
    // seq, with the id deciding between equal values. The pointers lead into the local `project`,
    // which has to outlive them.
    std::sort(sources.begin(), sources.end(), [](const auto* a, const auto* b) {
        return a->seq != b->seq ? a->seq < b->seq : a->id < b->id;
    });
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0]->name, "Camera");
    EXPECT_TRUE(sources[0]->kind.is<store::SourceKind::Camera>());
    EXPECT_EQ(sources[1]->name, "Microphone");
    EXPECT_EQ(sources[2]->name, "Screen");
    EXPECT_EQ(sources[2]->kind, store::SourceKind(store::SourceKind::Screen{.is_window = false}));
    for (const auto* source : sources) {
        EXPECT_TRUE(source->enabled);
        EXPECT_FALSE(source->binded_source);
    }
    // Putting a new project into the store is itself a store update. It must not count as an edit,
    // or a project just written would be saved again at the first tick.
    EXPECT_FALSE(dirty(opened.project_id));

    // The session was shown while the project was made, and is gone.
    wait([](const store::Store& s) { return s.root.project_loading_sessions.empty(); });
    // By now the session has left the store, so the queued patches are the one trace of it. The |=
    // keeps a match once found, whatever sessions or statuses the later patches carry.
    bool shown = false;
    while (auto update = updates.try_recv()) {
        if (!update->patch()) continue;
        for (const auto& record : *update->patch())
            if (const auto* root = record.patch->kind.get_if<store::RootPatch>())
                for (const auto& [id, session] : root->project_loading_sessions_minsert)
                    shown |= session.status == store::ProjectLoadingSessionStatus(
                                                   store::ProjectLoadingSessionStatus::Loading{std::nullopt, "Creating project..."});
    }
    EXPECT_TRUE(shown);
}

TEST_F(ProjectActor, ACreationInATakenSecondGetsTheNextNumber) {
    start();
    // Whatever second the creation lands in, its plain name is taken.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // Takes the names of five seconds, from now to now + 4, because the second in which the actor
    // picks its name is not known beforehand. A creation that began later than that would find its
    // plain name free and fail the check for the number.
    for (int k = 0; k < 5; ++k) {
        taken.push_back(bundle_name(now + k));
        fs::create_directories(projects_folder() / (taken.back() + ".qdprojbundle"));
    }
    auto made = create();
    ASSERT_TRUE(made) << made.error().detailed();
    const std::string name = made->project_path.filename().string();
    // Which of the five names was met is open, so a match with one of them is enough. Numbering
    // starts at 2: a taken \"X.qdprojbundle\" leads to \"X 2.qdprojbundle\".
    EXPECT_TRUE(std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return name == t + " 2.qdprojbundle"; }))
        << name;
    EXPECT_TRUE(fs::exists(made->project_path / "project.qdproj"));
}

TEST_F(ProjectActor, AnUnknownTemplateFailsTheCreationAndLeavesItsSessionInError) {
    start();
    auto made = create("Example");
    ASSERT_FALSE(made);
    // The requester's text has the prefix \"Failed to create project: \", while the session and
    // the log below carry the bare cause. Keep the two forms apart when changing either.
    EXPECT_EQ(made.error().message(), "Failed to create project: Unknown project template: Example");
    wait([](const store::Store& s) {
        return s.root.project_loading_sessions.size() == 1 &&
               s.root.project_loading_sessions.begin()->second.status.get_if<store::ProjectLoadingSessionStatus::Error>();
    });
    EXPECT_EQ(sessions().at(0).status,
              store::ProjectLoadingSessionStatus(store::ProjectLoadingSessionStatus::Error{"Unknown project template: Example"}));
    EXPECT_TRUE(logs.contains(Level::Error, project::kLogTarget,
                              "Failed to handle project actor request: Unknown project template: Example"));
    EXPECT_EQ(open_count(), 0u);
    // The projects folder may or may not have been made by the time the template is refused; both
    // are accepted. What counts is that no half-made bundle stays behind.
    EXPECT_TRUE(!fs::exists(projects_folder()) || fs::is_empty(projects_folder()));
}

TEST_F(ProjectActor, AContentChangeIsSavedAtTheNextTick) {
    start();
    const auto opened = created();
    const std::string& id = opened.project_id;
    auto updates = manager.subscribe();
    send(width_command(id, 1280));
    wait_status(id, ProjectStorageStatus::Dirty);
    EXPECT_TRUE(dirty(id));
    // Being flagged dirty must not write anything yet. The check also proves that 1280 is not in
    // the initial text, without which finding it after the tick would mean nothing.
    EXPECT_EQ(saved_render_target(opened.project_path).find("1280"), std::string::npos);

    tick();
    wait_status(id, ProjectStorageStatus::Saved);
    EXPECT_EQ(statuses(updates, id),
              (std::vector{ProjectStorageStatus::Dirty, ProjectStorageStatus::Saving, ProjectStorageStatus::Saved}));
    EXPECT_NE(saved_render_target(opened.project_path).find("1280"), std::string::npos);
    EXPECT_FALSE(dirty(id));
    EXPECT_TRUE(logs.contains(Level::Info, project::kLogTarget, "Project saved. (" + id + ")"));

    // A tick with nothing changed writes nothing; the next change is saved at the tick after it.
    tick();
    send(width_command(id, 1920));
    wait_status(id, ProjectStorageStatus::Dirty);
    tick();
    wait_status(id, ProjectStorageStatus::Saved);
    // One save for 1280 and one for 1920. Had the idle tick between them written the project too,
    // the count would be 3.
    EXPECT_EQ(log_count("Saving project... (" + id + ")"), 2u);
}

TEST_F(ProjectActor, ViewStateChangesAreNeverSaved) {
    start();
    const auto viewed = created();
    const auto edited = created();
    send(project_command(K::ProjectActiveEditPanelUpdate{store::ActiveEditPanel::Zoom}, viewed.project_id));
    send(project_command(K::SelectActiveProjectTool{store::ActiveProjectTool::Edit}, viewed.project_id));
    send(project_command(K::ProjectTimelineSelectionUpdate{{}, std::nullopt}, viewed.project_id));
    // A save publishes status changes of its own, such as Saving and Saved. If a status patch
    // counted as an edit, a save would leave its project dirty again and the next tick would
    // repeat it without end.
    send(project_command(K::ProjectStorageStatusUpdate{ProjectStorageStatus::Error}, viewed.project_id));
    // The actor reads updates in order: once the later edit is flagged, the view changes were seen.
    send(width_command(edited.project_id, 640));
    wait_status(edited.project_id, ProjectStorageStatus::Dirty);
    EXPECT_FALSE(dirty(viewed.project_id));
    EXPECT_EQ(storage_status(viewed.project_id), ProjectStorageStatus::Error);
    EXPECT_EQ(project_in_store(viewed.project_id).active_tool, store::ActiveProjectTool::Edit);

    tick();
    wait_status(edited.project_id, ProjectStorageStatus::Saved);
    EXPECT_EQ(log_count("Saving project... (" + viewed.project_id + ")"), 0u);
    // A save would have replaced this status by Saving and then Saved, so finding Error still here
    // is a second sign that the viewed project was left alone.
    EXPECT_EQ(storage_status(viewed.project_id), ProjectStorageStatus::Error);
}

TEST_F(ProjectActor, TenChangesGiveOneDirtyStatusAndOneSave) {
    start();
    const auto opened = created();
    const std::string& id = opened.project_id;
    auto updates = manager.subscribe();
    for (int i = 0; i < 10; ++i) send(width_command(id, 1000 + i));
    // Waits for the last width, 1009, and not just for Dirty, which the first edit already brings.
    // If the tick came while edits were still on their way, those would need a second save and the
    // counts below would not hold.
    wait([id](const store::Store& s) {
        const auto* p = store::get_project(s.root, id);
        return p->render_target.width == 1009 && p->storage_status == ProjectStorageStatus::Dirty;
    });
    tick();
    wait_status(id, ProjectStorageStatus::Saved);
    // The first edit turns the project dirty and shows it; the nine after it find the flag set and
    // publish no further status.
    EXPECT_EQ(statuses(updates, id),
              (std::vector{ProjectStorageStatus::Dirty, ProjectStorageStatus::Saving, ProjectStorageStatus::Saved}));
    EXPECT_EQ(log_count("Saving project... ("), 1u);
    EXPECT_NE(saved_render_target(opened.project_path).find("1009"), std::string::npos);
}

// An edit of a scene of `project_id`, as the store publishes it.
store::GenericPatchRecord scene_edit(std::uint32_t sequence, const std::string& project_id) {
    // The record is for publishing only: the scene \"s\" need not exist, because publish_patches
    // is used here to tell subscribers of a change, not to make it in the store. The project is
    // named by the scope, not by the patch.
    store::ScenePatch scene;
    scene.name = "Scene " + std::to_string(sequence);
    store::GenericPatch patch{store::PatchKind(std::move(scene)), store::Scope(store::SceneScope{project_id, "s"})};
    return store::GenericPatchRecord{sequence, std::move(patch)};
}

// Updates published while the runtime is still reach the actor as one burst: each clean project
// edited among edits of a dirty one is flagged, within one update and in the next.
TEST_F(ProjectActor, CleanProjectsEditedAmongEditsOfADirtyOneAreFlagged) {
    start();
    const auto dirty_one = created();
    const auto second = created();
    const auto third = created();
    send(width_command(dirty_one.project_id, 640));
    wait_status(dirty_one.project_id, ProjectStorageStatus::Dirty);
    manager.publish_patches({scene_edit(1, dirty_one.project_id)});
    // Records 2 and 3 travel in one update, with the clean project behind the dirty one. A reader
    // that stopped at the first record, or at the first project already dirty, would miss the
    // second project here and the third one in record 5.
    manager.publish_patches({scene_edit(2, dirty_one.project_id), scene_edit(3, second.project_id)});
    manager.publish_patches({scene_edit(4, dirty_one.project_id)});
    manager.publish_patches({scene_edit(5, third.project_id)});
    wait_status(second.project_id, ProjectStorageStatus::Dirty);
    wait_status(third.project_id, ProjectStorageStatus::Dirty);
}

// Folds two kinds of failure into one status: no answer at all, when the sending end is gone, and
// an answer that is itself an error. The test can then check a single result.
rt::Task<base::Status> quit_save_answer(rt::oneshot::Receiver<base::Status> reply) {
    auto answered = co_await reply;
    if (!answered) co_return std::unexpected(answered.error().to_error());
    co_return std::move(*answered);
}

// The quit's save, once the command actor has stopped: each open project with unsaved changes
// is written once and logged, those flagged by updates the store published just before the
// request included; a clean project and one closed already are not written; a failing save
// is logged and the projects after it are still written; no status is shown.
TEST_F(ProjectActor, TheQuitSavesEachDirtyProjectOnceAndGoesOnPastAFailure) {
    start();
    std::vector<project::OpenedProject> opened;
    for (int i = 0; i < 4; ++i) opened.push_back(created());
    const auto closed = created();
    std::vector<std::string> order;  // the map's, in which the quit saves
    // auto(...) makes a copy of the map. The read guard is a temporary, and looping over the map
    // behind it could mean using the map after the guard has gone.
    for (const auto& [id, handle] : auto(*projects().project_handles->blocking_read()))
        if (id != closed.project_id) order.push_back(id);
    const auto bundle_of = [&](const std::string& id) {
        return std::find_if(opened.begin(), opened.end(), [&](const auto& o) { return o.project_id == id; })->project_path;
    };
    // The first one saved fails, a clean one, one edited through the command actor, and one
    // whose only edit is the last update published before the quit's request.
    const std::string failing = order[0];
    const std::string clean = order[1];
    const std::string edited = order[2];
    const std::string last_edited = order[3];
    // With its medias table renamed, the project's database refuses the save while its file stays
    // readable. It is the first in the map's order, so the saves that must still happen come after
    // the failure.
    RawDatabase(bundle_of(failing) / "project.qdproj").exec("ALTER TABLE medias RENAME TO medias_away");
    send(width_command(failing, 1111));
    send(width_command(edited, 1280));
    send(width_command(closed.project_id, 1333));
    wait_status(failing, ProjectStorageStatus::Dirty);
    wait_status(edited, ProjectStorageStatus::Dirty);
    wait_status(closed.project_id, ProjectStorageStatus::Dirty);
    ASSERT_TRUE(run(projects().close(closed.project_id)));
    // Closing a dirty project writes it, which gives the one line counted here. The same count of
    // 1 after the quit shows that the quit added no second save.
    EXPECT_EQ(log_count("Saving project... (" + closed.project_id + ")"), 1u);
    runtime.block_on((*commands_slot)->shutdown());

    // The request first, then what the store publishes while it waits, so that the actor may
    // take the request before the updates: many edits of a project already dirty, then the one
    // change of another.
    auto [reply, replied] = rt::oneshot::channel<base::Status>();
    ASSERT_TRUE(projects().requests.try_send(project::requests::SaveOnQuit{.unwritten = nullptr, .reply = std::move(reply)}));
    // These are records 1 to 639, all for a project that is already dirty, and record 640 below is
    // the sole news of the other one. A quit that took in just part of the waiting updates would
    // leave that last edit unsaved.
    for (std::uint32_t i = 1; i < 640; ++i) manager.publish_patches({scene_edit(i, edited)});
    store::RenderTarget target{.template_ = "youtube", .width = 777, .height = 1080};
    // The command actor has stopped, so the test does both halves of its work by hand. The new
    // value goes into the store first and the patch is published after it, so that whoever reads
    // the patch finds the value in place. The write guard ends with this statement, before the
    // publishing.
    manager.store()->blocking_write()->root.projects.at(last_edited).render_target = target;
    store::ProjectPatch change;
    change.render_target = target;
    manager.publish_patches({store::GenericPatchRecord{
        640, store::GenericPatch{store::PatchKind(std::move(change)), store::Scope(store::ProjectScope{last_edited})}}});

    const auto saved = run(quit_save_answer(std::move(replied)));
    // The answer is a success although one of the saves fails: a single project's failure is told
    // in the log and does not turn the whole request into an error.
    ASSERT_TRUE(saved) << saved.error().detailed();
    for (const std::string& id : {edited, last_edited}) {
        EXPECT_TRUE(logs.contains(Level::Info, project::kLogTarget, "Saved project " + id + " before the program ends"))
            << id;
        EXPECT_EQ(log_count("Saving project... (" + id + ")"), 1u) << id;
        EXPECT_FALSE(dirty(id)) << id;
    }
    EXPECT_NE(saved_render_target(bundle_of(edited)).find("1280"), std::string::npos);
    EXPECT_NE(saved_render_target(bundle_of(last_edited)).find("777"), std::string::npos);
    EXPECT_EQ(log_count("Saving project... (" + clean + ")"), 0u);
    EXPECT_EQ(log_count("Saving project... (" + closed.project_id + ")"), 1u) << "a closed project was saved again";
    EXPECT_EQ(log_count("Failed to save project " + failing + " before the program ends: "), 1u);
    EXPECT_EQ(logs.matching("before the program ends: ").at(0).level, Level::Error);
    // A failed save keeps the flag, as the change is still not on disk.
    EXPECT_TRUE(dirty(failing));
    EXPECT_EQ(log_count("Failed to handle project actor request"), 0u);
}

TEST_F(ProjectActor, AFailedSaveShowsErrorAndIsRetriedAtALaterTick) {
    start();
    const auto opened = created();
    const std::string& id = opened.project_id;
    const fs::path database = opened.project_path / "project.qdproj";
    RawDatabase(database).exec("ALTER TABLE medias RENAME TO medias_away");
    auto updates = manager.subscribe();
    send(width_command(id, 1280));
    wait_status(id, ProjectStorageStatus::Dirty);
    tick();
    wait_status(id, ProjectStorageStatus::Error);
    EXPECT_EQ(statuses(updates, id),
              (std::vector{ProjectStorageStatus::Dirty, ProjectStorageStatus::Saving, ProjectStorageStatus::Error}));
    EXPECT_EQ(log_count("Failed to save project: "), 1u);
    // The flag outlives the failed save, and the retry below depends on it: no further edit is
    // sent before the second tick.
    EXPECT_TRUE(dirty(id));
    EXPECT_EQ(saved_render_target(opened.project_path).find("1280"), std::string::npos);  // the old content is intact

    {
        // The failed save's rollback runs on the connection's own thread: wait for its lock.
        RawDatabase db(database);
        // SQLite otherwise reports a busy database at once when another connection holds the lock.
        // With this it keeps trying for up to 10000 ms, that is ten seconds, before the rename
        // gives up.
        sqlite3_busy_timeout(db.handle(), 10000);
        db.exec("ALTER TABLE medias_away RENAME TO medias");
    }
    tick();
    wait_status(id, ProjectStorageStatus::Saved);
    EXPECT_FALSE(dirty(id));
    EXPECT_NE(saved_render_target(opened.project_path).find("1280"), std::string::npos);
    // Still the one failure from before: the retry succeeded and logged no second one.
    EXPECT_EQ(log_count("Failed to save project: "), 1u);
}

TEST_F(ProjectActor, AnEditDuringASaveLeavesTheProjectDirtyForTheNextTick) {
    start();
    const auto opened = created();
    const std::string& id = opened.project_id;
    send(width_command(id, 1280));
    wait_status(id, ProjectStorageStatus::Dirty);
    {
        // The save has its copy once it shows Saving; the map held here keeps the edit's flag
        // waiting, so that it also comes after the save has begun whatever the save does next.
        auto held = projects().project_handles->blocking_read();
        // The tick comes inside the block that holds the read guard, and the guard must be
        // released before Dirty is waited for. Setting a flag needs the map, so waiting for Dirty
        // in here would not end.
        tick();
        wait_status(id, ProjectStorageStatus::Saving);
        send(width_command(id, 1920));
        // Waits for the width alone, which comes from the store. The dirty flag for this edit
        // cannot follow until the guard is released at the end of the block.
        wait([id](const store::Store& s) { return store::get_project(s.root, id)->render_target.width == 1920; });
    }
    wait_status(id, ProjectStorageStatus::Dirty);  // after Saving: the edit came after the copy
    // The status already reads Dirty again, so it cannot tell whether the first save is over. Its
    // log line can, and the file is read after that line.
    ASSERT_TRUE(runtime.block_on(until_logged(&logs, "Project saved. (" + id + ")"))) << "the save never ended";
    EXPECT_TRUE(dirty(id));
    EXPECT_NE(saved_render_target(opened.project_path).find("1280"), std::string::npos);
    tick();
    wait_status(id, ProjectStorageStatus::Saved);
    EXPECT_NE(saved_render_target(opened.project_path).find("1920"), std::string::npos);
}

TEST_F(ProjectActor, AContentChangeOfAProjectWithoutHandleIsLoggedAndFlagsNothing) {
    start();
    const auto opened = created();
    // In the store, but never opened through the actor.
    store::Project stray = project::build_empty_project();
    // The id is copied out first, because the next statement moves the project into the command
    // and leaves nothing to rely on in `stray`.
    const std::string stray_id = stray.id;
    send(store::GenericCommand{.kind = K::ProjectCreate{std::move(stray)}});
    send(width_command(stray_id, 800));
    // Sent after the stray project's edit and used as a marker: once this project is flagged, the
    // actor has also dealt with the earlier update, and the absence of a change there can be
    // checked.
    send(width_command(opened.project_id, 800));
    wait_status(opened.project_id, ProjectStorageStatus::Dirty);
    EXPECT_TRUE(logs.contains(Level::Warn, project::kLogTarget,
                              "Received store update, but project handle not found for project: " + stray_id));
    EXPECT_EQ(storage_status(stray_id), ProjectStorageStatus::New);
    EXPECT_EQ(open_count(), 1u);
}

TEST_F(ProjectActor, LaggedStoreUpdatesFlagEveryOpenProject) {
    start();
    const auto untouched = created();
    const auto edited = created();
    // More updates than the actor's receiver keeps (its ring rounds the capacity up to a
    // power of two), sent while the runtime is still: the receiver lags, and what it lost
    // might have changed any open project.
    for (std::size_t i = 0; i < 2 * store::StoreManager::kBroadcastCapacity; ++i)
        manager.publish_history(untouched.project_id, store::History{});
    // Rounding up to a power of two less than doubles a capacity. One of 100 would become 128, for
    // example, and the 200 updates published by then still overflow it.
    send(width_command(edited.project_id, 640));
    wait_status(edited.project_id, ProjectStorageStatus::Dirty);
    EXPECT_EQ(log_count("Project actor lagged store updates: "), 1u);
    // Nothing but history was published for this project, so its flag can come only from the lag.
    // Flagging a project too many costs one needless save, while flagging one too few could lose
    // an edit.
    ASSERT_TRUE(dirty(untouched.project_id));
    wait_status(untouched.project_id, ProjectStorageStatus::Dirty);

    tick();
    wait_status(untouched.project_id, ProjectStorageStatus::Saved);
    wait_status(edited.project_id, ProjectStorageStatus::Saved);
    EXPECT_EQ(log_count("Saving project... (" + untouched.project_id + ")"), 1u);
    EXPECT_NE(saved_render_target(edited.project_path).find("640"), std::string::npos);
}

TEST_F(ProjectActor, OpeningTheProjectFileOpensItsFolder) {
    start();
    const fs::path root = bundle("b.qdprojbundle");
    // The path given is that of the database file, and the project path in the answer is its
    // parent folder. The same bundle is thus known by one path whether its file or its folder was
    // chosen.
    auto opened = open(root / "project.qdproj");
    ASSERT_TRUE(opened) << opened.error().detailed();
    EXPECT_EQ(opened->project_path, root);
    EXPECT_EQ(opened->name, "On disk");
    EXPECT_EQ(opened->medias_path, root / "medias");
    EXPECT_TRUE(logs.contains(Level::Info, project::kLogTarget, "Actualized project path to: " + root.string()));
    EXPECT_EQ(project_in_store(opened->project_id).name, "On disk");
    EXPECT_EQ(open_count(), 1u);
    auto medias = run(projects().medias_path(opened->project_id));
    ASSERT_TRUE(medias);
    EXPECT_EQ(*medias, root / "medias");
    wait([](const store::Store& s) { return s.root.project_loading_sessions.empty(); });
}

TEST_F(ProjectActor, PathsThatCannotBeProjectsFailWithTheirTexts) {
    start();
    std::ofstream(home / "notes.txt") << "x";
    // The file exists, so the refusal is about its name: the extension is compared with regard to
    // case, and .QDPROJ is not .qdproj.
    std::ofstream(home / "upper.QDPROJ") << "x";
    for (const char* name : {"notes.txt", "upper.QDPROJ"}) {
        auto opened = open(home / name);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(),
                  "Failed to open project: Project path must be a directory or a file with the .qdproj extension")
            << name;
    }
    wait([](const store::Store& s) {
        return s.root.project_loading_sessions.size() == 2 &&
               std::all_of(s.root.project_loading_sessions.begin(), s.root.project_loading_sessions.end(), [](const auto& e) {
                   // `e` is a generic parameter, so the word template is needed for the compiler
                   // to read get_if<...> as a template call and not as a comparison.
                   return e.second.status.template get_if<store::ProjectLoadingSessionStatus::Error>() != nullptr;
               });
    });
    // An unknown template at a creation does log this line. A path that cannot be a project is
    // reported to the requester and in its session, without a failed request in the log.
    EXPECT_EQ(log_count("Failed to handle project actor request"), 0u);
}

TEST_F(ProjectActor, AnOpenProjectReachedThroughALinkIsFocused) {
    start();
    const auto first = created();
    // Changes the name behind the store's back, so the two sources can be told apart: the answer
    // must say \"Renamed on disk\", while the store goes on saying \"Untitled\".
    RawDatabase(first.project_path / "project.qdproj").exec("UPDATE projects SET name = 'Renamed on disk'");
    const fs::path link = home / "link";
    fs::create_directory_symlink(first.project_path, link);
    auto opened = open(link / "project.qdproj");
    ASSERT_TRUE(opened) << opened.error().detailed();
    EXPECT_EQ(opened->project_id, first.project_id);
    EXPECT_EQ(opened->name, "Renamed on disk");  // read from the database
    // The answer repeats the path by which the project was asked for, here the link, while the
    // medias path is still the one from the first open.
    EXPECT_EQ(opened->project_path, link);
    EXPECT_EQ(opened->medias_path, first.medias_path);
    EXPECT_EQ(open_count(), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, project::kLogTarget,
                              "Requested to open project that is already open, focusing it instead"));
    const std::string id = first.project_id;
    wait([id](const store::Store& s) {
        const auto* screen = s.root.app.active_screen.get_if<store::ActiveScreen::Project>();
        return screen && screen->id == id;
    });
    EXPECT_EQ(project_in_store(id).name, "Untitled");  // nothing was loaded again
}

TEST_F(ProjectActor, AnEmptyFolderIsNoProjectUnlessCreationIsAsked) {
    start();
    const fs::path empty = home / "empty";
    fs::create_directories(empty);
    auto refused = open(empty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to open project: Project does not exist in path: " + empty.string());
    EXPECT_TRUE(fs::is_empty(empty));

    // An empty optional handed over is not the same as leaving the argument out. It asks for a
    // creation without naming a template, which the log shows as None; without the argument, as
    // above, an empty folder is refused.
    auto made = open(empty, std::optional<std::string>());
    ASSERT_TRUE(made) << made.error().detailed();
    EXPECT_TRUE(logs.contains(Level::Info, project::kLogTarget,
                              "Project did not exist, creating new project from template: None"));
    EXPECT_TRUE(fs::is_regular_file(empty / "project.qdproj"));
    EXPECT_TRUE(fs::is_directory(empty / "medias"));
    EXPECT_EQ(made->name, "Untitled");
    EXPECT_EQ(project_in_store(made->project_id).sources.size(), 3u);

    // Asking for creation fills a folder that exists but does not make the folder. A mistyped path
    // therefore fails and leaves nothing new on disk.
    auto missing = open(home / "missing", std::optional<std::string>("empty"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Failed to open project: Project root directory does not exist: " + (home / "missing").string());
    EXPECT_FALSE(fs::exists(home / "missing"));
}

TEST_F(ProjectActor, AProjectWithoutItsMediasFolderIsMalformed) {
    start();
    const fs::path root = bundle("no-medias");
    // fs::remove takes away a directory only when it is empty, which the medias folder of a fresh
    // bundle is. With files inside it would throw.
    fs::remove(root / "medias");
    auto opened = open(root);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to open project: Project file is malformed: Project medias directory does not exist: " +
                                            (root / "medias").string());
    // The failed open must not put the folder back, or the next open would pass and hide that the
    // medias are gone.
    EXPECT_FALSE(fs::exists(root / "medias"));
    EXPECT_EQ(open_count(), 0u);
}

TEST_F(ProjectActor, AnUnreadableDatabaseFailsTheOpenAndStaysAsItWas) {
    start();
    const fs::path root = home / "garbled";
    fs::create_directories(root / "medias");
    // The file has to hold something: SQLite takes a file of zero length for a new, empty database
    // and would open it. These bytes lack the header that a SQLite file begins with.
    const std::string garbage(4096, 'x');
    std::ofstream(root / "project.qdproj", std::ios::binary) << garbage;
    auto opened = open(root);
    ASSERT_FALSE(opened);
    // Only the prefix is fixed here; what follows it is left open, so the test does not hang on
    // the database library's wording.
    EXPECT_TRUE(opened.error().message().starts_with("Failed to open project: ")) << opened.error().message();
    wait([](const store::Store& s) {
        return s.root.project_loading_sessions.size() == 1 &&
               s.root.project_loading_sessions.begin()->second.status.get_if<store::ProjectLoadingSessionStatus::Error>();
    });
    std::ifstream file(root / "project.qdproj", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), garbage);
    // The two entries are the medias folder and the project file. A journal left by the failed
    // open would be a third.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root), {}).size(), 2u);  // no journal left either
    EXPECT_EQ(open_count(), 0u);
}

TEST_F(ProjectActor, AnOlderDatabaseGetsItsPendingMigrations) {
    start();
    const fs::path root = home / "old";
    fs::create_directories(root / "medias");
    ASSERT_TRUE(run(old_database(root / "project.qdproj", 8)));
    // The row is written under the old schema, so reading back its id and name after the open
    // shows that the data came through the later migrations. With 8 of 18 applied, 10 are left for
    // the open to run.
    RawDatabase(root / "project.qdproj").exec("INSERT INTO projects (id, name) VALUES ('old-id', 'Old')");
    auto opened = open(root);
    ASSERT_TRUE(opened) << opened.error().detailed();
    EXPECT_EQ(opened->project_id, "old-id");
    EXPECT_EQ(opened->name, "Old");
    EXPECT_EQ(count_rows(root / "project.qdproj", "_quenda_migrations"),
              quenda::store_persistence::project_migrations().size());
}

TEST_F(ProjectActor, AnOpenProjectWhoseFolderWasDeletedBlocksNothing) {
    start();
    const auto gone = created();
    // Leaves an open project whose path no longer leads anywhere. An open that asked the file
    // system about it once more would get an error and could fail for an unrelated folder.
    fs::remove_all(gone.project_path);
    const fs::path root = bundle("other");
    auto opened = open(root);
    ASSERT_TRUE(opened) << opened.error().detailed();
    EXPECT_EQ(opened->name, "On disk");
    // Open projects are compared in the form their folder had at their open: none is looked at again.
    EXPECT_TRUE(projects().project_handles->blocking_read()->contains(gone.project_id));
}

TEST_F(ProjectActor, TheProjectDirectoryFailuresCarryTheirTextsAndDebugForms) {
    // The directory functions are called directly, so this test needs no start() and sees their
    // own error types before a prefix is added.
    const fs::path made = bundle("made");
    const fs::path bare = home / "bare";
    fs::create_directories(bare / "medias");
    const fs::path no_medias = bundle("no-medias");
    fs::remove(no_medias / "medias");

    auto again = run(project::create_project_directory(made));
    ASSERT_FALSE(again);
    const project::CreateProjectDirectoryError& exists = again.error();
    EXPECT_EQ(exists.kind, project::CreateProjectDirectoryError::Kind::ProjectAlreadyExists);
    EXPECT_EQ(exists.display(), "Project already exists");
    EXPECT_EQ(exists.debug(), "ProjectAlreadyExists");

    auto nowhere = run(project::create_project_directory(home / "nowhere"));
    ASSERT_FALSE(nowhere);
    const std::string missing_root = "Project root directory does not exist: " + (home / "nowhere").string();
    EXPECT_EQ(nowhere.error().display(), missing_root);
    // The debug form is the name of the kind, followed by its text in quotes and brackets where it
    // has one. A kind without text, such as ProjectAlreadyExists, is the bare name.
    EXPECT_EQ(nowhere.error().debug(), "Other(\"" + missing_root + "\")");
    EXPECT_FALSE(fs::exists(home / "nowhere"));

    // `bare` has a medias folder but no project file, and that counts as no project. The other way
    // round, a project file without its medias folder, counts as a malformed one below.
    auto not_found = run(project::open_project_directory(bare));
    ASSERT_FALSE(not_found);
    const project::OpenProjectDirectoryError& absent = not_found.error();
    EXPECT_EQ(absent.kind, project::OpenProjectDirectoryError::Kind::ProjectNotFound);
    EXPECT_EQ(absent.display(), "Project path does not exist");
    EXPECT_EQ(absent.debug(), "ProjectNotFound");

    auto malformed = run(project::open_project_directory(no_medias));
    ASSERT_FALSE(malformed);
    const std::string missing_medias = "Project medias directory does not exist: " + (no_medias / "medias").string();
    EXPECT_EQ(malformed.error().display(), "Project file is malformed: " + missing_medias);
    EXPECT_EQ(malformed.error().debug(), "MalformedProject(\"" + missing_medias + "\")");

    // The same failures where a project is created or opened.
    static_assert(std::is_same_v<project::ProjectCreationError, project::CreateProjectDirectoryError>);
    // Checked while compiling: should the two names come to mean different types, the build stops
    // before a test runs.
    static_assert(std::is_same_v<project::ProjectOpenError, project::OpenProjectDirectoryError>);
}

TEST_F(ProjectActor, MediasPathOfAProjectNotOpenIsNotFound) {
    start();
    auto medias = run(projects().medias_path("nobody"));
    ASSERT_FALSE(medias);
    EXPECT_EQ(medias.error().message(), "Project not found");
}

TEST_F(ProjectActor, ARequesterGoneBeforeTheReplyLeavesTheProjectCreated) {
    start();
    auto [reply, receiver] = rt::oneshot::channel<base::Result<project::OpenedProject>>();
    { auto dropped = std::move(receiver); }
    // The request is built by hand because create() waits for its answer. The receiver was moved
    // into a block of its own and destroyed there, so the requester is certain to be gone before
    // the actor sees the request.
    ASSERT_TRUE(projects().requests.try_send(project::requests::Create{std::nullopt, std::move(reply)}));
    wait([](const store::Store& s) { return s.root.projects.size() == 1 && s.root.project_loading_sessions.empty(); });
    // The pattern stops after the opening brace, since the id and the path that follow differ from
    // run to run.
    const auto lines = logs.matching("Failed to handle project actor request: Failed to send reply to project actor: Ok(OpenedProject { ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(open_count(), 1u);
}

}  // namespace

namespace {

TEST(ProjectActorHandle, SendsToAGoneActorFailWithTheirTexts) {
    auto runtime = quenda::rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    // Only the sending end is kept. The receiving end belongs to the temporary pair and is
    // destroyed at the end of this statement, so the channel is closed before the first send.
    project::ProjectActorHandle gone{quenda::rt::mpsc::channel<project::ProjectActorRequest>(1).first,
                                     std::make_shared<quenda::rt::RwLock<project::ProjectHandleMap>>()};
    auto opened = runtime->block_on(awaited(gone.open("/nowhere", std::nullopt)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to send request to project actor: channel closed");
    // rename and refresh_recent_projects pass on the bare \"channel closed\", while open and close
    // put their own prefix before it. The two forms are checked one by one, so a shared helper
    // must not make them alike.
    auto renamed = runtime->block_on(awaited(gone.rename({std::nullopt, std::string("p"), "New"})));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), "channel closed");
    auto refreshed = runtime->block_on(awaited(gone.refresh_recent_projects()));
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), "channel closed");
    auto closed = runtime->block_on(awaited(gone.close("p")));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Failed to send request to project actor: channel closed");
}

}  // namespace

namespace {

TEST(ProjectMetadata, DebugTextNamesItsFieldsInOrderQuoted) {
    const project::ProjectMetadata metadata{.id = "p-1",
                                            .path = "/home/me/Demo.qdprojbundle",
                                            .name = "Say \"hi\"",
                                            .medias_path = "/home/me/Demo.qdprojbundle/medias"};
    // In the literal, \\\\\\\" stands for a backslash and a quote, so the name Say \"hi\" comes
    // out with its inner quotes escaped and the end of the field stays clear.
    EXPECT_EQ(project::debug_text(metadata),
              "ProjectMetadata { id: \"p-1\", path: \"/home/me/Demo.qdprojbundle\", name: \"Say \\\"hi\\\"\", "
              "medias_path: \"/home/me/Demo.qdprojbundle/medias\" }");
}

}  // namespace
