// The project actor beside a drive that stops answering: one project's database syncs are held
// for good by the test's SQLite file system (as a drive whose flush never returns), and what
// the actor does for every other project, and for a second close of the held one, goes on. The
// hold is released before the test ends, so that the databases close.

#include <quenda/app_testing/project_fixture.hpp>

#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/eventually.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace sqlite_testing = quenda::sqlite_manager::testing;
using store::ProjectStorageStatus;

std::string written_render_target(const fs::path& bundle) {
    sqlite_testing::RawDatabase db(bundle / "project.qdproj");
    return db.rows("SELECT render_target FROM projects").at(0).at(0);
}

// A reply a task of the test keeps, and whether it has come.
struct HeldAnswer {
    std::atomic<bool> done = false;
    std::optional<base::Status> status;
};

rt::Task<void> keep_held_close(project::ProjectActorHandle actor, std::string project_id, std::shared_ptr<HeldAnswer> kept) {
    auto closing = actor.close(std::move(project_id));
    kept->status = co_await std::move(closing);
    kept->done = true;
}

rt::Task<void> keep_held_quit(project::ProjectActorHandle actor, project::UnwrittenProjects unwritten, std::shared_ptr<HeldAnswer> kept) {
    auto saving = actor.save_on_quit(std::move(unwritten));
    kept->status = co_await std::move(saving);
    kept->done = true;
}

// Runs the actors until `holds` does (a save ends on a thread of its own); false after the
// tests' wait limit.
rt::Task<bool> run_until_true(std::function<bool()> holds) {
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        auto yielding = rt::yield_now();
        co_await std::move(yielding);
    }
    co_return true;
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

class ProjectActorHungDrive : public ProjectActorTest {
protected:
    // Before the first database of the process is opened (each suite runs in a process of its own).
    static void SetUpTestSuite() {
        static const bool installed = (sqlite_testing::install_sync_holding_vfs(), true);
        (void)installed;
    }
    ~ProjectActorHungDrive() override { sqlite_testing::release_held_syncs(); }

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
    void tick() { clock.advance(project::kAutoSavePeriod); }
    std::vector<std::string> map_order() {
        std::vector<std::string> order;
        for (const auto& [id, handle] : *projects().project_handles->blocking_read()) order.push_back(id);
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
        EXPECT_FALSE(handles->at(id).closing);
    }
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

// The quit's save beside a project whose write never ends, as the map orders the two projects:
// the other one is written (or, written before, left alone) and never named again once it has
// ended, and the list the quit's bound would read names the held one alone; once the drive
// answers again the held one is written and the save answered.
struct QuitCase {
    const char* what;
    std::size_t held;     // its place in the map's order
    bool other_written;   // the other project was saved before the hang
    bool held_closing;    // the held project's close is under way (held in its save) when the quit asks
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
    if (c.held_closing) {
        closing = runtime.spawn(keep_held_close(projects(), held.project_id, closed));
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
    EXPECT_NE(written_render_target(held.project_path).find("1111"), std::string::npos);
    // A close under way wrote the project; the quit did not write it again.
    EXPECT_EQ(log_count("Saving project... (" + held.project_id + ")"), 1u);
    if (closing) join(std::move(*closing));
    join(std::move(quitting));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectActorHungDriveQuit,
    ::testing::Values(QuitCase{"the held one first, both dirty", 0, false, false},
                      QuitCase{"the held one second, both dirty", 1, false, false},
                      QuitCase{"the other one written before the hang", 1, true, false},
                      QuitCase{"the held one first, its close under way", 0, false, true}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::to_string(info.index); });

}  // namespace
