#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/folder_calls.hpp"
#include "process/main/runtime/actors/project/lifecycle.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/helpers/project_bundles.hpp"
#include "util/paths.hpp"

#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/folder_calls/listing.hpp>
#include <quenda/log/log.hpp>

#include <dirent.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

namespace K = store::variants::CommandKind;
using helpers::ProjectBundleEntry;

store::GenericCommand unscoped(store::CommandKind kind) { return store::GenericCommand{.kind = std::move(kind)}; }

using helpers::FolderStat;

// A folder as the file system knows it, whatever path led there.
struct WalkedFolder {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const WalkedFolder&, const WalkedFolder&) = default;
};

// The looks at a listing's entries under way at once, from the one the search takes next on: the
// entries that do not answer among them cost one bound together, and a folder of thousands
// starts no more threads than this.
constexpr std::size_t kLooksAhead = 32;

rt::Task<base::Result<std::optional<FolderStat>>> look_at_entry(fs::path path) {
    auto looking = folder_call<std::optional<FolderStat>>(path, [path] {
        return base::Result<std::optional<FolderStat>>(helpers::folder_stat(path));
    });
    co_return co_await std::move(looking);
}

// The search of the bundles below `folder`, each look beside the loop within the bound and the
// looks at one listing side by side: a folder below the start or a bundle that does not answer
// is skipped with an ERROR line naming it, and the search goes on; the start's own listing that
// does not answer fails the search (what it would find is unknown, not nothing). `descent` holds
// the folders from the start down to `folder`.
rt::Task<base::Status> walk(fs::path folder, std::vector<WalkedFolder> descent, std::vector<ProjectBundleEntry>& found) {
    // The listing in parts, each a call about the folder: a folder of many entries on a slow
    // drive is listed whole.
    auto listing = folder_calls::list_in_parts(folder);
    auto listed = co_await std::move(listing);
    if (!listed && descent.size() == 1) co_return std::unexpected(std::move(listed.error()));
    if (!listed) {
        QLOG_ERROR(kLogTarget, "Failed to search a folder for recent projects: {}", listed.error().detailed());
        co_return base::Status{};
    }
    if (!*listed) co_return base::fail(base::os_error(listed->error().value()));
    // The listing's own kind of each entry: a plain file is no folder and needs no look. It is
    // read from the listing alone, never by a look at the entry, so that an entry whose drive
    // does not answer holds its own look and not the listing of its siblings.
    std::vector<fs::path> entries;
    for (const folder_calls::ListedEntry& entry : **listed) {
        if (entry.type == DT_DIR || entry.type == DT_LNK || entry.type == DT_UNKNOWN) entries.push_back(folder / entry.name);
    }
    std::vector<rt::JoinHandle<base::Result<std::optional<FolderStat>>>> looks;
    looks.reserve(entries.size());
    for (std::size_t at = 0; at < entries.size(); ++at) {
        while (looks.size() < entries.size() && looks.size() < at + kLooksAhead)
            looks.push_back(rt::spawn(look_at_entry(entries[looks.size()])));
        const fs::path& path = entries[at];
        auto joining = std::move(looks[at]);
        auto joined = co_await std::move(joining);
        if (!joined) {
            QLOG_ERROR(kLogTarget, "Failed to search a folder for recent projects: background task failed");
            continue;
        }
        base::Result<std::optional<FolderStat>>& looked = *joined;
        if (!looked) {
            QLOG_ERROR(kLogTarget, "Failed to search a folder for recent projects: {}", looked.error().detailed());
            continue;
        }
        if (!*looked) continue;
        const FolderStat& st = **looked;
        if (path.extension() == ".qdprojbundle") found.push_back({path, st.modified});
        // A folder already being searched is not entered again: that is a link loop.
        const WalkedFolder id{st.dev, st.ino};
        if (std::find(descent.begin(), descent.end(), id) != descent.end()) continue;
        std::vector<WalkedFolder> deeper = descent;
        deeper.push_back(id);
        auto searching = walk(path, std::move(deeper), found);
        if (auto searched = co_await std::move(searching); !searched) co_return searched;
    }
    co_return base::Status{};
}

// The search of one starting folder: a missing or unreadable one yields nothing; one that does
// not answer fails the search.
rt::Task<base::Status> find_bundles(fs::path folder, std::vector<ProjectBundleEntry>& found) {
    auto looking = folder_call<std::optional<FolderStat>>(folder, [folder] {
        return base::Result<std::optional<FolderStat>>(helpers::folder_stat(folder));
    });
    auto looked = co_await std::move(looking);
    if (!looked) co_return std::unexpected(std::move(looked.error()));
    if (!*looked) co_return base::Status{};
    std::vector<WalkedFolder> descent{{(*looked)->dev, (*looked)->ino}};
    auto walking = walk(std::move(folder), std::move(descent), found);
    co_return co_await std::move(walking);
}

// The bundles of the projects folder in use, then those of the default folder when that is
// another one (a bundle under both is listed twice), newest first. The settings name the folder in
// use: waited for as `settings` says.
rt::Task<base::Result<std::vector<ProjectBundleEntry>>> collect_candidates(store::StoreManager manager,
                                                                         path::SettingsWait settings) {
    auto resolving = path::projects_folder_once_settings_loaded(std::move(manager), std::move(settings));
    auto folder = co_await std::move(resolving);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    std::vector<ProjectBundleEntry> found;
    auto walking = find_bundles(*folder, found);
    if (auto walked = co_await std::move(walking); !walked) co_return std::unexpected(std::move(walked.error()));
    auto fallback = co_await path::default_projects_directory();
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    if (*fallback != *folder) {
        auto walking_fallback = find_bundles(*fallback, found);
        if (auto walked = co_await std::move(walking_fallback); !walked) co_return std::unexpected(std::move(walked.error()));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const ProjectBundleEntry& a, const ProjectBundleEntry& b) { return a.modified > b.modified; });
    co_return found;
}

// One candidate's project rows; none when it does not open or its rows cannot be read (logged).
rt::Task<base::Result<std::optional<store_persistence::ProjectRows>>> read_recent_project(ProjectBundleEntry candidate) {
    // A new project still being written is no recent one yet: the next refresh lists it.
    if (being_made(candidate.path)) co_return std::nullopt;
    auto opening = open_project_directory(candidate.path);
    auto handle = co_await std::move(opening);
    if (!handle) {
        QLOG_ERROR(kLogTarget, "Failed to open project handle for recent projects resolution: {}", handle.error().debug());
        co_return std::nullopt;
    }
    auto reading = read_project_rows(handle->database);
    auto rows = co_await std::move(reading);
    if (!rows) {
        QLOG_ERROR(kLogTarget, "Failed to load project for recent projects resolution: {}", rows.error().detailed());
        co_return std::nullopt;
    }
    co_return std::move(*rows);
}

// The candidate read on a task of its own within the bound (one that does not answer is skipped
// as one that does not open), then its rows parsed outside it; none when it does not open or
// load (logged). A time before 1970 fails the whole refresh.
rt::Task<base::Result<std::optional<store::RecentProject>>> bounded_recent_project(ProjectBundleEntry candidate) {
    fs::path bundle = candidate.path;
    auto reading = within_bound(bundle, read_recent_project(candidate));
    auto read = co_await std::move(reading);
    if (!read && is_unanswered(read.error())) {
        QLOG_ERROR(kLogTarget, "Failed to open project handle for recent projects resolution: {}", read.error().detailed());
        co_return std::nullopt;
    }
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return std::nullopt;
    auto decoding = decode_project(std::move(**read));
    auto project = co_await std::move(decoding);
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

rt::Task<base::Result<std::vector<store::RecentProject>>> recent_projects(store::StoreManager manager,
                                                                          path::SettingsWait settings) {
    auto collecting = collect_candidates(std::move(manager), std::move(settings));
    auto candidates = co_await std::move(collecting);
    if (!candidates) co_return std::unexpected(std::move(candidates.error()));
    if (candidates->size() > kRecentProjectsLimit) candidates->resize(kRecentProjectsLimit);
    // Each bundle is read at once on a task of its own; the answers are taken in the list's order.
    std::vector<rt::JoinHandle<base::Result<std::optional<store::RecentProject>>>> reads;
    reads.reserve(candidates->size());
    for (ProjectBundleEntry& candidate : *candidates) reads.push_back(rt::spawn(bounded_recent_project(std::move(candidate))));
    std::vector<store::RecentProject> projects;
    std::optional<base::Error> failed;
    for (auto& read : reads) {
        auto joining = std::move(read);
        auto joined = co_await std::move(joining);
        if (!joined) {
            if (!failed) failed = base::Error("background task failed");
            continue;
        }
        if (!*joined) {
            if (!failed) failed = std::move(joined->error());
            continue;
        }
        if (**joined) projects.push_back(std::move(***joined));
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return projects;
}

}  // namespace

rt::Task<base::Result<std::vector<ProjectBundleEntry>>> find_project_bundles(fs::path folder) {
    std::vector<ProjectBundleEntry> found;
    auto walking = find_bundles(std::move(folder), found);
    if (auto walked = co_await std::move(walking); !walked) co_return std::unexpected(std::move(walked.error()));
    co_return found;
}

rt::Task<base::Status> refresh_recent_projects(ProjectActorState state) {
    const std::uint64_t refresh = state.refreshes->begin();
    auto loading = send_command(state.commands, unscoped(K::RecentProjectsStatusUpdate{store::RecentProjectsStatus::Loading{}}));
    if (auto sent = co_await std::move(loading); !sent) co_return sent;
    QLOG_INFO(kLogTarget, "Refreshing recent projects...");
    // The settings name the projects folder: a slow drive under them makes the refresh wait (its
    // status Loading meanwhile), for as long as they load, until their load fails or the quit
    // begins.
    path::SettingsWait settings{state.links.quitting, state.links.settings_load_failed};
    auto refreshing = recent_projects(state.store_manager, std::move(settings));
    auto projects = co_await std::move(refreshing);
    if (state.links.hold_recent_projects) {
        if (std::optional<rt::CancellationToken> held = state.links.hold_recent_projects(refresh)) {
            auto waiting = held->cancelled();
            co_await std::move(waiting);
        }
    }
    // The quit ended its wait: nobody is left to show what it would say.
    if (!projects && state.links.quitting.is_cancelled()) co_return base::Status{};
    // A refresh that began later has said what it found (the list, or why it could not): this
    // older one's is not put over it. Claimed and sent in one step.
    auto claiming = state.refreshes->publishing.lock();
    auto claimed = co_await std::move(claiming);
    if (!state.refreshes->publish(refresh)) {
        QLOG_INFO(kLogTarget, "Dropped an older refresh of recent projects: a later one has ended");
        co_return base::Status{};
    }
    if (projects) {
        QLOG_INFO(kLogTarget, "Refreshed recent projects: {}", projects->size());
        auto updating = send_command(state.commands, unscoped(K::RecentProjectsUpdate{
                                                         .status = store::RecentProjectsStatus::Loaded{},
                                                         .projects = std::move(*projects)}));
        co_return co_await std::move(updating);
    }
    // The last list stays: only the status tells of the failure.
    const base::Error& error = projects.error();
    QLOG_ERROR(kLogTarget, "Failed to refresh recent projects: {}", error.detailed());
    error_reporting::capture_error_with_message(error, "Failed to refresh recent projects");
    auto failing = send_command(state.commands, unscoped(K::RecentProjectsStatusUpdate{
                                                    store::RecentProjectsStatus::Error{.error = error.message()}}));
    co_return co_await std::move(failing);
}

}  // namespace quenda::process::main::runtime::actors::project
