/*
 * Checks the system's capture permissions in a task worker and queues a state update when the
 * result has changed. One spawned task owns the last result and goes through start check, timer
 * ticks and queued refreshes one after the other. The handle shares only the task actor and the
 * request channel with it, and asking the system for a permission bypasses that channel
 * altogether.
 */
#include "process/main/runtime/actors/permission/permission_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/ticks.hpp"

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/model/descriptors.hpp>
#include <quenda/store/model/tasks_descriptors.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::permission {
namespace {

namespace K = store::variants::CommandKind;

struct PermissionActorTask {
    task::TaskActorHandle tasks;
    CommandSender commands;
    // Empty until a check has succeeded, which makes the first result count as a change whatever
    // it holds.
    std::optional<store::CheckPermissionsTaskResult> previous;
};

rt::Task<base::Status> check_permissions(PermissionActorTask& state, bool urgent) {
    // Somebody is waiting for an urgent check (the one at start or a requested one); a check from
    // the timer yields to other work.
    const auto priority = urgent ? quenda::task::TaskPriority::Critical : quenda::task::TaskPriority::Background;
    auto creating = state.tasks.create_request(store::CheckPermissionsTaskArgs{}, priority);
    auto request = co_await std::move(creating);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto executing = task::execute_typed<store::CheckPermissionsTaskResult>(state.tasks, std::move(*request));
    auto result = co_await std::move(executing);
    if (!result) co_return base::fail(result.error().message());

    const bool changed = !state.previous || *state.previous != *result;
    // Remembered before the update is sent. If the send fails, the check fails with it, so there
    // is no later check that would have to send this result again.
    state.previous = *result;
    if (!changed) co_return base::Status();
    store::Permissions permissions = permissions_of(*result);
    QLOG_INFO(kLogTarget, "Permissions changed: {}", json::debug_text(permissions));
    auto sending = state.commands.send(store::GenericCommand{.kind = K::AppPermissionsUpdate{std::move(permissions)}});
    auto sent = co_await std::move(sending);
    if (!sent) co_return base::fail("Failed to queue permissions", sent.error().to_error());
    co_return base::Status();
}

rt::Task<base::Status> serve(PermissionActorTask state, rt::mpsc::Receiver<Refresh> requests) {
    // The first check is done before the timer exists, so the state gets its permissions without
    // waiting for a period. `state` lives in this coroutine's frame; the checks borrow it by
    // reference and are awaited before the frame ends.
    auto first = check_permissions(state, true);
    if (auto checked = co_await std::move(first); !checked) co_return checked;

    rt::Interval ticks(kCheckPeriod, rt::MissedTickBehavior::Delay, rt::current_clock());
    auto looping = on_each_tick_or_request(ticks, requests, [&](bool requested) {
        // `requested` is true for a queued refresh and false for a tick, and becomes the urgency
        // of the check.
        return check_permissions(state, requested);
    });
    co_return co_await std::move(looping);
}

rt::Task<void> run(PermissionActorTask state, rt::mpsc::Receiver<Refresh> requests, rt::CancellationToken quitting) {
    auto serving = serve(std::move(state), std::move(requests));
    auto served = co_await std::move(serving);
    // Once the quit has begun, the queue closed under the actor is the quit's doing.
    if (!served && !quitting.is_cancelled())
        QLOG_ERROR(kLogTarget, "Failed to initialize permission actor: {}", served.error().joined());
}

}  // namespace

rt::Task<base::Status> PermissionActor::refresh() const { return queue_request(requests, Refresh{}); }

rt::Task<base::Status> PermissionActor::request_permissions(store::RequestPermissionsTaskArgs kind) const {
    auto creating = tasks.create_request(kind, quenda::task::TaskPriority::Critical);
    auto request = co_await std::move(creating);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The result type is named only to have the answer decoded and a failure noticed; the state
    // does not change until a check sees the new permission.
    auto executing = task::execute_typed<store::RequestPermissionsTaskResult>(tasks, std::move(*request));
    auto result = co_await std::move(executing);
    if (!result) co_return base::fail(result.error().message());
    co_return base::Status();
}

store::Permissions permissions_of(const store::CheckPermissionsTaskResult& result) {
    store::Permissions permissions;
    // Tells a real answer of "not granted" from a record that has not been filled yet.
    permissions.loaded = true;
    permissions.has_camera_permission = result.camera;
    permissions.has_microphone_permission = result.microphone;
    permissions.has_accessibility_permission = result.accessibility;
    permissions.has_screen_capture_permission = result.screen;
    return permissions;
}

PermissionActor init_permission_actor(task::TaskActorHandle tasks, CommandSender commands, rt::CancellationToken quitting) {
    auto [sender, receiver] = rt::mpsc::channel<Refresh>(kRequestCapacity);
    // The task handle is copied here and moved below, since both the actor and the returned handle
    // need one.
    rt::spawn(run(PermissionActorTask{tasks, std::move(commands), std::nullopt}, std::move(receiver), std::move(quitting)));
    return PermissionActor{std::move(tasks), std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::permission
