#pragma once

// The media actor: when a project opens, points its media records at the files of its media
// folder and hands the medias an interrupted recording left unfinished to the recovery
// actor. Each project's requests one at a time, in order, beside those of other projects; the
// caller only learns whether the request was queued.

#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace quenda::process::main::runtime::actors::media {

inline constexpr std::size_t kMediaQueueCapacity = 16;
// How long the store gets to show the new locations before recovery is asked anyway.
inline constexpr rt::Duration kLocationWait = std::chrono::seconds(2);

// Cloneable; the actor ends once every handle is gone. The store, the task actor and the
// project actor serve the page's media requests.
struct MediaActorHandle {
    store::StoreManager store_manager;
    task::TaskActorHandle tasks;
    project::ProjectActorHandle projects;
    rt::mpsc::Sender<project::OpenedProject> requests;

    // Queues the project, waiting for room; fails only when the actor has ended.
    [[nodiscard]] rt::Task<base::Status> resolve_medias(project::OpenedProject project) const;
};

struct MediaActor {
    store::StoreManager store_manager;
    CommandSender commands;
    recovery::RecoveryActorHandle recovery;
};

// Creates the queue of 16 and starts the loop on the current runtime.
MediaActorHandle init_media_actor(store::StoreManager store_manager, task::TaskActorHandle tasks,
                                  project::ProjectActorHandle projects, CommandSender commands,
                                  recovery::RecoveryActorHandle recovery);

// Resolves each request on a task of its own once the one before it of the same project has
// ended, logging failures; ends when the queue closes.
rt::Task<void> run_media_actor(MediaActor actor, rt::mpsc::Receiver<project::OpenedProject> requests);

// The resolution of one request, after `before` (the project's previous one) has ended.
rt::Task<void> resolve_in_turn(MediaActor actor, project::OpenedProject project,
                               std::optional<rt::JoinHandle<void>> before);

// One project: lookup, commands, then recovery of the unfinished medias.
rt::Task<base::Status> resolve_project_medias(MediaActor actor, project::OpenedProject project);

}  // namespace quenda::process::main::runtime::actors::media
