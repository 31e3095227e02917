#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/lifecycle.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/helpers/project_bundles.hpp"
#include "util/paths.hpp"

#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/log/log.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

namespace K = store::variants::CommandKind;
using helpers::ProjectBundleEntry;

store::GenericCommand unscoped(store::CommandKind kind) { return store::GenericCommand{.kind = std::move(kind)}; }

// The bundles of the projects folder in use, then those of the default folder when that is
// another one (a bundle under both is listed twice), newest first.
rt::Task<base::Result<std::vector<ProjectBundleEntry>>> collect_candidates(store::StoreManager manager) {
    auto resolving = path::resolve_projects_directory(std::move(manager));
    auto folder = co_await std::move(resolving);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    std::vector<ProjectBundleEntry> found;
    if (auto walked = helpers::find_project_bundles(*folder, found); !walked) co_return std::unexpected(std::move(walked.error()));
    auto fallback = util::paths::default_projects_directory();
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    if (*fallback != *folder) {
        if (auto walked = helpers::find_project_bundles(*fallback, found); !walked)
            co_return std::unexpected(std::move(walked.error()));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const ProjectBundleEntry& a, const ProjectBundleEntry& b) { return a.modified > b.modified; });
    co_return found;
}

// One candidate as a recent project; none when it does not open or load (logged). A time
// before 1970 fails the whole refresh.
rt::Task<base::Result<std::optional<store::RecentProject>>> resolve_recent_project(ProjectBundleEntry candidate) {
    auto opening = open_project_directory(candidate.path);
    auto handle = co_await std::move(opening);
    if (!handle) {
        QLOG_ERROR(kLogTarget, "Failed to open project handle for recent projects resolution: {}", handle.error().debug());
        co_return std::nullopt;
    }
    auto loading = load_project(handle->database);
    auto project = co_await std::move(loading);
    if (!project) {
        QLOG_ERROR(kLogTarget, "Failed to load project for recent projects resolution: {}", project.error().detailed());
        co_return std::nullopt;
    }
    const auto since_epoch = candidate.modified.time_since_epoch();
    if (since_epoch.count() < 0)
        co_return base::fail("Modification time of " + candidate.path.string() + " is before 1970");
    const double seconds = std::chrono::duration<double>(since_epoch).count();
    co_return store::RecentProject{.id = std::move(project->id),
                                   .name = std::move(project->name),
                                   .path = candidate.path.string(),
                                   .last_modified_at = seconds};
}

rt::Task<base::Result<std::vector<store::RecentProject>>> recent_projects(store::StoreManager manager) {
    auto collecting = collect_candidates(std::move(manager));
    auto candidates = co_await std::move(collecting);
    if (!candidates) co_return std::unexpected(std::move(candidates.error()));
    if (candidates->size() > kRecentProjectsLimit) candidates->resize(kRecentProjectsLimit);
    std::vector<store::RecentProject> projects;
    for (ProjectBundleEntry& candidate : *candidates) {
        auto resolving = resolve_recent_project(std::move(candidate));
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        if (*resolved) projects.push_back(std::move(**resolved));
    }
    co_return projects;
}

}  // namespace

rt::Task<base::Status> refresh_recent_projects(ProjectActorState state) {
    auto loading = send_command(state.commands, unscoped(K::RecentProjectsStatusUpdate{store::RecentProjectsStatus::Loading{}}));
    if (auto sent = co_await std::move(loading); !sent) co_return sent;
    QLOG_INFO(kLogTarget, "Refreshing recent projects...");
    auto refreshing = recent_projects(state.store_manager);
    auto projects = co_await std::move(refreshing);
    if (projects) {
        QLOG_INFO(kLogTarget, "Refreshed recent projects: {}", projects->size());
        auto updating = send_command(state.commands, unscoped(K::RecentProjectsUpdate{
                                                         .status = store::RecentProjectsStatus::Loaded{},
                                                         .projects = std::move(*projects)}));
        co_return co_await std::move(updating);
    }
    const base::Error& error = projects.error();
    QLOG_ERROR(kLogTarget, "Failed to refresh recent projects: {}", error.detailed());
    error_reporting::capture_error_with_message(error, "Failed to refresh recent projects");
    auto failing = send_command(state.commands, unscoped(K::RecentProjectsStatusUpdate{
                                                    store::RecentProjectsStatus::Error{.error = error.message()}}));
    co_return co_await std::move(failing);
}

}  // namespace quenda::process::main::runtime::actors::project
