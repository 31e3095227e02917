#include "process/main/runtime/actors/project/lifecycle.hpp"

#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/folder_calls.hpp"
#include "process/main/runtime/actors/project/operations.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "util/directory.hpp"

#include <quenda/base/fd.hpp>
#include <quenda/folder_calls/listing.hpp>
#include <quenda/folder_calls/mounts.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/routing.hpp>
#include <quenda/store_persistence/project.hpp>
#include <quenda/task/labels.hpp>

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

namespace K = store::variants::CommandKind;

constexpr std::string_view kTaskNotFound = "Task not found: ";

store::GenericCommand project_scoped(store::CommandKind kind, std::string project_id) {
    return store::GenericCommand{.kind = std::move(kind), .scope = store::Scope(store::ProjectScope{std::move(project_id)})};
}

base::Error system_error(std::error_code ec) { return base::Error(ec.message()); }

// A rename's move, as a call about the bundle within the bound: a drive that holds it fails this
// rename, naming the bundle, and holds no thread of the runtime.
rt::Task<base::Status> move_step(SharedFileSteps files, fs::path path, fs::path target) {
    auto stepping = folder_call<std::error_code>(path, [files, path, target]() -> base::Result<std::error_code> {
        return files->move(path, target);
    });
    auto stepped = co_await std::move(stepping);
    if (!stepped) co_return std::unexpected(std::move(stepped.error()));
    if (*stepped) co_return std::unexpected(system_error(*stepped));
    co_return base::Status{};
}

base::Status program_quitting() { return base::fail("The program is quitting"); }

// How long a part of a copy goes on reading once it holds some bytes: the read under way then
// has the rest of the bound to give its own.
constexpr rt::Duration kCopyPartReading = std::chrono::seconds(2);

// One media's copy, part by part, each a call about the source's media folder within the bound:
// a drive that gives nothing for the bound fails this request, naming the folder, and nothing
// else, while a large file on a slow drive that gives each of its reads within the bound still
// copies whole (a part ends early on such a drive, with what it read). The quit ends it between
// two parts.
rt::Task<base::Status> copy_step(SharedFileSteps files, fs::path folder, fs::path path, fs::path target,
                                 rt::CancellationToken quitting) {
    using Read = std::expected<CopyPart, std::error_code>;
    const fs::path into = target.parent_path();
    const rt::Clock clock = rt::current_clock();
    for (std::uintmax_t offset = 0;;) {
        if (quitting.is_cancelled()) co_return program_quitting();
        auto reading = folder_call<Read>(folder, [files, path, offset, clock]() -> base::Result<Read> {
            const rt::Instant until = clock.now() + kCopyPartReading;
            return files->read(path, offset, [clock, until] { return clock.now() >= until; });
        });
        auto read = co_await std::move(reading);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (!*read) co_return std::unexpected(system_error(read->error()));
        auto part = std::make_shared<const CopyPart>(std::move(**read));
        auto writing = folder_call<std::error_code>(
            into, [files, target, offset, part]() -> base::Result<std::error_code> { return files->write(target, offset, *part); });
        auto written = co_await std::move(writing);
        if (!written) co_return std::unexpected(std::move(written.error()));
        if (*written) co_return std::unexpected(system_error(*written));
        offset += part->bytes.size();
        if (part->last) co_return base::Status{};
    }
}

// The folder a request means: its path, else the open project's folder.
rt::Task<base::Result<fs::path>> settle_project_path(ProjectHandles project_handles, std::optional<fs::path> project_path,
                                                     std::optional<std::string> project_id) {
    if (project_path) co_return std::move(*project_path);
    if (!project_id) co_return base::fail("Either project path or project id must be provided");
    auto reading = project_handles->read();
    auto handles = co_await reading;
    const auto it = handles->find(*project_id);
    if (it == handles->end()) co_return base::fail("Project with id " + *project_id + " not found");
    co_return it->second.root_path;
}

// "dir/" names the folder "dir".
fs::path named_folder(const fs::path& path) { return path.has_filename() ? path : path.parent_path(); }

// The running tasks labelled with the project, cancelled. A task that ended by itself
// between the listing and its cancellation is no longer listed when asked again.
rt::Task<base::Status> cancel_project_tasks(std::optional<task::TaskActorHandle> tasks, std::string project_id) {
    if (!tasks) co_return base::Status{};
    for (;;) {
        auto cancelling = tasks->cancel_matching(quenda::task::labels_from_pairs({{"project", project_id}}));
        auto cancelled = co_await std::move(cancelling);
        if (cancelled || !cancelled.error().message().starts_with(kTaskNotFound)) co_return cancelled;
    }
}

// Whether the update flags the project closing.
bool flags_closing(const store::StoreUpdate& update, std::string_view project_id) {
    const auto* records = update.patch();
    if (!records) return false;
    for (const store::GenericPatchRecord& record : *records) {
        const std::string* id = store::routing::project_id(record.patch->scope);
        const auto* patch = record.patch->kind.get_if<store::ProjectPatch>();
        if (id != nullptr && *id == project_id && patch != nullptr && patch->closing == true) return true;
    }
    return false;
}

// Whether the update may have taken a project out of the store: a change outside every
// project's own records.
bool may_drop_projects(const store::StoreUpdate& update) {
    const auto* records = update.patch();
    if (!records) return false;
    for (const store::GenericPatchRecord& record : *records)
        if (store::routing::project_id(record.patch->scope) == nullptr) return true;
    return false;
}

rt::Task<bool> store_holds(store::StoreManager manager, std::string project_id) {
    auto reading = manager.store()->read();
    auto store = co_await reading;
    co_return store::get_project(store->root, project_id) != nullptr;
}

// Flags the project closing and returns once the store has applied the flag: the command actor
// takes its queue in order, so what was queued before it (an ended import's media and take, the
// page's last edit) is in the store by then, for the close's save to write. The reducer skips a
// flag for a project the store no longer holds, so the wait also ends, with "Project not found",
// once the store has let the project go (looked at after any update outside the projects' own
// records, after a lag and at each recheck). A flag the queue took just before it went (the
// command actor's last drain at the program's end) is never applied: once the queue has gone
// nothing more reaches the store, and the close writes what it holds.
//
// The command queue carries the model's commands alone, so no completion of the queue's own
// can mark the flag's application: the store's broadcast is what tells it.
rt::Task<base::Status> flag_closing(ProjectActorState state, std::string project_id) {
    rt::broadcast::Receiver<store::StoreUpdate> updates = state.store_manager.subscribe();
    for (;;) {
        // Subscribed first: a removal after this look comes among the updates below.
        auto looking = store_holds(state.store_manager, project_id);
        if (const bool held = co_await std::move(looking); !held) co_return project_not_found(project_id);
        auto flagging = send_command(state.commands, project_scoped(K::ProjectClosingUpdate{.closing = true}, project_id));
        if (auto sent = co_await std::move(flagging); !sent) co_return sent;
        for (;;) {
            auto next = updates.recv();
            auto recheck = rt::sleep(kClosingFlagRecheck);
            auto either = rt::select(next, recheck);
            auto ready = co_await either;
            bool look = true;
            if (ready.index() == 1) {
                if (state.commands.is_closed()) co_return base::Status{};
            } else {
                auto& update = std::get<0>(ready);
                if (!update && update.error().is_lagged()) break;  // the flag may be among the updates lost: it is sent again
                if (!update) co_return base::Status{};              // the store has gone
                if (flags_closing(*update, project_id)) co_return base::Status{};
                look = may_drop_projects(*update);
            }
            if (!look) continue;
            auto again = store_holds(state.store_manager, project_id);
            if (const bool held = co_await std::move(again); !held) co_return project_not_found(project_id);
        }
    }
}

// Closes the database on a thread of its own, left running: its close waits for its connections'
// threads, one of which a drive that stopped answering may hold for good. Where no thread can
// start it closes here, within the connections' own bound.
void close_apart(sqlite_manager::SqliteManager database) {
    (void)rt::spawn_thread(rt::ThreadOptions{.name = "project-close"},
                           [database = std::move(database)]() mutable { (void)database; });
}

// Lets go of a database, perhaps its last handle, on a thread of its own, and waits for that
// thread: the close there waits for the connections' threads, at most their own bound, so a drive
// that holds the file's close holds neither a runtime worker nor the project map meanwhile, and a
// close the drive answers is over before the request that made it is answered. Where no thread
// can start it closes here, within the same bound.
rt::Task<void> close_database(sqlite_manager::SqliteManager database) {
    auto started = rt::spawn_thread(rt::ThreadOptions{.name = "project-close"}, [database = std::move(database)]() mutable {
        // Dropped in the body: the join handle completes once the body returns, before its captures go.
        const sqlite_manager::SqliteManager last = std::move(database);
        (void)last;
    });
    if (!started) co_return;
    auto ending = std::move(*started);
    (void)co_await std::move(ending);
}

// Whether the project has changes its file does not hold, asked once its closing flag is in the
// store: the loop flags first every update published until then (the edits before the flag among
// them), so that the project's dirty flag holds for them all. Where the loop does not answer, the
// project counts as changed.
rt::Task<bool> changed_since_written(ProjectActorState state, std::string project_id, Reply<void> reply,
                                     rt::oneshot::Receiver<base::Result<void>> flagged) {
    auto asking = state.self.send(ProjectActorRequest(requests::FlagPublished{std::move(reply)}));
    if (auto sent = co_await asking; !sent) co_return true;
    auto answer = co_await flagged;
    if (!answer || !*answer) co_return true;
    auto reading = state.project_handles->read();
    auto handles = co_await reading;
    const auto it = handles->find(project_id);
    co_return it == handles->end() || it->second.dirty;
}

// What a close took out of the project map: how its steps under the map's lock went, and the
// database it let go of, to be closed once the map is free (none at the quit, whose close nobody
// waits for).
struct LeftProject {
    base::Status status;
    std::optional<sqlite_manager::SqliteManager> database;
};

// The close's steps under the project map's lock, held to their end: whoever needs the map waits
// until the other actors have been told, so that nothing of the project registered again
// meanwhile is torn down with it.
rt::Task<LeftProject> leave_open_projects(ProjectActorState state, std::string project_id, bool quitting) {
    auto locking = state.project_handles->write();
    auto handles = co_await locking;
    auto removed = handles->extract(project_id);
    if (!removed) co_return LeftProject{base::fail("Project handle not found for project: " + project_id), std::nullopt};
    LeftProject left{base::Status{}, std::nullopt};
    if (quitting) close_apart(std::move(removed.mapped().database));
    else left.database.emplace(std::move(removed.mapped().database));
    auto closing = send_command(state.commands, project_scoped(K::ProjectClose{}, project_id));
    if (auto sent = co_await std::move(closing); !sent) {
        left.status = std::move(sent);
        co_return std::move(left);
    }
    QLOG_INFO(kLogTarget, "Notifying actors about project close...");

    // The project has left the store: a failed cancellation must not keep its playback going,
    // so the actors are told first and the failure returned after.
    auto cancelling = cancel_project_tasks(state.links.tasks, project_id);
    base::Status cancelled = co_await std::move(cancelling);
    if (state.links.player) {
        auto telling = state.links.player->tear_down_project(project_id);
        if (auto told = co_await std::move(telling); !told) {
            left.status = std::move(told);
            co_return std::move(left);
        }
    }
    if (state.links.playback) {
        auto telling = state.links.playback->project_closed(project_id);
        if (auto told = co_await std::move(telling); !told) {
            left.status = std::move(told);
            co_return std::move(left);
        }
    }
    left.status = std::move(cancelled);
    co_return std::move(left);
}

using TurnGuard = rt::MutexGuard<std::monostate>;

// A write of the project that keeps its turn until the write returns, however long that is.
rt::Task<base::Status> save_keeping_turn(ProjectActorState state, std::string project_id, std::shared_ptr<TurnGuard> turn) {
    auto saving = save_project(std::move(state), std::move(project_id));
    base::Status saved = co_await std::move(saving);
    turn.reset();
    co_return saved;
}

// The close's save, within the bound about the project's folder: a drive that holds the write
// fails the close with "The drive did not answer: <folder>", and the project stays open. The
// write left to its drive keeps the project's turn until it returns, so that no other write of
// the project (the quit's among them, which names it while it waits) runs beside it.
rt::Task<base::Status> save_for_close(ProjectActorState state, std::string project_id, std::shared_ptr<TurnGuard> turn) {
    std::optional<fs::path> folder;
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        if (const auto it = handles->find(project_id); it != handles->end()) folder = it->second.root_path;
    }
    if (!folder) co_return co_await save_keeping_turn(std::move(state), std::move(project_id), std::move(turn));
    auto saving = within_bound(*folder, save_keeping_turn(std::move(state), std::move(project_id), std::move(turn)));
    co_return co_await std::move(saving);
}

// The close's own steps, its turn held. At the quit a project with nothing unsaved is not
// written: its file holds all of it, and a drive that stopped answering would hold the quit for a
// write of nothing. Its database is then closed on a thread of its own, which nobody waits for;
// otherwise the close waits for that thread (close_database) once the map is free.
rt::Task<base::Status> close_held(ProjectActorState state, std::string project_id, TurnGuard taken_turn) {
    const auto turn = std::make_shared<TurnGuard>(std::move(taken_turn));
    auto flagging = flag_closing(state, project_id);
    if (auto flagged = co_await std::move(flagging); !flagged) co_return flagged;
    const bool quitting = state.links.quitting.is_cancelled();
    bool write = true;
    if (quitting) {
        auto channel = rt::oneshot::channel<base::Result<void>>();
        auto looking = changed_since_written(state, project_id, std::move(channel.first), std::move(channel.second));
        write = co_await std::move(looking);
        if (!write) QLOG_INFO(kLogTarget, "Project {} has nothing unsaved: not written at the quit", project_id);
    }
    if (write) {
        auto saving = save_for_close(state, project_id, turn);
        if (auto saved = co_await std::move(saving); !saved) co_return saved;
    }
    auto leaving = leave_open_projects(std::move(state), std::move(project_id), quitting);
    LeftProject left = co_await std::move(leaving);
    if (left.database) {
        auto closing = close_database(std::move(*left.database));
        co_await std::move(closing);
    }
    co_return std::move(left.status);
}

struct MediaEntry {
    fs::path path;
    bool regular_file = false;
};

// The media folder's entries: its listing in parts, each a call about the folder, so that a
// folder of many medias on a slow drive is listed whole; a link, or an entry the listing gives no
// kind for, looked at in a call of its own (a link counts as what it points to).
rt::Task<base::Result<std::vector<MediaEntry>>> list_medias_blocking(fs::path folder) {
    auto listing = folder_calls::list_in_parts(folder);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (!*listed) co_return base::fail(system_error(listed->error()).context("Failed to list " + folder.string()));
    std::vector<MediaEntry> entries;
    for (const folder_calls::ListedEntry& entry : **listed) {
        fs::path path = folder / entry.name;
        bool regular = entry.type == DT_REG;
        if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
            auto looking = folder_call<bool>(folder, [path]() -> base::Result<bool> {
                std::error_code ec;
                const bool file = fs::is_regular_file(path, ec);
                return file && !ec;
            });
            auto looked = co_await std::move(looking);
            if (!looked) co_return std::unexpected(std::move(looked.error()));
            regular = *looked;
        }
        entries.push_back(MediaEntry{std::move(path), regular});
    }
    co_return entries;
}

rt::Task<base::Status> copy_medias(SharedFileSteps files, fs::path from, fs::path to, rt::CancellationToken quitting) {
    QLOG_INFO(kLogTarget, "Copying medias to duplicate project...");
    auto listing = list_medias_blocking(from);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const MediaEntry& entry : *entries) {
        if (!entry.regular_file) continue;
        if (!entry.path.has_filename()) {
            QLOG_WARN(kLogTarget, "Media has no name: {}", entry.path.string());
            continue;
        }
        const fs::path target = to / entry.path.filename();
        QLOG_INFO(kLogTarget, "Copying media: {} -> {}", entry.path.string(), target.string());
        auto copying = copy_step(files, from, entry.path, target, quitting);
        if (auto copied = co_await std::move(copying); !copied) co_return copied;
    }
    co_return base::Status{};
}

// The open project whose folder is `directory`, spelled alike.
std::optional<std::string> open_project_at(const ProjectHandleMap& handles, const fs::path& directory) {
    const fs::path wanted = directory.lexically_normal();
    for (const auto& [id, handle] : handles)
        if (handle.root_path.lexically_normal() == wanted) return id;
    return std::nullopt;
}

std::string debug_last_error(const std::optional<base::Error>& error) {
    return error ? "Some(" + debug_text(*error) + ")" : "None";
}

// Moves the bundle, retrying on the schedule; the last error when every attempt failed.
rt::Task<std::optional<base::Error>> move_with_retries(SharedFileSteps files, fs::path from, fs::path to) {
    const rt::Clock clock = rt::current_clock();
    const rt::Instant start = clock.now();
    std::optional<base::Error> last_error;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        last_error.reset();
        auto moving = move_step(files, from, to);
        auto moved = co_await std::move(moving);
        if (moved) break;
        last_error = std::move(moved.error());
        // The drive did not answer: it refuses each attempt until it does.
        if (is_unanswered(*last_error)) {
            QLOG_ERROR(kLogTarget, "Project rename attempt {} failed: {}", attempt, debug_last_error(last_error));
            break;
        }
        const rt::Duration elapsed = clock.now() - start;
        if (elapsed >= kRenameTimeout) {
            QLOG_ERROR(kLogTarget, "Project rename attempt {} failed and total timeout exceeded: {}", attempt,
                       debug_last_error(last_error));
            break;
        }
        if (attempt == kRenameAttempts) {
            QLOG_ERROR(kLogTarget, "Project rename attempt {} failed: {}", attempt, debug_last_error(last_error));
            break;
        }
        const std::chrono::milliseconds delay = rename_retry_delay(attempt, elapsed);
        QLOG_WARN(kLogTarget, "Project rename attempt {} failed: {}. Retrying in {}...", attempt,
                  debug_last_error(last_error), short_duration_text(delay));
        auto sleeping = rt::sleep(delay);
        co_await std::move(sleeping);
    }
    co_return last_error;
}

// A bundle's database opened through a handle of its own, and the project it holds.
struct LoadedBundle {
    ProjectHandle handle;
    store::Project project;
};

// `not_found`, when given, says why a folder that holds no project fails.
// `opened` (the links' bundle_opened), when set, is told once the database is open.
rt::Task<base::Result<LoadedBundle>> load_bundle(fs::path directory, std::function<void(const fs::path&)> opened,
                                                 std::optional<std::string> not_found = std::nullopt) {
    auto opening = open_project_directory(directory);
    auto handle = co_await std::move(opening);
    if (!handle && not_found && handle.error().kind == OpenProjectDirectoryError::Kind::ProjectNotFound)
        co_return base::fail(std::move(*not_found));
    if (!handle) co_return std::unexpected(handle.error().to_error());
    if (opened) opened(directory);
    auto loading = load_project(handle->database);
    auto project = co_await std::move(loading);
    if (!project) co_return std::unexpected(std::move(project.error()));
    co_return LoadedBundle{std::move(*handle), std::move(*project)};
}

// Writes the new name into the moved bundle's database through a handle of its own.
rt::Task<base::Status> write_name(fs::path directory, std::string name) {
    auto loading = load_bundle(std::move(directory), nullptr);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    loaded->project.name = std::move(name);
    auto writing = store_persistence::save_project_tree(loaded->handle.database, std::move(loaded->project));
    if (auto written = co_await std::move(writing); !written) co_return written;
    loaded->handle.dirty = false;
    co_return base::Status{};
}

// The id of the project in the bundle, read through a handle of its own, which is closed as a
// close's is.
rt::Task<base::Result<std::string>> read_project_id(fs::path directory, std::function<void(const fs::path&)> opened) {
    std::string not_found = "unable to delete project, project not found in path: " + directory.string();
    auto loading = load_bundle(std::move(directory), std::move(opened), std::move(not_found));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::string id = std::move(loaded->project.id);
    auto closing = close_database(std::move(loaded->handle.database));
    co_await std::move(closing);
    co_return id;
}

using Order = std::expected<std::vector<fs::path>, std::error_code>;
using FolderLook = std::expected<bool, std::error_code>;

// Whether the entry is a folder, its link not followed: a call about it.
rt::Task<base::Result<FolderLook>> is_folder_unfollowed(fs::path path) {
    auto looking = folder_call<FolderLook>(path, [path]() -> base::Result<FolderLook> {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec) return FolderLook(std::unexpected(ec));
        return FolderLook(fs::is_directory(status));
    });
    co_return co_await std::move(looking);
}

// The bundle's entries, each folder before what it holds, no link followed: the bundle's look a
// call about it, each folder listed in parts, an entry whose kind its listing does not give looked
// at in a call of its own, so that no call grows with the bundle's size.
rt::Task<base::Result<Order>> walk_for_removal(fs::path root) {
    auto looking = is_folder_unfollowed(root);
    auto looked = co_await std::move(looking);
    if (!looked) co_return std::unexpected(std::move(looked.error()));
    if (!*looked) co_return Order(std::unexpected(looked->error()));
    std::vector<fs::path> entries{root};
    std::vector<fs::path> folders;
    if (**looked) folders.push_back(root);
    for (std::size_t next = 0; next < folders.size(); ++next) {
        const fs::path folder = folders[next];
        auto listing = folder_calls::list_in_parts(folder);
        auto listed = co_await std::move(listing);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        if (!*listed) co_return Order(std::unexpected(listed->error()));
        for (const folder_calls::ListedEntry& entry : **listed) {
            fs::path path = folder / entry.name;
            bool is_folder = entry.type == DT_DIR;
            if (entry.type == DT_UNKNOWN) {
                auto kind = is_folder_unfollowed(path);
                auto known = co_await std::move(kind);
                if (!known) co_return std::unexpected(std::move(known.error()));
                if (!*known) co_return Order(std::unexpected(known->error()));
                is_folder = **known;
            }
            if (is_folder) folders.push_back(path);
            entries.push_back(std::move(path));
        }
    }
    std::reverse(entries.begin(), entries.end());
    co_return Order(std::move(entries));
}

// Removes the bundle, children first and never through a link: its walk, then each removal a
// call about the bundle within the bound.
rt::Task<base::Status> remove_bundle(SharedFileSteps files, fs::path root) {
    auto walking = walk_for_removal(root);
    auto walked = co_await std::move(walking);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    if (!*walked) co_return std::unexpected(system_error(walked->error()).context("Failed to remove " + root.string()));
    for (const fs::path& entry : **walked) {
        auto removing = folder_call<std::error_code>(root, [files, entry]() -> base::Result<std::error_code> {
            return files->remove(entry);
        });
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        if (*removed) co_return std::unexpected(system_error(*removed).context("Failed to remove " + root.string()));
    }
    co_return base::Status{};
}

// A project's turn, which its save under way holds, waited for within the bound: a save whose
// drive never answers holds it for good, and the request that waits for it fails instead,
// naming `folder`.
rt::Task<base::Result<rt::MutexGuard<std::monostate>>> turn_within_bound(std::shared_ptr<rt::Mutex<>> turn, fs::path folder) {
    // Counted as a wait for a folder's answer: a test that moves the clock leaves it its bound.
    const folder_calls::detail::AnswerWait answering;
    auto locking = turn->lock();
    auto bound = rt::sleep(kFolderAnswerBound);
    auto either = rt::select(locking, bound);
    auto ended = co_await either;
    if (ended.index() == 1) co_return std::unexpected(folder_did_not_answer(folder));
    co_return std::move(std::get<0>(ended));
}

// Takes an open project out of the map and the store once its save under way, if any, has ended:
// a write into its database must not race the removal of its files. The wait is that project's
// alone and within the bound: a save its drive holds fails the delete, naming `folder`. Its
// database is closed as a close's is, once the map is free.
rt::Task<base::Status> drop_open_project(ProjectActorState state, std::string id, fs::path folder) {
    std::shared_ptr<rt::Mutex<>> turn;
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        const auto it = handles->find(id);
        if (it == handles->end()) co_return base::Status{};
        turn = it->second.turn;
    }
    auto waiting = turn_within_bound(std::move(turn), std::move(folder));
    auto held = co_await std::move(waiting);
    if (!held) co_return std::unexpected(std::move(held.error()));
    std::optional<sqlite_manager::SqliteManager> database;
    base::Status told;
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        auto removed = handles->extract(id);
        if (!removed) co_return base::Status{};
        database.emplace(std::move(removed.mapped().database));
        auto telling = send_command(state.commands, project_scoped(K::ProjectClose{}, id));
        told = co_await std::move(telling);
    }
    // Closed once the map is free, before the files go.
    auto closing = close_database(std::move(*database));
    co_await std::move(closing);
    co_return told;
}

// A rename's close of the project it took: "Project not found: <id>" when the take holds no open
// project of that id.
rt::Task<base::Status> close_in_take(ProjectActorState state, ProjectTake take, std::string project_id) {
    QLOG_INFO(kLogTarget, "Closing project... ({})", project_id);
    bool held = false;
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        const auto it = handles->find(project_id);
        const std::optional<rt::CancellationToken> taken = state.takes->find(project_id, std::nullopt);
        held = take.turn && it != handles->end() && taken && *taken == take.ended;
    }
    if (!held) co_return project_not_found(project_id);
    auto waiting = take.turn->lock();
    auto turn = co_await std::move(waiting);
    auto closing = close_held(std::move(state), std::move(project_id), std::move(turn));
    co_return co_await std::move(closing);
}

// The name a copy's bundle has while it is built: TemporaryFolder's hidden form of
// "<name>.qdprojbundle", "." + that + "." + eight lower hex digits.
bool is_hidden_bundle_name(std::string_view name) {
    constexpr std::size_t kRandomPart = 8;
    const std::string marker = std::string(path::kBundleExtension) + ".";
    if (name.size() < 1 + marker.size() + kRandomPart || name.front() != '.') return false;
    const std::string_view random = name.substr(name.size() - kRandomPart);
    const std::string_view rest = name.substr(0, name.size() - kRandomPart);
    return rest.ends_with(marker) && base::is_lower_hex(random);
}

using util::directory::TemporaryFolder;

// The hidden names of the bundles this process's copies are building: the sweep of what copies
// cut short left leaves them, a copy asked while it runs among them. Never destroyed: a folder
// a held drive keeps may be let go while the process ends.
struct BundlesBuilt {
    std::mutex mutex;
    std::set<std::string> names;
};

BundlesBuilt& bundles_built() {
    static auto* const shared = new BundlesBuilt();
    return *shared;
}

// A copy's folder for `final_dir`, known as being built until it is gone (removed, or named).
std::shared_ptr<TemporaryFolder> folder_for_copy(const fs::path& final_dir) {
    auto* made = new TemporaryFolder(final_dir);
    const std::string name = made->path.filename().string();
    {
        BundlesBuilt& built = bundles_built();
        const std::lock_guard lock(built.mutex);
        built.names.insert(name);
    }
    return std::shared_ptr<TemporaryFolder>(made, [name](TemporaryFolder* folder) {
        // Its drop removes what it made (unless named): only then is the name free to sweep.
        delete folder;
        BundlesBuilt& built = bundles_built();
        const std::lock_guard lock(built.mutex);
        built.names.erase(name);
    });
}

bool built_by_a_copy(const fs::path& bundle) {
    BundlesBuilt& built = bundles_built();
    const std::lock_guard lock(built.mutex);
    return built.names.contains(bundle.filename().string());
}

// Lets a copy's hidden bundle go without waiting on its drive: what it made is removed on a
// thread of its own (the last owner's drop does it), or, where none can start, left to the next
// start's sweep.
void discard_hidden_bundle(std::shared_ptr<TemporaryFolder> folder) {
    if (!folder) return;
    if (!folder->made || folder->kept) return;
    struct Drop {
        std::shared_ptr<TemporaryFolder> folder;
        void operator()() { folder.reset(); }
        Drop(std::shared_ptr<TemporaryFolder> held) : folder(std::move(held)) {}
        Drop(Drop&&) noexcept = default;
        Drop& operator=(Drop&&) = delete;
        Drop(const Drop&) = delete;
        ~Drop() {
            if (folder) folder->kept = true;  // never removed here: left to the sweep
        }
    };
    try {
        std::thread(Drop(std::move(folder))).detach();
    } catch (const std::system_error& error) {
        QLOG_WARN(kLogTarget, "A copy's unfinished bundle is left for the next start: {}", error.what());
    }
}

// A copy's bundle under its hidden name for the copy's run: whatever ends the run before it is
// named (a failure, the quit, the task dropped) lets it go.
struct HiddenBundle {
    std::shared_ptr<TemporaryFolder> folder;
    explicit HiddenBundle(std::shared_ptr<TemporaryFolder> made) : folder(std::move(made)) {}
    HiddenBundle(const HiddenBundle&) = delete;
    HiddenBundle& operator=(const HiddenBundle&) = delete;
    ~HiddenBundle() { discard_hidden_bundle(std::move(folder)); }
};

// Makes the hidden bundle with its media folder, as a call about the projects folder.
rt::Task<base::Status> make_hidden_bundle(std::shared_ptr<TemporaryFolder> folder, fs::path projects) {
    auto making = folder_call<bool>(projects, [folder]() -> base::Result<bool> {
        if (auto made = folder->create(); !made) return std::unexpected(std::move(made.error()));
        auto medias = folder->make_folder(folder->fd(), std::string(kMediasFolderName));
        if (!medias) return std::unexpected(std::move(medias.error()));
        return true;
    });
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return base::Status{};
}

// Gives the whole bundle the first free bundle name for `name` in the projects folder, never in
// place of anything there, as a call about that folder: the folder it now is.
rt::Task<base::Result<fs::path>> place_hidden_bundle(std::shared_ptr<TemporaryFolder> folder, fs::path projects,
                                                     std::string name) {
    auto placing = folder_call<fs::path>(projects, [folder, projects, name]() -> base::Result<fs::path> {
        for (int attempt = 0; attempt < path::kMaxCandidates; ++attempt) {
            fs::path target = path::candidate_path(projects, name, attempt);
            if (util::directory::has_entry(target)) continue;
            auto kept = folder->keep_as(target);
            if (kept) return target;
            // Taken between the look and the rename: the next name.
            if (kept.error().message() != util::directory::kFolderReplaced && util::directory::has_entry(target)) continue;
            return base::fail("Failed to create project directory: " + target.string(), std::move(kept.error()));
        }
        return base::fail("Failed to generate a unique project path for: " + name);
    });
    co_return co_await std::move(placing);
}

}  // namespace

std::chrono::milliseconds rename_retry_delay(int attempt, rt::Duration elapsed) {
    const double exact = static_cast<double>(kRenameInitialDelay.count()) * std::pow(kRenameDelayGrowth, attempt - 1);
    std::uint64_t millis = 0;
    if (exact >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        millis = std::numeric_limits<std::uint64_t>::max();
    } else if (exact > 0) {
        millis = static_cast<std::uint64_t>(exact);
    }
    millis = std::min<std::uint64_t>(millis, static_cast<std::uint64_t>(kRenameMaxDelay.count()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Duration(kRenameTimeout) - elapsed);
    millis = std::min<std::uint64_t>(millis, static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)));
    return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

std::string short_duration_text(std::chrono::milliseconds duration) {
    const auto millis = duration.count();
    if (millis < 1000) return std::to_string(millis) + "ms";
    std::string text = std::to_string(millis / 1000);
    if (const auto rest = millis % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "s";
}

base::Status project_not_found(const std::string& project_id) { return base::fail("Project not found: " + project_id); }

void let_go_of_open_projects(const ProjectHandles& project_handles) {
    auto handles = project_handles->try_write();
    if (!handles) return;
    for (auto& [id, handle] : **handles) close_apart(std::move(handle.database));
    (*handles)->clear();
}

const ProjectTakes::Entry* ProjectTakes::entry_of(const std::optional<std::string>& project_id,
                                                  const std::optional<fs::path>& folder,
                                                  std::initializer_list<Kind> kinds) const {
    for (const Entry& entry : entries_) {
        if (kinds.size() != 0 && std::find(kinds.begin(), kinds.end(), entry.kind) == kinds.end()) continue;
        if ((project_id && entry.project_id == project_id) || (folder && entry.folder == folder)) return &entry;
    }
    return nullptr;
}

std::optional<rt::CancellationToken> ProjectTakes::find(const std::optional<std::string>& project_id,
                                                        const std::optional<fs::path>& folder,
                                                        std::initializer_list<Kind> kinds) const {
    const std::lock_guard lock(mutex_);
    if (const Entry* entry = entry_of(project_id, folder, kinds)) return entry->ended;
    return std::nullopt;
}

std::optional<ProjectTakes::Kind> ProjectTakes::kind_of(const std::optional<std::string>& project_id,
                                                        const std::optional<fs::path>& folder) const {
    const std::lock_guard lock(mutex_);
    if (const Entry* entry = entry_of(project_id, folder, {})) return entry->kind;
    return std::nullopt;
}

void ProjectTakes::add(Entry entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

void ProjectTakes::remove(const rt::CancellationToken& ended) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&ended](const Entry& entry) { return entry.ended == ended; });
    std::erase_if(copies_, [&ended](const Entry& entry) { return entry.ended == ended; });
}

std::optional<rt::CancellationToken> ProjectTakes::find_copy(const std::optional<std::string>& project_id,
                                                             const std::optional<fs::path>& folder,
                                                             const std::optional<FolderIdentity>& identity) const {
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : copies_) {
        if ((project_id && entry.project_id == project_id) || (folder && entry.folder == folder)) return entry.ended;
        if (identity && entry.identity == identity) return entry.ended;
    }
    return std::nullopt;
}

void ProjectTakes::add_copy(Entry entry) {
    const std::lock_guard lock(mutex_);
    copies_.push_back(std::move(entry));
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

fs::path spelled_folder(const fs::path& path) {
    fs::path folder = named_folder(path);
    if (folder.extension() == ".qdproj" && folder.has_parent_path()) folder = folder.parent_path();
    return named_folder(folder.lexically_normal());
}

fs::path resolved_folder(const fs::path& path) {
    fs::path folder = named_folder(path);
    if (folder.extension() == ".qdproj" && folder.has_parent_path()) folder = folder.parent_path();
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec) return folder.lexically_normal();
    return named_folder(resolved);
}

rt::Task<std::optional<ProjectTake>> take_close(ProjectActorState state, std::string project_id) {
    auto locking = state.project_handles->write();
    auto handles = co_await locking;
    const auto it = handles->find(project_id);
    if (it == handles->end() || state.takes->find(project_id, std::nullopt)) co_return std::nullopt;
    ProjectTake take{project_id, it->second.turn, rt::CancellationToken()};
    state.takes->add(ProjectTakes::Entry{std::move(project_id), it->second.folder, take.ended, ProjectTakes::Kind::Close});
    co_return take;
}

namespace {

// The open project in the folder (resolved_folder's form), as each project was resolved at its
// open.
std::optional<std::string> open_in_resolved(const ProjectHandleMap& handles, const std::optional<fs::path>& resolved,
                                            const std::optional<FolderIdentity>& identity) {
    if (!resolved) return std::nullopt;
    const auto it = find_open_project_in(handles, *resolved, identity);
    if (it == handles.end()) return std::nullopt;
    return it->first;
}

// Which open project a take closes, given the request's id and path, and the project open in the
// request's folder however spelled.
using TakenRule = std::optional<std::string> (*)(const ProjectHandleMap& handles, const std::optional<std::string>& project_id,
                                                 const std::optional<fs::path>& project_path,
                                                 const std::optional<std::string>& in_folder);

// A rename closes the project of its id, else the one open in its folder as spelled.
std::optional<std::string> renamed_project(const ProjectHandleMap& handles, const std::optional<std::string>& project_id,
                                           const std::optional<fs::path>& project_path, const std::optional<std::string>&) {
    if (project_path && !project_id) return open_project_in_folder(handles, *project_path);
    return project_id;
}

// A delete by folder removes the project open in that folder however spelled (none when none is);
// by id alone, the project of its id.
std::optional<std::string> deleted_project(const ProjectHandleMap&, const std::optional<std::string>& project_id,
                                           const std::optional<fs::path>& project_path,
                                           const std::optional<std::string>& in_folder) {
    if (project_path) return in_folder;
    return project_id;
}

// Takes the bundle folder (the request's as resolved, else the open project's of `project_id`)
// and the project `rule` names, under the map's write lock and touching no drive: folders are
// compared in the forms resolved beside the loop.
rt::Task<std::expected<ProjectTake, TakeRefused>> take_bundle(ProjectActorState state, std::optional<std::string> project_id,
                                                               std::optional<fs::path> project_path, std::optional<fs::path> resolved,
                                                               std::optional<FolderIdentity> identity, TakenRule rule,
                                                               ProjectTakes::Kind kind) {
    auto locking = state.project_handles->write();
    auto handles = co_await locking;
    const auto by_id = project_id ? handles->find(*project_id) : handles->end();
    // The open project found in the folder however spelled: its take stands in the way too.
    const std::optional<std::string> in_folder = open_in_resolved(*handles, resolved, identity);
    std::optional<fs::path> folder = std::move(resolved);
    if (!folder && by_id != handles->end()) folder = by_id->second.folder;
    const std::optional<std::string> taken_id = rule(*handles, project_id, project_path, in_folder);
    std::optional<ProjectTakes::Kind> in_the_way = state.takes->kind_of(taken_id, folder);
    if (!in_the_way && in_folder) in_the_way = state.takes->kind_of(in_folder, std::nullopt);
    // An open of the folder under way ends soon (within its bound): this waits for it.
    if (in_the_way == ProjectTakes::Kind::Open) {
        if (std::optional<rt::CancellationToken> opening = state.takes->find(std::nullopt, folder, {ProjectTakes::Kind::Open}))
            co_return std::unexpected(TakeRefused{.name = {}, .renaming = false, .copying = std::move(opening)});
    }
    if (in_the_way) {
        TakeRefused refused{.name = {}, .renaming = *in_the_way == ProjectTakes::Kind::Rename};
        if (taken_id) {
            refused.name = *taken_id;
        } else if (project_id) {
            refused.name = *project_id;
        } else {
            refused.name = project_path->string();
        }
        co_return std::unexpected(std::move(refused));
    }
    // A copy of the project under way keeps it whole until it has ended.
    std::optional<rt::CancellationToken> copying = state.takes->find_copy(taken_id ? taken_id : in_folder, folder, identity);
    if (!copying && project_id) copying = state.takes->find_copy(project_id, std::nullopt);
    if (copying) co_return std::unexpected(TakeRefused{.name = {}, .renaming = false, .copying = std::move(copying)});
    const auto it = taken_id ? handles->find(*taken_id) : handles->end();
    ProjectTake take{taken_id, nullptr, rt::CancellationToken()};
    if (it != handles->end()) take.turn = it->second.turn;
    state.takes->add(ProjectTakes::Entry{taken_id, std::move(folder), take.ended, kind});
    co_return take;
}

}  // namespace

rt::Task<std::expected<ProjectTake, TakeRefused>> take_rename(ProjectActorState state, std::optional<std::string> project_id,
                                                               std::optional<fs::path> project_path,
                                                               std::optional<fs::path> resolved,
                                                               std::optional<FolderIdentity> identity) {
    return take_bundle(std::move(state), std::move(project_id), std::move(project_path), std::move(resolved), identity,
                       &renamed_project, ProjectTakes::Kind::Rename);
}

rt::Task<std::expected<ProjectTake, TakeRefused>> take_delete(ProjectActorState state, std::optional<std::string> project_id,
                                                               std::optional<fs::path> project_path,
                                                               std::optional<fs::path> resolved,
                                                               std::optional<FolderIdentity> identity) {
    return take_bundle(std::move(state), std::move(project_id), std::move(project_path), std::move(resolved), identity,
                       &deleted_project, ProjectTakes::Kind::Delete);
}

rt::Task<std::optional<ProjectTake>> take_copy(ProjectActorState state, std::optional<std::string> project_id,
                                               std::optional<fs::path> resolved, std::optional<FolderIdentity> identity) {
    auto locking = state.project_handles->write();
    auto handles = co_await locking;
    std::optional<std::string> source = std::move(project_id);
    std::optional<fs::path> folder = std::move(resolved);
    if (source) {
        const auto it = handles->find(*source);
        if (!folder && it != handles->end()) folder = it->second.folder;
        if (!identity && it != handles->end()) identity = it->second.identity;
    } else {
        source = open_in_resolved(*handles, folder, identity);
    }
    if (!source && !folder) co_return std::nullopt;
    ProjectTake take{source, nullptr, rt::CancellationToken()};
    state.takes->add_copy(
        ProjectTakes::Entry{std::move(source), std::move(folder), take.ended, ProjectTakes::Kind::Open, identity});
    co_return take;
}

rt::Task<ProjectTake> take_open(ProjectActorState state, fs::path resolved) {
    auto locking = state.project_handles->write();
    auto handles = co_await locking;
    ProjectTake take{std::nullopt, nullptr, rt::CancellationToken()};
    state.takes->add(ProjectTakes::Entry{std::nullopt, std::move(resolved), take.ended, ProjectTakes::Kind::Open});
    co_return take;
}

rt::Task<void> end_take(ProjectActorState state, ProjectTake take) {
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        state.takes->remove(take.ended);
    }
    take.ended.cancel();
}

rt::Task<base::Status> run_close(ProjectActorState state, ProjectTake take) {
    base::Status closed;
    {
        auto waiting = take.turn->lock();
        auto turn = co_await std::move(waiting);
        auto closing = close_held(state, *take.project_id, std::move(turn));
        closed = co_await std::move(closing);
    }
    auto ending = end_take(state, std::move(take));
    co_await std::move(ending);
    co_return closed;
}

rt::Task<base::Result<OpenedProject>> duplicate_project(ProjectActorState state, std::optional<fs::path> project_path,
                                                        std::optional<std::string> project_id) {
    auto settling = settle_project_path(state.project_handles, std::move(project_path), std::move(project_id));
    auto source = co_await std::move(settling);
    if (!source) co_return std::unexpected(std::move(source.error()));
    QLOG_INFO(kLogTarget, "Duplicating project from path: {}", log::loggable_link(source->string()));

    // Within the bound: a source whose database's reads never return fails the copy, naming it,
    // and its take ends, so that a delete or rename of the source waits no longer.
    auto reading = within_bound(*source, load_bundle(*source, state.links.bundle_opened));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    store::Project project = std::move(read->project);
    const fs::path source_medias = read->handle.medias_path;
    project.id = base::new_uuid_v4();
    project.name = "Copy of " + project.name;

    // Waits for the settings as a new project does, on the copy's own task, but no longer than
    // their usual bound: it holds its source meanwhile. The page's copies are asked only once the
    // settings have loaded or failed to, so this bound is not what they meet.
    path::SettingsWait settings{state.links.quitting, state.links.settings_load_failed, path::kSettingsLoadedTimeout};
    auto resolving = path::projects_folder_once_settings_loaded(state.store_manager, std::move(settings));
    auto projects = co_await std::move(resolving);
    if (!projects) co_return std::unexpected(std::move(projects.error()));

    // Built under a hidden name, which no refresh lists, and named only once whole: a copy that
    // fails or is cut short leaves nothing a refresh finds.
    const std::string name = local_time_name();
    HiddenBundle building{folder_for_copy(*projects / (name + std::string(path::kBundleExtension)))};
    QLOG_INFO(kLogTarget, "Duplicating project {} to path: {}", log::loggable_link(source->string()),
              building.folder->path.string());
    auto making = make_hidden_bundle(building.folder, *projects);
    if (auto made = co_await std::move(making); !made) co_return std::unexpected(std::move(made.error()));
    {
        auto creating = create_project_bundle(building.folder->path, project);
        auto handle = co_await std::move(creating);
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        auto copying = copy_medias(state.links.files, source_medias, handle->medias_path, state.links.quitting);
        if (auto copied = co_await std::move(copying); !copied) co_return std::unexpected(std::move(copied.error()));
    }  // its database let go before it moves
    if (state.links.quitting.is_cancelled()) co_return std::unexpected(program_quitting().error());
    auto placing = place_hidden_bundle(building.folder, *projects, name);
    auto root = co_await std::move(placing);
    if (!root) co_return std::unexpected(std::move(root.error()));

    auto opening = open_project_directory(*root);
    auto handle = co_await std::move(opening);
    if (!handle) co_return std::unexpected(handle.error().to_error());
    OpenedProject opened{project.id, *root, project.name, handle->medias_path};
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        handles->insert_or_assign(project.id, std::move(*handle));
    }
    auto dispatching = send_command(state.commands, store::GenericCommand{.kind = K::ProjectCreate{std::move(project)}});
    if (auto sent = co_await std::move(dispatching); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return opened;
}

rt::Task<base::Result<OpenedProject>> rename_project(ProjectActorState state, RenameProjectParams params, ProjectTake take) {
    QLOG_INFO(kLogTarget, "Requested project rename: {}", debug_text(params));
    auto settling = settle_project_path(state.project_handles, params.project_path, params.project_id);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // Its parent is where the new name goes.
    const fs::path old_path = named_folder(*settled);

    // The path comes from the page: only a folder that opens as a project is closed or moved.
    {
        auto checking = open_project_directory(old_path);
        auto checked = co_await std::move(checking);
        if (!checked) co_return std::unexpected(checked.error().to_error());
    }

    std::optional<std::string> project_id = params.project_id;
    if (!project_id) {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        project_id = open_project_at(*handles, old_path);
    }
    std::optional<store::ActiveProjectTool> tool;
    if (project_id) {
        {
            auto reading = state.store_manager.store()->read();
            auto store = co_await reading;
            if (const store::Project* found = store::get_project(store->root, *project_id)) tool = found->active_tool;
        }
        QLOG_INFO(kLogTarget, "Closing project before renaming it ({})", *project_id);
        // A project the take found not open (an id the page still shows, as after a failed delete
        // of it) has nothing to close: said as such, and the bundle moves all the same.
        const bool was_open = take.turn != nullptr;
        auto closing = close_in_take(state, std::move(take), *project_id);
        auto closed = co_await std::move(closing);
        // A close its drive held past its bound left the project open, its write under way: its
        // bundle is not moved from under it.
        if (!closed && was_open && is_unanswered(closed.error())) co_return std::unexpected(std::move(closed.error()));
        if (!closed && was_open) {
            QLOG_ERROR(kLogTarget, "Failed to close project before renaming it: {}", closed.error().message());
        } else if (!closed) {
            QLOG_INFO(kLogTarget, "Nothing to close before renaming the project: {}", closed.error().message());
        }
    }

    const std::string name = util::directory::sanitize_file_name(params.new_name);
    if (!old_path.has_parent_path()) co_return base::fail("Project path must be a directory");
    auto placed = co_await path::new_bundle_folder(old_path.parent_path(), name);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    const fs::path new_path = std::move(*placed);
    QLOG_INFO(kLogTarget, "Renaming project from {} to {}", log::loggable_link(old_path.string()), log::loggable_link(new_path.string()));

    auto moving = move_with_retries(state.links.files, old_path, new_path);
    auto failed = co_await std::move(moving);
    if (failed) co_return base::fail("Failed to rename project", std::move(*failed));

    QLOG_INFO(kLogTarget, "Renaming project in project handle...");
    // Within the bound: a moved bundle whose database does not answer fails the rename, and its
    // take ends, rather than keep the project taken for good.
    auto naming = within_bound(new_path, write_name(new_path, params.new_name));
    if (auto named = co_await std::move(naming); !named) co_return std::unexpected(std::move(named.error()));
    auto reopening = open_project_from_path(state, new_path, std::nullopt);
    auto opened = co_await std::move(reopening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    QLOG_INFO(kLogTarget, "Restoring active tool...");
    if (tool) {
        auto restoring =
            send_command(state.commands, project_scoped(K::SelectActiveProjectTool{.tool = *tool}, opened->project_id));
        if (auto sent = co_await std::move(restoring); !sent) co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::move(*opened);
}

rt::Task<base::Status> delete_project(ProjectActorState state, std::optional<fs::path> project_path,
                                      std::optional<std::string> project_id) {
    auto settling = settle_project_path(state.project_handles, std::move(project_path), std::move(project_id));
    auto directory = co_await std::move(settling);
    if (!directory) co_return std::unexpected(std::move(directory.error()));
    QLOG_INFO(kLogTarget, "Deleting project from path: {}", log::loggable_link(directory->string()));
    // Removal never follows a link: through one it would take away only the link while the
    // store is told that the project behind it is gone.
    const fs::path bundle = named_folder(*directory);
    auto looking = folder_call<bool>(bundle, [bundle]() -> base::Result<bool> {
        std::error_code ec;
        return fs::is_symlink(fs::symlink_status(bundle, ec));
    });
    auto linked = co_await std::move(looking);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    if (*linked) co_return base::fail("unable to delete project, project path is a symbolic link: " + directory->string());

    auto reading = within_bound(*directory, read_project_id(*directory, state.links.bundle_opened));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    std::string id = std::move(*read);
    auto dropping = drop_open_project(state, id, *directory);
    if (auto dropped = co_await std::move(dropping); !dropped) co_return dropped;

    QLOG_INFO(kLogTarget, "Deleting project files...");
    auto removing = remove_bundle(state.links.files, *directory);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;

    auto telling = send_command(state.commands, project_scoped(K::ProjectDelete{}, std::move(id)));
    co_return co_await std::move(telling);
}

std::optional<std::string> open_project_in_folder(const ProjectHandleMap& handles, const fs::path& path) {
    return open_project_at(handles, named_folder(path));
}

rt::Task<base::Status> delete_project_medias(ProjectActorState state, std::string project_id) {
    fs::path medias;
    std::shared_ptr<rt::Mutex<>> turn;
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        const auto it = handles->find(project_id);
        // A project whose close, rename or delete is under way counts as closed already.
        if (it == handles->end() || state.takes->find(project_id, std::nullopt))
            co_return base::fail("Project handle not found for project: " + project_id);
        medias = it->second.medias_path;
        turn = it->second.turn;
    }
    QLOG_INFO(kLogTarget, "Deleting project medias from path: {}", medias.string());
    // The project's turn, as a save's: a delete of the project that comes meanwhile removes its
    // files once this has ended, not beside it.
    auto waiting = turn_within_bound(turn, medias);
    auto held = co_await std::move(waiting);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto listing = list_medias_blocking(medias);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const MediaEntry& entry : *entries) {
        QLOG_INFO(kLogTarget, "Deleting media: {}", entry.path.string());
        if (!entry.regular_file) continue;  // folders and links to folders stay
        // A link to a file goes as the link itself. Each removal within the bound: a drive that
        // holds it fails this request, naming the folder, and nothing else.
        auto removing = folder_call<std::error_code>(medias, [files = state.links.files, path = entry.path]() -> base::Result<std::error_code> {
            return files->remove(path);
        });
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        if (*removed) co_return std::unexpected(system_error(*removed).context("Failed to remove " + entry.path.string()));
    }
    co_return base::Status{};
}

namespace {

// Whether the settings have loaded, waited for through the store's updates (no timer): false once
// their load has failed or the quit has begun.
rt::Task<bool> settings_loaded_for_sweep(ProjectActorState state) {
    rt::broadcast::Receiver<store::StoreUpdate> updates = state.store_manager.subscribe();
    for (;;) {
        {
            auto reading = state.store_manager.store()->read();
            auto store = co_await reading;
            if (store->root.settings.loaded) co_return true;
        }
        if (state.links.quitting.is_cancelled() || state.links.settings_load_failed.is_cancelled()) co_return false;
        auto next = updates.recv();
        auto quitting = state.links.quitting.cancelled();
        auto failed = state.links.settings_load_failed.cancelled();
        auto either = rt::select(next, quitting, failed);
        auto ready = co_await either;
        if (ready.index() != 0) co_return false;
        if (auto& update = std::get<0>(ready); !update && !update.error().is_lagged()) co_return false;
    }
}

// The hidden bundles of copies in `folder`, of its listing (folder_calls::list_in_parts).
base::Result<std::vector<fs::path>> hidden_bundles_in(const fs::path& folder, const folder_calls::Listed& listed) {
    if (!listed && listed.error() == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    if (!listed) return base::fail(system_error(listed.error()).context("Failed to list " + folder.string()));
    std::vector<fs::path> found;
    for (const folder_calls::ListedEntry& entry : *listed)
        if (is_hidden_bundle_name(entry.name)) found.push_back(folder / entry.name);
    return found;
}

// What the sweep's look at a hidden bundle found: a folder whose lock it now holds (its
// descriptor kept open for the removal), one a live copy of another process holds, or no folder
// (a link, a file: removed as itself, nothing in it followed).
struct BundleLock {
    enum class State { Taken, Held, Unlockable, NotAFolder, Gone } state = State::Gone;
    std::shared_ptr<base::UniqueFd> folder;
};

// Whether the lock on the open folder `fd` is kept by this machine alone: a folder's lock never
// reaches a FUSE drive or a network share (the kernel keeps it on its own view of the folder), so
// another machine's instance, or one that reaches the same files through another mount, neither
// sees it nor is seen. A FUSE drive of a local disk (fuseblk: NTFS, exFAT) is mounted once, and
// every process that reaches it sees one lock. The folder's mount as the kernel names the open
// folder: no call to its drive.
bool locks_kept_here_alone(int fd) {
    std::error_code ec;
    const fs::path seen = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return false;
    const std::optional<folder_calls::Mount> mount = folder_calls::mount_of(seen);
    return mount && ((mount->type.starts_with("fuse") && mount->type != "fuseblk") ||
                     folder_calls::is_network_share(mount->type));
}

// Opens the hidden bundle without following a link and takes its lock without waiting, as a
// copy takes its own for its life: a copy another running process builds holds it, and one that
// a killed process left does not. Only a lock on the folder the name still holds counts.
base::Result<BundleLock> lock_hidden_bundle(const fs::path& bundle) {
    using State = BundleLock::State;
    const int fd = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) return BundleLock{State::NotAFolder, nullptr};
        if (error == ENOENT) return BundleLock{State::Gone, nullptr};
        return base::fail(system_error(std::error_code(error, std::generic_category())).context("Failed to open " + bundle.string()));
    }
    auto folder = std::make_shared<base::UniqueFd>(fd);
    // A drive that keeps no locks cannot tell a live copy from a killed one's: nothing goes. Nor
    // can one whose locks this machine alone keeps: the live copy may be another machine's.
    if (locks_kept_here_alone(fd)) return BundleLock{State::Unlockable, nullptr};
    if (const int error = util::directory::lock_without_waiting(fd); error != 0)
        return BundleLock{error == EWOULDBLOCK ? State::Held : State::Unlockable, nullptr};
    struct stat own {};
    struct stat named {};
    if (::fstat(fd, &own) != 0 || ::lstat(bundle.c_str(), &named) != 0 || own.st_dev != named.st_dev ||
        own.st_ino != named.st_ino)
        return BundleLock{State::Gone, nullptr};
    return BundleLock{State::Taken, std::move(folder)};
}

// Lets go of a swept bundle's lock on a thread of its own: the close of a folder on a share may
// wait on the share. Where no thread starts, the descriptor stays open until the process ends.
void let_go_of_lock(std::shared_ptr<base::UniqueFd> folder) {
    try {
        std::thread([folder = std::move(folder)]() mutable { folder.reset(); }).detach();
    } catch (const std::system_error&) {
        (void)folder->release();
    }
}

}  // namespace

rt::Task<void> sweep_unfinished_copies(ProjectActorState state) {
    auto waiting = settings_loaded_for_sweep(state);
    if (const bool loaded = co_await std::move(waiting); !loaded) co_return;
    auto resolving = path::resolve_projects_directory(state.store_manager);
    auto folder = co_await std::move(resolving);
    if (!folder) {
        QLOG_WARN(kLogTarget, "Unfinished copies of projects were not looked for: {}", folder.error().detailed());
        co_return;
    }
    const fs::path projects = *folder;
    // The listing in parts, each a call about the projects folder.
    auto listing = folder_calls::list_in_parts(projects);
    auto listed = co_await std::move(listing);
    auto hidden = listed ? hidden_bundles_in(projects, *listed) : base::Result<std::vector<fs::path>>(std::unexpected(std::move(listed.error())));
    if (!hidden) {
        QLOG_WARN(kLogTarget, "Unfinished copies of projects were not looked for: {}", hidden.error().detailed());
        co_return;
    }
    for (const fs::path& bundle : *hidden) {
        // A copy of this process is building it: no copy cut short.
        if (built_by_a_copy(bundle)) continue;
        // Another running process's copy (another scope of the program, or another machine
        // sharing the folder) holds its bundle's lock: it is left to that copy.
        auto locking = folder_call<BundleLock>(bundle, [bundle] { return lock_hidden_bundle(bundle); });
        auto lock = co_await std::move(locking);
        if (!lock) {
            QLOG_WARN(kLogTarget, "Failed to remove the unfinished copy of a project: {}", lock.error().detailed());
            continue;
        }
        using State = BundleLock::State;
        if (lock->state == State::Held) {
            QLOG_INFO(kLogTarget, "A copy another process is building is left: {}", bundle.string());
            continue;
        }
        if (lock->state == State::Unlockable) {
            QLOG_WARN(kLogTarget, "An unfinished copy of a project is left, its drive keeps no locks: {}", bundle.string());
            continue;
        }
        if (lock->state == State::Gone) continue;
        QLOG_INFO(kLogTarget, "Removing the unfinished copy of a project: {}", bundle.string());
        auto removing = remove_bundle(state.links.files, bundle);
        if (auto removed = co_await std::move(removing); !removed)
            QLOG_WARN(kLogTarget, "Failed to remove the unfinished copy of a project: {}", removed.error().detailed());
        if (lock->folder) let_go_of_lock(std::move(lock->folder));
    }
}

}  // namespace quenda::process::main::runtime::actors::project
