/*
 * Two background jobs: one asks the module actor for a model after a delay that a quit can cut
 * short, the other retries a search for a take and then sends the command that opens its preview.
 * A failed preload and a search that runs out of time are logged and end there, while a command
 * that cannot be sent is returned as an error.
 */
#include "process/main/runtime/start_up_tasks.hpp"

#include "util/wait.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include <utility>

namespace quenda::process::main::runtime {
namespace {

// One attempt; the read lock is released before the wait's pause.
rt::Task<base::Result<std::optional<TakeLocation>>> first_take_attempt(store::StoreLock store) {
    auto finding = first_take(std::move(store));
    // The optional becomes the value of a successful result, so finding no take yet is not
    // reported as an error.
    co_return co_await std::move(finding);
}

}  // namespace

rt::Task<std::optional<TakeLocation>> first_take(store::StoreLock store) {
    auto state = co_await store->read();
    const auto* screen = state->root.app.active_screen.get_if<store::ActiveScreen::Project>();
    if (screen == nullptr) co_return std::nullopt;
    const auto project = state->root.projects.find(screen->id);
    if (project == state->root.projects.end()) co_return std::nullopt;
    for (const auto& [scene_id, scene] : project->second.scenes) {
        // With a first scene that is empty and a second holding two takes, the answer is the
        // second scene with its first take.
        if (scene.takes.empty()) continue;
        // The ids are copied here because the references point into the state, which is held for
        // reading until this coroutine ends.
        co_return TakeLocation{screen->id, scene_id, scene.takes.begin()->first};
    }
    co_return std::nullopt;
}

rt::Task<void> preload_whisper_model_task(actors::module::ModuleActorHandle modules, rt::CancellationToken quitting) {
    auto sleeping = rt::sleep(kWhisperPreloadDelay);
    auto quit = quitting.cancelled();
    // The order matters twice: index 0 below means the quit, and the biased select prefers it when
    // both are ready.
    auto either = rt::select_biased(quit, sleeping);
    if (auto woken = co_await std::move(either); woken.index() == 0) co_return;
    auto preloading = modules.preload_module(actors::module::ModuleId::WhisperModelGgmlSmallQ5);
    auto preloaded = co_await std::move(preloading);
    if (!preloaded) QLOG_ERROR(kRuntimeLogTarget, "unable to preload whisper model: {}", preloaded.error().message());
}

rt::Task<base::Status> preview_first_take_task(rt::mpsc::Sender<store::GenericCommand> commands, store::StoreLock store) {
    // The lambda keeps its own copy of the store handle and passes a fresh one to each attempt, so
    // every try reads the current state.
    util::wait::Condition<TakeLocation> condition = [store] { return first_take_attempt(store); };
    auto waiting = util::wait::wait_for_condition(std::move(condition), kPreviewFirstTakeTimeout);
    auto found = co_await std::move(waiting);
    if (!found) {
        QLOG_ERROR(kRuntimeLogTarget, "Unable to preview first take: {}", found.error().message());
        // Running out of time counts as success for the caller, since a project without takes is
        // an ordinary case.
        co_return base::Status();
    }
    store::GenericCommand command{
        .kind = store::CommandKind::ProjectTakePreviewDialogOpen{store::TakePreviewDialog{
            std::move(found->scene_id), std::move(found->take_id), std::nullopt}},
        .scope = store::Scope(store::ProjectScope{std::move(found->project_id)}),
    };
    auto sending = commands.send(std::move(command));
    if (auto sent = co_await std::move(sending); !sent) co_return base::fail("unable to send command");
    co_return base::Status();
}

}  // namespace quenda::process::main::runtime
