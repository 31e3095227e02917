#pragma once

// The recovery actor: repairs the media file of one recorded media at a time. Each accepted
// request starts a detached run that lists the media in its project's recovery dialog, marks
// it Recovering, runs the "recover_media" task and ends with Ready and the new duration, or
// Error. A media id stays in the in-progress set from its acceptance to its run's end, so a
// media never has two runs at once.

#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quenda::process::main::runtime::actors::recovery {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::recovery";
inline constexpr std::size_t kRecoveryQueueCapacity = 32;

struct RecoveryRequest {
    std::string media_id;
    std::string project_id;
};

using InProgressSet = std::unordered_set<std::string, base::FxHash, std::equal_to<>>;
using SharedInProgressSet = std::shared_ptr<rt::Mutex<InProgressSet>>;

// The project actor starts after this one: the runtime's start puts its handle here once it
// has, before any recovery can be asked for.
class ProjectActorSlot {
public:
    void set(project::ProjectActorHandle handle);
    [[nodiscard]] std::optional<project::ProjectActorHandle> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<project::ProjectActorHandle> handle_;
};
using SharedProjectActorSlot = std::shared_ptr<ProjectActorSlot>;

// What the loop holds and clones into every run.
struct RecoveryActorContext {
    store::StoreManager store_manager;
    CommandSender commands;
    task::TaskActorHandle tasks;
    SharedProjectActorSlot project;
    SharedInProgressSet in_progress;
};

// Cloneable; the actor's loop ends once every handle is gone.
struct RecoveryActorHandle {
    rt::mpsc::Sender<RecoveryRequest> requests;
    SharedProjectActorSlot project;

    // Queues the request, waiting for room; fails only when the actor has ended. Success says
    // nothing about the recovery itself.
    [[nodiscard]] rt::Task<base::Status> recover_media(std::string project_id, std::string media_id) const;
    // Hands over the project actor, whose media folders bound where a run may write.
    void set_project_actor(project::ProjectActorHandle handle) const { project->set(std::move(handle)); }
};

// Creates the queue of 32 and the empty in-progress set, and starts the loop on the current
// runtime.
RecoveryActorHandle spawn_recovery_actor(store::StoreManager store_manager, CommandSender commands,
                                         task::TaskActorHandle tasks);

// Takes one request at a time; a request for a media in progress is warned about and
// dropped, any other starts a detached run. Ends when the queue closes.
rt::Task<void> run_recovery_actor(RecoveryActorContext context, rt::mpsc::Receiver<RecoveryRequest> requests);

// One run, from the recovery dialog to the final status; removes its media id from the
// in-progress set however it ends.
rt::Task<void> run_media_recovery(RecoveryRequest request, RecoveryActorContext context);

// Whether `location` names a file directly inside `medias_folder` (both folders
// canonicalised, the file itself need not exist, and is never a symbolic link).
[[nodiscard]] bool is_in_media_folder(const std::filesystem::path& location, const std::filesystem::path& medias_folder);

}  // namespace quenda::process::main::runtime::actors::recovery
