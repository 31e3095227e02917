#pragma once

// The work behind the project actor's requests, run on the actor's task one request at a
// time: the loading sessions and storage status the interface shows, saving, opening from
// a path, creating, and the dispatch of one request.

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

// Writes the store's copy of the project into its database and clears `dirty`; a failed
// write leaves `dirty` as it was.
[[nodiscard]] rt::Task<base::Status> save_project(ProjectActorState state, std::string project_id);

// The ids of the open projects with unsaved changes, in the map's order.
[[nodiscard]] rt::Task<std::vector<std::string>> dirty_projects(ProjectHandles project_handles);

// The quit's save of every dirty project, in the map's order: no storage status is shown (the
// command actor has stopped), each save is logged, and a failed one does not stop the others.
// `unwritten` is told what is left to write as it goes.
[[nodiscard]] rt::Task<void> save_dirty_projects_on_quit(ProjectActorState state, UnwrittenProjects unwritten);

// Opens (or, when asked, creates) the project at a folder or its "project.qdproj",
// focusing it instead when it is already open.
[[nodiscard]] rt::Task<base::Result<OpenedProject>> open_project_from_path(
    ProjectActorState state, std::filesystem::path project_path,
    std::optional<std::optional<std::string>> create_if_not_exist);

// A new project from the template (or "empty") in a new bundle folder named by the local
// date and time.
[[nodiscard]] rt::Task<base::Result<OpenedProject>> create_project(ProjectActorState state,
                                                                   std::optional<std::string> template_name);

// Runs one request to its end; the error is what the loop logs.
[[nodiscard]] rt::Task<base::Status> handle_request(ProjectActorState state, ProjectActorRequest request);

// None, or Some("name").
[[nodiscard]] std::string debug_template(const std::optional<std::string>& template_name);

// The local date and time as "%Y-%m-%d %H-%M-%S".
[[nodiscard]] std::string local_time_name();

}  // namespace quenda::process::main::runtime::actors::project
