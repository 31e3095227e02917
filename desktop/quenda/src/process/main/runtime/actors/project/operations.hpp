#pragma once

// The work behind the project actor's requests, run on the actor's task one request at a
// time (a project's close, rename, delete and saves and the quit's save on tasks of their own,
// once taken up there): the loading sessions and storage status the interface shows, saving,
// opening from a path, creating, and the dispatch of one request.

#include "process/main/runtime/actors/project/project_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenda::process::main::runtime::actors::project {

// One long operation shown by the interface until it is closed (or failed).
struct LoadingSessionHandle {
    std::string id;
    CommandSender commands;
};

[[nodiscard]] rt::Task<base::Result<LoadingSessionHandle>> start_project_loading_session(CommandSender commands,
                                                                                         std::string message);
[[nodiscard]] rt::Task<base::Status> close_project_loading_session(LoadingSessionHandle session);
// The session stays in the store, in state Error.
[[nodiscard]] rt::Task<base::Status> fail_project_loading_session(LoadingSessionHandle session, std::string error);
[[nodiscard]] rt::Task<base::Status> set_project_storage_status(CommandSender commands, std::string project_id,
                                                                store::ProjectStorageStatus status);

// Writes the store's copy of the project into its database, `dirty` cleared before the copy is
// taken; a failed write leaves `dirty` set when it was. The caller holds the project's turn.
[[nodiscard]] rt::Task<base::Status> save_project(ProjectActorState state, std::string project_id);

// The ids of the open projects with unsaved changes, in the map's order.
[[nodiscard]] rt::Task<std::vector<std::string>> dirty_projects(ProjectHandles project_handles);

// The open project whose folder `path` names (the folder, spelled any way, or a file in it such
// as its "project.qdproj"), or the map's end. An open project whose folder cannot be resolved
// is skipped.
[[nodiscard]] ProjectHandleMap::const_iterator find_open_project_at(const ProjectHandleMap& handles,
                                                                    const std::filesystem::path& path);

// Opens (or, when asked, creates) the project at a folder or its "project.qdproj",
// focusing it instead when it is already open.
[[nodiscard]] rt::Task<base::Result<OpenedProject>> open_project_from_path(
    ProjectActorState state, std::filesystem::path project_path,
    std::optional<std::optional<std::string>> create_if_not_exist);

// A new project from the template (or "empty") in a new bundle folder named by the local
// date and time.
[[nodiscard]] rt::Task<base::Result<OpenedProject>> create_project(ProjectActorState state,
                                                                   std::optional<std::string> template_name);

// Runs one request to its end, or takes it up: a close, a rename, a delete or a save then goes on
// on a task of its own, and a request that reaches a project whose close, rename or delete is
// under way is queued again once that has ended. The error is what the loop logs.
[[nodiscard]] rt::Task<base::Status> handle_request(ProjectActorState state, ProjectActorRequest request);

// None, or Some("name").
[[nodiscard]] std::string debug_template(const std::optional<std::string>& template_name);

// The local date and time as "%Y-%m-%d %H-%M-%S".
[[nodiscard]] std::string local_time_name();

}  // namespace quenda::process::main::runtime::actors::project
