#pragma once

// The permission actor: keeps the state's capture permissions in step with the system's. It
// checks at start, every 10 seconds and on request ("check_permissions" in a task worker),
// and queues "app.permissions.update" when a result differs from the one before. A request
// for one permission runs "request_permissions" in the caller's task. The first failed check
// ends the actor (logged).

#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quenda::process::main::runtime::actors::permission {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::permission";
inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::chrono::seconds kCheckPeriod{10};

// Asks for an urgent check.
struct Refresh {};

// Cloneable; held by the runtime and the command handlers.
struct PermissionActor {
    task::TaskActorHandle tasks;
    rt::mpsc::Sender<Refresh> requests;

    // Queues an urgent check; fails once the actor has ended.
    [[nodiscard]] rt::Task<base::Status> refresh() const;
    // Runs one "request_permissions" of the kind and waits for it; its answer is dropped
    // (the next check shows what changed).
    [[nodiscard]] rt::Task<base::Status> request_permissions(store::RequestPermissionsTaskArgs kind) const;
};

// The state's record of a check.
[[nodiscard]] store::Permissions permissions_of(const store::CheckPermissionsTaskResult& result);

// Starts the actor on the current runtime; returns at once. Once `quitting` is cancelled its end
// by a closed queue is not said.
PermissionActor init_permission_actor(task::TaskActorHandle tasks, CommandSender commands, rt::CancellationToken quitting = {});

}  // namespace quenda::process::main::runtime::actors::permission
