#pragma once

// The project actor: owns every open project of the main process. One task takes its requests
// up one at a time, flags a project dirty when a store patch changes what its database keeps,
// and every 5 s queues a save of each dirty project to itself. Whatever waits on a drive runs on
// a task of its own once taken up: a project's close, rename, delete and saves (one at a time per
// project), an open's load, a copy, a media delete, a refresh; so the actor's task never waits on
// a project's drive. Callers reach it through ProjectActorHandle; the open projects' map is
// shared with the handle.

#include "process/main/runtime/actors/playback/playback_actor.hpp"
#include "process/main/runtime/actors/player/player_actor.hpp"
#include "process/main/runtime/actors/project/file_steps.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/store/manager.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::project {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::project";
inline constexpr std::size_t kRequestCapacity = 32;
inline constexpr std::chrono::seconds kAutoSavePeriod{5};

// A flag of an open project that a save, and the queuing of one, read and change under the
// map's read lock (they need no more of the map, and no reader waits on them); everything else
// changes it under the write lock.
class ProjectFlag {
public:
    ProjectFlag(bool value = false) : value_(value) {}  // NOLINT(google-explicit-constructor)
    ProjectFlag(const ProjectFlag& other) : value_(other.value_.load()) {}
    ProjectFlag& operator=(const ProjectFlag& other) {
        value_.store(other.value_.load());
        return *this;
    }
    ProjectFlag& operator=(bool value) {
        value_.store(value);
        return *this;
    }
    operator bool() const { return value_.load(); }  // NOLINT(google-explicit-constructor)
    // What a save does through the map's read lock, which gives the handles as const.
    void set(bool value) const { value_.store(value); }
    // Sets the flag; the value it had.
    bool exchange(bool value) const { return value_.exchange(value); }

private:
    mutable std::atomic<bool> value_;
};

// A folder as the file system knows it (its device and inode), whatever path names it: two
// spellings of one folder that no resolution of their links brings together (a bind mount) have
// the same.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// One open project.
struct ProjectHandle {
    std::filesystem::path root_path;
    std::filesystem::path project_file_path;  // root_path / "project.qdproj"
    std::filesystem::path medias_path;        // root_path / "medias"
    sqlite_manager::SqliteManager database;
    // A store patch changed saved content since the last write began.
    ProjectFlag dirty = false;
    // An auto-save of the project is queued on its own task and has not begun: none is queued
    // beside it.
    ProjectFlag saving = false;
    // A save's write is under way.
    ProjectFlag writing = false;
    // Held by the project's close and by each of its saves, each on a task of its own: one at a
    // time, in arrival order.
    std::shared_ptr<rt::Mutex<>> turn = std::make_shared<rt::Mutex<>>();
    // root_path in resolved_folder's form, resolved beside the actor's loop as the project was
    // opened: a request's folder is compared with this, so that no lookup touches an open
    // project's drive.
    std::filesystem::path folder = {};
    // The folder's identity, from the same look as `folder`; none when it could not be read.
    std::optional<FolderIdentity> identity = std::nullopt;
};

using ProjectHandleMap = std::unordered_map<std::string, ProjectHandle, base::FxHash, std::equal_to<>>;
using ProjectHandles = std::shared_ptr<rt::RwLock<ProjectHandleMap>>;

// The closes, renames and deletes under way, each with the project it took and the bundle folder
// it works on, for its whole run: the one record of a take. Meanwhile the project counts as
// closed for another close, rename or delete, the auto-save, the media folder lookup and the
// lookups by id, and a request that reaches it by its folder or its id is taken up again after
// that end. A renamed project is in no map between its close and its reopen, nor is a bundle
// that is not open, and either stays taken all the same. An open takes the folder it loads (no
// project), so that a second open of it waits for the first's end and then finds it open. A
// copy holds its source apart from these: only a rename or a delete of the source waits for it.
// Changed under the map's write lock, so that a take sees the map and these together; its own
// lock is never held across a wait.
class ProjectTakes {
public:
    enum class Kind { Close, Rename, Delete, Open };
    struct Entry {
        std::optional<std::string> project_id;
        std::optional<std::filesystem::path> folder;  // resolved_folder's form
        rt::CancellationToken ended;
        Kind kind = Kind::Delete;
        // The folder's identity, as the request's resolution found it (a copy's source).
        std::optional<FolderIdentity> identity = std::nullopt;
    };

    // The end of the take of the project or of the folder (resolved_folder's form), if either is
    // taken (by a take of one of `kinds` only, when any is given): the one lookup of every reader.
    [[nodiscard]] std::optional<rt::CancellationToken> find(const std::optional<std::string>& project_id,
                                                            const std::optional<std::filesystem::path>& folder,
                                                            std::initializer_list<Kind> kinds = {}) const;
    // The kind of the take that find() gives.
    [[nodiscard]] std::optional<Kind> kind_of(const std::optional<std::string>& project_id,
                                              const std::optional<std::filesystem::path>& folder) const;
    void add(Entry entry);
    void remove(const rt::CancellationToken& ended);

    // The copies under way, each with its source (its id when open, its folder and the folder's
    // identity): the end of one whose source is the project, or the folder however spelled.
    [[nodiscard]] std::optional<rt::CancellationToken> find_copy(const std::optional<std::string>& project_id,
                                                                 const std::optional<std::filesystem::path>& folder,
                                                                 const std::optional<FolderIdentity>& identity = std::nullopt) const;
    void add_copy(Entry entry);

private:
    [[nodiscard]] const Entry* entry_of(const std::optional<std::string>& project_id,
                                        const std::optional<std::filesystem::path>& folder,
                                        std::initializer_list<Kind> kinds) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<Entry> copies_;
};

// The form in which two spellings of a bundle folder compare equal, also once it has gone (a
// renamed bundle's old folder): the folder the path names ("dir/" names "dir", a
// "project.qdproj" its folder), what exists of it resolved.
[[nodiscard]] std::filesystem::path resolved_folder(const std::filesystem::path& path);
// The same as spelled, without a look at the drive: resolved_folder's form of a path that passes
// through no link.
[[nodiscard]] std::filesystem::path spelled_folder(const std::filesystem::path& path);

// The identity of the folder `path` names (links followed); none when it cannot be read. A
// blocking look: made inside a folder call.
[[nodiscard]] std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// The answer of Create, Open, Duplicate and Rename.
struct OpenedProject {
    std::string project_id;
    std::filesystem::path project_path;  // the bundle folder
    std::string name;
    std::filesystem::path medias_path;

    friend bool operator==(const OpenedProject&, const OpenedProject&) = default;
};

// "OpenedProject { project_id: \"…\", project_path: \"…\", name: \"…\", medias_path: \"…\" }".
[[nodiscard]] std::string debug_text(const OpenedProject& project);

// The identity of a project on disk.
struct ProjectMetadata {
    std::string id;
    std::filesystem::path path;
    std::string name;
    std::filesystem::path medias_path;

    friend bool operator==(const ProjectMetadata&, const ProjectMetadata&) = default;
};

// "ProjectMetadata { id: \"…\", path: \"…\", name: \"…\", medias_path: \"…\" }".
[[nodiscard]] std::string debug_text(const ProjectMetadata& metadata);

struct RenameProjectParams {
    std::optional<std::filesystem::path> project_path;
    std::optional<std::string> project_id;
    std::string new_name;
};

// "RenameProjectParams { project_path: Some(\"…\"), project_id: None, new_name: \"…\" }".
[[nodiscard]] std::string debug_text(const RenameProjectParams& params);

// The answer of a rename that did not fail: the project reopened, or the refusal of a rename asked
// while that project's rename is under way ("Failed to rename project: The project's rename is
// under way: <id>"), which is no failure of the rename under way.
struct RenameEnd {
    OpenedProject opened;
    std::optional<base::Error> refused;
};

// Why a rename failed, as the rename's requester sees it.
struct RenameProjectError {
    enum class Kind { ProjectNotFound, MalformedProject, Other };
    Kind kind = Kind::Other;
    std::string value;  // MalformedProject's and Other's

    // "ProjectNotFound", "MalformedProject(\"…\")" or "Other(\"…\")".
    [[nodiscard]] std::string debug() const;
};

template <class T>
using Reply = rt::oneshot::Sender<base::Result<T>>;

// Told by the quit's save which projects it has still to write: those it will write, then
// after each one has ended (written, its failure said, or closed meanwhile) those left. Calls
// come one at a time, from whichever thread ends a project. Nothing when unset.
using UnwrittenProjects = std::function<void(std::vector<std::string> project_ids)>;

// How a close meets a close, rename or delete of its project already under way.
enum class CloseWay : std::uint8_t {
    // It is refused at once ("Project not found: <id>"), as a double click's second close is.
    RefusedWhileUnderWay,
    // It waits for that end, then closes the project only if it is open again: the quit's, which
    // must not end before the close under way has written its project.
    JoinsOneUnderWay,
};

// The answer of a close that did not fail: done, or refused because the project's close, rename
// or delete was under way, with the refusal ("Failed to close project: Project not found: <id>"),
// which is no failure of the close under way.
struct CloseEnd {
    std::optional<base::Error> refused;
};

// A request's folder as the actor resolved it beside its loop before taking the request up: the
// folder the path names (an open's as it opens it) and its resolved_folder form; or why it could
// not be resolved (a drive that did not answer). Absent until then.
struct ResolvedFolder {
    std::filesystem::path directory;
    std::filesystem::path resolved;
    std::optional<FolderIdentity> identity = std::nullopt;  // none for a folder still to be made
};
using FolderResolution = std::optional<base::Result<ResolvedFolder>>;

namespace requests {

struct Create {
    std::optional<std::string> template_name;
    Reply<OpenedProject> reply;
};
struct Open {
    std::filesystem::path project_path;
    // Absent: a missing project is an error. Present: create it, from the named template
    // or "empty".
    std::optional<std::optional<std::string>> create_if_not_exist;
    Reply<OpenedProject> reply;
    FolderResolution folder = std::nullopt;
};
struct Duplicate {
    std::optional<std::filesystem::path> project_path;
    std::optional<std::string> project_id;
    Reply<OpenedProject> reply;
    FolderResolution folder = std::nullopt;
};
struct Delete {
    std::optional<std::filesystem::path> project_path;
    std::optional<std::string> project_id;
    Reply<void> reply;
    FolderResolution folder = std::nullopt;
};
struct DeleteMedias {
    std::string project_id;
    Reply<void> reply;
};
struct Save {
    std::string project_id;
};
struct Rename {
    RenameProjectParams params;
    Reply<RenameEnd> reply;
    FolderResolution folder = std::nullopt;
};
struct Close {
    std::string project_id;
    Reply<CloseEnd> reply;
    CloseWay way = CloseWay::RefusedWhileUnderWay;
    // A joining close that has waited for the end of one under way: a project no longer open
    // then was closed (or deleted) by what it waited for.
    bool waited = false;
};
struct RefreshRecentProjects {};
// The quit's save: every open project with unsaved changes is written once, each on a task of
// its own after its own close or save under way, the command actor having stopped; answered
// once each has ended.
struct SaveOnQuit {
    UnwrittenProjects unwritten;
    Reply<void> reply;
};
// Answered once every store update published before the loop took it up has flagged its
// project: a project's dirty flag then holds for all that came before the ask.
struct FlagPublished {
    Reply<void> reply;
};

}  // namespace requests

using ProjectActorRequest =
    std::variant<requests::Create, requests::Open, requests::Duplicate, requests::Delete, requests::DeleteMedias,
                 requests::Save, requests::Rename, requests::Close, requests::RefreshRecentProjects,
                 requests::SaveOnQuit, requests::FlagPublished>;

using RequestSender = rt::mpsc::Sender<ProjectActorRequest>;
using RequestReceiver = rt::mpsc::Receiver<ProjectActorRequest>;

// Cloneable. Each operation queues its request (waiting for room) and, when it has a
// reply, waits for it; the reply's own error passes through unchanged.
struct ProjectActorHandle {
    RequestSender requests;
    ProjectHandles project_handles;
    // The actor's own, shared; a handle made without the actor has none taken.
    std::shared_ptr<ProjectTakes> takes = std::make_shared<ProjectTakes>();

    [[nodiscard]] rt::Task<base::Result<OpenedProject>> create(std::optional<std::string> template_name) const;
    [[nodiscard]] rt::Task<base::Result<OpenedProject>> open(
        std::filesystem::path project_path, std::optional<std::optional<std::string>> create_if_not_exist) const;
    [[nodiscard]] rt::Task<base::Result<OpenedProject>> duplicate(std::optional<std::filesystem::path> project_path,
                                                                  std::optional<std::string> project_id) const;
    [[nodiscard]] rt::Task<base::Status> delete_project(std::optional<std::filesystem::path> project_path,
                                                        std::optional<std::string> project_id) const;
    [[nodiscard]] rt::Task<base::Status> delete_medias(std::string project_id) const;
    // A refusal (RenameEnd::refused) is answered as the rename's failure.
    [[nodiscard]] rt::Task<base::Result<OpenedProject>> rename(RenameProjectParams params) const;
    [[nodiscard]] rt::Task<base::Result<RenameEnd>> rename_answering(RenameProjectParams params) const;
    // A refusal (CloseEnd::refused) is answered as the close's failure.
    [[nodiscard]] rt::Task<base::Status> close(std::string project_id) const;
    [[nodiscard]] rt::Task<base::Result<CloseEnd>> close_answering(std::string project_id, CloseWay way) const;
    // Returns once queued; no reply is awaited.
    [[nodiscard]] rt::Task<base::Status> refresh_recent_projects() const;
    // Closes every open project in turn, each whatever the others' outcome; the first failure is
    // returned.
    [[nodiscard]] rt::Task<base::Status> close_all() const;
    // Writes every open project that has unsaved changes, once each and all at once, as the
    // program ends; a failed or hung save is logged or left and the others are still written.
    // Fails only when the request cannot be queued or is not answered.
    [[nodiscard]] rt::Task<base::Status> save_on_quit(UnwrittenProjects unwritten) const;
    // The open project's media folder, or "Project not found" (also while its close, rename or
    // delete is under way).
    [[nodiscard]] rt::Task<base::Result<std::filesystem::path>> medias_path(std::string project_id) const;
};

// The other actors a close reaches, and the file-system calls. An actor that is not running
// has no handle: a close then has nothing to tell it.
struct ProjectActorLinks {
    std::optional<task::TaskActorHandle> tasks;
    std::optional<player::PlayerActorHandle> player;
    std::optional<playback::PlaybackActorHandle> playback;
    SharedFileSteps files = system_file_steps();
    // Cancelled once the program's quit has begun: the queues closing under a request are then
    // the quit's doing, said at INFO.
    rt::CancellationToken quitting{};
    // Cancelled once the settings could not be loaded: a new project, which waits for them,
    // fails then.
    rt::CancellationToken settings_load_failed{};
    // The tests' seam: asked by each refresh of the recent projects, with its number (in the order
    // the refreshes began), before it publishes its list; a token given is waited for first.
    std::function<std::optional<rt::CancellationToken>(std::uint64_t refresh)> hold_recent_projects{};
    // The tests' seam: told each bundle whose database an open, a copy or a delete has opened,
    // before it reads the project there (a test's drive stops answering from that moment).
    std::function<void(const std::filesystem::path& bundle)> bundle_opened{};
};

// The refreshes of the recent projects in the order they began: a list is published only when no
// refresh that began later has published one.
class RecentRefreshes {
public:
    // Held from a refresh's claim (publish) to the end of its send, so that the lists reach the
    // store in the order they were claimed.
    rt::Mutex<> publishing;

    // The number of a refresh that begins now.
    [[nodiscard]] std::uint64_t begin() { return ++begun_; }
    // Whether the list of refresh `refresh` may be published (and so no older one after it).
    [[nodiscard]] bool publish(std::uint64_t refresh) {
        std::uint64_t last = published_.load();
        do {
            if (last > refresh) return false;
        } while (!published_.compare_exchange_weak(last, refresh));
        return true;
    }

private:
    std::atomic<std::uint64_t> begun_ = 0;
    std::atomic<std::uint64_t> published_ = 0;
};

// What the actor's task owns besides its queue's receiver and its store receiver.
struct ProjectActorState {
    RequestSender self;  // for the auto-save's own Save requests
    ProjectHandles project_handles;
    store::StoreManager store_manager;
    CommandSender commands;
    ProjectActorLinks links;
    std::shared_ptr<ProjectTakes> takes = std::make_shared<ProjectTakes>();
    std::shared_ptr<RecentRefreshes> refreshes = std::make_shared<RecentRefreshes>();
};

// While one lives, the auto-save's ticks offer no save: what changes meanwhile stays for a
// close or the quit to write (the seam of the tests of what a quit saves).
class ScopedAutoSaveHold {
public:
    ScopedAutoSaveHold();
    ~ScopedAutoSaveHold();
    ScopedAutoSaveHold(const ScopedAutoSaveHold&) = delete;
    ScopedAutoSaveHold& operator=(const ScopedAutoSaveHold&) = delete;
};

// The quit's last step before the runtime's release: the open projects leave the map, each
// database closed on a thread of its own that nobody waits for, so that a drive that stopped
// answering holds no release. Nothing while another holds the map: the release closes them then.
void let_go_of_open_projects(const ProjectHandles& project_handles);

// Creates the queue (32 places) and the empty map, subscribes to the store's updates, and
// starts the actor's loop on the current runtime.
ProjectActorHandle spawn_project_actor(store::StoreManager store_manager, CommandSender commands,
                                       ProjectActorLinks links = {});

}  // namespace quenda::process::main::runtime::actors::project
