#pragma once

// The work behind the project actor's requests, taken up on the actor's task one request at a
// time and run on tasks of their own where they wait on a drive: the loading sessions and
// storage status the interface shows, saving, opening from a path, creating, and the dispatch of
// one request.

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

// The open project whose folder, as resolved at its open, is `resolved` (resolved_folder's form),
// or whose folder's identity at its open is `identity` (a second spelling of it, as a bind mount
// gives), or the map's end. Touches no drive.
[[nodiscard]] ProjectHandleMap::const_iterator find_open_project_in(const ProjectHandleMap& handles,
                                                                    const std::filesystem::path& resolved,
                                                                    const std::optional<FolderIdentity>& identity);

// What an open's path names, found beside the loop within the bound: the folder it opens (the path
// itself when it is a folder, or missing and a creation is asked for; the parent of a
// "project.qdproj"-style file) and its resolved form.
[[nodiscard]] rt::Task<base::Result<ResolvedFolder>> resolve_open_folder(std::filesystem::path project_path,
                                                                         bool create_if_missing);

// The folder a rename's, a delete's or a duplicate's path names (a file names the folder it lies
// in), found beside the loop within the bound.
[[nodiscard]] rt::Task<base::Result<ResolvedFolder>> resolve_request_folder(std::filesystem::path project_path);

// Opens (or, when asked, creates) the project at a folder or its "project.qdproj",
// focusing it instead when it is already open.
// `folder` is the path's resolution (resolve_open_folder's, its failure the open's); without
// it, the path is resolved first (a rename's reopen, off the loop).
[[nodiscard]] rt::Task<base::Result<OpenedProject>> open_project_from_path(
    ProjectActorState state, std::filesystem::path project_path,
    std::optional<std::optional<std::string>> create_if_not_exist, FolderResolution folder = std::nullopt);

// A new project from the template (or "empty") in a new bundle folder named by the local
// date and time.
[[nodiscard]] rt::Task<base::Result<OpenedProject>> create_project(ProjectActorState state,
                                                                   std::optional<std::string> template_name);

// Takes one request up: what waits on a drive (an open, a close, a rename, a delete, a copy, a
// media delete, a save, a refresh) then goes on on a task of its own, and a request that reaches
// a project whose close, rename or delete (or its folder's open) is under way is queued again
// once that has ended. The error is what the loop logs.
[[nodiscard]] rt::Task<base::Status> handle_request(ProjectActorState state, ProjectActorRequest request);

// None, or Some("name").
[[nodiscard]] std::string debug_template(const std::optional<std::string>& template_name);

// The local date and time as "%Y-%m-%d %H-%M-%S".
[[nodiscard]] std::string local_time_name();

}  // namespace quenda::process::main::runtime::actors::project
