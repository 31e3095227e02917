// The first-take preview on a real store, on a runtime whose manual clock moves on by itself
// whenever every task waits: its 3 s cost nothing.

#include "process/main/runtime/start_up_tasks.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {
namespace {

using namespace std::chrono_literals;
using store::GenericCommand;

// The runtime gets a copy of the clock, yet the tests read the elapsed time from their own: the
// copies share one time.
rt::Runtime manual_runtime(const rt::ManualClock& clock) {
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto runtime = rt::Runtime::build(std::move(options));
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed build ends the
    // program here.
    if (!runtime) base::fatal(runtime.error().message());
    return std::move(*runtime);
}

// Takes are inserted in the order given, which the first-take test relies on. Their ids exist just
// as map keys; the Take values stay default.
store::Scene scene_with_takes(std::vector<std::string> takes) {
    store::Scene scene;
    for (auto& take : takes) scene.takes.insert_or_assign(take, store::Take{});
    return scene;
}

// Runs the task against a store and a command queue that the test can inspect. The member order
// matters: the runtime is built from the clock, so it comes after it, and being last it is
// destroyed first, while the store and queue still exist.
class PreviewFirstTake : public ::testing::Test {
protected:
    // A project "p1" whose scenes, in map order, hold the given takes.
    void set_project(std::vector<std::pair<std::string, std::vector<std::string>>> scenes, store::ActiveScreen screen) {
        store::Project project;
        project.id = "p1";
        for (auto& [id, takes] : scenes) project.scenes.insert_or_assign(id, scene_with_takes(std::move(takes)));
        // The write guard lives to the end of the function, so the project and the active screen
        // change together for any reader. A second call replaces "p1".
        auto state = manager.store()->blocking_write();
        state->root.projects.insert_or_assign("p1", std::move(project));
        state->root.app.active_screen = std::move(screen);
    }

    base::Status run_task() {
        return runtime.block_on(preview_first_take_task(queue.first, manager.store()));
    }
    std::optional<TakeLocation> find() { return runtime.block_on(first_take(manager.store())); }

    // Drains what is queued without waiting, so it belongs after run_task(); a second call would
    // return just the commands sent since.
    std::vector<GenericCommand> sent() {
        std::vector<GenericCommand> out;
        while (auto command = queue.second.try_recv()) out.push_back(std::move(*command));
        return out;
    }

    quenda::testing::LogCapture logs;
    rt::ManualClock clock;
    store::StoreManager manager{store::testing::fixed_environment()};
    std::pair<rt::mpsc::Sender<GenericCommand>, rt::mpsc::Receiver<GenericCommand>> queue =
        rt::mpsc::channel<GenericCommand>(8);
    rt::Runtime runtime = manual_runtime(clock);
};

TEST_F(PreviewFirstTake, WithoutTakesItGivesUpAfterThreeSeconds) {
    set_project({{"s1", {}}, {"s2", {}}}, store::ActiveScreen::Project{"p1"});
    const rt::Instant start = clock.now();
    // Finding no take is not an error: the status is still a success, and the log line checked
    // below is the sole sign of the timeout.
    ASSERT_TRUE(run_task());
    EXPECT_GE(clock.now() - start, 3s);
    EXPECT_LT(clock.now() - start, 3s + 200ms);
    EXPECT_EQ(logs.matching("Unable to preview first take: Unable to wait for condition, timed out").size(), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PreviewFirstTake, OpensTheDialogOnTheFirstTakeOfTheMapsFirstSceneWithTakes) {
    // Map order, not names: "z" comes first.
    set_project({{"empty", {}}, {"z", {"t9", "t1"}}, {"a", {"t0"}}}, store::ActiveScreen::Project{"p1"});
    // "empty" is skipped for having no takes, and "t9" wins over "t1" because it was inserted
    // first, though it sorts last.
    EXPECT_EQ(find(), (TakeLocation{"p1", "z", "t9"}));
    ASSERT_TRUE(run_task());
    EXPECT_EQ(sent(), (std::vector<GenericCommand>{{
                          .kind = store::CommandKind::ProjectTakePreviewDialogOpen{{"z", "t9", std::nullopt}},
                          .scope = store::Scope(store::ProjectScope{"p1"}),
                      }}));
}

TEST_F(PreviewFirstTake, YieldsNothingWhileNoProjectIsOnScreen) {
    set_project({{"s1", {"t1"}}}, store::ActiveScreen::NewProject{});
    EXPECT_EQ(find(), std::nullopt);
    // "p1" still has a take, but the active screen now names a project the store does not hold;
    // the lookup must not fall back to another project.
    set_project({{"s1", {"t1"}}}, store::ActiveScreen::Project{"other"});
    EXPECT_EQ(find(), std::nullopt);
}

TEST_F(PreviewFirstTake, AClosedQueueEndsTheTaskWithItsError) {
    // A take must exist here, or the task would time out with a success before it ever tried to
    // send.
    set_project({{"s1", {"t1"}}}, store::ActiveScreen::Project{"p1"});
    queue.second = rt::mpsc::channel<GenericCommand>(1).second;  // the queue's own receiver is gone
    const base::Status outcome = run_task();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "unable to send command");
}

// Both parameters are taken by value, so they live in the coroutine's own frame after the spawning
// call returns; cancelling this copy of the token reaches the preload's copy.
rt::Task<void> quit_after(rt::Duration delay, rt::CancellationToken quitting) {
    auto sleeping = rt::sleep(delay);
    co_await std::move(sleeping);
    quitting.cancel();
}

rt::Task<void> preload_beside_a_quit(actors::module::ModuleActorHandle modules, rt::CancellationToken quitting,
                                     rt::Duration quit_after_delay) {
    (void)rt::spawn(quit_after(quit_after_delay, quitting));
    // The token is moved only now, after the spawned quit above has taken its copy.
    auto preloading = preload_whisper_model_task(std::move(modules), std::move(quitting));
    co_await std::move(preloading);
}

// A quit before the preload's 5 s are out ends the preload there, asking nothing: a download
// begun for a program that is ending would only hold up its runtime's end.
TEST(WhisperPreloadAtTheQuit, AQuitBeforeItsFiveSecondsAsksNothing) {
    // Zero covers a quit at the very start of the wait, 1 s one in the middle of it.
    for (const rt::Duration quit_at : {rt::Duration(0), rt::Duration(1s)}) {
        const rt::ManualClock clock;
        rt::Runtime runtime = manual_runtime(clock);
        auto [sender, receiver] = rt::mpsc::channel<actors::module::ModuleRequest>(actors::module::kModuleRequestCapacity);
        const rt::Instant start = clock.now();
        runtime.block_on(preload_beside_a_quit(actors::module::ModuleActorHandle{sender}, rt::CancellationToken(), quit_at));
        // Exact, because the clock jumps from timer to timer: with the quit at 1 s it must stop at
        // 1 s, and a preload that ignored the token would run it on to 5 s.
        EXPECT_EQ(clock.now() - start, quit_at);
        EXPECT_FALSE(receiver.try_recv());
    }
}

}  // namespace
}  // namespace quenda::process::main::runtime
