#pragma once

// The rest of a project's life: closing, renaming (with retried moves), deleting, duplicating,
// deleting a project's media files and rebuilding the list of recent projects, each on a task of
// its own once it has taken what it works on on the actor's task.

#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/helpers/project_bundles.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/task.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenda::process::main::runtime::actors::project {

inline constexpr int kRenameAttempts = 10;
inline constexpr std::chrono::milliseconds kRenameInitialDelay{100};
inline constexpr double kRenameDelayGrowth = 1.5;
inline constexpr std::chrono::milliseconds kRenameMaxDelay{10'000};
inline constexpr std::chrono::seconds kRenameTimeout{120};
inline constexpr std::size_t kRecentProjectsLimit = 10;
// How often a close that waits for its closing flag to reach the store looks whether the command
// queue has gone, or the store has let the project go, meanwhile.
inline constexpr std::chrono::milliseconds kClosingFlagRecheck{100};

// A project taken by its close, its rename or its delete, for the operation's whole run: the
// project's turn (when it was open) and the token the operation's end cancels (its entry of
// ProjectTakes).
struct ProjectTake {
    std::optional<std::string> project_id;  // always a close's
    std::shared_ptr<rt::Mutex<>> turn;      // none when the project was not open
    rt::CancellationToken ended;
};

// "Project not found: <id>": a close, rename or delete whose project is not open or taken already.
[[nodiscard]] base::Status project_not_found(const std::string& project_id);

// Takes up the close of an open project that no close, rename or delete has taken already (under
// the map's write lock, waiting on no drive), with its folder as resolved at its open; nothing
// otherwise.
[[nodiscard]] rt::Task<std::optional<ProjectTake>> take_close(ProjectActorState state, std::string project_id);

// Why a rename or a delete could not take its project: its close, rename or delete is under way
// (`name` is the id, else the folder, to name as not found; `renaming` when what is under way is a
// rename), or a copy of it or an open of its folder is, whose end `copying` tells (the request is
// asked again then).
struct TakeRefused {
    std::string name;
    bool renaming = false;
    std::optional<rt::CancellationToken> copying = std::nullopt;
};

// Takes what a rename works on, under the map's write lock and touching no drive: the bundle
// folder (the request's, `resolved` and `identity` being its resolved_folder form and identity
// found beside the loop, else the open project's of `project_id`) and the open project it closes
// (`project_id`, else the one open in that folder as spelled).
[[nodiscard]] rt::Task<std::expected<ProjectTake, TakeRefused>> take_rename(
    ProjectActorState state, std::optional<std::string> project_id, std::optional<std::filesystem::path> project_path,
    std::optional<std::filesystem::path> resolved, std::optional<FolderIdentity> identity);

// The same for a delete, whose project is the one open in the request's folder however spelled
// (none when no project is open there), else `project_id`.
[[nodiscard]] rt::Task<std::expected<ProjectTake, TakeRefused>> take_delete(
    ProjectActorState state, std::optional<std::string> project_id, std::optional<std::filesystem::path> project_path,
    std::optional<std::filesystem::path> resolved, std::optional<FolderIdentity> identity);

// Takes a copy's source (the project of `project_id`, else the one open in the folder, and the
// folder) until end_take: a rename or a delete of it waits meanwhile. Nothing when the source
// names neither.
[[nodiscard]] rt::Task<std::optional<ProjectTake>> take_copy(ProjectActorState state, std::optional<std::string> project_id,
                                                             std::optional<std::filesystem::path> resolved,
                                                             std::optional<FolderIdentity> identity);

// Takes the folder an open loads (resolved_folder's form) until end_take: another open of it,
// or a request reaching it by its folder, waits meanwhile.
[[nodiscard]] rt::Task<ProjectTake> take_open(ProjectActorState state, std::filesystem::path resolved);

// Ends a take: a project it left open is given back to the other requests; then its waiters go on.
[[nodiscard]] rt::Task<void> end_take(ProjectActorState state, ProjectTake take);

// Runs a close taken up, once the project's turn comes (after its save under way): flags the
// project closing, saves it, takes it out of the map and the store, cancels its tasks and tells
// the player and playback actors, the map locked from the removal to the end. A close that
// fails before the removal leaves the project open. Ends the take either way.
[[nodiscard]] rt::Task<base::Status> run_close(ProjectActorState state, ProjectTake take);

// A new project in a new bundle with the source's last saved content, "Copy of " its name,
// and copies of the files of its "medias" folder (that folder's own files only). The bundle is
// built under a hidden name in the projects folder and takes its own only once whole; one that
// fails or is cut short (the quit ends it between two parts of a media) is removed beside the
// request, never waited for.
[[nodiscard]] rt::Task<base::Result<OpenedProject>> duplicate_project(ProjectActorState state,
                                                                      std::optional<std::filesystem::path> project_path,
                                                                      std::optional<std::string> project_id);

// Removes from the projects folder, once the settings name it, the bundles that copies cut short
// by a killed process left under their hidden names, each look and removal within the bound; a
// failure is said at WARN. Nothing once the quit has begun or the settings could not be loaded.
[[nodiscard]] rt::Task<void> sweep_unfinished_copies(ProjectActorState state);

// Moves the bundle to a folder named after the new name (retrying failed moves), writes the
// name into its database and opens it again with its active tool; the open project is closed
// first, under the rename's take (which the caller ends).
[[nodiscard]] rt::Task<base::Result<OpenedProject>> rename_project(ProjectActorState state, RenameProjectParams params,
                                                                   ProjectTake take);

// Removes the bundle folder of the project found at the path (or the open project's) and
// tells the store.
[[nodiscard]] rt::Task<base::Status> delete_project(ProjectActorState state,
                                                    std::optional<std::filesystem::path> project_path,
                                                    std::optional<std::string> project_id);

// The open project whose bundle folder `path` names ("dir/" names "dir"), as a rename by path
// finds the project it closes.
[[nodiscard]] std::optional<std::string> open_project_in_folder(const ProjectHandleMap& handles,
                                                                const std::filesystem::path& path);

// Removes the files (and links to files) directly in an open project's "medias" folder, its
// turn held: the listing and each removal within the bound, a drive that does not answer failing
// it with "The drive did not answer: <medias folder>".
[[nodiscard]] rt::Task<base::Status> delete_project_medias(ProjectActorState state, std::string project_id);

// The project bundles below `folder` (directories whose extension is exactly "qdprojbundle", at
// any depth, bundles inside bundles too) with their modification times, each look a folder call:
// a missing or unreadable start yields none; a folder that cannot be listed ends the search with
// its error; links are followed, but never into a folder already on the path being searched, so
// a link loop ends (a bundle reached through two links is found twice). A folder below the start
// or a bundle whose look does not answer is skipped, said at ERROR; the start's not answering is
// the search's error.
[[nodiscard]] rt::Task<base::Result<std::vector<helpers::ProjectBundleEntry>>> find_project_bundles(std::filesystem::path folder);

// Puts the ten most recently changed bundles of the projects folders into the store. Only a
// failed dispatch is returned; a failed refresh is shown through the store.
[[nodiscard]] rt::Task<base::Status> refresh_recent_projects(ProjectActorState state);

// The wait after failed attempt `attempt` (1 to 9) when `elapsed` has passed since the first.
[[nodiscard]] std::chrono::milliseconds rename_retry_delay(int attempt, rt::Duration elapsed);

// "100ms", "1.139s", "2s".
[[nodiscard]] std::string short_duration_text(std::chrono::milliseconds duration);

}  // namespace quenda::process::main::runtime::actors::project
