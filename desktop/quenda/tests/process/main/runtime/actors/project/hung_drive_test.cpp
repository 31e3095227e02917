// The project actor beside a drive that stops answering: one project's database syncs are held
// for good by the test's SQLite file system (as a drive whose flush never returns), and what
// the actor does for every other project, and for a second close, rename or delete of the held
// one, goes on. The hold is released before the test ends, so that the databases close. A
// rename held in its move (the file steps' seam) stands for one whose project is in no map, and a
// project's turn held by the test for a save under way that never ends.

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/app_testing/mount_namespace.hpp>
#include <quenda/app_testing/project_fixture.hpp>

#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/folder_calls.hpp"
#include "process/main/runtime/actors/project/lifecycle.hpp"
#include "util/directory.hpp"

#include <quenda/folder_calls/mounts.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace sqlite_testing = quenda::sqlite_manager::testing;
using store::ProjectStorageStatus;
// A save ends on a thread of its own: the actors run until what a test waits for holds.
using quenda::folder_calls::testing::Gate;
using quenda::folder_calls::testing::GateOpener;
using quenda::folder_calls::testing::Kept;
using quenda::folder_calls::testing::keep;
using quenda::folder_calls::testing::run_until_true;

std::string written_render_target(const fs::path& bundle) {
    sqlite_testing::RawDatabase db(bundle / "project.qdproj");
    return db.rows("SELECT render_target FROM projects").at(0).at(0);
}

// The real file steps, whose moves (or copies) wait at `gate` until the test opens it.
enum class Gated { Moves, Copies };
project::SharedFileSteps gated(const std::shared_ptr<Gate>& gate, Gated which) {
    const project::SharedFileSteps real = project::system_file_steps();
    return std::make_shared<const project::FileSteps>(project::FileSteps{
        [gate, real, which](const fs::path& from, const fs::path& to) {
            if (which == Gated::Moves) gate->pass();
            return real->move(from, to);
        },
        [gate, real, which](const fs::path& from, std::uintmax_t offset, const std::function<bool()>& enough) {
            if (which == Gated::Copies) gate->pass();
            return real->read(from, offset, enough);
        },
        real->write, [real](const fs::path& path) { return real->remove(path); }});
}

project::RenameProjectParams rename_by_id(const std::string& id, std::string name) {
    return project::RenameProjectParams{std::nullopt, id, std::move(name)};
}

rt::Task<void> keep_held_quit(project::ProjectActorHandle actor, project::UnwrittenProjects unwritten, std::shared_ptr<HeldAnswer> kept) {
    auto saving = actor.save_on_quit(std::move(unwritten));
    kept->status = co_await std::move(saving);
    kept->done = true;
}

rt::Task<void> joined_task(rt::JoinHandle<void> task) {
    auto joining = std::move(task);
    (void)co_await std::move(joining);
}

template <class T>
rt::Task<T> joined_value(rt::JoinHandle<T> task) {
    auto joining = std::move(task);
    auto joined = co_await std::move(joining);
    if (!joined) base::fatal(joined.error().message());
    co_return std::move(*joined);
}

// The lists the quit's save told, in order.
struct ToldLists {
    std::mutex mutex;
    std::vector<std::vector<std::string>> lists;

    std::vector<std::vector<std::string>> all() {
        const std::lock_guard lock(mutex);
        return lists;
    }
    std::optional<std::vector<std::string>> last() {
        const std::lock_guard lock(mutex);
        if (lists.empty()) return std::nullopt;
        return lists.back();
    }
};

using quenda::project_testing::HungFolder;
using quenda::project_testing::LateReads;

std::string not_answering(const fs::path& folder) { return "The drive did not answer: " + folder.string(); }

class ProjectActorHungDrive : public ProjectActorTest {
protected:
    // Before the first database of the process is opened (each suite runs in a process of its own).
    static void SetUpTestSuite() {
        static const bool installed = (sqlite_testing::install_sync_holding_vfs(), true);
        (void)installed;
    }
    ~ProjectActorHungDrive() override { sqlite_testing::release_held_syncs(); }

    // The actor started with the real file steps, its moves (or copies) held at `steps_gate`.
    void start_gated(Gated which) {
        links.files = gated(steps_gate, which);
        start();
    }

    // Every wait of these tests has its bound: what they check is that nothing hangs.
    bool run_until(std::function<bool()> holds) { return runtime.block_on(run_until_true(std::move(holds))); }
    bool run_until_logged(const std::string& fragment) {
        return run_until([this, fragment] { return !logs.matching(fragment).empty(); });
    }
    // Once the store, free, holds what `holds` asks.
    bool store_reached(StatePredicate holds) {
        return run_until([this, holds] {
            auto state = manager.store()->try_read();
            return state && holds(**state);
        });
    }
    bool status_reached(const std::string& id, ProjectStorageStatus status) {
        return store_reached([id, status](const store::Store& s) {
            const store::Project* p = store::get_project(s.root, id);
            return p && p->storage_status == status;
        });
    }
    // The task's outcome, or nothing when it has not ended within the bound (it is left running).
    template <class T>
    std::optional<T> within(rt::Task<T> task) {
        auto running = runtime.spawn(std::move(task));
        if (!run_until([&running] { return running.is_finished(); })) return std::nullopt;
        return runtime.block_on(joined_value(std::move(running)));
    }
    std::optional<project::OpenedProject> created() {
        auto made = within(projects().create(std::nullopt));
        if (!made) return std::nullopt;
        EXPECT_TRUE(*made) << made->error().detailed();
        if (!*made) return std::nullopt;
        const std::string id = (*made)->project_id;
        if (!store_reached([id](const store::Store& s) { return store::get_project(s.root, id) != nullptr; })) return std::nullopt;
        return **made;
    }
    // From now on no sync of the project's database returns.
    static void hang(const project::OpenedProject& opened) {
        sqlite_testing::hold_syncs((opened.project_path / "project.qdproj").string(), std::nullopt);
    }
    void join(rt::JoinHandle<void> task) { (void)runtime.block_on(joined_task(std::move(task))); }

    // Opened however the test ends, before the runtime goes.
    std::shared_ptr<Gate> steps_gate = std::make_shared<Gate>();
    const GateOpener steps_opener{steps_gate};
    // A rename of `id` to "Renamed", held in its move at `gate` (the project in no map
    // meanwhile) once `began`; the test joins its task.
    struct HeldRename {
        std::shared_ptr<Kept<project::OpenedProject>> answer;
        rt::JoinHandle<void> task;
        bool began = false;
    };
    HeldRename rename_held(const std::shared_ptr<Gate>& gate, const std::string& id) {
        HeldRename held{std::make_shared<Kept<project::OpenedProject>>(), {}};
        held.task = runtime.spawn(keep(projects().rename(rename_by_id(id, "Renamed")), held.answer));
        held.began = run_until([&gate] { return gate->held.load() > 0; });
        return held;
    }
    void tick() { clock.advance(project::kAutoSavePeriod); }
    std::vector<std::string> map_order() {
        std::vector<std::string> order;
        for (const auto& [id, handle] : auto(*projects().project_handles->blocking_read())) order.push_back(id);
        return order;
    }
};

// Two closes of one project asked together: the second finds the first under way (held in its
// save) and is answered at once, and the actor goes on to a creation; the first ends once the
// drive answers again.
TEST_F(ProjectActorHungDrive, ASecondCloseOfAProjectBeingClosedIsAnsweredAtOnceAndTheActorGoesOn) {
    start();
    const auto opened = created();
    ASSERT_TRUE(opened);
    const std::string& id = opened->project_id;
    hang(*opened);
    auto first = std::make_shared<HeldAnswer>();
    auto second = std::make_shared<HeldAnswer>();
    auto first_close = runtime.spawn(keep_held_close(projects(), id, first));
    auto second_close = runtime.spawn(keep_held_close(projects(), id, second));

    ASSERT_TRUE(run_until([&] { return second->done.load(); })) << "the second close was never answered";
    ASSERT_FALSE(*second->status);
    EXPECT_EQ(second->status->error().message(), "Failed to close project: Project not found: " + id);
    ASSERT_TRUE(created()) << "a creation after the closes was not answered";
    EXPECT_FALSE(first->done.load()) << "the first close ended though its save never can";

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([&] { return first->done.load(); })) << "the first close never ended";
    EXPECT_TRUE(*first->status) << first->status->error().detailed();
    EXPECT_EQ(log_count("Saving project... (" + id + ")"), 1u);
    EXPECT_TRUE(store_reached([id](const store::Store& s) { return store::get_project(s.root, id) == nullptr; }));
    EXPECT_EQ(open_count(), 1u);
    join(std::move(first_close));
    join(std::move(second_close));
}

rt::Task<void> keep_held_open(project::ProjectActorHandle actor, fs::path path, std::shared_ptr<HeldAnswer> kept,
                              std::shared_ptr<std::optional<project::OpenedProject>> opened) {
    auto opening = actor.open(std::move(path), std::nullopt);
    auto answer = co_await std::move(opening);
    if (answer) *opened = std::move(*answer);
    kept->status = answer ? base::Status{} : base::Status(std::unexpected(std::move(answer.error())));
    kept->done = true;
}

// An open of a project whose close is under way neither focuses the project on its way out nor
// registers it beside it: it is taken up once the close has ended, and opens the project afresh.
TEST_F(ProjectActorHungDrive, AnOpenOfAProjectBeingClosedWaitsForTheCloseThenOpensItAgain) {
    start();
    const auto opened = created();
    ASSERT_TRUE(opened);
    const std::string& id = opened->project_id;
    hang(*opened);
    auto closed = std::make_shared<HeldAnswer>();
    auto closing = runtime.spawn(keep_held_close(projects(), id, closed));
    ASSERT_TRUE(run_until_logged("Saving project... (" + id + ")")) << "the close never began its save";
    auto reopened = std::make_shared<HeldAnswer>();
    auto again = std::make_shared<std::optional<project::OpenedProject>>();
    auto opening = runtime.spawn(keep_held_open(projects(), opened->project_path, reopened, again));
    ASSERT_TRUE(created()) << "a creation after the open was not answered";
    EXPECT_FALSE(reopened->done.load()) << "the open was answered while the close was under way";
    EXPECT_EQ(log_count("Requested to open project that is already open"), 0u);

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([&] { return reopened->done.load(); })) << "the open was never answered";
    ASSERT_TRUE(closed->done.load());
    EXPECT_TRUE(*closed->status) << closed->status->error().detailed();
    ASSERT_TRUE(*reopened->status) << reopened->status->error().detailed();
    EXPECT_EQ((*again)->project_id, id);
    EXPECT_TRUE(store_reached([id](const store::Store& s) { return store::get_project(s.root, id) != nullptr; }));
    {
        auto handles = projects().project_handles->blocking_read();
        ASSERT_TRUE(handles->contains(id));
        EXPECT_FALSE(projects().takes->find(id, std::nullopt));
    }
    join(std::move(closing));
    join(std::move(opening));
}

// The error the loading session the page shows for an operation ended with, if any ended failing.
std::optional<std::string> session_error(const store::Store& state) {
    for (const auto& [id, session] : state.root.project_loading_sessions)
        if (const auto* error = session.status.get_if<store::ProjectLoadingSessionStatus::Error>()) return error->error;
    return std::nullopt;
}

// A close held in its save (its drive holds the write) is answered once its bound has passed,
// naming the project's folder, and the project stays open with its edit unwritten; an open of it
// asked meanwhile waits for that end and fails through its loading session, naming the folder.
// Once the drive answers, a close writes the edit and closes the project.
TEST_F(ProjectActorHungDrive, ACloseHeldInItsSaveFailsWithinItsBoundAndTheProjectStaysOpen) {
    start();
    const auto opened = created();
    ASSERT_TRUE(opened);
    const std::string id = opened->project_id;
    send(width_command(id, 1111));
    ASSERT_TRUE(status_reached(id, ProjectStorageStatus::Dirty));
    hang(*opened);
    auto closed = std::make_shared<HeldAnswer>();
    auto closing = runtime.spawn(keep_held_close(projects(), id, closed));
    ASSERT_TRUE(run_until([] { return sqlite_testing::syncs_held_for_good() > 0; })) << "the close never began its write";
    auto reopened = std::make_shared<HeldAnswer>();
    auto again = std::make_shared<std::optional<project::OpenedProject>>();
    auto opening = runtime.spawn(keep_held_open(projects(), opened->project_path, reopened, again));
    ASSERT_TRUE(created()) << "a creation after the open was not answered";
    EXPECT_FALSE(closed->done.load()) << "the close was answered before its bound";

    ASSERT_TRUE(run_until([] { return project::folder_answers_awaited() == 1; })) << project::folder_answers_awaited();
    clock.advance(project::kFolderAnswerBound);
    ASSERT_TRUE(run_until([&] { return closed->done.load(); })) << "the held close was never answered";
    ASSERT_FALSE(*closed->status) << "the close was answered as done";
    EXPECT_EQ(closed->status->error().message(), "Failed to close project: " + not_answering(opened->project_path));
    EXPECT_TRUE(projects().project_handles->blocking_read()->contains(id)) << "the project did not stay open";
    EXPECT_TRUE(store_reached([id](const store::Store& s) { return store::get_project(s.root, id) != nullptr; }));

    ASSERT_TRUE(run_until([&] { return reopened->done.load(); })) << "the open asked during the close was never answered";
    ASSERT_FALSE(*reopened->status);
    EXPECT_NE(reopened->status->error().message().find(not_answering(opened->project_path)), std::string::npos)
        << reopened->status->error().detailed();
    std::optional<std::string> shown;
    EXPECT_TRUE(store_reached([&shown](const store::Store& s) { return (shown = session_error(s)).has_value(); }))
        << "no loading session shows the open's failure";
    EXPECT_EQ(shown, not_answering(opened->project_path));

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([] { return quenda::folder_calls::unanswered_folders() == 0; })) << "the held write never ended";
    const auto closed_again = within(projects().close(id));
    ASSERT_TRUE(closed_again) << "the close once the drive answers was not answered";
    ASSERT_TRUE(*closed_again) << closed_again->error().detailed();
    EXPECT_NE(written_render_target(opened->project_path).find("1111"), std::string::npos) << "the edit was not written";
    join(std::move(closing));
    join(std::move(opening));
}

// One project's auto-save never ends: the other project's auto-save, a creation and the other
// project's close are answered all the same, and each writes its file.
TEST_F(ProjectActorHungDrive, AProjectWhoseSaveNeverEndsHoldsUpNoOtherProject) {
    start();
    const auto held = created();
    const auto other = created();
    ASSERT_TRUE(held && other);
    hang(*held);
    send(width_command(held->project_id, 1111));
    send(width_command(other->project_id, 2222));
    ASSERT_TRUE(status_reached(held->project_id, ProjectStorageStatus::Dirty));
    ASSERT_TRUE(status_reached(other->project_id, ProjectStorageStatus::Dirty));

    tick();
    ASSERT_TRUE(status_reached(held->project_id, ProjectStorageStatus::Saving));
    ASSERT_TRUE(status_reached(other->project_id, ProjectStorageStatus::Saved)) << "the other project's auto-save never ended";
    EXPECT_NE(written_render_target(other->project_path).find("2222"), std::string::npos);

    ASSERT_TRUE(created()) << "a creation was not answered";

    send(width_command(other->project_id, 3333));
    const std::string other_id = other->project_id;
    ASSERT_TRUE(store_reached(
        [other_id](const store::Store& s) { return store::get_project(s.root, other_id)->render_target.width == 3333; }));
    auto closed = within(projects().close(other_id));
    ASSERT_TRUE(closed) << "the other project's close was not answered";
    ASSERT_TRUE(*closed) << closed->error().detailed();
    EXPECT_NE(written_render_target(other->project_path).find("3333"), std::string::npos);
    EXPECT_EQ(storage_status(held->project_id), ProjectStorageStatus::Saving) << "the held save ended";
}

// A rename whose close's save is held: a creation, the other project's auto-save and close go on;
// a second rename, a close or a delete of the project, by its id or its folder, is answered at
// once; once its close's bound has passed the rename fails naming the folder, the project open and
// unmoved. Once the drive answers, a rename moves it, open in its new folder with what the close
// wrote, and no auto-save wrote the project meanwhile.
TEST_F(ProjectActorHungDrive, ARenameOfAProjectWhoseDriveHangsHoldsUpNoOtherProject) {
    start();
    const auto held = created();
    const auto other = created();
    ASSERT_TRUE(held && other);
    const std::string& id = held->project_id;
    send(width_command(id, 1111));
    send(width_command(other->project_id, 2222));
    ASSERT_TRUE(status_reached(id, ProjectStorageStatus::Dirty));
    ASSERT_TRUE(status_reached(other->project_id, ProjectStorageStatus::Dirty));
    hang(*held);
    auto renamed = std::make_shared<Kept<project::OpenedProject>>();
    auto renaming = runtime.spawn(keep(projects().rename(rename_by_id(id, "Renamed")), renamed));
    ASSERT_TRUE(run_until_logged("Saving project... (" + id + ")")) << "the rename's close never began its save";

    const std::string not_found = "Project not found: " + id;
    const std::string refused = "Failed to rename project: The project's rename is under way: " + id;
    const auto again = within(projects().rename(rename_by_id(id, "Again")));
    ASSERT_TRUE(again) << "a second rename was not answered";
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error().message(), refused);
    const auto by_folder = within(projects().rename({held->project_path, std::nullopt, "Again"}));
    ASSERT_TRUE(by_folder) << "a second rename by the folder was not answered";
    ASSERT_FALSE(*by_folder);
    EXPECT_EQ(by_folder->error().message(), refused);
    EXPECT_EQ(log_count("Requested project rename: "), 3u) << "a rename answered at once did not say what it was asked";
    const auto closed = within(projects().close(id));
    ASSERT_TRUE(closed) << "a close was not answered";
    ASSERT_FALSE(*closed);
    EXPECT_EQ(closed->error().message(), "Failed to close project: " + not_found);
    const auto deleted = within(projects().delete_project(held->project_path, std::nullopt));
    ASSERT_TRUE(deleted) << "a delete was not answered";
    ASSERT_FALSE(*deleted);
    EXPECT_EQ(deleted->error().message(), "Failed to delete project: " + not_found);
    EXPECT_TRUE(fs::exists(held->project_path / "project.qdproj"));

    ASSERT_TRUE(created()) << "a creation was not answered";
    tick();
    ASSERT_TRUE(status_reached(other->project_id, ProjectStorageStatus::Saved)) << "the other project's auto-save never ended";
    auto other_closed = within(projects().close(other->project_id));
    ASSERT_TRUE(other_closed) << "the other project's close was not answered";
    EXPECT_TRUE(*other_closed) << other_closed->error().detailed();
    // The tick's 5 s are the bound of the rename's close: the rename fails naming the project's
    // folder, and the project stays open there, unmoved.
    ASSERT_TRUE(run_until([&] { return renamed->done.load(); })) << "the rename held in its close was never answered";
    ASSERT_FALSE(*renamed->answer) << "the rename went on past its held close";
    EXPECT_EQ(renamed->answer->error().message(), "Failed to rename project: " + not_answering(held->project_path));
    EXPECT_TRUE(fs::exists(held->project_path / "project.qdproj"));
    EXPECT_FALSE(fs::exists(projects_folder() / "Renamed.qdprojbundle"));
    EXPECT_TRUE(projects().project_handles->blocking_read()->contains(id));
    join(std::move(renaming));

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([] { return quenda::folder_calls::unanswered_folders() == 0; })) << "the held write never ended";
    renamed = std::make_shared<Kept<project::OpenedProject>>();
    renaming = runtime.spawn(keep(projects().rename(rename_by_id(id, "Renamed")), renamed));
    ASSERT_TRUE(run_until([&] { return renamed->done.load(); })) << "the rename once the drive answers never ended";
    ASSERT_TRUE(*renamed->answer) << renamed->answer->error().detailed();
    const project::OpenedProject& moved = **renamed->answer;
    EXPECT_EQ(moved.project_id, id);
    EXPECT_EQ(moved.project_path, projects_folder() / "Renamed.qdprojbundle");
    EXPECT_FALSE(fs::exists(held->project_path));
    EXPECT_NE(written_render_target(moved.project_path).find("1111"), std::string::npos);
    // The held close's write and the second rename's close's, and no auto-save beside them.
    EXPECT_EQ(log_count("Saving project... (" + id + ")"), 2u) << "the project was written beside its rename's close";
    EXPECT_TRUE(store_reached([id](const store::Store& s) {
        const store::Project* p = store::get_project(s.root, id);
        return p && p->name == "Renamed";
    }));
    {
        auto handles = projects().project_handles->blocking_read();
        ASSERT_TRUE(handles->contains(id));
        EXPECT_EQ(handles->at(id).root_path, moved.project_path);
        EXPECT_FALSE(projects().takes->find(id, std::nullopt));
    }
    join(std::move(renaming));
}

// Requests by the id of a project whose rename is held in its move (the project in no map
// meanwhile) wait for the rename's end and then act on the project in its new folder: a copy of
// the renamed project, and its media files removed.
TEST_F(ProjectActorHungDrive, RequestsByTheIdOfAProjectBeingRenamedWaitAndActOnTheRenamedProject) {
    const std::shared_ptr<Gate>& gate = steps_gate;
    start_gated(Gated::Moves);
    const auto opened = created();
    ASSERT_TRUE(opened);
    const std::string& id = opened->project_id;
    quenda::testing::write_file(opened->medias_path / "take.bin", "take");
    auto [renamed, renaming, began] = rename_held(gate, id);
    ASSERT_TRUE(began) << "the rename never began its move";
    ASSERT_FALSE(projects().project_handles->blocking_read()->contains(id));

    auto copied = std::make_shared<Kept<project::OpenedProject>>();
    auto copying = runtime.spawn(keep(projects().duplicate(std::nullopt, id), copied));
    auto emptied = std::make_shared<Kept<void>>();
    auto emptying = runtime.spawn(keep(projects().delete_medias(id), emptied));
    ASSERT_TRUE(created()) << "a creation during the rename was not answered";
    EXPECT_FALSE(copied->done.load()) << "the copy was answered while the rename was under way";
    EXPECT_FALSE(emptied->done.load()) << "the media removal was answered while the rename was under way";

    gate->release();
    ASSERT_TRUE(run_until([&] { return renamed->done.load() && copied->done.load() && emptied->done.load(); }))
        << "the rename or a request waiting for it never ended";
    ASSERT_TRUE(*renamed->answer) << renamed->answer->error().detailed();
    const fs::path moved = projects_folder() / "Renamed.qdprojbundle";
    EXPECT_EQ((*renamed->answer)->project_path, moved);
    ASSERT_TRUE(*copied->answer) << copied->answer->error().detailed();
    EXPECT_EQ((*copied->answer)->name, "Copy of Renamed");
    ASSERT_TRUE(*emptied->answer) << emptied->answer->error().detailed();
    EXPECT_TRUE(quenda::testing::names_in(moved / "medias").empty());
    join(std::move(renaming));
    join(std::move(copying));
    join(std::move(emptying));
}

// The real file steps, counting the removals made before the test gives a project's turn back.
struct EarlyRemovals {
    std::atomic<bool> given_back = false;
    std::atomic<int> early = 0;
};

project::SharedFileSteps counted_removals(const std::shared_ptr<EarlyRemovals>& removals) {
    const project::SharedFileSteps real = project::system_file_steps();
    return std::make_shared<const project::FileSteps>(project::FileSteps{
        [real](const fs::path& from, const fs::path& to) { return real->move(from, to); },
        real->read, real->write,
        [removals, real](const fs::path& path) {
            if (!removals->given_back) ++removals->early;
            return real->remove(path);
        }});
}

// A delete of a project whose save is under way and never ends (its turn held here for good, as
// a save holds it): a creation and the other project's close go on, a second delete is answered
// at once, and nothing of the project is removed until the save has ended. A save held in its
// commit's sync would hold the database's lock too, which the delete's own read of the project
// meets first: its turn is held here instead.
TEST_F(ProjectActorHungDrive, ADeleteWaitsForTheSaveUnderWayAndHoldsUpNoOtherProject) {
    auto removals = std::make_shared<EarlyRemovals>();
    links.files = counted_removals(removals);
    start();
    const auto held = created();
    const auto other = created();
    ASSERT_TRUE(held && other);
    const std::string& id = held->project_id;
    const std::shared_ptr<rt::Mutex<>> turn = projects().project_handles->blocking_read()->at(id).turn;
    auto save_under_way = turn->try_lock();
    ASSERT_TRUE(save_under_way);

    auto deleted = std::make_shared<Kept<void>>();
    auto deleting = runtime.spawn(keep(projects().delete_project(std::nullopt, id), deleted));
    ASSERT_TRUE(run_until_logged("Deleting project from path: ")) << "the delete never began";
    ASSERT_TRUE(created()) << "a creation during the delete was not answered";
    auto other_closed = within(projects().close(other->project_id));
    ASSERT_TRUE(other_closed) << "the other project's close was not answered";
    EXPECT_TRUE(*other_closed) << other_closed->error().detailed();
    const auto again = within(projects().delete_project(held->project_path, std::nullopt));
    ASSERT_TRUE(again) << "a second delete was not answered";
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error().message(), "Failed to delete project: Project not found: " + id);
    EXPECT_FALSE(deleted->done.load()) << "the delete ended though the save under way never can";
    EXPECT_TRUE(fs::exists(held->project_path / "project.qdproj")) << "the files went under the save under way";

    removals->given_back = true;
    save_under_way.reset();
    ASSERT_TRUE(run_until([&] { return deleted->done.load(); })) << "the delete never ended";
    ASSERT_TRUE(*deleted->answer) << deleted->answer->error().detailed();
    EXPECT_EQ(removals->early.load(), 0) << "files were removed before the save under way ended";
    EXPECT_FALSE(fs::exists(held->project_path));
    EXPECT_TRUE(store_reached([id](const store::Store& s) { return store::get_project(s.root, id) == nullptr; }));
    EXPECT_FALSE(projects().project_handles->blocking_read()->contains(id));
    join(std::move(deleting));
}

// Closing every project while the first one's close in the map's order is under way (held in its
// save) and the last one's close fails: the free project between them is closed all the same,
// and the answer is the first failure.
TEST_F(ProjectActorHungDrive, CloseAllGoesOnPastAProjectWhoseCloseIsUnderWay) {
    start();
    ASSERT_TRUE(created() && created() && created());
    const std::vector<std::string> order = map_order();
    const auto bundle_of = [this](const std::string& id) {
        return projects().project_handles->blocking_read()->at(id).root_path;
    };
    sqlite_testing::RawDatabase(bundle_of(order[2]) / "project.qdproj").exec("ALTER TABLE medias RENAME TO medias_away");
    sqlite_testing::hold_syncs((bundle_of(order[0]) / "project.qdproj").string(), std::nullopt);
    auto held = std::make_shared<HeldAnswer>();
    auto holding = runtime.spawn(keep_held_close(projects(), order[0], held));
    ASSERT_TRUE(run_until_logged("Saving project... (" + order[0] + ")")) << "the close never began its save";

    const auto all = within(projects().close_all());
    ASSERT_TRUE(all) << "the close of every project was not answered";
    ASSERT_FALSE(*all);
    EXPECT_EQ(all->error().message(), "Failed to close project: Project not found: " + order[0]);
    {
        auto handles = projects().project_handles->blocking_read();
        EXPECT_FALSE(handles->contains(order[1])) << "the free project was left open";
        EXPECT_TRUE(handles->contains(order[2])) << "the project whose save fails was closed";
    }

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([&] { return held->done.load(); })) << "the held close never ended";
    EXPECT_TRUE(*held->status) << held->status->error().detailed();
    join(std::move(holding));
}

// While a project's close waits on its drive, a second close is refused at once, as no failure
// of the close (a double click), and the quit's close, which joins the close under way, waits for
// its end instead of closing the project again: it is answered once that close has written the
// project, with the project closed once, and a creation queued behind it is answered meanwhile.
// A close that joins one under way of a project that is not open fails, as any close does.
TEST_F(ProjectActorHungDrive, TheQuitsCloseWaitsForTheCloseUnderWayAndASecondCloseIsRefused) {
    start();
    const auto held = created();
    ASSERT_TRUE(held);
    const std::string id = held->project_id;
    send(width_command(id, 1111));
    ASSERT_TRUE(status_reached(id, ProjectStorageStatus::Dirty));
    hang(*held);
    auto first = std::make_shared<HeldAnswer>();
    auto holding = runtime.spawn(keep_held_close(projects(), id, first));
    ASSERT_TRUE(run_until_logged("Saving project... (" + id + ")")) << "the close never began its save";

    const auto refused = within(projects().close_answering(id, project::CloseWay::RefusedWhileUnderWay));
    ASSERT_TRUE(refused) << "the second close was not answered";
    ASSERT_TRUE(*refused) << (*refused).error().detailed();
    ASSERT_TRUE((*refused)->refused.has_value()) << "the second close was not refused";
    EXPECT_EQ((*refused)->refused->message(), "Failed to close project: Project not found: " + id);

    auto joined = std::make_shared<Kept<project::CloseEnd>>();
    auto joining = runtime.spawn(keep(projects().close_answering(id, project::CloseWay::JoinsOneUnderWay), joined));
    // Said as each close is taken from the queue: the first, the refused one, this one.
    ASSERT_TRUE(run_until([&] { return log_count("Closing project... (" + id + ")") == 3; }))
        << "the quit's close was never taken from the queue";
    ASSERT_TRUE(created()) << "a creation queued behind the quit's close was not answered";
    EXPECT_FALSE(joined->done.load()) << "the quit's close ended before the close it joined";
    EXPECT_FALSE(first->done.load());

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([&] { return joined->done.load(); })) << "the quit's close never ended";
    ASSERT_TRUE(*joined->answer) << joined->answer->error().detailed();
    EXPECT_FALSE((*joined->answer)->refused.has_value());
    ASSERT_TRUE(run_until([&] { return first->done.load(); }));
    EXPECT_TRUE(*first->status) << first->status->error().detailed();
    EXPECT_FALSE(projects().project_handles->blocking_read()->contains(id));
    EXPECT_NE(written_render_target(held->project_path).find("1111"), std::string::npos);
    EXPECT_EQ(log_count("Saving project... (" + id + ")"), 1u) << "the project was closed twice";

    // The quit lists the store's projects: one whose own close has ended since, so that the store
    // lets it go (or has), was written by that close and is done; one the store holds, not
    // closing, that is not open fails.
    const auto gone = within(projects().close_answering(id, project::CloseWay::JoinsOneUnderWay));
    ASSERT_TRUE(gone) << "the quit's close of a project closed meanwhile was not answered";
    ASSERT_TRUE(*gone) << gone->error().detailed();
    EXPECT_FALSE((*gone)->refused.has_value());
    store::Project stray = store::default_project();
    stray.id = "stray";
    manager.store()->blocking_write()->root.projects.insert_or_assign("stray", stray);
    const auto failed = within(projects().close_answering("stray", project::CloseWay::JoinsOneUnderWay));
    ASSERT_TRUE(failed) << "the close of a project that is not open was not answered";
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().message(), "Failed to close project: Project not found: stray");
    EXPECT_EQ(log_count("Saving project... (" + id + ")"), 1u) << "the project was closed again";
    join(std::move(holding));
    join(std::move(joining));
}

// The quit's save beside a project whose write never ends, as the map orders the two projects:
// the other one is written (or, written before, left alone) and never named again once it has
// ended, and the list the quit's bound would read names the held one alone; once the drive
// answers again the held one is written and the save answered.
enum class HeldBy { Nothing, Close, Rename };

// What a hold of a project file's close saw as it took each close: how many it took, and how many
// of those came while the project map was held.
struct ClosesTaken {
    std::atomic<int> taken = 0;
    std::atomic<int> under_the_map = 0;
};

struct HeldCloseCase {
    const char* name;
    bool deletes;
};

class ProjectActorHeldClose : public ProjectActorHungDrive, public ::testing::WithParamInterface<HeldCloseCase> {};

// A close or a delete of a project whose drive holds its file's close (a share that holds the flush
// a close sends): the database is let go of once the project map is free and on no runtime worker,
// so that requests about the other project are answered meanwhile (its open, its media folder).
// Once the drive answers, the request ends with the file closed, or the bundle gone; a close on a
// drive that answers is over before its answer comes. The delete's own read of the project's id,
// through a handle of its own, is let through first (its turn held here until then): the hold is
// for the close of the project's handle.
TEST_P(ProjectActorHeldClose, HoldsNeitherTheProjectMapNorTheRuntime) {
    const bool deletes = GetParam().deletes;
    auto read = std::make_shared<std::atomic<bool>>(false);
    links.bundle_opened = [read](const fs::path&) { *read = true; };
    start();
    const auto held = created();
    const auto other = created();
    ASSERT_TRUE(held && other);
    const std::string id = held->project_id;
    const fs::path file = held->project_path / "project.qdproj";
    const std::size_t open_before = quenda::testing::descriptors_on(file);
    const project::ProjectHandles handles = projects().project_handles;
    const std::shared_ptr<rt::Mutex<>> turn = handles->blocking_read()->at(id).turn;
    std::optional<rt::MutexGuard<std::monostate>> save_under_way = deletes ? turn->try_lock() : std::nullopt;
    ASSERT_TRUE(save_under_way || !deletes);
    *read = false;
    auto answer = std::make_shared<Kept<void>>();
    auto asking = runtime.spawn(keep(deletes ? projects().delete_project(std::nullopt, id) : projects().close(id), answer));
    if (deletes) {
        ASSERT_TRUE(run_until([&] { return read->load() && quenda::testing::descriptors_on(file) == open_before; }))
            << "the delete never read the project's id";
    }
    auto taken = std::make_shared<ClosesTaken>();
    auto hung = std::make_unique<HungFolder>(file, HungFolder::Holds::OnlyClose, [taken, handles] {
        ++taken->taken;
        if (!handles->try_read()) ++taken->under_the_map;
    });
    save_under_way.reset();
    ASSERT_TRUE(run_until([&] { return HungFolder::waiting(file) > 0; })) << "the project's file was never closed";

    const auto opened = within(projects().open(other->project_path, std::nullopt));
    ASSERT_TRUE(opened) << "an open of the other project was not answered";
    ASSERT_TRUE(*opened) << opened->error().detailed();
    EXPECT_EQ((*opened)->project_id, other->project_id);
    const auto medias = within(projects().medias_path(other->project_id));
    ASSERT_TRUE(medias) << "the other project's media folder was not given";
    EXPECT_TRUE(*medias) << medias->error().detailed();
    EXPECT_EQ(taken->taken.load(), 1);
    EXPECT_EQ(taken->under_the_map.load(), 0) << "the database was let go of under the project map's lock";

    hung.reset();
    ASSERT_TRUE(run_until([&] { return answer->done.load(); })) << "the request never ended";
    ASSERT_TRUE(*answer->answer) << answer->answer->error().detailed();
    EXPECT_TRUE(quenda::testing::eventually([&] { return quenda::testing::descriptors_on(file) == 0; }))
        << "the project's file was never closed";
    if (deletes) {
        EXPECT_FALSE(fs::exists(held->project_path));
    }
    const auto closed = within(projects().close(other->project_id));
    ASSERT_TRUE(closed) << "the other project's close was not answered";
    ASSERT_TRUE(*closed) << closed->error().detailed();
    EXPECT_EQ(quenda::testing::descriptors_on(other->project_path / "project.qdproj"), 0u)
        << "a close was answered before its file was closed";
    join(std::move(asking));
}

INSTANTIATE_TEST_SUITE_P(Requests, ProjectActorHeldClose,
                         ::testing::Values(HeldCloseCase{"Close", false}, HeldCloseCase{"Delete", true}),
                         [](const ::testing::TestParamInfo<HeldCloseCase>& info) { return std::string(info.param.name); });

struct QuitCase {
    const char* what;
    std::size_t held;     // its place in the map's order
    bool other_written;   // the other project was saved before the hang
    // What is under way (held in its save) for the held project when the quit asks: a rename
    // ends with the project open again in its new folder.
    HeldBy held_by = HeldBy::Nothing;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.what; }

class ProjectActorHungDriveQuit : public ProjectActorHungDrive, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ProjectActorHungDriveQuit, WritesEveryOtherProjectAndLeavesOnlyTheHeldOneUnwritten) {
    const QuitCase& c = GetParam();
    start();
    const auto first = created();
    const auto second = created();
    ASSERT_TRUE(first && second);
    const std::vector<std::string> order = map_order();
    const auto of = [&](const std::string& id) { return first->project_id == id ? *first : *second; };
    const project::OpenedProject held = of(order[c.held]);
    const project::OpenedProject other = of(order[1 - c.held]);

    send(width_command(other.project_id, 2222));
    ASSERT_TRUE(status_reached(other.project_id, ProjectStorageStatus::Dirty));
    if (c.other_written) {
        tick();
        ASSERT_TRUE(status_reached(other.project_id, ProjectStorageStatus::Saved));
    }
    hang(held);
    send(width_command(held.project_id, 1111));
    ASSERT_TRUE(status_reached(held.project_id, ProjectStorageStatus::Dirty));
    std::optional<rt::JoinHandle<void>> closing;
    auto closed = std::make_shared<HeldAnswer>();
    auto renamed = std::make_shared<Kept<project::OpenedProject>>();
    fs::path held_bundle = held.project_path;
    if (c.held_by == HeldBy::Close) closing = runtime.spawn(keep_held_close(projects(), held.project_id, closed));
    if (c.held_by == HeldBy::Rename) {
        closing = runtime.spawn(keep(projects().rename(rename_by_id(held.project_id, "Renamed")), renamed));
        held_bundle = projects_folder() / "Renamed.qdprojbundle";
    }
    if (closing) {
        ASSERT_TRUE(run_until_logged("Saving project... (" + held.project_id + ")")) << "the close never began its save";
    }
    runtime.block_on((*commands_slot)->shutdown());

    auto told = std::make_shared<ToldLists>();
    project::UnwrittenProjects unwritten = [told](std::vector<std::string> ids) {
        const std::lock_guard lock(told->mutex);
        told->lists.push_back(std::move(ids));
    };
    auto answered = std::make_shared<HeldAnswer>();
    auto quitting = runtime.spawn(keep_held_quit(projects(), std::move(unwritten), answered));
    const std::vector<std::string> held_alone{held.project_id};
    ASSERT_TRUE(run_until([&] { return told->last() == held_alone; })) << "the list never came down to the held project";
    EXPECT_FALSE(answered->done.load()) << "the quit's save was answered though a project is not written";
    const auto lists = told->all();
    const auto names_other = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), other.project_id) != list.end();
    };
    EXPECT_EQ(names_other(lists.front()), !c.other_written) << "the first list names what the quit writes";
    const auto ended = std::find_if(lists.begin(), lists.end(), [&](const auto& list) { return !names_other(list); });
    EXPECT_TRUE(std::none_of(ended, lists.end(), names_other)) << "a project written was named again";
    EXPECT_NE(written_render_target(other.project_path).find("2222"), std::string::npos);
    EXPECT_EQ(log_count("Saving project... (" + other.project_id + ")"), 1u);

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([&] { return answered->done.load(); })) << "the quit's save was never answered";
    EXPECT_TRUE(*answered->status) << answered->status->error().detailed();
    EXPECT_EQ(told->last(), std::vector<std::string>{});
    EXPECT_NE(written_render_target(held_bundle).find("1111"), std::string::npos);
    // A close under way wrote the project; the quit did not write it again.
    EXPECT_EQ(log_count("Saving project... (" + held.project_id + ")"), 1u);
    if (closing) join(std::move(*closing));
    join(std::move(quitting));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectActorHungDriveQuit,
    ::testing::Values(QuitCase{"the held one first, both dirty", 0, false, HeldBy::Nothing},
                      QuitCase{"the held one second, both dirty", 1, false, HeldBy::Nothing},
                      QuitCase{"the other one written before the hang", 1, true, HeldBy::Nothing},
                      QuitCase{"the held one first, its close under way", 0, false, HeldBy::Close},
                      QuitCase{"the held one first, its rename under way", 0, false, HeldBy::Rename}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::to_string(info.index); });

// A project's folder whose every file-system call waits for good (as on a share gone away),
// and one request about it: the actor answers a creation and an open of another bundle by its
// folder meanwhile, the request fails once its bound has run out naming the folder (the refresh
// skips the bundle, saying so), and the other project's edits are written.
enum class HungAsk { RenameByPath, RenameById, DeleteByPath, DeleteById, Refresh };

struct HungFolderCase {
    const char* what;
    HungAsk ask;
};

void PrintTo(const HungFolderCase& c, std::ostream* out) { *out << c.what; }

class ProjectActorHungFolder : public ProjectActorHungDrive, public ::testing::WithParamInterface<HungFolderCase> {};

rt::Task<base::Result<project::OpenedProject>> opened_as_result(rt::Task<base::Status> asked) {
    auto asking = std::move(asked);
    auto status = co_await std::move(asking);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return project::OpenedProject{};
}

TEST_P(ProjectActorHungFolder, HoldsOnlyTheRequestAboutIt) {
    const HungFolderCase& c = GetParam();
    start();
    // The held project lies in the projects folder (the refresh finds it there) under a name no
    // new project is given, so that a creation has no reason to look at it.
    const fs::path held_bundle = projects_folder() / "On the share.qdprojbundle";
    fs::create_directories(held_bundle);
    ASSERT_TRUE(runtime.block_on(make_bundle(held_bundle, "On the share")));
    const auto opened = within(projects().open(held_bundle, std::nullopt));
    ASSERT_TRUE(opened && *opened);
    const project::OpenedProject* held = &**opened;
    const auto other = created();
    ASSERT_TRUE(other);
    const fs::path third = home.path() / "third";
    fs::create_directories(third);
    ASSERT_TRUE(runtime.block_on(make_bundle(third, "On disk")));
    send(width_command(other->project_id, 2222));
    ASSERT_TRUE(status_reached(other->project_id, ProjectStorageStatus::Dirty));

    quenda::project_testing::HungFolder hung(held->project_path);
    auto asked = std::make_shared<Kept<project::OpenedProject>>();
    std::optional<rt::JoinHandle<void>> asking;
    switch (c.ask) {
        case HungAsk::RenameByPath:
            asking = runtime.spawn(keep(projects().rename({held->project_path, std::nullopt, "Renamed"}), asked));
            break;
        case HungAsk::RenameById:
            asking = runtime.spawn(keep(projects().rename(rename_by_id(held->project_id, "Renamed")), asked));
            break;
        case HungAsk::DeleteByPath:
            asking = runtime.spawn(keep(opened_as_result(projects().delete_project(held->project_path, std::nullopt)), asked));
            break;
        case HungAsk::DeleteById:
            asking = runtime.spawn(keep(opened_as_result(projects().delete_project(std::nullopt, held->project_id)), asked));
            break;
        case HungAsk::Refresh:
            asking = runtime.spawn(keep(opened_as_result(projects().refresh_recent_projects()), asked));
            break;
    }
    ASSERT_TRUE(run_until([] { return quenda::project_testing::HungFolder::waiting() > 0; }))
        << "no call about the folder was made";

    ASSERT_TRUE(created()) << "a creation beside the hung folder was not answered";
    const auto reopened = within(projects().open(third, std::nullopt));
    ASSERT_TRUE(reopened) << "an open of another bundle by its folder was not answered";
    ASSERT_TRUE(*reopened) << reopened->error().detailed();
    EXPECT_EQ((*reopened)->name, "On disk");
    tick();
    ASSERT_TRUE(status_reached(other->project_id, ProjectStorageStatus::Saved)) << "the other project's auto-save never ended";
    EXPECT_NE(written_render_target(other->project_path).find("2222"), std::string::npos);

    // The bound is a timer of the runtime's clock: moved on until the request has its answer.
    const std::string not_answering = "The drive did not answer: " + held->project_path.string();
    if (c.ask == HungAsk::Refresh) {
        // Moved on only while the look at the held bundle is the one under way: the reads of the
        // other bundles that follow run in real time, each within a bound of its own.
        ASSERT_TRUE(run_until([&] {
            if (logs.matching(not_answering).empty()) {
                clock.advance(project::kFolderAnswerBound);
                return false;
            }
            auto state = manager.store()->try_read();
            return state && (*state)->root.app.recent_projects.status ==
                                store::RecentProjectsStatus{store::RecentProjectsStatus::Loaded{}};
        })) << "the refresh never skipped the bundle whose folder does not answer";
        const auto recent = manager.store()->blocking_read()->root.app.recent_projects.projects;
        EXPECT_TRUE(std::none_of(recent.begin(), recent.end(), [&](const store::RecentProject& r) { return r.id == held->project_id; }));
        EXPECT_TRUE(std::any_of(recent.begin(), recent.end(), [&](const store::RecentProject& r) { return r.id == other->project_id; }));
    } else {
        ASSERT_TRUE(run_until([&] {
            clock.advance(project::kFolderAnswerBound);
            return asked->done.load();
        })) << "the request about the hung folder was never answered";
        ASSERT_FALSE(*asked->answer);
        EXPECT_NE(asked->answer->error().message().find(not_answering), std::string::npos) << asked->answer->error().detailed();
        EXPECT_TRUE(projects().project_handles->blocking_read()->contains(held->project_id)) << "the held project was closed";
    }
    hung.release();
    join(std::move(*asking));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProjectActorHungFolder,
                         ::testing::Values(HungFolderCase{"its rename by its folder", HungAsk::RenameByPath},
                                           HungFolderCase{"its rename by its id", HungAsk::RenameById},
                                           HungFolderCase{"its delete by its folder", HungAsk::DeleteByPath},
                                           HungFolderCase{"its delete by its id", HungAsk::DeleteById},
                                           HungFolderCase{"the recent projects' refresh", HungAsk::Refresh}),
                         [](const ::testing::TestParamInfo<HungFolderCase>& info) { return std::to_string(info.index); });

}  // namespace

namespace {

// ------------------------------------------------------------------ the media folder of a project taken

// A project whose close is under way (held in its save by the drive) takes no new media: its
// folder is not given, as for a project that is not open, until the close has failed or the
// project is open again.
TEST_F(ProjectActorHungDrive, TheMediaFolderOfAProjectWhoseCloseIsUnderWayIsNotGiven) {
    start();
    const auto opened = created();
    ASSERT_TRUE(opened);
    const std::string& id = opened->project_id;
    const auto before = within(projects().medias_path(id));
    ASSERT_TRUE(before && *before) << "the open project's media folder was not given";
    EXPECT_EQ(**before, opened->medias_path);

    hang(*opened);
    auto closed = std::make_shared<HeldAnswer>();
    auto closing = runtime.spawn(keep_held_close(projects(), id, closed));
    ASSERT_TRUE(run_until_logged("Saving project... (" + id + ")")) << "the close never began its save";
    const auto during = within(projects().medias_path(id));
    ASSERT_TRUE(during) << "the media folder's lookup was not answered during the close";
    ASSERT_FALSE(*during) << "the media folder was given during the close: " << **during;
    EXPECT_EQ(during->error().message(), "Project not found");
    EXPECT_FALSE(closed->done.load());

    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(run_until([&] { return closed->done.load(); })) << "the close was never answered";
    join(std::move(closing));
}

}  // namespace

namespace {

// ------------------------------------------------------------------ a new project during slow settings

// Lets every ready task run a while.
rt::Task<void> yielded(int times) {
    for (int k = 0; k < times; ++k) {
        auto yielding = rt::yield_now();
        co_await std::move(yielding);
    }
}

class ProjectActorSlowSettings : public ProjectActorHungDrive {
protected:
    void send_loaded_settings() {
        store::Settings settings = manager.store()->blocking_read()->root.settings;
        settings.loaded = true;
        send(store::GenericCommand{.kind = K::SettingsUpdate{std::move(settings)}});
    }
    // Moves the manual clock on by `time`, one look at the settings at a time. It stands still
    // while a request waits for a folder's answer: that is real work on a drive that answers, and
    // the clock would otherwise run out its bound.
    void pass(std::chrono::milliseconds time) {
        for (auto passed = 0ms; passed < time;) {
            if (project::folder_answers_awaited() == 0) {
                clock.advance(100ms);
                passed += 100ms;
            }
            runtime.block_on(yielded(20));
        }
    }
    // Moves the clock as pass() does until `holds`.
    bool pass_until(const std::function<bool()>& holds) {
        return run_until([&] {
            if (project::folder_answers_awaited() == 0) clock.advance(100ms);
            return holds();
        });
    }
    // A creation asked while the settings are not loaded, under way and waiting for them.
    rt::JoinHandle<void> ask_create(const std::shared_ptr<Kept<project::OpenedProject>>& kept) {
        auto creating = runtime.spawn(keep(projects().create(std::nullopt), kept));
        EXPECT_TRUE(run_until_logged("Creating new project from template None")) << "the creation never began";
        return creating;
    }
    // Cancelling `token` ends the waiting creation, answered with `answer`, and nothing is made.
    void wait_ended_by(const rt::CancellationToken& token, const std::string& answer) {
        start(false);
        auto made = std::make_shared<Kept<project::OpenedProject>>();
        auto creating = ask_create(made);
        pass(1000ms);
        ASSERT_FALSE(made->done.load()) << "the creation did not wait for the settings";
        token.cancel();
        // The settings are looked at every 100 ms: the wait ends at the next look at the latest.
        clock.advance(100ms);
        ASSERT_TRUE(run_until([&] { return made->done.load(); })) << "the creation's wait did not end";
        join(std::move(creating));
        ASSERT_FALSE(*made->answer);
        EXPECT_EQ(made->answer->error().message(), answer);
        EXPECT_EQ(open_count(), 0u);
        EXPECT_TRUE(!fs::exists(projects_folder()) || fs::is_empty(projects_folder()));
    }
};

// A new project asked while the settings still load (a slow drive under their database) waits
// for them for as long as they take, on a task of its own: the other requests are answered
// meanwhile, and the project is made in the projects folder once the settings are there.
TEST_F(ProjectActorSlowSettings, ANewProjectWaitsForTheSettingsForAsLongAsTheyLoadAndHoldsNoOtherRequest) {
    start(false);
    const fs::path other = home.path() / "elsewhere" / "Other.qdprojbundle";
    fs::create_directories(other);
    ASSERT_TRUE(run(make_bundle(other, "Other")));
    auto made = std::make_shared<Kept<project::OpenedProject>>();
    auto creating = ask_create(made);
    pass(8000ms);
    EXPECT_FALSE(made->done.load()) << "the creation did not wait for the settings: "
                                    << (made->answer && !*made->answer ? made->answer->error().detailed() : "");
    const auto opened = within(projects().open(other, std::nullopt));
    ASSERT_TRUE(opened) << "an open was not answered while a creation waited for the settings";
    ASSERT_TRUE(*opened) << opened->error().detailed();

    send_loaded_settings();
    ASSERT_TRUE(pass_until([&] { return made->done.load(); })) << "the creation was not answered once the settings were loaded";
    join(std::move(creating));
    ASSERT_TRUE(*made->answer) << made->answer->error().detailed();
    EXPECT_EQ((*made->answer)->project_path.parent_path(), projects_folder());
    EXPECT_TRUE(fs::exists((*made->answer)->project_path / "project.qdproj"));
    const std::string id = (*made->answer)->project_id;
    EXPECT_TRUE(store_reached([id](const store::Store& s) { return store::get_project(s.root, id) != nullptr; }));
}

// The quit waits for nothing of a creation that waits for the settings: its start ends the wait,
// and nothing is made.
TEST_F(ProjectActorSlowSettings, ANewProjectsWaitForTheSettingsEndsWithTheQuit) {
    wait_ended_by(links.quitting, "Failed to create project: The program is quitting");
}

// Settings that could not be loaded never come: the creation says so.
TEST_F(ProjectActorSlowSettings, ANewProjectsWaitForTheSettingsEndsWithTheirFailedLoad) {
    wait_ended_by(links.settings_load_failed, "Failed to create project: The settings could not be loaded");
}

// A refresh of the recent projects asked while the settings still load (the projects folder may
// be the user's own), still waiting for them 8 s on, its status Loading; the projects folder holds
// one project. The refreshes that have ended their work are counted in `ended`.
class RecentProjectsWhileTheSettingsLoad : public ProjectActorSlowSettings {
protected:
    void SetUp() override {
        links.hold_recent_projects = [ended = ended](std::uint64_t) -> std::optional<rt::CancellationToken> {
            ++*ended;
            return std::nullopt;
        };
        start(false);
        fs::create_directories(projects_folder() / "Listed.qdprojbundle");
        ASSERT_TRUE(run(make_bundle(projects_folder() / "Listed.qdprojbundle", "Listed")));
        ASSERT_TRUE(within(projects().refresh_recent_projects()));
        ASSERT_TRUE(run_until_logged("Refreshing recent projects...")) << "the refresh never began";
        pass(8000ms);
        ASSERT_EQ(ended->load(), 0) << "the refresh did not wait for the settings: " << status_text();
        EXPECT_EQ(status_text(), "Loading");
    }
    std::string status_text() {
        const store::RecentProjectsStatus status = manager.store()->blocking_read()->root.app.recent_projects.status;
        if (const auto* failed = status.get_if<store::RecentProjectsStatus::Error>()) return "Error: " + failed->error;
        return status.is<store::RecentProjectsStatus::Loaded>() ? "Loaded" : "Loading";
    }
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RecentProjectsWhileTheSettingsLoad, TheRefreshListsTheProjectsFolderOnceTheyLoadHoweverLate) {
    send_loaded_settings();
    ASSERT_TRUE(pass_until([&] { return ended->load() == 1; })) << "the refresh did not end once the settings loaded";
    ASSERT_TRUE(store_reached([](const store::Store& s) { return s.root.app.recent_projects.projects.size() == 1; }))
        << status_text();
    EXPECT_EQ(manager.store()->blocking_read()->root.app.recent_projects.projects[0].name, "Listed");
    EXPECT_EQ(status_text(), "Loaded");
}

TEST_F(RecentProjectsWhileTheSettingsLoad, TheRefreshSaysWhenTheSettingsCouldNotBeLoaded) {
    links.settings_load_failed.cancel();
    ASSERT_TRUE(pass_until([&] { return ended->load() == 1; })) << "the refresh's wait did not end";
    ASSERT_TRUE(store_reached([](const store::Store& s) {
        return s.root.app.recent_projects.status.is<store::RecentProjectsStatus::Error>();
    })) << status_text();
    EXPECT_EQ(status_text(), "Error: The settings could not be loaded");
}

// The quit ends the wait, and nothing is said of it: the status stays as it was.
TEST_F(RecentProjectsWhileTheSettingsLoad, TheQuitEndsTheRefreshsWaitWithNothingSaid) {
    links.quitting.cancel();
    ASSERT_TRUE(pass_until([&] { return ended->load() == 1; })) << "the refresh's wait did not end";
    runtime.block_on(yielded(200));
    EXPECT_EQ(logs.matching("Failed to refresh recent projects").size(), 0u);
    EXPECT_EQ(status_text(), "Loading");
}

// A copy places its project as a new project does: while the settings still load it waits for
// them no longer than their usual 5 s, then fails, and a request asked after it is answered.
TEST_F(ProjectActorSlowSettings, ACopyWaitsForTheSettingsNoLongerThanTheirUsualBound) {
    start(false);
    const fs::path source = home.path() / "elsewhere" / "Source.qdprojbundle";
    fs::create_directories(source);
    ASSERT_TRUE(run(make_bundle(source, "Source")));
    auto copied = std::make_shared<Kept<project::OpenedProject>>();
    auto copying = runtime.spawn(keep(projects().duplicate(source, std::nullopt), copied));
    ASSERT_TRUE(run_until_logged("Duplicating project from path: ")) << "the copy never began";
    pass(4000ms);
    EXPECT_FALSE(copied->done.load()) << "the copy did not wait for the settings";
    ASSERT_TRUE(pass_until([&] { return copied->done.load(); })) << "the copy still waits for the settings";
    join(std::move(copying));
    ASSERT_FALSE(*copied->answer);
    EXPECT_EQ(copied->answer->error().message(), "Failed to duplicate project: Unable to wait for condition, timed out");
    const auto opened = within(projects().open(source, std::nullopt));
    ASSERT_TRUE(opened) << "the open behind the copy was not answered";
    EXPECT_TRUE(*opened) << opened->error().detailed();
    EXPECT_EQ(open_count(), 1u);
}

}  // namespace

namespace {

// ------------------------------------------------------------------ many calls about one held folder

namespace folder_calls = quenda::folder_calls;

// Forty opens of a project whose folder holds every call: one thread waits in the drive, the
// other calls wait behind it without one and are all refused with it once its bound has run out.
// Then a new project, an open, a rename and a duplicate on working folders are answered as if
// nothing were held, and no line names a working folder as not answering.
TEST_F(ProjectActorHungDrive, FortyCallsAboutOneHeldFolderRefuseNoOtherFolder) {
    start();
    const fs::path held = home.path() / "share" / "Held.qdprojbundle";
    fs::create_directories(held);
    ASSERT_TRUE(runtime.block_on(make_bundle(held, "Held")));
    const fs::path other = home.path() / "other" / "Other.qdprojbundle";
    fs::create_directories(other);
    ASSERT_TRUE(runtime.block_on(make_bundle(other, "Other")));
    const auto working = created();
    ASSERT_TRUE(working);

    quenda::project_testing::HungFolder hung(held);
    constexpr int kOpens = 40;
    std::vector<std::shared_ptr<Kept<project::OpenedProject>>> opens;
    std::vector<rt::JoinHandle<void>> asking;
    for (int i = 0; i < kOpens; ++i) {
        opens.push_back(std::make_shared<Kept<project::OpenedProject>>());
        asking.push_back(runtime.spawn(keep(projects().open(held, std::nullopt), opens.back())));
    }
    const auto answered = [&opens] {
        return static_cast<std::size_t>(std::count_if(opens.begin(), opens.end(), [](const auto& o) { return o->done.load(); }));
    };
    ASSERT_TRUE(run_until([&] {
        return project::folder_answers_awaited() + answered() == static_cast<std::size_t>(kOpens) &&
               quenda::project_testing::HungFolder::waiting() > 0;
    })) << "the opens never all reached the folder: " << project::folder_answers_awaited();
    EXPECT_EQ(quenda::project_testing::HungFolder::waiting(), 1u) << "more than one thread waits in the held drive";
    clock.advance(project::kFolderAnswerBound);
    ASSERT_TRUE(run_until([&] { return answered() == opens.size(); })) << "an open of the held folder was never answered";
    const std::string not_answering = "The drive did not answer: " + held.string();
    for (const auto& o : opens) {
        ASSERT_FALSE(*o->answer) << "an open of the held folder was answered";
        EXPECT_NE(o->answer->error().message().find(not_answering), std::string::npos) << o->answer->error().detailed();
    }
    EXPECT_EQ(quenda::project_testing::HungFolder::waiting(), 1u);

    ASSERT_TRUE(created()) << "a new project beside the held folder was not answered";
    const auto opened = within(projects().open(other, std::nullopt));
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error().detailed() : "no answer");
    const auto renamed = within(projects().rename({working->project_path, std::nullopt, "Renamed"}));
    ASSERT_TRUE(renamed && *renamed) << (renamed ? renamed->error().detailed() : "no answer");
    const auto copied = within(projects().duplicate((*renamed)->project_path, std::nullopt));
    ASSERT_TRUE(copied && *copied) << (copied ? copied->error().detailed() : "no answer");
    for (const auto& line : logs.matching("did not answer"))
        EXPECT_NE(line.text.find(not_answering), std::string::npos) << "a line names another folder: " << line.text;

    hung.release();
    for (auto& a : asking) join(std::move(a));
}

rt::Task<void> held_call(fs::path folder, std::shared_ptr<Gate> gate) {
    std::function<base::Result<int>()> work = [gate]() -> base::Result<int> {
        gate->pass();
        return 0;
    };
    auto calling = folder_calls::call<int>(std::move(folder), std::move(work));
    (void)co_await std::move(calling);
}

// With as many drives not answering as the folder calls allow, a new project is refused as such,
// naming no folder, and leaves no bundle folder behind; once one drive answers, it is made.
TEST_F(ProjectActorHungDrive, ARefusedCreationSaysWhyAndLeavesNoFolder) {
    // Each held folder a drive of its own, as shares mounted in the home are.
    std::string table = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    for (std::size_t i = 0; i < folder_calls::kUnansweredFolderLimit; ++i)
        table += std::to_string(30 + i) + " 21 0:" + std::to_string(60 + i) + " / " + (home.path() / ("drive" + std::to_string(i))).string() +
                 " rw - cifs //host/d" + std::to_string(i) + " rw\n";
    folder_calls::set_mount_table_source([table] { return table; });
    struct MountsBack {
        ~MountsBack() { folder_calls::set_mount_table_source(nullptr); }
    } const mounts_back;
    start();
    auto gate = std::make_shared<Gate>();
    const GateOpener opener{gate};
    for (std::size_t i = 0; i < folder_calls::kUnansweredFolderLimit; ++i)
        (void)runtime.spawn(held_call(home.path() / ("drive" + std::to_string(i)), gate));
    // Only the held calls are awaited when the clock moves: the start's own looks (the sweep of
    // unfinished copies) have been answered, and do not run out their bound with them.
    ASSERT_TRUE(run_until([&] {
        return gate->held.load() == static_cast<int>(folder_calls::kUnansweredFolderLimit) &&
               project::folder_answers_awaited() == folder_calls::kUnansweredFolderLimit;
    }));
    clock.advance(project::kFolderAnswerBound);
    ASSERT_TRUE(run_until([] { return folder_calls::unanswered_folders() == folder_calls::kUnansweredFolderLimit; }));

    const auto refused = within(projects().create(std::nullopt));
    ASSERT_TRUE(refused) << "the creation was not answered";
    ASSERT_FALSE(*refused) << "a project was made";
    EXPECT_EQ(refused->error().message(), "Failed to create project: Too many drives do not answer");
    std::optional<std::string> shown;
    EXPECT_TRUE(store_reached([&shown](const store::Store& s) { return (shown = session_error(s)).has_value(); }))
        << "no loading session shows the refusal";
    EXPECT_EQ(shown, "Too many drives do not answer");
    EXPECT_TRUE(!fs::exists(projects_folder()) || fs::is_empty(projects_folder())) << "the refused creation left a folder";
    EXPECT_TRUE(logs.matching("The drive did not answer").empty());

    gate->release();
    ASSERT_TRUE(run_until([] { return folder_calls::unanswered_folders() == 0; })) << "the drives never answered again";
    ASSERT_TRUE(created()) << "the creation after the drives answered was not made";
}

}  // namespace

namespace {

// ------------------------------------------------------------------ a drive that fails in part



// B's drive lists and answers every look but holds each removal (a stick stuck on writes): its
// media delete holds no other request. A new project is answered, and the quit's close of A, on a
// working drive, writes A's edit, while the delete waits; the delete fails once its bound has run
// out, naming B's media folder.
TEST_F(ProjectActorHungDrive, AMediaDeleteWhoseRemovalHangsHoldsUpNoOtherProject) {
    start();
    const auto a = created();
    const auto b = created();
    ASSERT_TRUE(a && b);
    quenda::testing::write_file(b->medias_path / "take.mp4", "take");
    send(width_command(a->project_id, 2222));
    ASSERT_TRUE(status_reached(a->project_id, ProjectStorageStatus::Dirty));

    HungFolder hung(b->project_path, HungFolder::Holds::OnlyUnlink);
    auto emptied = std::make_shared<Kept<void>>();
    auto emptying = runtime.spawn(keep(projects().delete_medias(b->project_id), emptied));
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() > 0; })) << "the removal was never made";

    ASSERT_TRUE(created()) << "a new project was not answered while B's removal hangs";
    const auto closed = within(projects().close_answering(a->project_id, project::CloseWay::JoinsOneUnderWay));
    ASSERT_TRUE(closed) << "the quit's close of A was not answered while B's removal hangs";
    ASSERT_TRUE(*closed) << closed->error().detailed();
    EXPECT_NE(written_render_target(a->project_path).find("2222"), std::string::npos) << "A's edit was not written";
    EXPECT_FALSE(emptied->done.load()) << "the media delete ended though its removal never returns";

    ASSERT_TRUE(run_until([&] {
        clock.advance(project::kFolderAnswerBound);
        return emptied->done.load();
    })) << "the media delete was never answered";
    ASSERT_FALSE(*emptied->answer);
    EXPECT_EQ(emptied->answer->error().message(), not_answering(b->medias_path));
    EXPECT_TRUE(projects().project_handles->blocking_read()->contains(b->project_id));
    hung.release();
    join(std::move(emptying));
}

// B's auto-save never ends (its database's sync held), so it keeps B's turn: "Delete ALL medias"
// of B waits for that turn no longer than the bound, then fails naming B's media folder, its
// files left, while a new project is answered meanwhile.
TEST_F(ProjectActorHungDrive, AMediaDeleteBehindASaveThatNeverEndsFailsWithinTheBound) {
    start();
    const auto b = created();
    ASSERT_TRUE(b);
    quenda::testing::write_file(b->medias_path / "take.mp4", "take");
    hang(*b);
    send(width_command(b->project_id, 1111));
    ASSERT_TRUE(status_reached(b->project_id, ProjectStorageStatus::Dirty));
    tick();
    ASSERT_TRUE(status_reached(b->project_id, ProjectStorageStatus::Saving)) << "B's auto-save never began";

    auto emptied = std::make_shared<Kept<void>>();
    auto emptying = runtime.spawn(keep(projects().delete_medias(b->project_id), emptied));
    ASSERT_TRUE(run_until([] { return project::folder_answers_awaited() > 0; })) << "the media delete never waited for B's turn";
    // Said when asked, before the wait for B's turn: a delete held there is not a silent one.
    EXPECT_FALSE(logs.matching("Deleting project medias from path: " + b->medias_path.string()).empty())
        << "the media delete said nothing while it waited for B's turn";
    ASSERT_TRUE(created()) << "a new project was not answered while B's save holds its turn";
    EXPECT_FALSE(emptied->done.load()) << "the media delete ended though B's save holds its turn";

    ASSERT_TRUE(run_until([&] {
        clock.advance(project::kFolderAnswerBound);
        return emptied->done.load();
    })) << "the media delete was never answered";
    ASSERT_FALSE(*emptied->answer);
    EXPECT_EQ(emptied->answer->error().message(), not_answering(b->medias_path));
    EXPECT_TRUE(fs::exists(b->medias_path / "take.mp4")) << "a media went though the delete failed";
    EXPECT_EQ(storage_status(b->project_id), ProjectStorageStatus::Saving) << "the held save ended";
    sqlite_testing::release_held_syncs();
    ASSERT_TRUE(status_reached(b->project_id, ProjectStorageStatus::Saved)) << "B's save never ended once its drive answered";
    join(std::move(emptying));
}

// ------------------------------------------------------------------ one step of a request held by its drive

// Where B's drive holds B's request, in a step past the folder's first look.
enum class HeldAt {
    MediaCopy,     // a copy's open of B's media (the drive holds the open of that file)
    MediaRemoval,  // a delete's removal of B's media (the drive holds that unlink)
    NameWrite,     // a rename's write of the new name into the moved bundle (its sync never returns)
    Move,          // a rename's move of the bundle (the file steps' seam holds it)
    SaveWait,      // a delete's wait for B's save under way (B's turn held here, as a save that never ends holds it)
    // Past the first look at a closed bundle H, its database open, the drive holding every read
    // and write from then on (a share whose cached attributes answer):
    OpenLoad,      // an open's load of H
    OpenName,      // an open of H, open already: the read of its name
    CopyRead,      // a copy's read of H, its source
    IdRead,        // a delete's read of H's id
};

struct HeldStepCase {
    HeldAt at;
    const char* what;
};

std::ostream& operator<<(std::ostream& out, const HeldStepCase& held) { return out << held.what; }

class ProjectActorHeldStep : public ProjectActorHungDrive, public ::testing::WithParamInterface<HeldStepCase> {
protected:
    ProjectActorHeldStep() {
        links.bundle_opened = [this](const fs::path& bundle) {
            if (bundle == held_bundle && !data_hold) data_hold.emplace(bundle, HungFolder::Holds::OnlyData);
        };
    }
    ~ProjectActorHeldStep() override {
        if (data_hold) data_hold->release();
    }

    // H, a closed bundle.
    fs::path closed_bundle() {
        const fs::path h = home.path() / "held" / "H.qdprojbundle";
        fs::create_directories(h);
        EXPECT_TRUE(run(make_bundle(h, "H")));
        return h;
    }
    // The bundle whose drive holds its data calls once a request has opened its database.
    fs::path held_bundle;
    std::optional<HungFolder> data_hold;

    // B's request, held at its step once `reached`; `answer_again` lets its drive answer.
    struct Held {
        std::function<bool()> done;
        std::function<std::string()> failure;  // the answer's error, "" for a success
        std::function<bool()> reached;
        fs::path folder;                       // what the failure names
        std::function<void()> answer_again;
        rt::JoinHandle<void> task;
    };

    template <class T>
    Held asked(rt::Task<base::Result<T>> ask) {
        auto kept = std::make_shared<Kept<T>>();
        Held held;
        held.task = runtime.spawn(keep(std::move(ask), kept));
        held.done = [kept] { return kept->done.load(); };
        held.failure = [kept] { return *kept->answer ? std::string() : kept->answer->error().message(); };
        return held;
    }

    Held hold(HeldAt at, const project::OpenedProject& b) {
        switch (at) {
            case HeldAt::MediaCopy: {
                auto hung = std::make_shared<HungFolder>(b.medias_path / "take.mp4", HungFolder::Holds::OnlyOpen);
                Held held = asked(projects().duplicate(std::nullopt, b.project_id));
                held.reached = [this] { return HungFolder::waiting() > 0 && !logs.matching("Copying media: ").empty(); };
                held.folder = b.medias_path;
                held.answer_again = [hung] { hung->release(); };
                return held;
            }
            case HeldAt::MediaRemoval: {
                auto hung = std::make_shared<HungFolder>(b.medias_path / "take.mp4", HungFolder::Holds::OnlyUnlink);
                Held held = asked(projects().delete_project(std::nullopt, b.project_id));
                held.reached = [] { return HungFolder::waiting() > 0; };
                held.folder = b.project_path;
                held.answer_again = [hung] { hung->release(); };
                return held;
            }
            case HeldAt::NameWrite: {
                const fs::path moved = b.project_path.parent_path() / "Renamed.qdprojbundle";
                sqlite_testing::hold_syncs((moved / "project.qdproj").string(), std::nullopt);
                Held held = asked(projects().rename(rename_by_id(b.project_id, "Renamed")));
                held.reached = [] { return sqlite_testing::syncs_held_for_good() > 0; };
                held.folder = moved;
                held.answer_again = [] { sqlite_testing::release_held_syncs(); };
                return held;
            }
            case HeldAt::Move: {
                Held held = asked(projects().rename(rename_by_id(b.project_id, "Renamed")));
                held.reached = [gate = steps_gate] { return gate->held.load() > 0; };
                held.folder = b.project_path;
                held.answer_again = [gate = steps_gate] { gate->release(); };
                return held;
            }
            case HeldAt::OpenLoad:
            case HeldAt::OpenName:
            case HeldAt::CopyRead:
            case HeldAt::IdRead: {
                const fs::path h = closed_bundle();
                if (at == HeldAt::OpenName) {
                    const auto first = within(projects().open(h, std::nullopt));
                    EXPECT_TRUE(first && *first) << "H did not open";
                    data_hold.emplace(h, HungFolder::Holds::OnlyData);
                } else {
                    held_bundle = h;
                }
                Held held = at == HeldAt::CopyRead ? asked(projects().duplicate(h, std::nullopt))
                          : at == HeldAt::IdRead   ? asked(projects().delete_project(h, std::nullopt))
                                                   : asked(projects().open(h, std::nullopt));
                held.reached = [] { return HungFolder::waiting() > 0; };
                held.folder = h;
                held.answer_again = [this] { data_hold->release(); };
                return held;
            }
            case HeldAt::SaveWait: {
                const std::shared_ptr<rt::Mutex<>> turn = projects().project_handles->blocking_read()->at(b.project_id).turn;
                auto save_under_way = std::make_shared<std::optional<rt::MutexGuard<std::monostate>>>(turn->try_lock());
                EXPECT_TRUE(save_under_way->has_value());
                Held held = asked(projects().delete_project(std::nullopt, b.project_id));
                held.reached = [this] { return !logs.matching("Deleting project from path: ").empty() && project::folder_answers_awaited() > 0; };
                held.folder = b.project_path;
                held.answer_again = [save_under_way] { save_under_way->reset(); };
                return held;
            }
        }
        return {};
    }
};

// B's request held in one step by B's drive: a new project is answered meanwhile and the request
// is not; once its bound has run out it fails, naming the folder it was about, rather than keep
// its thread of the runtime or B taken for good.
TEST_P(ProjectActorHeldStep, FailsWithinTheBoundNamingItsFolderAndHoldsNothingElse) {
    const HeldStepCase& step = GetParam();
    if (step.at == HeldAt::Move) {
        start_gated(Gated::Moves);
    } else {
        start();
    }
    const auto b = created();
    ASSERT_TRUE(b);
    quenda::testing::write_file(b->medias_path / "take.mp4", "take");

    Held held = hold(step.at, *b);
    ASSERT_TRUE(run_until(held.reached)) << step.what << " was never reached";
    ASSERT_TRUE(created()) << "a new project was not answered while " << step.what << " hangs";
    EXPECT_FALSE(held.done()) << step.what << " ended though it hangs";
    ASSERT_TRUE(run_until([&] {
        clock.advance(project::kFolderAnswerBound);
        return held.done();
    })) << step.what << " was never answered";
    EXPECT_NE(held.failure().find(not_answering(held.folder)), std::string::npos) << held.failure();
    held.answer_again();
    join(std::move(held.task));
}

INSTANTIATE_TEST_SUITE_P(Steps, ProjectActorHeldStep,
                         ::testing::Values(HeldStepCase{HeldAt::MediaCopy, "the copy of B's media"},
                                           HeldStepCase{HeldAt::MediaRemoval, "the removal of B's media"},
                                           HeldStepCase{HeldAt::NameWrite, "the rename's write of its name"},
                                           HeldStepCase{HeldAt::Move, "the rename's move"},
                                           HeldStepCase{HeldAt::SaveWait, "the delete's wait for B's save"},
                                           HeldStepCase{HeldAt::OpenLoad, "an open's load of H"},
                                           HeldStepCase{HeldAt::OpenName, "the read of the name of H, open already"},
                                           HeldStepCase{HeldAt::CopyRead, "a copy's read of its source H"},
                                           HeldStepCase{HeldAt::IdRead, "a delete's read of H's id"}));

// H's drive answers every look at its metadata and holds each open (a share whose cached
// attributes answer): opens of H, asked together, hold no other request. A new project, an open
// of a working bundle and the quit's close of A are answered, A's edit written, while H's opens
// wait; each open fails once its bound has run out, naming H.
class ProjectActorHungOpens : public ProjectActorHungDrive, public ::testing::WithParamInterface<int> {};

TEST_P(ProjectActorHungOpens, HoldUpNoOtherProject) {
    const int opens = GetParam();
    start();
    const auto a = created();
    ASSERT_TRUE(a);
    const fs::path held = home.path() / "held" / "H.qdprojbundle";
    const fs::path working = home.path() / "working" / "C.qdprojbundle";
    fs::create_directories(held);
    fs::create_directories(working);
    ASSERT_TRUE(run(make_bundle(held, "H")));
    ASSERT_TRUE(run(make_bundle(working, "C")));
    send(width_command(a->project_id, 2222));
    ASSERT_TRUE(status_reached(a->project_id, ProjectStorageStatus::Dirty));

    HungFolder hung(held, HungFolder::Holds::OnlyOpen);
    std::vector<std::shared_ptr<Kept<project::OpenedProject>>> answers;
    std::vector<rt::JoinHandle<void>> asking;
    for (int k = 0; k < opens; ++k) {
        answers.push_back(std::make_shared<Kept<project::OpenedProject>>());
        asking.push_back(runtime.spawn(keep(projects().open(held, std::nullopt), answers.back())));
    }
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() > 0; })) << "no open of H reached its drive";

    ASSERT_TRUE(created()) << "a new project was not answered while H's opens hang";
    const auto other = within(projects().open(working, std::nullopt));
    ASSERT_TRUE(other) << "an open of a working bundle was not answered while H's opens hang";
    ASSERT_TRUE(*other) << other->error().detailed();
    EXPECT_EQ((*other)->name, "C");
    const auto closed = within(projects().close_answering(a->project_id, project::CloseWay::JoinsOneUnderWay));
    ASSERT_TRUE(closed) << "the quit's close of A was not answered while H's opens hang";
    ASSERT_TRUE(*closed) << closed->error().detailed();
    EXPECT_NE(written_render_target(a->project_path).find("2222"), std::string::npos) << "A's edit was not written";

    const auto all_done = [&] {
        return std::all_of(answers.begin(), answers.end(), [](const auto& kept) { return kept->done.load(); });
    };
    ASSERT_TRUE(run_until([&] {
        clock.advance(project::kFolderAnswerBound);
        return all_done();
    })) << "an open of H was never answered";
    for (const auto& kept : answers) {
        ASSERT_FALSE(*kept->answer);
        EXPECT_NE(kept->answer->error().message().find(not_answering(held)), std::string::npos)
            << kept->answer->error().detailed();
    }
    hung.release();
    for (auto& task : asking) join(std::move(task));
}

INSTANTIATE_TEST_SUITE_P(Opens, ProjectActorHungOpens, ::testing::Values(2, 10));

// H lies on a share that answers every call but the looks at a file open on it, as one that
// answers in part does. SQLite makes its look at a database's new descriptor under its one lock
// of every database's files: the open of H fails once that look has run out of its own bound,
// naming H, and nothing else waits for H's drive meanwhile. A new project, an open of a working
// bundle, a rename and a copy are answered while the look is held.
TEST_F(ProjectActorHungDrive, AnOpenWhoseDatabaseLookIsHeldFailsNamingItsFolderAndHoldsNoOtherProject) {
    using quenda::testing::FuseMount;
    quenda::testing::TempDir share;
    fs::create_directories(share.path() / "under");
    auto mounted = FuseMount::mount(FuseMount::Kind::Passthrough, share.path() / "under", share.path() / "drive");
    if (const auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    start();
    const auto a = created();
    ASSERT_TRUE(a);
    const fs::path held = drive / "H.qdprojbundle";
    const fs::path working = home.path() / "working" / "C.qdprojbundle";
    fs::create_directories(held);
    fs::create_directories(working);
    ASSERT_TRUE(run(make_bundle(held, "H")));
    ASSERT_TRUE(run(make_bundle(working, "C")));

    drive.hold_only(FuseMount::kHoldsLooksAtOpenFiles);
    auto opened = std::make_shared<Kept<project::OpenedProject>>();
    auto opening = runtime.spawn(keep(projects().open(held, std::nullopt), opened));
    ASSERT_TRUE(run_until([&drive] { return drive.calls_held() > 0; })) << "no look at H's database reached its drive";

    ASSERT_TRUE(created()) << "a new project was not answered while H's look is held";
    const auto other = within(projects().open(working, std::nullopt));
    ASSERT_TRUE(other) << "an open of a working bundle was not answered while H's look is held";
    EXPECT_TRUE(*other) << other->error().detailed();
    const auto renamed = within(projects().rename(rename_by_id(a->project_id, "Renamed")));
    ASSERT_TRUE(renamed) << "a rename was not answered while H's look is held";
    EXPECT_TRUE(*renamed) << renamed->error().detailed();
    const auto copied = within(projects().duplicate(std::nullopt, a->project_id));
    ASSERT_TRUE(copied) << "a copy was not answered while H's look is held";
    EXPECT_TRUE(*copied) << copied->error().detailed();

    // The runtime's clock stands still: the open's own bound about H never runs out here.
    ASSERT_TRUE(run_until([&] { return opened->done.load(); })) << "the open of H was never answered";
    ASSERT_FALSE(*opened->answer);
    EXPECT_NE(opened->answer->error().message().find(not_answering(held)), std::string::npos)
        << opened->answer->error().detailed();
    drive.hold_only(0);
    join(std::move(opening));
}

// Two opens of one closed bundle asked together, the first held in its drive's open: the second
// waits for the first's end instead of loading the project beside it, then finds it open.
TEST_F(ProjectActorHungDrive, TwoOpensOfOneFolderLoadItOnce) {
    start();
    const fs::path bundle = home.path() / "shared" / "S.qdprojbundle";
    fs::create_directories(bundle);
    ASSERT_TRUE(run(make_bundle(bundle, "S")));
    HungFolder hung(bundle, HungFolder::Holds::OnlyOpen);
    auto first = std::make_shared<Kept<project::OpenedProject>>();
    auto second = std::make_shared<Kept<project::OpenedProject>>();
    auto opening_first = runtime.spawn(keep(projects().open(bundle, std::nullopt), first));
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() > 0; })) << "the first open never reached its drive";
    auto opening_second = runtime.spawn(keep(projects().open(bundle, std::nullopt), second));
    ASSERT_TRUE(created()) << "a new project was not answered while the opens wait";

    hung.release();
    ASSERT_TRUE(run_until([&] { return first->done.load() && second->done.load(); })) << "an open was never answered";
    ASSERT_TRUE(*first->answer) << first->answer->error().detailed();
    ASSERT_TRUE(*second->answer) << second->answer->error().detailed();
    EXPECT_EQ((*second->answer)->project_id, (*first->answer)->project_id);
    EXPECT_EQ(log_count("Requested to open project that is already open"), 1u) << "the project was loaded twice";
    join(std::move(opening_first));
    join(std::move(opening_second));
}

// A refresh whose walk of the projects folder does not answer (its listing held, its looks
// answering) keeps the last list and says why, instead of publishing an empty one.
TEST_F(ProjectActorHungDrive, ARefreshWhoseWalkFailsKeepsTheLastList) {
    start();
    const auto opened = created();
    ASSERT_TRUE(opened);
    const std::string id = opened->project_id;
    const auto lists_it = [id](const store::Store& s) {
        const auto& recent = s.root.app.recent_projects.projects;
        return std::any_of(recent.begin(), recent.end(), [&](const store::RecentProject& r) { return r.id == id; });
    };
    ASSERT_TRUE(within(projects().refresh_recent_projects()));
    ASSERT_TRUE(store_reached(lists_it)) << "the first refresh never listed the project";

    HungFolder hung(projects_folder(), HungFolder::Holds::OnlyOpen);
    ASSERT_TRUE(within(projects().refresh_recent_projects()));
    ASSERT_TRUE(run_until([&] {
        if (HungFolder::waiting() > 0) clock.advance(project::kFolderAnswerBound);
        auto state = manager.store()->try_read();
        return state && std::holds_alternative<store::RecentProjectsStatus::Error>((*state)->root.app.recent_projects.status.value);
    })) << "the refresh whose walk does not answer never failed";
    EXPECT_TRUE(lists_it(*manager.store()->blocking_read())) << "the last list was replaced";
    EXPECT_EQ(log_count("Refreshed recent projects: 0"), 0u);
    hung.release();
}

// ------------------------------------------------------------------ a copy appears whole or not at all

// Bytes that differ from part to part, so that a part copied twice or skipped shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
    return bytes;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real file steps, whose copy's second part waits at `gate` until the test opens it.
project::SharedFileSteps held_at_second_part(const std::shared_ptr<Gate>& gate) {
    const project::SharedFileSteps real = project::system_file_steps();
    auto parts = std::make_shared<std::atomic<int>>(0);
    return std::make_shared<const project::FileSteps>(project::FileSteps{
        real->move,
        [gate, real, parts](const fs::path& from, std::uintmax_t offset, const std::function<bool()>& enough) {
            if (++*parts == 2) gate->pass();
            return real->read(from, offset, enough);
        },
        real->write, real->remove});
}

// The entries of the projects folder whose names begin with a dot: a copy's bundle being built.
std::vector<std::string> hidden_in(const fs::path& folder) {
    std::vector<std::string> hidden;
    for (const std::string& name : quenda::testing::names_in(folder))
        if (name.starts_with(".")) hidden.push_back(name);
    return hidden;
}

// A drive that answers each read late but steadily, as a slow share does: a media whose reads take
// longer than the bound in all copies whole, each part a call of its own. At 1.5 MB/s a whole part
// takes 0.7 s of the 5 s bound; at 150 kB/s it would take 7 s, and a part ends early with what it
// has read.
TEST_F(ProjectActorHungDrive, ACopyFromADriveThatAnswersEachReadLateIsWhole) {
    start();
    for (const std::int64_t rate : {1'500'000, 150'000}) {
        SCOPED_TRACE(rate);
        const auto b = created();
        ASSERT_TRUE(b);
        const std::string bytes = patterned(3 * project::kCopyPart + 4321);
        quenda::testing::write_file(b->medias_path / "take.mp4", bytes);
        const rt::ManualClock drive_clock = clock;
        const LateReads late(b->medias_path, [drive_clock, rate](std::size_t asked) {
            drive_clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(asked) * 1'000'000'000 / rate));
        });

        const auto copy = within(projects().duplicate(std::nullopt, b->project_id));
        ASSERT_TRUE(copy) << "the copy from the slow drive was never answered";
        ASSERT_TRUE(*copy) << copy->error().detailed();
        EXPECT_TRUE(file_bytes((*copy)->medias_path / "take.mp4") == bytes) << "the copied media is not whole";
        EXPECT_TRUE(hidden_in(projects_folder()).empty());
    }
}

// A project of a thousand medias on a drive that gives each entry of a listing (and each read)
// late, but steadily, so that listing its media folder whole takes longer than the bound: a copy
// of it is whole, and a delete removes it whole.
TEST_F(ProjectActorHungDrive, AProjectOfAThousandMediasOnASlowDriveIsCopiedAndDeletedWhole) {
    start();
    constexpr int kMedias = 1000;
    for (const bool deletes : {false, true}) {
        SCOPED_TRACE(deletes ? "a delete" : "a copy");
        const auto b = created();
        ASSERT_TRUE(b);
        for (int i = 0; i < kMedias; ++i) quenda::testing::write_file(b->medias_path / ("take-" + std::to_string(i) + ".mp4"), "x");
        const rt::ManualClock drive_clock = clock;
        // 6 ms a call: 6 s for the media folder's listing.
        const LateReads late(b->project_path,
                             [drive_clock](std::size_t) { drive_clock.advance(std::chrono::milliseconds(6)); });
        if (deletes) {
            const auto deleted = within(projects().delete_project(std::nullopt, b->project_id));
            ASSERT_TRUE(deleted) << "the delete was never answered";
            ASSERT_TRUE(*deleted) << deleted->error().detailed();
            EXPECT_FALSE(fs::exists(b->project_path)) << "the bundle was not removed whole";
        } else {
            const auto copy = within(projects().duplicate(std::nullopt, b->project_id));
            ASSERT_TRUE(copy) << "the copy was never answered";
            ASSERT_TRUE(*copy) << copy->error().detailed();
            std::size_t copied = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator((*copy)->medias_path)) ++copied;
            EXPECT_EQ(copied, static_cast<std::size_t>(kMedias)) << "the copy is not whole";
        }
    }
}

// A project whose parsing takes a slow machine longer than the bound (the clock moved on past it
// as each load's parsing begins): an open opens it and a refresh lists it all the same, and its
// folder never counts as one that did not answer, since what its drive answers (the database's
// open and the rows' reads) is over before the parsing begins.
TEST_F(ProjectActorHungDrive, AProjectParsedSlowlyIsOpenedAndListedAllTheSame) {
    start();
    const auto b = created();
    ASSERT_TRUE(b);
    const auto closed = within(projects().close(b->project_id));
    ASSERT_TRUE(closed && *closed) << "the project was not closed";
    const rt::ManualClock machine_clock = clock;
    const project::ScopedProjectDecodeWatch slow(
        [machine_clock] { machine_clock.advance(project::kFolderAnswerBound + std::chrono::seconds(1)); });
    for (const bool refreshes : {false, true}) {
        SCOPED_TRACE(refreshes ? "a refresh" : "an open");
        if (refreshes) {
            const auto refreshed = within(projects().refresh_recent_projects());
            ASSERT_TRUE(refreshed) << "the refresh was never answered";
            ASSERT_TRUE(*refreshed) << refreshed->error().detailed();
            ASSERT_TRUE(store_reached([&b, this](const store::Store& s) {
                const auto& recent = s.root.app.recent_projects.projects;
                return !logs.matching("for recent projects resolution").empty() ||
                       std::any_of(recent.begin(), recent.end(), [&](const store::RecentProject& r) { return r.id == b->project_id; });
            })) << "the refresh's list never came";
            EXPECT_EQ(log_count("for recent projects resolution"), 0u) << "the refresh skipped the project";
        } else {
            const auto opened = within(projects().open(b->project_path, std::nullopt));
            ASSERT_TRUE(opened) << "the open was never answered";
            ASSERT_TRUE(*opened) << opened->error().detailed();
            EXPECT_EQ((*opened)->project_id, b->project_id);
        }
        EXPECT_EQ(log_count("The drive did not answer"), 0u);
        EXPECT_EQ(quenda::folder_calls::unanswered_folders(), 0u);
    }
}

// The real file steps, whose first write of a copy finds the copy's media folder on a drive that
// has stopped answering (held from then on, until the test lets go of it).
project::SharedFileSteps copy_held_at_its_first_write(const std::shared_ptr<std::unique_ptr<HungFolder>>& held) {
    const project::SharedFileSteps real = project::system_file_steps();
    auto once = std::make_shared<std::once_flag>();
    return std::make_shared<const project::FileSteps>(project::FileSteps{
        real->move, real->read,
        [real, held, once](const fs::path& to, std::uintmax_t offset, const project::CopyPart& part) {
            std::call_once(*once, [&] { *held = std::make_unique<HungFolder>(to.parent_path()); });
            return real->write(to, offset, part);
        },
        real->remove});
}

// The copy's own folder stops answering: the copy fails naming that folder, not its source's,
// and the source is copied whole by the next duplicate. (Read and written in one call about the
// source's folder, every later request about the source failed at once.)
TEST_F(ProjectActorHungDrive, ACopyWhoseOwnFolderStopsAnsweringNamesItAndLeavesItsSourceAnswered) {
    auto held = std::make_shared<std::unique_ptr<HungFolder>>();
    links.files = copy_held_at_its_first_write(held);
    start();
    const auto b = created();
    ASSERT_TRUE(b);
    const std::string bytes = patterned(project::kCopyPart + 99);
    quenda::testing::write_file(b->medias_path / "take.mp4", bytes);

    auto first = std::make_shared<Kept<project::OpenedProject>>();
    auto copying = runtime.spawn(keep(projects().duplicate(std::nullopt, b->project_id), first));
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() > 0; })) << "the copy's write never reached its folder";
    ASSERT_TRUE(run_until([&] {
        clock.advance(project::kFolderAnswerBound);
        return first->done.load();
    })) << "the held copy was never answered";
    ASSERT_FALSE(*first->answer);
    const std::vector<fs::path> unanswered = quenda::folder_calls::unanswered_folder_list();
    ASSERT_EQ(unanswered.size(), 1u);
    EXPECT_NE(unanswered[0], b->medias_path);
    EXPECT_EQ(unanswered[0].filename(), "medias");
    EXPECT_NE(first->answer->error().message().find(not_answering(unanswered[0])), std::string::npos)
        << first->answer->error().detailed();

    const auto second = within(projects().duplicate(std::nullopt, b->project_id));
    ASSERT_TRUE(second) << "the second copy was never answered";
    ASSERT_TRUE(*second) << second->error().detailed();
    EXPECT_TRUE(file_bytes((*second)->medias_path / "take.mp4") == bytes) << "the second copy is not whole";
    (*held)->release();
    join(std::move(copying));
}

// A copy cut by the quit at its second part ends there: its bundle, built under a hidden name that
// no refresh lists, goes, and the projects folder holds only what it held before.
TEST_F(ProjectActorHungDrive, ACopyCutByTheQuitLeavesNothing) {
    const std::shared_ptr<Gate>& gate = steps_gate;
    links.files = held_at_second_part(gate);
    start();
    const auto source = created();
    ASSERT_TRUE(source);
    quenda::testing::write_file(source->medias_path / "take.mp4", patterned(2 * project::kCopyPart + 1));
    const std::vector<std::string> before = quenda::testing::names_in(projects_folder());

    auto copied = std::make_shared<Kept<project::OpenedProject>>();
    auto copying = runtime.spawn(keep(projects().duplicate(std::nullopt, source->project_id), copied));
    ASSERT_TRUE(run_until([&] { return gate->held.load() > 0; })) << "the copy never came to its second part";
    // A refresh lists bundles by their extension: the hidden name has another.
    const std::vector<std::string> building = hidden_in(projects_folder());
    ASSERT_EQ(building.size(), 1u) << "the copy is not built under a hidden name";
    EXPECT_NE(fs::path(building[0]).extension(), ".qdprojbundle");

    links.quitting.cancel();
    gate->release();
    ASSERT_TRUE(run_until([&] { return copied->done.load(); })) << "the copy never ended";
    ASSERT_FALSE(*copied->answer) << "the copy went on past the quit";
    EXPECT_NE(copied->answer->error().message().find("The program is quitting"), std::string::npos)
        << copied->answer->error().detailed();
    EXPECT_TRUE(quenda::testing::eventually([&] { return quenda::testing::names_in(projects_folder()) == before; }))
        << "the cut copy left " << ::testing::PrintToString(quenda::testing::names_in(projects_folder()));
    join(std::move(copying));
}

// The sweep of what cut copies left, run while a copy of this process is built (a copy asked in
// the first moments after the start), leaves that copy's bundle: the copy ends whole.
TEST_F(ProjectActorHungDrive, TheSweepLeavesTheBundleACopyIsBuilding) {
    const std::shared_ptr<Gate>& gate = steps_gate;
    links.files = held_at_second_part(gate);
    start();
    const auto source = created();
    ASSERT_TRUE(source);
    const std::string bytes = patterned(2 * project::kCopyPart + 1);
    quenda::testing::write_file(source->medias_path / "take.mp4", bytes);

    auto copied = std::make_shared<Kept<project::OpenedProject>>();
    auto copying = runtime.spawn(keep(projects().duplicate(std::nullopt, source->project_id), copied));
    ASSERT_TRUE(run_until([&] { return gate->held.load() > 0; })) << "the copy never came to its second part";
    const std::vector<std::string> building = hidden_in(projects_folder());
    ASSERT_EQ(building.size(), 1u) << "the copy is not built under a hidden name";

    const project::ProjectActorState state{projects().requests, projects().project_handles, manager, queue.first, links,
                                           projects().takes};
    auto sweeping = runtime.spawn(project::sweep_unfinished_copies(state));
    ASSERT_TRUE(run_until([&] { return sweeping.is_finished(); })) << "the sweep never ended";
    join(std::move(sweeping));
    EXPECT_EQ(hidden_in(projects_folder()), building) << "the sweep removed the bundle a copy is building";

    gate->release();
    ASSERT_TRUE(run_until([&] { return copied->done.load(); })) << "the copy never ended";
    ASSERT_TRUE(*copied->answer) << copied->answer->error().detailed();
    EXPECT_TRUE(file_bytes((*copied->answer)->medias_path / "take.mp4") == bytes) << "the copied media is not whole";
    EXPECT_TRUE(hidden_in(projects_folder()).empty());
    join(std::move(copying));
}

// A copy another running process builds in the same projects folder (the program's other scope,
// or another machine sharing the folder) holds its hidden bundle's lock: the start's sweep leaves
// it whole and removes the one a killed copy left beside it; once that process has let its lock
// go, a sweep removes it too. The second sweep runs once the start's has passed both bundles, so
// that neither takes the other's lock for another process's.
TEST_F(ProjectActorHungDrive, TheSweepLeavesACopyAnotherProcessIsBuilding) {
    const fs::path live = projects_folder() / ".2027-01-02 12-00-00.qdprojbundle.0a1b2c3d";
    const fs::path killed = projects_folder() / ".2027-01-02 12-00-01.qdprojbundle.99aa00ff";
    const std::string bytes = patterned(1000);
    for (const fs::path& bundle : {live, killed}) {
        fs::create_directories(bundle);
        ASSERT_TRUE(run(make_bundle(bundle, "Copy of S")));
        quenda::testing::write_file(bundle / "medias" / "take.mp4", bytes);
    }
    // The other process: the bundle's lock taken on a description it keeps for as long as it lives.
    quenda::testing::PipedChild other(
        {"/bin/sh", "-c", "exec 9<\"$0\" && flock -x -n 9 && echo locked && exec cat >/dev/null", live.string()});
    ASSERT_EQ(other.read_line(), std::optional<std::string>("locked")) << other.err();
    start();
    EXPECT_TRUE(run_until([&] { return !fs::exists(killed); })) << "the killed copy's bundle stayed";
    ASSERT_TRUE(fs::exists(live)) << "the sweep removed a copy another process is building";
    ASSERT_TRUE(run_until_logged("A copy another process is building is left: " + live.string()))
        << "the start's sweep never came to the live copy";
    EXPECT_EQ(file_bytes(live / "medias" / "take.mp4"), bytes);
    EXPECT_TRUE(fs::exists(live / "project.qdproj"));

    other.close_stdin();
    EXPECT_EQ(other.wait(), 0) << other.err();
    const project::ProjectActorState state{projects().requests, projects().project_handles, manager, queue.first, links,
                                           projects().takes};
    auto sweeping = runtime.spawn(project::sweep_unfinished_copies(state));
    EXPECT_TRUE(run_until([&] { return sweeping.is_finished(); })) << "the sweep never ended";
    join(std::move(sweeping));
    EXPECT_TRUE(run_until([&] { return !fs::exists(live); })) << "a bundle no process holds stayed";
}

// What copies cut short by a killed process left under their hidden names goes at the next start,
// and only that: a look-alike name, a bundle under its own name and other hidden entries stay, and
// a link at such a name goes as the link.
TEST_F(ProjectActorHungDrive, TheStartRemovesWhatCopiesCutShortLeftAndNothingElse) {
    struct Left {
        const char* name;
        enum Kind { Bundle, MediasOnly, Link, File } kind;
        bool removed;
    };
    const Left left[] = {
        {".2027-01-02 12-00-00.qdprojbundle.0a1b2c3d", Left::Bundle, true},      // killed among its media
        {".2027-01-02 12-00-00 2.qdprojbundle.99aa00ff", Left::MediasOnly, true},  // killed before its database
        {".2027-01-02 12-00-01.qdprojbundle.deadbeef", Left::Link, true},        // a link there: the link alone goes
        {".2027-01-02 12-00-00.qdprojbundle.0A1B2C3D", Left::Bundle, false},     // not a name copies use
        {".2027-01-02 12-00-00.qdprojbundle.0a1b2c3", Left::Bundle, false},
        {"Kept.qdprojbundle", Left::Bundle, false},
        {".notes", Left::File, false},
    };
    const fs::path projects = projects_folder();
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    quenda::testing::write_file(outside / "keep.mp4", "keep");
    for (const Left& entry : left) {
        const fs::path at = projects / entry.name;
        switch (entry.kind) {
            case Left::Bundle:
                fs::create_directories(at);
                ASSERT_TRUE(run(make_bundle(at, entry.name)));
                quenda::testing::write_file(at / "medias" / "take.mp4", patterned(1000));
                break;
            case Left::MediasOnly: fs::create_directories(at / "medias"); break;
            case Left::Link: fs::create_directory_symlink(outside, at); break;
            case Left::File: quenda::testing::write_file(at, "notes"); break;
        }
    }
    start();
    const auto gone = [&](const Left& entry) { return !fs::exists(fs::symlink_status(projects / entry.name)); };
    EXPECT_TRUE(run_until([&] {
        return std::all_of(std::begin(left), std::end(left), [&](const Left& entry) { return !entry.removed || gone(entry); });
    })) << "what cut copies left is still there";
    for (const Left& entry : left) EXPECT_EQ(gone(entry), entry.removed) << entry.name;
    EXPECT_EQ(file_bytes(outside / "keep.mp4"), "keep") << "the sweep went through a link";
}

// ------------------------------------------------------------------ drives that tell less

// The kinds the listing of `folder` gives its entries, by name, as a caller of readdir sees them.
std::map<std::string, unsigned char> listed_kinds(const fs::path& folder) {
    std::map<std::string, unsigned char> kinds;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return kinds;
    while (const dirent* entry = ::readdir(listing))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") kinds[entry->d_name] = entry->d_type;
    ::closedir(listing);
    return kinds;
}

// A project on a drive whose listings give no entry's kind (each DT_UNKNOWN, as sshfs's and other
// FUSE drives' do): each entry is looked at, so a copy holds every media of its source (a folder
// among them left out), and a delete removes the bundle whole, a folder in its media folder too.
enum class OnKindlessDrive { Copy, Delete };
class ProjectActorKindlessDrive : public ProjectActorHungDrive, public ::testing::WithParamInterface<OnKindlessDrive> {};

TEST_P(ProjectActorKindlessDrive, EachEntryIsLookedAt) {
    using quenda::testing::FuseMount;
    quenda::testing::TempDir share;
    fs::create_directories(share.path() / "under");
    auto mounted = FuseMount::mount(FuseMount::Kind::Passthrough, share.path() / "under", share.path() / "drive", std::nullopt,
                                    std::nullopt, false, /*gives_entry_kinds=*/false);
    if (const auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const FuseMount& drive = std::get<FuseMount>(mounted);
    const fs::path bundle = drive / "S.qdprojbundle";
    fs::create_directories(bundle);
    ASSERT_TRUE(run(make_bundle(bundle, "S")));
    const std::string take = patterned(project::kCopyPart + 77);
    quenda::testing::write_file(bundle / "medias" / "take.mp4", take);
    quenda::testing::write_file(bundle / "medias" / "voice.wav", "voice");
    fs::create_directories(bundle / "medias" / "notes");
    quenda::testing::write_file(bundle / "medias" / "notes" / "inner.txt", "inner");
    ASSERT_EQ(listed_kinds(bundle / "medias"),
              (std::map<std::string, unsigned char>{{"notes", DT_UNKNOWN}, {"take.mp4", DT_UNKNOWN}, {"voice.wav", DT_UNKNOWN}}))
        << "the drive's listings give its entries' kinds";
    start();
    const auto opened = open(bundle);
    ASSERT_TRUE(opened) << opened.error().detailed();

    if (GetParam() == OnKindlessDrive::Copy) {
        const auto copy = within(projects().duplicate(std::nullopt, opened->project_id));
        ASSERT_TRUE(copy) << "the copy was never answered";
        ASSERT_TRUE(*copy) << copy->error().detailed();
        EXPECT_EQ(quenda::testing::names_in((*copy)->medias_path), (std::vector<std::string>{"take.mp4", "voice.wav"}))
            << "the copy does not hold its source's medias";
        EXPECT_TRUE(file_bytes((*copy)->medias_path / "take.mp4") == take) << "the copied media is not whole";
        // Closed, so that nothing holds the drive as it is unmounted.
        const auto closed = within(projects().close(opened->project_id));
        ASSERT_TRUE(closed && *closed) << "the source was not closed";
    } else {
        const auto deleted = within(projects().delete_project(std::nullopt, opened->project_id));
        ASSERT_TRUE(deleted) << "the delete was never answered";
        ASSERT_TRUE(*deleted) << deleted->error().detailed();
        EXPECT_FALSE(fs::exists(fs::symlink_status(bundle))) << "the bundle was not removed whole";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ProjectActorKindlessDrive, ::testing::Values(OnKindlessDrive::Copy, OnKindlessDrive::Delete),
                         [](const ::testing::TestParamInfo<OnKindlessDrive>& info) {
                             return std::string(info.param == OnKindlessDrive::Copy ? "Copy" : "Delete");
                         });

// Set in the run of this test program that stands for another instance building a copy (below):
// the folder its copy is to take.
constexpr const char* kCopyUnderWayAt = "QUENDA_TEST_COPY_UNDER_WAY_AT";

// The other instance's copy under way: its bundle made as a copy makes it (TemporaryFolder, its
// lock held for its life where the drive keeps one), its media written, and held until its
// standard input ends; then it tells whether the bundle is still whole, and lets it go.
void build_copy_until_told(const fs::path& final_dir) {
    quenda::util::directory::TemporaryFolder folder(final_dir);
    auto made = folder.create();
    ASSERT_TRUE(made) << made.error().detailed();
    auto medias = folder.make_folder(folder.fd(), "medias");
    ASSERT_TRUE(medias) << medias.error().detailed();
    const int media = ::openat(*medias, "take.mp4", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(media, 0) << std::strerror(errno);
    ASSERT_EQ(::write(media, "take", 4), 4);
    ::close(media);
    std::cout << "building " << folder.path.filename().string() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    const bool whole = fs::exists(folder.path / "medias" / "take.mp4");
    std::cout << (whole ? "whole" : "gone") << std::endl;
    EXPECT_TRUE(whole) << "the copy under way lost its bundle";
}

// Another instance builds a copy in the projects folder, a share whose locks each machine keeps
// for itself: that instance reaches the share through a mount of its own (as another machine
// does), so the lock its copy holds is not seen here, nor this one's there. The start's sweep can
// tell no live copy from a killed one's on such a drive, and leaves every hidden bundle whole,
// saying why.
TEST_F(ProjectActorHungDrive, TheSweepLeavesEveryCopyOnADriveWhoseLocksOtherInstancesDoNotSee) {
    if (const char* at = std::getenv(kCopyUnderWayAt)) return build_copy_until_told(at);
    using quenda::testing::FuseMount;
    quenda::testing::TempDir share;
    fs::create_directories(share.path() / "under");
    // This instance's view of the share is its projects folder; the other's, a mount of its own.
    auto here = FuseMount::mount(FuseMount::Kind::Passthrough, share.path() / "under", projects_folder());
    if (const auto* why = std::get_if<std::string>(&here)) GTEST_SKIP() << *why;
    auto there = FuseMount::mount(FuseMount::Kind::Passthrough, share.path() / "under", share.path() / "there");
    if (const auto* why = std::get_if<std::string>(&there)) GTEST_SKIP() << *why;
    const fs::path killed = projects_folder() / ".2027-01-02 12-00-01.qdprojbundle.99aa00ff";
    fs::create_directories(killed);
    ASSERT_TRUE(run(make_bundle(killed, "Copy of K")));
    quenda::testing::write_file(killed / "medias" / "take.mp4", "killed");

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    quenda::testing::PipedChild other(
        {fs::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        {{kCopyUnderWayAt, (std::get<FuseMount>(there) / "Copy of S.qdprojbundle").string()}});
    std::optional<std::string> said;
    while ((said = other.read_line()) && !said->starts_with("building ")) {
    }
    ASSERT_TRUE(said) << "the other instance's copy never began: " << other.err();
    const fs::path live = projects_folder() / said->substr(std::string_view("building ").size());
    ASSERT_TRUE(fs::exists(live / "medias" / "take.mp4")) << "the other instance's copy is not seen here";

    start();
    const auto swept = [&](const fs::path& bundle) {
        return log_count("its drive keeps no locks: " + bundle.string()) +
                   log_count("Removing the unfinished copy of a project: " + bundle.string()) >
               0;
    };
    ASSERT_TRUE(run_until([&] { return swept(live) && swept(killed); })) << "the start's sweep never came to both bundles";
    // Its removal is told before it is made: the line says it, whenever the files go.
    EXPECT_EQ(log_count("Removing the unfinished copy of a project: " + live.string()), 0u)
        << "the sweep removes another instance's live copy";
    EXPECT_EQ(log_count("Removing the unfinished copy of a project: " + killed.string()), 0u)
        << "the sweep removes a bundle it cannot tell from a live one";
    EXPECT_TRUE(fs::exists(live / "medias" / "take.mp4")) << "the sweep removed another instance's live copy";
    EXPECT_TRUE(fs::exists(killed / "medias" / "take.mp4")) << "the sweep removed a bundle it cannot tell from a live one";

    other.close_stdin();
    while ((said = other.read_line()) && *said != "whole" && *said != "gone") {
    }
    EXPECT_EQ(said, std::optional<std::string>("whole")) << "the other instance's copy lost its bundle";
    EXPECT_EQ(other.wait(), 0) << other.err();
}

// ------------------------------------------------------------------ order and takes

// A copy held at its first media and a delete of its source asked meanwhile: the delete waits for
// the copy's end, so the copy holds every media of its source; then the source goes.
TEST_F(ProjectActorHungDrive, ADeleteOfACopysSourceWaitsForTheCopy) {
    const std::shared_ptr<Gate>& gate = steps_gate;
    start_gated(Gated::Copies);
    const auto source = created();
    ASSERT_TRUE(source);
    quenda::testing::write_file(source->medias_path / "one.mp4", "one");
    quenda::testing::write_file(source->medias_path / "two.mp4", "two");
    auto copied = std::make_shared<Kept<project::OpenedProject>>();
    auto copying = runtime.spawn(keep(projects().duplicate(std::nullopt, source->project_id), copied));
    ASSERT_TRUE(run_until([&] { return gate->held.load() > 0; })) << "the copy never began its first media";

    auto deleted = std::make_shared<Kept<void>>();
    auto deleting = runtime.spawn(keep(projects().delete_project(std::nullopt, source->project_id), deleted));
    ASSERT_TRUE(created()) << "a new project was not answered during the copy";
    EXPECT_FALSE(deleted->done.load()) << "the delete of the source was answered during its copy";
    EXPECT_TRUE(fs::exists(source->medias_path / "two.mp4")) << "the source's medias went during its copy";

    gate->release();
    ASSERT_TRUE(run_until([&] { return copied->done.load() && deleted->done.load(); })) << "the copy or the delete never ended";
    ASSERT_TRUE(*copied->answer) << copied->answer->error().detailed();
    EXPECT_EQ(quenda::testing::names_in((*copied->answer)->medias_path), (std::vector<std::string>{"one.mp4", "two.mp4"}));
    ASSERT_TRUE(*deleted->answer) << deleted->answer->error().detailed();
    EXPECT_FALSE(fs::exists(source->project_path));
    join(std::move(copying));
    join(std::move(deleting));
}

// A rename asked while that project's rename is under way (held in its move) is refused as such,
// at INFO: no failure of the rename under way, which ends as asked.
TEST_F(ProjectActorHungDrive, ARenameDuringTheProjectsRenameIsRefusedAtInfo) {
    const std::shared_ptr<Gate>& gate = steps_gate;
    start_gated(Gated::Moves);
    const auto opened = created();
    ASSERT_TRUE(opened);
    const std::string id = opened->project_id;
    auto [renamed, renaming, began] = rename_held(gate, id);
    ASSERT_TRUE(began) << "the rename never began its move";

    // Each is named as it was asked: by its id, or by its folder (the project is in no map while
    // its bundle moves).
    const std::string refusal = "Failed to rename project: The project's rename is under way: ";
    const std::vector<std::pair<project::RenameProjectParams, std::string>> asks{
        {rename_by_id(id, "Again"), id},
        {project::RenameProjectParams{opened->project_path, std::nullopt, "Again"}, opened->project_path.string()}};
    for (const auto& [again, named] : asks) {
        SCOPED_TRACE(named);
        const auto answer = within(projects().rename_answering(again));
        ASSERT_TRUE(answer) << "a second rename was not answered";
        ASSERT_TRUE(*answer) << answer->error().detailed();
        ASSERT_TRUE((*answer)->refused) << "a second rename was not refused";
        EXPECT_EQ((*answer)->refused->message(), refusal + named);
    }
    const auto said = logs.matching(refusal);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_TRUE(std::all_of(said.begin(), said.end(), [](const auto& line) { return line.level == quenda::log::Level::Info; }));
    EXPECT_EQ(log_count("Project not found"), 0u);

    gate->release();
    ASSERT_TRUE(run_until([&] { return renamed->done.load(); })) << "the rename never ended";
    ASSERT_TRUE(*renamed->answer) << renamed->answer->error().detailed();
    EXPECT_EQ((*renamed->answer)->project_path, projects_folder() / "Renamed.qdprojbundle");
    join(std::move(renaming));
}

// Two refreshes, the older one held before it publishes until the newer one has: the newer list
// (which names a project made between them) stays.
TEST_F(ProjectActorHungDrive, AnOlderRefreshNeverReplacesTheListOfANewerOne) {
    rt::CancellationToken release_first;
    auto first_held = std::make_shared<std::atomic<bool>>(false);
    links.hold_recent_projects = [release_first, first_held](std::uint64_t refresh) -> std::optional<rt::CancellationToken> {
        if (refresh != 1) return std::nullopt;
        *first_held = true;
        return release_first;
    };
    start();
    const auto before = created();
    ASSERT_TRUE(before);
    ASSERT_TRUE(within(projects().refresh_recent_projects()));
    ASSERT_TRUE(run_until([&] { return first_held->load(); })) << "the first refresh never came to its publication";
    const auto later = created();
    ASSERT_TRUE(later);
    const std::string later_id = later->project_id;
    const auto lists_later = [later_id](const store::Store& s) {
        const auto& recent = s.root.app.recent_projects.projects;
        return std::any_of(recent.begin(), recent.end(), [&](const store::RecentProject& r) { return r.id == later_id; });
    };
    ASSERT_TRUE(within(projects().refresh_recent_projects()));
    ASSERT_TRUE(store_reached(lists_later)) << "the second refresh never published its list";

    release_first.cancel();
    ASSERT_TRUE(run_until([&] {
        return log_count("Dropped an older refresh of recent projects") + log_count("Refreshed recent projects: ") >= 2;
    })) << "the first refresh never ended";
    // Anything the first refresh sent is in the store once a command sent after it is.
    send(width_command(before->project_id, 4444));
    const std::string before_id = before->project_id;
    ASSERT_TRUE(store_reached(
        [before_id](const store::Store& s) { return store::get_project(s.root, before_id)->render_target.width == 4444; }));
    EXPECT_TRUE(lists_later(*manager.store()->blocking_read())) << "the older refresh's list replaced the newer one";
}

}  // namespace

namespace {

// ------------------------------------------------------------------ a second spelling of an open folder

// An open project's folder bind-mounted at a second path, which no resolution of links brings
// back to the first: an open through it finds the project open (by the folder's device and inode)
// and focuses it, instead of loading it again over the open one.
TEST_F(ProjectActorHungDrive, AnOpenThroughASecondSpellingOfAnOpenFolderFindsItOpen) {
    RUN_IN_MOUNT_NAMESPACE();
    start();
    const auto opened = created();
    ASSERT_TRUE(opened);
    const fs::path spelling = home.path() / "elsewhere";
    fs::create_directories(spelling);
    ASSERT_EQ(::mount(opened->project_path.c_str(), spelling.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const BindMount mounted{spelling};
    ASSERT_TRUE(fs::exists(spelling / "project.qdproj"));

    const auto again = within(projects().open(spelling, std::nullopt));
    ASSERT_TRUE(again) << "the open through the second spelling was not answered";
    ASSERT_TRUE(*again) << again->error().detailed();
    EXPECT_EQ((*again)->project_id, opened->project_id);
    EXPECT_EQ(log_count("Requested to open project that is already open"), 1u) << "the open project was loaded again";
    EXPECT_EQ(open_count(), 1u);
}

// A copy of a bundle that is not open, asked by its folder and held at its first media, and a
// delete of the bundle through a second spelling of that folder (a bind mount): the delete finds
// the copy by the folder's identity, as the other takes are found, and waits for the copy's end,
// so the copy is whole.
TEST_F(ProjectActorHungDrive, ADeleteThroughASecondSpellingWaitsForTheCopyOfItsFolder) {
    RUN_IN_MOUNT_NAMESPACE();
    const std::shared_ptr<Gate>& gate = steps_gate;
    start_gated(Gated::Copies);
    const fs::path bundle = home.path() / "shared" / "S.qdprojbundle";
    fs::create_directories(bundle);
    ASSERT_TRUE(run(make_bundle(bundle, "S")));
    quenda::testing::write_file(bundle / "medias" / "one.mp4", "one");
    quenda::testing::write_file(bundle / "medias" / "two.mp4", "two");
    const fs::path spelling = home.path() / "elsewhere";
    fs::create_directories(spelling);
    ASSERT_EQ(::mount(bundle.c_str(), spelling.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const BindMount mounted{spelling};

    auto copied = std::make_shared<Kept<project::OpenedProject>>();
    auto copying = runtime.spawn(keep(projects().duplicate(bundle, std::nullopt), copied));
    ASSERT_TRUE(run_until([&] { return gate->held.load() > 0; })) << "the copy never began its first media";
    auto deleted = std::make_shared<Kept<void>>();
    auto deleting = runtime.spawn(keep(projects().delete_project(spelling, std::nullopt), deleted));
    ASSERT_TRUE(created()) << "a new project was not answered during the copy";
    EXPECT_FALSE(deleted->done.load()) << "the delete through the second spelling did not wait for the copy";
    EXPECT_TRUE(fs::exists(bundle / "medias" / "two.mp4")) << "the source's medias went during its copy";

    gate->release();
    ASSERT_TRUE(run_until([&] { return copied->done.load() && deleted->done.load(); })) << "the copy or the delete never ended";
    ASSERT_TRUE(*copied->answer) << copied->answer->error().detailed();
    EXPECT_EQ(quenda::testing::names_in((*copied->answer)->medias_path), (std::vector<std::string>{"one.mp4", "two.mp4"}));
    join(std::move(copying));
    join(std::move(deleting));
}

// Twenty bind mounts of one drive's folders (a tmpfs of the test's own, as a desktop shows one
// share at several places), each holding a project whose folder holds every call: the kernel's
// own table shows them as one drive, so the held opens spend one drive's place. At most that
// drive's share of them waits on a thread; the others are refused, naming the mount they lie on.
// A new project and an open on the home's drive are answered as if nothing were held.
TEST_F(ProjectActorHungDrive, TwentyBindMountsOfOneHeldDriveAreOneDrive) {
    RUN_IN_MOUNT_NAMESPACE();
    const fs::path drive = home.path() / "drive";
    fs::create_directories(drive);
    ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    const BindMount drive_mounted{drive};
    constexpr int kMounts = 20;
    std::vector<std::unique_ptr<BindMount>> mounts;
    std::vector<fs::path> held;
    start();
    for (int i = 0; i < kMounts; ++i) {
        const fs::path folder = drive / ("folder" + std::to_string(i));
        const fs::path at = home.path() / ("mount" + std::to_string(i));
        fs::create_directories(folder);
        fs::create_directories(at);
        ASSERT_EQ(::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        mounts.push_back(std::make_unique<BindMount>());
        mounts.back()->at = at;
        held.push_back(at / "Held.qdprojbundle");
        fs::create_directories(held.back());
        ASSERT_TRUE(run(make_bundle(held.back(), "Held " + std::to_string(i))));
    }
    const fs::path other = home.path() / "other" / "Other.qdprojbundle";
    fs::create_directories(other);
    ASSERT_TRUE(run(make_bundle(other, "Other")));

    std::vector<std::unique_ptr<quenda::project_testing::HungFolder>> hung;
    for (const fs::path& folder : held) hung.push_back(std::make_unique<quenda::project_testing::HungFolder>(folder));
    std::vector<std::shared_ptr<Kept<project::OpenedProject>>> opens;
    std::vector<rt::JoinHandle<void>> asking;
    for (const fs::path& folder : held) {
        opens.push_back(std::make_shared<Kept<project::OpenedProject>>());
        asking.push_back(runtime.spawn(keep(projects().open(folder, std::nullopt), opens.back())));
    }
    ASSERT_TRUE(run_until([] { return quenda::project_testing::HungFolder::waiting() == folder_calls::kCallsPerDrive; }))
        << "the opens never reached the held drive: " << quenda::project_testing::HungFolder::waiting();
    clock.advance(project::kFolderAnswerBound);
    ASSERT_TRUE(run_until([&] { return std::all_of(opens.begin(), opens.end(), [](const auto& o) { return o->done.load(); }); }))
        << "an open on the held drive was never answered";
    EXPECT_EQ(quenda::project_testing::HungFolder::waiting(), folder_calls::kCallsPerDrive) << "more calls went to the held drive";
    EXPECT_EQ(folder_calls::unanswered_drives(), 1u);
    std::size_t naming_their_mount = 0;
    for (std::size_t i = 0; i < opens.size(); ++i) {
        ASSERT_FALSE(*opens[i]->answer) << "an open on the held drive was answered";
        const std::string message = opens[i]->answer->error().message();
        EXPECT_NE(message.find("The drive did not answer: "), std::string::npos) << message;
        naming_their_mount += message.find("The drive did not answer: " + mounts[i]->at.string()) != std::string::npos &&
                                      message.find(held[i].string()) == std::string::npos
                                  ? 1
                                  : 0;
    }
    EXPECT_EQ(naming_their_mount, opens.size() - folder_calls::kCallsPerDrive);

    const auto working = created();
    ASSERT_TRUE(working) << "a new project beside the held drive was not answered";
    const auto opened = within(projects().open(other, std::nullopt));
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error().detailed() : "no answer");

    for (auto& folder : hung) folder->release();
    for (auto& a : asking) join(std::move(a));
    ASSERT_TRUE(run_until([] { return folder_calls::unanswered_folders() == 0; })) << "the held drive never answered again";
}

// A copy into a projects folder on a drive too small for its media fails as the drive says, and
// the page is told through the copy's loading session; nothing of the copy stays there.
TEST_F(ProjectActorHungDrive, ACopyOntoAFullDriveFailsThroughItsLoadingSession) {
    RUN_IN_MOUNT_NAMESPACE();
    const fs::path source = home.path() / "shared" / "S.qdprojbundle";
    fs::create_directories(source);
    ASSERT_TRUE(run(make_bundle(source, "S")));
    quenda::testing::write_file(source / "medias" / "take.mp4", patterned(3 * project::kCopyPart));
    fs::create_directories(projects_folder());
    ASSERT_EQ(::mount("quenda-test", projects_folder().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const BindMount drive{projects_folder()};
    start();

    const auto copied = within(projects().duplicate(source, std::nullopt));
    ASSERT_TRUE(copied) << "the copy was not answered";
    ASSERT_FALSE(*copied) << "a copy was made on a full drive";
    const std::string full = std::error_code(ENOSPC, std::generic_category()).message();
    EXPECT_NE(copied->error().message().find(full), std::string::npos) << copied->error().detailed();
    std::optional<std::string> shown;
    EXPECT_TRUE(store_reached([&shown](const store::Store& s) { return (shown = session_error(s)).has_value(); }))
        << "no loading session shows the copy's failure";
    EXPECT_NE(shown.value_or("").find(full), std::string::npos) << shown.value_or("");
    EXPECT_TRUE(run_until([&] { return fs::is_empty(projects_folder()); }))
        << "the failed copy left " << ::testing::PrintToString(quenda::testing::names_in(projects_folder()));
}

}  // namespace
