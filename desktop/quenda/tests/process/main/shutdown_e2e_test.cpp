// A quit ends the whole program whatever it is doing: the real main role (its lock, its
// window manager's loop, which the quit signals end, its runtime and the bounded wait for it)
// runs in a child of this test, with this program as every service and task-worker child. A
// driver in that child does what a page does: it makes a project with a long take, exports
// it and imports a large file beside it, saying on its standard output how far it got. The
// test sends SIGTERM at one of those moments (or the driver quits as the main window's close
// does) and checks that the main process ends with each step of its shutdown logged, that the
// export leaves nothing of itself in its folder, and that no process of the program outlives
// it (this test is the subreaper of everything the child starts, so an orphan would become
// its own child). Each orderly quit also writes what the program had accepted just before it:
// the project's file is read back with SQLite.

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>


#include <quenda/dialog/scripted.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

#include "logging.hpp"
#include "process/main/main_process.hpp"
#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "process/main/runtime/runtime_context.hpp"
#include "quit_rig.hpp"
#include "tasks/import_media/import_media.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::quit_testing::command_line;
using quenda::quit_testing::ends_within;
using quenda::quit_testing::new_children;
using quenda::quit_testing::new_children_or_zombies;
using quenda::quit_testing::occurrences;
using quenda::quit_testing::reap_what_is_left;
using quenda::quit_testing::say;
using quenda::testing::in_order;
using quenda::testing::PipedChild;

// The argument that makes this program the main process under test.
constexpr std::string_view kMainMode = "--main-under-test";
// The driver's files, given by the test through the environment.
constexpr const char* kLongClipVariable = "QUENDA_TEST_LONG_CLIP";
constexpr const char* kLargeFileVariable = "QUENDA_TEST_LARGE_FILE";
constexpr const char* kExportVariable = "QUENDA_TEST_EXPORT_FILE";
// Set: once the export runs, the driver quits as the main window's close does.
constexpr const char* kExitVariable = "QUENDA_TEST_EXIT_WHILE_EXPORTING";
// Set: no export; once the project is ready the driver imports the large file alone, and with
// the second also quits ("request.exit") once its copy is being written.
constexpr const char* kImportOnlyVariable = "QUENDA_TEST_IMPORT_ONLY";
constexpr const char* kExitImportingVariable = "QUENDA_TEST_EXIT_WHILE_IMPORTING";
// Set to a project's folder: the driver only opens that project.
constexpr const char* kOpenProjectVariable = "QUENDA_TEST_OPEN_PROJECT";
// Set: once a save, asked at once, has written the project with its scene, the auto-save is
// held and the driver imports the clip into the scene, renames the scene 2 s after the media is
// ready and, half a second later, says so for the test to quit; set to "exit", it asks for the
// quit itself ("request.exit").
constexpr const char* kQuitAfterEditVariable = "QUENDA_TEST_QUIT_AFTER_EDIT";
// Set with kQuitAfterEditVariable: the rename follows the media's being ready at once, and the
// test is told at once; for the cases about what comes after the quit has begun, to which
// those gaps before it add nothing.
constexpr const char* kEditAtOnceVariable = "QUENDA_TEST_EDIT_AT_ONCE";
// Set with kImportOnlyVariable: the large file is imported only once a save, asked at once,
// has written the first media, so that the project's file names every finished copy.
constexpr const char* kImportAfterSaveVariable = "QUENDA_TEST_IMPORT_AFTER_SAVE";
// Set to a regular file: once the scene exists, the driver asks for that file's import and, as
// soon as the request has taken it (its notification shows), puts in its place a FIFO that
// nothing ever writes: the task is the first to find it. The driver says how long the quit's
// import step took.
constexpr const char* kSwapForFifoVariable = "QUENDA_TEST_SWAP_FOR_FIFO";
// Set to "url", "folder" or "file": once the sources are known, the driver only asks for that
// opener ("request.open_url", "request.open_folder", "request.open_file_in_folder") of the
// target kOpenTargetVariable names.
constexpr const char* kOpenerVariable = "QUENDA_TEST_OPENER";
constexpr const char* kOpenTargetVariable = "QUENDA_TEST_OPEN_TARGET";
// Set to a source file: a task worker importing that file stops itself (SIGSTOP) once the file is
// checked and probed, before anything of its copy is made.
constexpr const char* kStopBeforeCopyVariable = "QUENDA_TEST_STOP_BEFORE_COPY";
// Set: the auto-save is held from the start, the driver imports the clip, says its media once
// ready, and then imports once more, held where the quit meets it: "naming" holds the large
// file's import with its task made and not yet named, until the quit's import step has begun;
// "recording" holds the clip's import with its task done and its media not yet queued, until
// the quit's import step waits for it. The driver says when the import is held, for the test to
// quit.
constexpr const char* kQuitMeetsImportVariable = "QUENDA_TEST_QUIT_MEETS_IMPORT";

// Set with kQuitAfterEditVariable: the project's file syncs through a file system that holds
// them, and just before the driver says the scene was renamed, the next sync of that file is
// held this many milliseconds ("forever": that sync and every later one never return).
constexpr const char* kHoldSaveSyncVariable = "QUENDA_TEST_HOLD_SAVE_SYNC";
// Set to "close" or "exit": once the scene exists, the driver imports the clip and holds the
// import once its copy is whole, before its media is queued, until the close has begun (the
// project's close ends its imports, or its handle has gone); meanwhile it closes the project
// as the page does ("close", then says so) or quits ("request.exit").
constexpr const char* kCloseWhileRecordingVariable = "QUENDA_TEST_CLOSE_WHILE_RECORDING";
// Set to a folder: the task worker's copy reads as a slow drive's would. Its first read never
// returns, and once the worker is killed its end waits, its files still open, until the file
// "answered" exists in that folder ("held" says the read is held); the driver imports the large
// file, cancels it once its read is held, and makes "answered" once the import has ended. The
// drive, which shares the worker's files, then outlives the worker until the main's first
// clearing after the worker's end has looked (it makes "swept" there).
constexpr const char* kSlowReadVariable = "QUENDA_TEST_SLOW_READ";

// Set, with kExportVariable the folder the export's dialog answers: the driver imports the short
// clip onto the scene's timeline, makes its media a link to the large file this names (on a
// drive of the test's), exports the timeline and says kTimelineCopying once the copy of that
// file has begun in the export's hidden building folder; with kExitVariable set too, it then
// asks for the quit itself.
constexpr const char* kTimelineFromVariable = "QUENDA_TEST_TIMELINE_FROM";

// The driver's words on standard output.
constexpr std::string_view kProjectReady = "driver: project ready";
constexpr std::string_view kExportRequested = "driver: export requested";
constexpr std::string_view kExportRunning = "driver: export running";
constexpr std::string_view kImportRunning = "driver: import running";
constexpr std::string_view kMainThreadHeld = "driver: main thread held";
// Followed by the project's first media file, once it is ready.
constexpr std::string_view kFirstMedia = "driver: first media ";
constexpr std::string_view kEdited = "driver: scene renamed";
constexpr std::string_view kOpenerAsked = "driver: opener asked";
// Followed by the project's media folder.
constexpr std::string_view kMediasFolder = "driver: medias ";
constexpr std::string_view kImportHeld = "driver: import held before its media is recorded";
constexpr std::string_view kProjectClosed = "driver: project closed";
constexpr std::string_view kImportCancelled = "driver: import cancelled and ended";
constexpr std::string_view kClearedWhileHeld = "driver: the clearing after the worker's end found its copy held";
constexpr std::string_view kImportHeldAtMoment = "driver: import held at its moment";
constexpr std::string_view kTimelineCopying = "driver: timeline export copying";
constexpr std::string_view kSavedBeforeTheQuit = "driver: a save came before the quit";
// Followed by its milliseconds.
constexpr std::string_view kImportStepTook = "driver: the quit's import step took ";

// The scene the driver makes, and the name it gives it at last.
constexpr std::string_view kSceneId = "b3d1c1a8-0d8e-4c55-9d6c-2f63b0f3a001";
constexpr std::string_view kLastSceneName = "Renamed just before the quit";

// The hidden copies an import writes in a media folder (".<media's name>.<16 hex>.part").
std::vector<std::string> hidden_copies(const fs::path& medias) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(medias, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.') && name.ends_with(".part")) out.push_back(name);
    }
    return out;
}

// Whether an export is copying a media into its hidden building folder in `folder`: that
// folder's "medias" holds a file with something in it.
bool timeline_copy_under_way(const fs::path& folder) {
    std::error_code ec;
    for (const auto& building : fs::directory_iterator(folder, ec)) {
        if (!building.path().filename().string().starts_with('.')) continue;
        for (const auto& copy : fs::directory_iterator(building.path() / "medias", ec)) {
            std::error_code sized;
            if (fs::file_size(copy.path(), sized) > 0 && !sized) return true;
        }
    }
    return false;
}

// ------------------------------------------------------------------ the child: the main role

// SIGUSR1 sent to the main thread holds it for good, as a step of the loop that never returns
// would (a nested loop, a join, a synchronous wait): the loop never sees a quit signal.
extern "C" void hold_this_thread(int) {
    constexpr char kHeld[] = "driver: main thread held\n";
    (void)!::write(STDOUT_FILENO, kHeld, sizeof kHeld - 1);
    for (;;) ::pause();
}

// Drives the running program from a thread of its own, as a page would, until it is stopped.
class Driver : public quenda::quit_testing::PageDriver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        if (context.project) {
            handles_ = context.project->project_handles;
            project_requests_ = context.project->requests;
        }
        if (context.import) import_runs_ = context.import->runs;
        thread_ = std::thread(&Driver::run, this, context.store_manager, context.command_sender);
    }

private:

    void run(store::StoreManager manager, Sender commands) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        if (const char* opener = std::getenv(kOpenerVariable)) {
            ask_opener(state, commands, opener, std::getenv(kOpenTargetVariable));
            return;
        }
        if (const char* project = std::getenv(kOpenProjectVariable)) {
            send(commands, K::RequestProjectOpen{project, std::nullopt, false});
            return;
        }
        // Only the quit can then write what the program accepted.
        if (std::getenv(kQuitMeetsImportVariable) != nullptr) auto_save_held_.emplace();
        send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
        std::string project_id;
        if (!until([&] {
                const store::Store now = state();
                if (now.root.projects.empty()) return false;
                project_id = now.root.projects.begin()->first;
                return true;
            }))
            return;
        const store::Scope scope{store::ProjectScope{project_id}};
        const std::string scene_id(kSceneId);
        store::Scene scene;
        scene.id = scene_id;
        // From before the scene: the saves after it are told apart from any before.
        auto updates = manager.subscribe();
        send(commands, K::ProjectSceneCreate{std::move(scene), {}, {}, true}, scope);
        if (!until([&] { return state().root.projects.at(project_id).scenes.contains(scene_id); })) return;
        if (const char* way = std::getenv(kCloseWhileRecordingVariable)) {
            close_while_recording(state, commands, project_id, scope, std::string_view(way) == "exit");
            return;
        }
        if (const char* folder = std::getenv(kSlowReadVariable)) {
            cancel_held_read(state, commands, project_id, scope, folder);
            return;
        }
        if (const char* large = std::getenv(kTimelineFromVariable)) {
            export_timeline_of(state, commands, project_id, scope, large);
            return;
        }
        if (const char* swapped = std::getenv(kSwapForFifoVariable)) {
            time_the_quits_import_step();
            send(commands, K::RequestMediaImport{swapped, scene_id, true}, scope);
            if (!until([&] {
                    for (const auto& [id, notification] : state().root.app.notifications)
                        if (notification.title == "Importing media...") return true;
                    return false;
                }))
                return;
            std::error_code ec;
            fs::remove(swapped, ec);
            if (::mkfifo(swapped, 0600) != 0) say("driver: no FIFO made");
            return;
        }
        if (const char* quit = std::getenv(kQuitAfterEditVariable)) {
            edit_then_quit(state, updates, commands, project_id, scope, std::string_view(quit) == "exit");
            return;
        }
        send(commands, K::RequestMediaImport{std::getenv(kLongClipVariable), scene_id, true}, scope);
        fs::path first_media;
        if (!until([&] { return ready_media(state(), project_id, first_media); })) return;
        if (const char* moment = std::getenv(kQuitMeetsImportVariable)) {
            say(std::string(kFirstMedia) + first_media.string());
            hold_an_import(commands, scope, scene_id, std::string_view(moment) == "naming");
            return;
        }
        say(kProjectReady);
        if (std::getenv(kImportOnlyVariable) != nullptr) {
            say(std::string(kFirstMedia) + first_media.string());
            if (std::getenv(kImportAfterSaveVariable) != nullptr) {
                // Only a save that comes after the media was ready has written it.
                if (!save_now(updates, project_id)) return;
            }
            if (!import_large_file(state, commands, scope, scene_id)) return;
            // Its copy is being written.
            if (!until([&] { return !hidden_copies(first_media.parent_path()).empty(); })) return;
            say(kImportRunning);
            if (std::getenv(kExitImportingVariable) != nullptr) send(commands, K::RequestExit{});
            return;
        }

        send(commands, K::RequestProjectExportVideo{1.0, 30}, scope);
        say(kExportRequested);
        if (!until([&] {
                for (const auto& [id, notification] : state().root.app.notifications)
                    if (notification.progress && *notification.progress > 0.0) return true;
                return false;
            }))
            return;
        say(kExportRunning);
        if (std::getenv(kExitVariable) != nullptr) {
            send(commands, K::RequestExit{});
            return;
        }

        if (!import_large_file(state, commands, scope, scene_id)) return;
        say(kImportRunning);
    }

    // Once the program has started (its sources are known), asks for the opener of `target`.
    void ask_opener(const std::function<store::Store()>& state, const Sender& commands, std::string_view opener,
                    std::string target) {
        if (!until([&] { return !state().root.app.sources.empty(); })) return;
        if (opener == "url") send(commands, K::RequestOpenUrl{std::move(target)});
        else if (opener == "folder") send(commands, K::RequestOpenFolder{std::move(target)});
        else send(commands, K::RequestOpenFileInFolder{std::move(target)});
        say(kOpenerAsked);
    }

    // True once the scene's first take has a clip whose media is ready, whose file is then
    // `location`.
    static bool ready_media(const store::Store& now, const std::string& project_id, fs::path& location) {
        const store::Project& project = now.root.projects.at(project_id);
        const auto& takes = project.scenes.at(std::string(kSceneId)).takes;
        if (takes.empty() || takes.begin()->second.clips.empty()) return false;
        const auto media = project.medias.find(takes.begin()->second.clips.begin()->second.media);
        if (media == project.medias.end() || !(media->second.status == store::MediaStatus{store::MediaStatus::Ready{}}))
            return false;
        location = media->second.location.value_or("");
        return true;
    }

    // Waits for `time` unless the driver is stopped first.
    bool wait_for(std::chrono::milliseconds time) {
        const auto until_then = std::chrono::steady_clock::now() + time;
        return until([&] { return std::chrono::steady_clock::now() >= until_then; });
    }

    // Whether the project's storage status was shown Saved by the updates since the last look.
    static bool saved_since(rt::broadcast::Receiver<store::StoreUpdate>& updates, const std::string& project_id) {
        bool saved = false;
        for (auto update = updates.try_recv(); update || update.error().is_lagged(); update = updates.try_recv()) {
            if (!update || !update->patch()) continue;
            for (const store::GenericPatchRecord& record : *update->patch()) {
                const auto* patch = record.patch->kind.get_if<store::ProjectPatch>();
                const auto* scope = record.patch->scope.get_if<store::ProjectScope>();
                saved |= patch && scope && scope->project_id == project_id &&
                         patch->storage_status == store::ProjectStorageStatus::Saved;
            }
        }
        return saved;
    }

    // Asks at once for the save that the auto-save's next tick (up to 5 s away) would offer,
    // and waits until a save has shown the project Saved. A save reads the store as it
    // begins: it writes everything the driver had seen before asking.
    bool save_now(rt::broadcast::Receiver<store::StoreUpdate>& updates, const std::string& project_id) {
        using quenda::process::main::runtime::actors::project::requests::Save;
        (void)saved_since(updates, project_id);
        if (!project_requests_ || !project_requests_->try_send(Save{project_id})) say("driver: the save was refused");
        return until([&] { return saved_since(updates, project_id); });
    }

    // An import and an edit that only the quit can have saved: the auto-save is held once it
    // has written the scene.
    void edit_then_quit(const std::function<store::Store()>& state, rt::broadcast::Receiver<store::StoreUpdate>& updates,
                        const Sender& commands, const std::string& project_id, const store::Scope& scope, bool exit) {
        if (!save_now(updates, project_id)) return;
        auto_save_held_.emplace();
        const std::string scene_id(kSceneId);
        send(commands, K::RequestMediaImport{std::getenv(kLongClipVariable), scene_id, true}, scope);
        fs::path media;
        if (!until([&] { return ready_media(state(), project_id, media); })) return;
        say(std::string(kFirstMedia) + media.string());
        const bool at_once = std::getenv(kEditAtOnceVariable) != nullptr;
        if (!at_once && !wait_for(std::chrono::milliseconds(2000))) return;
        send(commands, K::ProjectSceneNameUpdate{std::string(kLastSceneName)},
             store::Scope(store::SceneScope{project_id, scene_id}));
        if (!until([&] { return state().root.projects.at(project_id).scenes.at(scene_id).name == kLastSceneName; }))
            return;
        if (!at_once && !wait_for(std::chrono::milliseconds(500))) return;
        // An earlier save would hide a quit that saved nothing.
        if (saved_since(updates, project_id)) say(kSavedBeforeTheQuit);
        if (const char* hold = std::getenv(kHoldSaveSyncVariable)) {
            std::optional<std::chrono::milliseconds> held;
            if (std::string_view(hold) != "forever") held = std::chrono::milliseconds(std::stoll(hold));
            quenda::sqlite_manager::testing::hold_syncs("project.qdproj", held);
        }
        if (exit) {
            send(commands, K::RequestExit{});
        } else {
            say(kEdited);
        }
    }

    // Asks for the large file's import; true once its notification shows.
    bool import_large_file(const std::function<store::Store()>& state, const Sender& commands, const store::Scope& scope,
                           const std::string& scene_id) {
        send(commands, K::RequestMediaImport{std::getenv(kLargeFileVariable), scene_id, true}, scope);
        return until([&] {
            for (const auto& [id, notification] : state().root.app.notifications)
                if (notification.title == "Importing media...") return true;
            return false;
        });
    }

    // The project's media folder, said for the test.
    bool say_medias(const std::string& project_id) {
        fs::path medias;
        if (!until([&] {
                const auto handles = handles_->blocking_read();
                const auto it = handles->find(project_id);
                if (it != handles->end()) medias = it->second.medias_path;
                return !medias.empty();
            }))
            return false;
        say(std::string(kMediasFolder) + medias.string());
        return true;
    }

    // Holds the import's whole copy, once its task has succeeded, until the close has begun: as
    // the close asks its imports to end or, a close that does not, once it has let the project go.
    void hold_at_recording() {
        using quenda::process::main::runtime::actors::import::ImportMoment;
        import_watched_.emplace([this](ImportMoment moment) -> std::optional<rt::CancellationToken> {
            const std::lock_guard lock(gate_mutex_);
            // A stopped driver holds nothing: none would let it go.
            if (moment != ImportMoment::Recording || gate_ || stopping_) return std::nullopt;
            gate_.emplace();
            held_ = true;
            return gate_;
        });
    }

    void release_held() {
        const std::lock_guard lock(gate_mutex_);
        if (gate_) gate_->cancel();
    }

    // Lets the held import go on once the close has begun (or the driver stops).
    void release_when_closing(const std::string& project_id) {
        (void)until([&] {
            {
                const std::lock_guard lock(import_runs_->mutex);
                const auto& closing = import_runs_->closing;
                if (std::any_of(closing.begin(), closing.end(), [&](const auto& entry) { return entry.project == project_id; }))
                    return true;
            }
            return !handles_->blocking_read()->contains(project_id);
        });
        release_held();
    }

    void close_while_recording(const std::function<store::Store()>& state, const Sender& commands,
                               const std::string& project_id, const store::Scope& scope, bool exit) {
        if (!say_medias(project_id)) return;
        hold_at_recording();
        send(commands, K::RequestMediaImport{std::getenv(kLongClipVariable), std::string(kSceneId), true}, scope);
        if (!until([&] { return held_.load(); })) {
            release_held();
            return;
        }
        say(kImportHeld);
        if (exit)
            send(commands, K::RequestExit{});
        else
            send(commands, K::RequestProjectClose{}, scope);
        release_when_closing(project_id);
        if (exit) return;
        if (!until([&] { return !state().root.projects.contains(project_id); })) return;
        say(kProjectClosed);
    }

    // The import's Cancel action, once its notification shows one.
    static std::optional<store::GenericCommand> import_cancel(const store::Store& now) {
        for (const auto& [id, notification] : now.root.app.notifications) {
            if (notification.title != "Importing media...") continue;
            for (const store::NotificationAction& action : notification.actions)
                if (action.label == "Cancel" && action.command) return **action.command;
        }
        return std::nullopt;
    }

    void cancel_held_read(const std::function<store::Store()>& state, const Sender& commands,
                          const std::string& project_id, const store::Scope& scope, const fs::path& folder) {
        if (!say_medias(project_id)) return;
        if (!import_large_file(state, commands, scope, std::string(kSceneId))) return;
        std::optional<store::GenericCommand> cancel;
        if (!until([&] { return fs::exists(folder / "held") && (cancel = import_cancel(state())).has_value(); })) return;
        if (!commands.try_send(std::move(*cancel))) say("driver: a command was refused");
        // Its notification goes once the import has ended, its own sweep done.
        if (!until([&] { return !import_cancel(state()).has_value(); })) return;
        std::ofstream(folder / "answered").put('\n');
        say(kImportCancelled);
    }

    // The timeline's export of a clip whose media is the large file `large`, told once its copy
    // has begun; the quit asked for then where the test wants it.
    void export_timeline_of(const std::function<store::Store()>& state, const Sender& commands,
                            const std::string& project_id, const store::Scope& scope, const fs::path& large) {
        send(commands, K::RequestMediaImport{std::getenv(kLongClipVariable), std::string(kSceneId), true}, scope);
        fs::path media;
        if (!until([&] {
                const store::Store now = state();
                return ready_media(now, project_id, media) &&
                       !now.root.projects.at(project_id).scenes.at(std::string(kSceneId)).timeline.segments.empty();
            }))
            return;
        std::error_code ec;
        fs::remove(media, ec);
        fs::create_symlink(large, media, ec);
        if (ec) {
            say("driver: the media was not linked: " + ec.message());
            return;
        }
        send(commands,
             K::RequestProjectExportTimeline{
                 store::ExportTimelineOptions{store::ExportTimelineFormat::DaVinciXML, true}},
             scope);
        const fs::path folder = std::getenv(kExportVariable);
        if (!until([&] { return timeline_copy_under_way(folder); })) return;
        say(kTimelineCopying);
        if (std::getenv(kExitVariable) != nullptr) send(commands, K::RequestExit{});
    }

    // Imports once more, held at the moment that `naming` tells until the quit's import step
    // comes to the moment that releases it.
    void hold_an_import(const Sender& commands, const store::Scope& scope, const std::string& scene_id, bool naming) {
        using quenda::process::main::runtime::actors::import::ImportMoment;
        const ImportMoment held_at = naming ? ImportMoment::Naming : ImportMoment::Recording;
        const ImportMoment released_at = naming ? ImportMoment::Quitting : ImportMoment::Waiting;
        import_watched_.emplace([this, held_at, released_at](ImportMoment moment) -> std::optional<rt::CancellationToken> {
            const std::lock_guard lock(gate_mutex_);
            if (moment == held_at && !gate_) {
                gate_.emplace();
                say(kImportHeldAtMoment);
                return gate_;
            }
            if (moment == released_at && gate_) gate_->cancel();
            return std::nullopt;
        });
        const char* source = std::getenv(naming ? kLargeFileVariable : kLongClipVariable);
        send(commands, K::RequestMediaImport{source, scene_id, true}, scope);
    }

    // Says how long the quit's import step takes, from its start to its end.
    void time_the_quits_import_step() {
        using quenda::process::main::runtime::actors::import::ImportMoment;
        import_watched_.emplace([this](ImportMoment moment) -> std::optional<rt::CancellationToken> {
            const std::lock_guard lock(gate_mutex_);
            if (moment == ImportMoment::Quitting) quit_step_began_ = std::chrono::steady_clock::now();
            if (moment == ImportMoment::Ended && quit_step_began_) {
                const auto took = std::chrono::steady_clock::now() - *quit_step_began_;
                say(std::string(kImportStepTook) +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            }
            return std::nullopt;
        });
    }

    std::atomic<bool> held_ = false;
    quenda::process::main::runtime::actors::project::ProjectHandles handles_;
    std::optional<quenda::process::main::runtime::actors::project::RequestSender> project_requests_;
    std::shared_ptr<quenda::process::main::runtime::actors::import::ImportRuns> import_runs_;
    std::optional<quenda::process::main::runtime::actors::project::ScopedAutoSaveHold> auto_save_held_;
    std::optional<quenda::process::main::runtime::actors::import::ScopedImportWatch> import_watched_;
    std::mutex gate_mutex_;
    // The held import goes on once it is cancelled.
    std::optional<rt::CancellationToken> gate_;
    std::optional<std::chrono::steady_clock::time_point> quit_step_began_;
};

int run_main_under_test() {
    std::vector<std::string> folder_errors;
    auto log_dir = quenda::util::paths::log_directory_before_logging(folder_errors);
    if (!log_dir) return 2;
    quenda::logging::init_logging({.name = "main", .log_directory = *log_dir, .master = true});
    if (std::getenv(kHoldSaveSyncVariable) != nullptr) quenda::sqlite_manager::testing::install_sync_holding_vfs();
    struct sigaction hold {};
    hold.sa_handler = &hold_this_thread;
    sigemptyset(&hold.sa_mask);
    ::sigaction(SIGUSR1, &hold, nullptr);
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    dialogs->answer_file(std::getenv(kExportVariable));
    // The slow drive lets the copy go only once the first clearing after the worker's end has
    // looked at it.
    std::optional<quenda::process::main::runtime::actors::task::ScopedClearingWatch> clearing_watched;
    if (const char* folder = std::getenv(kSlowReadVariable)) {
        const std::string swept = std::string(folder) + "/swept";
        clearing_watched.emplace([swept, first = true](bool cleared) mutable {
            if (!std::exchange(first, false)) return;
            if (!cleared) say(kClearedWhileHeld);
            const int made = ::open(swept.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (made >= 0) ::close(made);
        });
    }
    Driver driver;
    const int status = quenda::process::main::run_main_process(
        quenda::entry::MainArgs{},
        {.service_executable = fs::read_symlink("/proc/self/exe"),
         .dialogs = dialogs,
         .on_started = [&driver](const quenda::process::main::runtime::RuntimeContext& context) {
             driver.start(context);
         }});
    driver.stop();
    quenda::log::flush();
    return status;
}

// ------------------------------------------------------------------ the test

// Generous beside the program's own bounds (10 s for the main process, 5 s for the runtime
// within it, 5 s for a service left without its parent): it only tells a hung shutdown from a
// slow one.
constexpr auto kShutdownBound = std::chrono::seconds(40);

// What the export to `file` left in its folder: the file itself, or its hidden unfinished
// one (".<name>.<8 hex>.<extension>").
std::vector<std::string> export_leftovers(const fs::path& file) {
    const std::string hidden = "." + file.stem().string() + ".";
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name == file.filename().string() || name.starts_with(hidden)) out.push_back(name);
    }
    return out;
}

// How the main process's bound ended each child it ended, as it logged them: "<pid>: killed by
// signal 9" for each.
std::vector<std::string> ended_by_the_bound(const std::string& log) {
    constexpr std::string_view kEnded = "Ended child process ";
    std::vector<std::string> out;
    for (auto at = log.find(kEnded); at != std::string::npos; at = log.find(kEnded, at + 1)) {
        const auto start = at + kEnded.size();
        out.push_back(log.substr(start, log.find('\n', start) - start));
    }
    return out;
}

// The task workers the quit itself told to end, as they logged it: one whose task the quit
// cancelled (an import's) may end by that message, with status 0, just before the bound would.
std::set<pid_t> told_to_exit(const std::string& log) {
    constexpr std::string_view kWorker = "[task_worker:";
    constexpr std::string_view kTold = "] Received exit message";
    std::set<pid_t> out;
    for (auto at = log.find(kTold); at != std::string::npos; at = log.find(kTold, at + 1)) {
        const auto start = log.rfind(kWorker, at);
        if (start == std::string::npos || log.find('\n', start) < at) continue;
        out.insert(static_cast<pid_t>(std::stol(log.substr(start + kWorker.size(), at - start - kWorker.size()))));
    }
    return out;
}

// Whether the process never ran a program of its own: the kernel's PF_FORKNOEXEC, in the ninth
// field of its stat, still readable while it waits to be reaped. Every child the program starts
// runs its executable; the leak sanitizer's exit-time check forks a tracer that does not, and
// one whose worker the bound killed just after it had finished is left to this test with
// status 0.
bool never_executed(pid_t pid) {
    const auto fields = quenda::testing::stat_fields(pid);
    // The state, the parent, the group, the session, the terminal and its group come first.
    if (!fields || fields->size() < 7) return false;
    constexpr unsigned long kForkNoExec = 0x40;
    return (std::stoul((*fields)[6]) & kForkNoExec) != 0;
}

// The main child's end once it has been asked to end: everything it printed joins `out`, its
// standard error is `err`, and its exit status is returned.
int end_of(PipedChild& main, std::string& out, std::string& err) {
    // Standard output is shared with every child: it ends once all of them have.
    out += main.read_to_end(kShutdownBound);
    // Its standard output closes a moment before it has ended.
    if (!ends_within(main.pid(), std::chrono::seconds(10))) {
        ADD_FAILURE() << "the main process did not end\n" << out << main.err();
        main.kill(SIGKILL);
    }
    const int status = main.wait();
    err = main.err();
    return status;
}

// The suite's display, sound server and files (quit_rig.hpp); each case starts its own main
// process.
class ShutdownEndToEnd : public quenda::quit_testing::QuitRig {};

TEST_F(ShutdownEndToEnd, AQuitEndsTheMainProcessEveryChildAndTheExportAtEachMomentOfAnExportAndAnImport) {
    struct Moment {
        const char* what;
        std::string_view seen;
        // 0: the driver quits as the main window's close does.
        int signal = SIGTERM;
        // The main thread is held before the signal: the loop never ends.
        bool held = false;
        // The signal goes to the program's whole process group, as a logout's SIGTERM does: every
        // service and task worker hears it with the main process.
        bool group = false;
    };
    const Moment moments[] = {
        {"while the runtime starts", "Service IPC listener started on: "},
        {"as the export is asked for, before its worker runs", kExportRequested},
        {"as the export's worker starts", R"("export_video": "true"})"},
        {"while the export runs", kExportRunning},
        {"while the export and an import run", kImportRunning},
        {"the main window's close while the export runs", kExportRunning, 0},
        // A main process that dies without its shutdown takes its children with it too.
        {"killed while the export and an import run", kImportRunning, SIGKILL},
        // The quit goes on without the loop: the process ends in order once the quit's 5 s are
        // out, and its children with it.
        {"while the export and an import run, the main thread held", kImportRunning, SIGTERM, true},
        {"a logout (SIGTERM to the whole program) while the export and an import run", kImportRunning, SIGTERM, false,
         true},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        const fs::path exported = home / "Exported.mp4";
        quenda::testing::EnvOverrides variables{{"QUENDA_WINDOW_BACKEND", "headless"},
                                                {"DISPLAY", display()},
                                                {kLongClipVariable, long_clip().string()},
                                                {kLargeFileVariable, large_file().string()},
                                                {kExportVariable, exported.string()}};
        if (moment.signal == 0) variables.emplace_back(kExitVariable, "1");
        auto env = quenda::testing::private_home_env(home.path(), variables);
        std::string out;
        std::string err;
        int status = -1;
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env,
                            moment.group ? quenda::testing::ProcessGroup::Own : quenda::testing::ProcessGroup::Shared);
            out = main.read_until(moment.seen, std::chrono::seconds(240));
            ASSERT_NE(out.find(moment.seen), std::string::npos) << "never came: " << moment.seen << "\n"
                                                                << out << main.err();
            if (moment.held) {
                ::syscall(SYS_tgkill, main.pid(), main.pid(), SIGUSR1);
                out += main.read_until(kMainThreadHeld, std::chrono::seconds(60));
                ASSERT_NE(out.find(kMainThreadHeld), std::string::npos) << out << main.err();
            }
            if (moment.group) main.kill_group(moment.signal);
            else if (moment.signal != 0) main.kill(moment.signal);
            status = end_of(main, out, err);
        }
        if (moment.signal == SIGTERM) {
            EXPECT_NE(out.find("Quit signal received, the main process ends within 10 s"), std::string::npos)
                << out << err;
        }
        if (moment.signal == 0) {
            EXPECT_NE(out.find("Quit requested, the main process ends within 10 s"), std::string::npos) << out << err;
        }
        if (moment.signal != SIGKILL && !moment.held) {
            EXPECT_EQ(status, 0) << out << err;
            EXPECT_TRUE(in_order(out, {moment.signal == 0 ? "Quit requested, the main process ends within 10 s"
                                                          : "Quit requested, ending the window manager's loop",
                                       "Eventloop ended, waiting for clean runtime shutdown...",
                                       "Exiting the main process"}))
                << out << err;
            EXPECT_EQ(err.find("The main process did not end in time"), std::string::npos) << out << err;
        }
        // A quit cancels the export as its Cancel would: it removes what it had written, also
        // when the loop is held. The main process killed outright leaves that to the worker,
        // which its connection's close ends by the same route.
        EXPECT_EQ(export_leftovers(exported), std::vector<std::string>{}) << out << err;
        // Nor does the next start find anything of it there.
        if (moment.group) {
            auto again_env = env;
            again_env.emplace_back(kOpenProjectVariable, (home / "no project").string());
            PipedChild again({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, again_env);
            std::string again_out = again.read_until("Service IPC listener started on: ", std::chrono::seconds(240));
            again.kill(SIGTERM);
            std::string again_err;
            EXPECT_EQ(end_of(again, again_out, again_err), 0) << again_out << again_err;
            EXPECT_EQ(export_leftovers(exported), std::vector<std::string>{}) << again_out << again_err;
        }
        if (moment.held) {
            // The runtime's quit ran from the quit's start, and the end was made without the loop
            // once the quit's 5 s were out, not by the process's bound.
            EXPECT_EQ(status, 0) << out << err;
            EXPECT_TRUE(in_order(out, {"Quit signal received, the main process ends within 10 s",
                                       "The window's loop has not ended 5 s after the quit began: the quit ends without it",
                                       "Exiting the main process"}))
                << out << err;
            EXPECT_EQ(err.find("The main process did not end in time"), std::string::npos) << out << err;
            // Every child the bound would have ended, whoever reaped it: none.
            EXPECT_EQ(ended_by_the_bound(out + err), std::vector<std::string>{}) << out << err;
        }
        // A child may have closed its standard output and still be ending: it is given a moment
        // to, and only one still running after it has outlived the main process.
        std::set<pid_t> left;
        for (const pid_t pid : new_children(before)) {
            if (!ends_within(pid, std::chrono::seconds(5))) left.insert(pid);
        }
        for (const pid_t pid : left) ADD_FAILURE() << "outlived the main process: " << pid << " " << command_line(pid);
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        // The orphans this test became the parent of, once they have ended. Those of a quit made
        // without the loop were ended by the main process itself (told to, or SIGKILL), not by
        // their own watch of it (which exits with 1 a while later) nor by their own rules once
        // their connection closed.
        for (const pid_t pid : new_children_or_zombies(before)) {
            siginfo_t info{};
            // Its name stays readable while it waits to be reaped.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            const bool started_by_the_program = !never_executed(pid);
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) continue;
            // The spawner ends with the main process: at its link's end (status 0), or by its
            // parent-death signal, whichever comes first.
            const bool ended_when_told =
                (told_to_exit(out + err).contains(pid) || name == "quenda-spawner") && info.si_code == CLD_EXITED &&
                info.si_status == 0;
            if (moment.held && started_by_the_program && !ended_when_told && !(info.si_code == CLD_KILLED && info.si_status == SIGKILL))
                ADD_FAILURE() << "not ended by the quit: " << pid << " (" << name << ") ended with " << info.si_status
                              << (info.si_code == CLD_EXITED ? " (exit status)" : " (signal)") << "\n"
                              << out << err;
        }
    }
}

// ------------------------------------------------------------------ a quit during an import

// Every process below `pid`, the deepest first.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream list(thread.path() / "children");
        for (pid_t child = 0; list >> child;) {
            for (const pid_t below : descendants(child)) out.push_back(below);
            out.push_back(child);
        }
    }
    return out;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The ways a quit comes, as the whole-program tests drive them.
enum class Quit : std::uint8_t { Signal, Exit, WindowClosed, Killed, GroupSignal };
struct QuitWay {
    const char* what;
    Quit quit;
    int signal = 0;
};
constexpr QuitWay kOrderlyQuits[] = {
    {"SIGTERM", Quit::Signal, SIGTERM},
    {"SIGINT", Quit::Signal, SIGINT},
    {"request.exit", Quit::Exit},
    {"the main window closed", Quit::WindowClosed},
};

// Whether the main child shows its real main window whichever way the quit comes, or only
// where the test closes it.
enum class Windows : std::uint8_t { Always, WhereClosed };

// The main child's environment under `home` for a quit that comes `quit`'s way: a real main
// window on `display` (GTK then finds no session services) as `windows` says, none
// otherwise; `driver` tells the driver what to do.
quenda::testing::EnvOverrides quit_env(const fs::path& home, const std::string& display, Quit quit,
                                       quenda::testing::EnvOverrides driver, Windows windows = Windows::WhereClosed) {
    return quenda::quit_testing::main_env(home, display, quit == Quit::WindowClosed || windows == Windows::Always,
                                          std::move(driver));
}

// Quits the main child an orderly way: a signal, the driver's own "request.exit" (nothing to
// do here), or its main window closed as a window manager does. False when the window never
// showed.
bool quit_orderly(PipedChild& main, const QuitWay& way) {
    switch (way.quit) {
        case Quit::Signal: main.kill(way.signal); return true;
        case Quit::WindowClosed: return quenda::quit_testing::close_main_window();
        default: return true;
    }
}

// The same files: the large one is imported, a short clip first.
class ImportQuitEndToEnd : public ShutdownEndToEnd {};

// A quit while a large clip is copied into the project leaves nothing of it in the project's
// media folder, whichever way it comes: the copy is written under a hidden name that the
// ended import removes, and what a killed program left goes at the next open of the project.
TEST_F(ImportQuitEndToEnd, AQuitDuringTheCopyOfALargeClipLeavesNothingOfItInTheMediaFolder) {
    std::vector<QuitWay> ways(std::begin(kOrderlyQuits), std::end(kOrderlyQuits));
    ways.push_back({"the program killed, then started again", Quit::Killed});
    // Every task worker hears it with the main process, before the main's cancel reaches it.
    ways.push_back({"a logout (SIGTERM to the whole program)", Quit::GroupSignal, SIGTERM});
    for (const QuitWay& way : ways) {
        SCOPED_TRACE(way.what);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        quenda::testing::EnvOverrides driver{{kLongClipVariable, clip().string()},
                                             {kLargeFileVariable, large_file().string()},
                                             {kExportVariable, (home / "Exported.mp4").string()},
                                             {kImportOnlyVariable, "1"}};
        if (way.quit == Quit::Exit) driver.emplace_back(kExitImportingVariable, "1");
        const auto env = quit_env(home.path(), display(), way.quit, std::move(driver));
        fs::path first_media;
        std::string out;
        std::string err;
        int status = -1;
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env,
                            way.quit == Quit::GroupSignal ? quenda::testing::ProcessGroup::Own
                                                          : quenda::testing::ProcessGroup::Shared);
            out = main.read_until(kImportRunning, std::chrono::seconds(240));
            ASSERT_NE(out.find(kImportRunning), std::string::npos) << out << main.err();
            const auto said = out.find(kFirstMedia) + kFirstMedia.size();
            first_media = out.substr(said, out.find('\n', said) - said);
            ASSERT_EQ(hidden_copies(first_media.parent_path()).size(), 1u) << out;
            if (way.quit == Quit::GroupSignal) {
                main.kill_group(way.signal);
            } else if (way.quit == Quit::Killed) {
                // The task worker first, so that no part of the program ends the import, and the
                // main process held meanwhile: it would sweep the copy a dead worker left.
                ::kill(main.pid(), SIGSTOP);
                for (const pid_t pid : descendants(main.pid())) ::kill(pid, SIGKILL);
                main.kill(SIGKILL);
            } else {
                ASSERT_TRUE(quit_orderly(main, way)) << "the main window never showed";
            }
            status = end_of(main, out, err);
        }
        reap_what_is_left(before);
        const fs::path medias = first_media.parent_path();
        if (way.quit == Quit::Killed) {
            // Nothing of the program was left to remove the hidden copy: the next start does, once
            // the project is open.
            ASSERT_EQ(hidden_copies(medias).size(), 1u) << names_in(medias).size();
            const std::string copy = hidden_copies(medias).front();
            auto again_env = env;
            again_env.emplace_back(kOpenProjectVariable, medias.parent_path().string());
            PipedChild again({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, again_env);
            constexpr std::string_view kRemoved = "Removed an unfinished media import: ";
            out = again.read_until(kRemoved, std::chrono::seconds(240));
            out += again.read_until("\n");
            const auto said = out.find(kRemoved);
            ASSERT_NE(said, std::string::npos) << out << again.err();
            EXPECT_NE(out.substr(said, out.find('\n', said) - said).find(copy), std::string::npos) << out;
            again.kill(SIGTERM);
            status = end_of(again, out, err);
            reap_what_is_left(before);
        } else {
            // Ended as a quit ends it.
            EXPECT_TRUE(in_order(out, {"Eventloop ended, waiting for clean runtime shutdown...",
                                       "Exiting the main process"}))
                << out << err;
        }
        EXPECT_EQ(status, 0) << out << err;
        EXPECT_EQ(names_in(medias), std::vector<std::string>{first_media.filename().string()}) << out << err;
        if (way.quit == Quit::GroupSignal) {
            // What is there is what the project's file names.
            quenda::sqlite_manager::testing::RawDatabase db(medias.parent_path() / "project.qdproj");
            std::set<std::string> named;
            for (const auto& row : db.rows("SELECT id FROM medias")) named.insert(row.at(0));
            for (const std::string& name : names_in(medias)) {
                EXPECT_TRUE(named.contains(name.substr(0, name.find('.')))) << "named by no media: " << name;
            }
        }
    }
}

// ------------------------------------------------------------------ a quit during a timeline export

// The hidden entries of a folder, sorted: what an export builds in before it names it.
std::vector<std::string> hidden_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const std::string& name : names_in(folder))
        if (name.starts_with('.')) out.push_back(name);
    return out;
}

// Whether a thread of a process below `pid` waits where no signal ends it in a read of `file` (a
// call its drive holds): asleep uninterruptibly in read(2), pread(2) or copy_file_range(2) of a
// descriptor open on that file. Any other such sleep (a local disk's write, a sync) passes.
bool held_reading(pid_t pid, const fs::path& file) {
    for (const pid_t below : descendants(pid)) {
        const fs::path process = "/proc/" + std::to_string(below);
        std::error_code ec;
        for (const auto& thread : fs::directory_iterator(process / "task", ec)) {
            std::ifstream stat(thread.path() / "stat");
            const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto end = line.rfind(") ");
            if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'D') continue;
            // "<number> <arguments in hex>...": each of these calls takes the descriptor it reads first.
            std::ifstream call(thread.path() / "syscall");
            long number = -1;
            std::string descriptor;
            if (!(call >> number >> descriptor)) continue;
            if (number != SYS_read && number != SYS_pread64 && number != SYS_copy_file_range) continue;
            std::error_code linked;
            const fs::path fd = process / "fd" / std::to_string(std::stoul(descriptor, nullptr, 16));
            const fs::path open = fs::read_symlink(fd, linked);
            if (!linked && open == file) return true;
        }
    }
    return false;
}

// Said by the task workers the quit ended, their task stuck past its Cancel.
constexpr std::string_view kWorkerEnded = "did not end within 500 ms of its cancellation";
// Said by the quit as it waits for what the workers it ended left.
constexpr std::string_view kClearingsAwaited = "Waiting for what 1 ended task worker(s) left to be cleared";
constexpr std::string_view kNotCleared = "was not cleared before the program ends";

// The clip's file, and the export's folder, for one run of the program.
struct TimelineExportRun {
    const fs::path& large;
    fs::path exports;
};

// The main child's environment for a quit that comes `way`'s way during the timeline's export.
quenda::testing::EnvOverrides timeline_export_env(const fs::path& home, const std::string& display,
                                                  const fs::path& clip, const TimelineExportRun& run,
                                                  const QuitWay& way) {
    quenda::testing::EnvOverrides driver{{kLongClipVariable, clip.string()},
                                         {kExportVariable, run.exports.string()},
                                         {kTimelineFromVariable, run.large.string()}};
    if (way.quit == Quit::Exit) driver.emplace_back(kExitVariable, "1");
    return quit_env(home, display, way.quit, std::move(driver));
}

class ExportQuitEndToEnd : public ShutdownEndToEnd {};

// Each orderly quit while a timeline's export copies a large clip ends the program within its
// bound, status 0, with nothing hidden left in the export's folder: the quit cancels the export,
// whose copy stops within its next part and removes its building folder, long before its worker
// would be ended. The clip is read through a drive that gives 64 MiB a second: its half gigabyte
// (sparse) would take eight seconds to copy, a part an eighth of a second.
TEST_F(ExportQuitEndToEnd, AnOrderlyQuitDuringATimelineExportsCopyLeavesNothingHiddenInItsFolder) {
    quenda::testing::TempDir files;
    fs::create_directories(files / "under");
    auto mounted = quenda::testing::FuseMount::mount(quenda::testing::FuseMount::Kind::Passthrough, files / "under",
                                                     files / "drive", std::nullopt, std::uint64_t{64} << 20);
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    std::ofstream(files / "under" / "large.mp4").put('\0');
    fs::resize_file(files / "under" / "large.mp4", std::uintmax_t{512} << 20);
    const fs::path large = drive / "large.mp4";
    std::vector<QuitWay> ways(std::begin(kOrderlyQuits), std::end(kOrderlyQuits));
    ways.push_back({"a logout (SIGTERM to the whole program)", Quit::GroupSignal, SIGTERM});
    for (const QuitWay& way : ways) {
        SCOPED_TRACE(way.what);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        const TimelineExportRun run{large, home / "exports"};
        fs::create_directories(run.exports);
        const auto env = timeline_export_env(home.path(), display(), clip(), run, way);
        std::string out;
        std::string err;
        int status = -1;
        std::chrono::steady_clock::duration took{};
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env,
                            way.quit == Quit::GroupSignal ? quenda::testing::ProcessGroup::Own
                                                          : quenda::testing::ProcessGroup::Shared);
            out = main.read_until(kTimelineCopying, std::chrono::seconds(240));
            ASSERT_NE(out.find(kTimelineCopying), std::string::npos) << out << main.err();
            const auto quit_at = std::chrono::steady_clock::now();
            if (way.quit == Quit::GroupSignal) {
                main.kill_group(way.signal);
            } else {
                ASSERT_TRUE(quit_orderly(main, way)) << "the main window never showed";
            }
            status = end_of(main, out, err);
            took = std::chrono::steady_clock::now() - quit_at;
        }
        reap_what_is_left(before);
        const std::vector<std::string> left = hidden_in(run.exports);
        std::cout << "[ quit way ] " << way.what << ": status " << status << ", ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the quit, left "
                  << ::testing::PrintToString(left) << std::endl;
        EXPECT_EQ(status, 0) << out << err;
        // The main process's bound.
        EXPECT_LT(took, std::chrono::seconds(10)) << out << err;
        EXPECT_EQ(left, std::vector<std::string>{}) << out << err;
        EXPECT_EQ(occurrences(out, kWorkerEnded), 0u) << "the export's copy went on past its Cancel\n" << out << err;
    }
}

// The copy held in a read by its clip's drive as the quit cancels the export: its worker is ended
// half a second later and lives on, held, until the drive answers. Answering while the quit waits,
// the worker goes and the clearing after it removes the building folder before the program ends.
// Answering only once the program has ended, the folder stays, said once, its entry kept in the
// record for the next start's sweep. Either way the quit ends within its bound, status 0.
TEST_F(ExportQuitEndToEnd, AQuitThatEndsAnExportsHeldWorkerWaitsForTheClearingAfterItWithinItsTime) {
    quenda::testing::TempDir files;
    fs::create_directories(files / "under");
    std::ofstream(files / "under" / "large.mp4").put('\0');
    fs::resize_file(files / "under" / "large.mp4", std::uintmax_t{1} << 30);
    const QuitWay way{"SIGTERM", Quit::Signal, SIGTERM};
    for (const bool answers_in_time : {true, false}) {
        SCOPED_TRACE(answers_in_time ? "the drive answers while the quit waits" : "the drive answers after the end");
        auto mounted = quenda::testing::FuseMount::mount_holdable(files / "under", files / "drive");
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        const fs::path large = drive / "large.mp4";
        const TimelineExportRun run{large, home / "exports"};
        fs::create_directories(run.exports);
        const auto env = timeline_export_env(home.path(), display(), clip(), run, way);
        std::string out;
        std::string err;
        int status = -1;
        std::chrono::steady_clock::duration took{};
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
            out = main.read_until(kTimelineCopying, std::chrono::seconds(240));
            ASSERT_NE(out.find(kTimelineCopying), std::string::npos) << out << main.err();
            drive.hold();
            // The copy's next read waits on the drive: one of the program's threads is held in it.
            ASSERT_TRUE(
                quenda::testing::eventually([&] { return held_reading(main.pid(), large); }, std::chrono::seconds(30)))
                << "the copy never read from the held drive";
            const auto quit_at = std::chrono::steady_clock::now();
            main.kill(SIGTERM);
            // Within the quit's bound, or never.
            out += main.read_until(answers_in_time ? kClearingsAwaited : std::string_view("Exiting the main process"),
                                   std::chrono::seconds(15));
            drive.release();
            status = end_of(main, out, err);
            took = std::chrono::steady_clock::now() - quit_at;
        }
        reap_what_is_left(before);
        const std::vector<std::string> left = hidden_in(run.exports);
        std::cout << "[ held drive ] " << (answers_in_time ? "answers in time" : "answers after the end") << ": status "
                  << status << ", ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after the quit, left " << ::testing::PrintToString(left) << std::endl;
        EXPECT_EQ(status, 0) << out << err;
        EXPECT_LT(took, std::chrono::seconds(10)) << out << err;
        ASSERT_EQ(occurrences(out, kWorkerEnded), 1u) << "the copy was not held as the quit came\n" << out << err;
        if (answers_in_time) {
            EXPECT_EQ(left, std::vector<std::string>{}) << out << err;
            EXPECT_EQ(occurrences(out, kNotCleared), 0u) << out;
        } else {
            EXPECT_EQ(left.size(), 1u) << out << err;
            EXPECT_EQ(occurrences(out, kNotCleared), 1u) << out;
            // The record the next start sweeps from still names the export.
            std::string record;
            for (const auto& entry : fs::recursive_directory_iterator(home.path()))
                if (entry.path().filename() == "unfinished-folder-exports") {
                    std::ifstream in(entry.path(), std::ios::binary);
                    record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
            EXPECT_NE(record.find(run.exports.string()), std::string::npos) << "the export's entry went";
        }
    }
}

// ------------------------------------------------------------------ a runtime that outlasts its bound

// The argument that makes this program a main process whose watcher says when its sources are
// known; with kHoldStoreVariable set, the watcher first holds the store and gives the command
// actor a command, which then waits for the store for good: the command actor, in the middle of
// a command, never stops, and the runtime's end never comes.
constexpr std::string_view kWatchedMainMode = "--main-watched";
constexpr const char* kHoldStoreVariable = "QUENDA_TEST_HOLD_STORE";
constexpr std::string_view kSourcesKnown = "driver: sources known";

void watch_the_sources(store::StoreManager manager, quenda::process::main::runtime::actors::CommandSender commands) {
    while (manager.store()->blocking_read()->root.app.sources.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::optional<quenda::rt::ReadGuard<store::Store>> held;
    if (std::getenv(kHoldStoreVariable) != nullptr) {
        held.emplace(manager.store()->blocking_read());
        const store::GenericCommand command{.kind = K::AppOverrideProjectsDirValidationErrorUpdate{std::nullopt}};
        if (!commands.try_send(command)) say("driver: a command was refused");
        // Held once the command actor waits to write it: a writer waiting, a reader is refused.
        while (manager.store()->try_read().has_value()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    say(kSourcesKnown);
    // Until the process ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int run_watched_main() {
    std::vector<std::string> folder_errors;
    auto log_dir = quenda::util::paths::log_directory_before_logging(folder_errors);
    if (!log_dir) return 2;
    quenda::logging::init_logging({.name = "main", .log_directory = *log_dir, .master = true});
    const int status = quenda::process::main::run_main_process(
        quenda::entry::MainArgs{},
        {.service_executable = fs::read_symlink("/proc/self/exe"),
         .dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>(),
         .on_started = [](const quenda::process::main::runtime::RuntimeContext& context) {
             std::thread(watch_the_sources, context.store_manager, context.command_sender).detach();
         }});
    quenda::log::flush();
    return status;
}

// The state letter of a process ("R", "S", "T" when stopped, ...), or none once it is gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

// The parent's pid of a process, or none once it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    char state = '\0';
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

// Whether the process still runs: neither gone nor ended and waiting to be reaped.
bool running(pid_t pid) {
    const char state = process_state(pid);
    return state != '\0' && state != 'Z';
}

// Once the main process says it exits, nothing it started runs any more: the runtime's end
// ended its children, or, when that end did not come within its bound (an actor that never
// stops), the main process itself did, saying so. An ordinary quit says nothing of it.
TEST_F(ShutdownEndToEnd, NoChildOfTheProgramRunsOnceTheMainProcessExitsEvenWhenItsRuntimeOutlastsItsBound) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the runtime held past its bound" : "an ordinary quit");
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        quenda::testing::EnvOverrides variables{{"QUENDA_WINDOW_BACKEND", "headless"}, {"DISPLAY", display()}};
        if (held) variables.emplace_back(kHoldStoreVariable, "1");
        const auto env = quenda::testing::private_home_env(home.path(), variables);
        std::string out;
        std::string err;
        int status = -1;
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kWatchedMainMode)}, env);
            out = main.read_until(kSourcesKnown, std::chrono::seconds(240));
            ASSERT_NE(out.find(kSourcesKnown), std::string::npos) << out << main.err();
            main.kill(SIGTERM);
            constexpr std::string_view kExiting = "Exiting the main process";
            out += main.read_until(kExiting, kShutdownBound);
            EXPECT_NE(out.find(kExiting), std::string::npos) << out << main.err();
            for (const pid_t pid : descendants(main.pid())) {
                // Its services and task workers (a process of the exit itself, the leak
                // check's, is no child of the program).
                const std::string started_as = command_line(pid);
                if (running(pid) && started_as.find(" service --service ") != std::string::npos)
                    ADD_FAILURE() << "runs on as the main process exits: " << pid << " " << started_as;
            }
            status = end_of(main, out, err);
        }
        // A runtime that outlasts its bound may have lost what its quit had still to do.
        EXPECT_EQ(status, held ? 1 : 0) << out << err;
        const std::string log = out + err;
        if (held) {
            EXPECT_NE(err.find("The runtime did not end within 5 s: the command actor's stop was still running"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("Waiting for runtime to shutdown..."), std::string::npos) << log;
            EXPECT_FALSE(ended_by_the_bound(log).empty()) << log;
            EXPECT_NE(log.find("child process(es) still running after the runtime's shutdown"), std::string::npos)
                << log;
        } else {
            EXPECT_TRUE(ended_by_the_bound(log).empty()) << log;
            EXPECT_EQ(log.find("still running after the runtime's shutdown"), std::string::npos) << log;
        }
        reap_what_is_left(before);
    }
}

// ------------------------------------------------------------------ what a quit saves

// What the project's file holds, read as the program left it.
struct SavedProject {
    std::string id;
    std::string scene_name;
    std::set<std::string> medias;
    // The media of each clip of the scene's takes.
    std::set<std::string> clip_medias;
};

SavedProject read_saved_project(const fs::path& file) {
    quenda::sqlite_manager::testing::RawDatabase db(file);
    SavedProject out;
    out.id = db.rows("SELECT id FROM projects").at(0).at(0);
    const std::string scene = "'" + std::string(kSceneId) + "'";
    for (const auto& row : db.rows("SELECT name FROM scenes WHERE id = " + scene)) out.scene_name = row.at(0);
    for (const auto& row : db.rows("SELECT id FROM medias")) out.medias.insert(row.at(0));
    for (const auto& row :
         db.rows("SELECT clips.media FROM clips JOIN takes ON clips.take_id = takes.id WHERE takes.scene_id = " + scene))
        out.clip_medias.insert(row.at(0));
    return out;
}

// The same files: a short clip is imported.
class QuitSaveEndToEnd : public ShutdownEndToEnd {};

// Each orderly quit writes what the program had accepted: a scene renamed half a second
// before the quit, and a clip whose import was ready 2 s before it (its media and its take),
// the auto-save held meanwhile, so that only the quit can have written them. The media's
// copy stays, and the media folder holds nothing the project's file does not name. A quit
// from the page closes (and so saves) the project first; a quit signal saves it once the
// queued commands are applied. Each way runs with the real main window on the display.
TEST_F(QuitSaveEndToEnd, EachOrderlyQuitSavesTheLastEditAndAnImportReadyJustBefore) {
    for (const QuitWay& way : kOrderlyQuits) {
        SCOPED_TRACE(way.what);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        const auto env = quit_env(home.path(), display(), way.quit,
                                  {{kLongClipVariable, clip().string()},
                                   {kLargeFileVariable, large_file().string()},
                                   {kExportVariable, (home / "Exported.mp4").string()},
                                   {kQuitAfterEditVariable, way.quit == Quit::Exit ? "exit" : "1"}},
                                  Windows::Always);
        fs::path first_media;
        std::string out;
        std::string err;
        int status = -1;
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
            out = main.read_until(kFirstMedia, std::chrono::seconds(240));
            ASSERT_NE(out.find(kFirstMedia), std::string::npos) << out << main.err();
            out += main.read_until("\n");
            const auto said = out.find(kFirstMedia) + kFirstMedia.size();
            first_media = out.substr(said, out.find('\n', said) - said);
            if (way.quit != Quit::Exit) {
                out += main.read_until(kEdited, std::chrono::seconds(60));
                ASSERT_NE(out.find(kEdited), std::string::npos) << out << main.err();
            }
            ASSERT_TRUE(quit_orderly(main, way)) << "the main window never showed";
            status = end_of(main, out, err);
        }
        reap_what_is_left(before);
        EXPECT_EQ(status, 0) << out << err;
        EXPECT_EQ(out.find(kSavedBeforeTheQuit), std::string::npos) << "the auto-save was not held\n" << out;
        const fs::path medias = first_media.parent_path();
        const SavedProject saved = read_saved_project(medias.parent_path() / "project.qdproj");
        EXPECT_EQ(saved.scene_name, kLastSceneName) << out << err;
        const std::string media_id = first_media.stem().string();
        EXPECT_TRUE(saved.medias.contains(media_id)) << out << err;
        EXPECT_TRUE(saved.clip_medias.contains(media_id)) << "no take of the imported media\n" << out << err;
        EXPECT_TRUE(fs::exists(first_media));
        for (const std::string& name : names_in(medias)) {
            EXPECT_TRUE(saved.medias.contains(name.substr(0, name.find('.')))) << "named by no media: " << name;
        }
        const std::string quit_save = "Saved project " + saved.id + " before the program ends";
        if (way.quit == Quit::Signal) {
            // The quit's save starts from the quit's start, beside the loop's end.
            EXPECT_TRUE(in_order(out, {"Quit signal received, the main process ends within 10 s", quit_save,
                                       "Exiting the main process"}))
                << out << err;
            EXPECT_TRUE(in_order(out, {"Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
                << out << err;
        } else {
            // Closed, and so saved, before the runtime's end: not saved again there.
            EXPECT_EQ(out.find(quit_save), std::string::npos) << out << err;
            EXPECT_TRUE(in_order(out, {"Closing project... (" + saved.id + ")", "Exiting the main process"})) << out << err;
        }
    }
}

// ------------------------------------------------------------------ an import cut short before its copy

// The same files: the large one is imported, a short clip first; or a clip that turns into a FIFO.
class ImportEndEndToEnd : public ShutdownEndToEnd {};

// The pid of the process that logged the line at `at` ("... [<name>:<pid>] ...").
pid_t logged_by(const std::string& log, std::size_t at, std::string_view name) {
    const std::string prefix = "[" + std::string(name) + ":";
    const auto start = log.rfind(prefix, at);
    if (start == std::string::npos || log.find('\n', start) < at) return -1;
    return static_cast<pid_t>(std::stol(log.substr(start + prefix.size())));
}

// The main process alone killed while the large file's import stands stopped where its copy
// would begin (the worker stops itself there): the task worker left behind sees its connection
// end and cancels the import, which then names nothing and leaves nothing hidden. The next
// start finds nothing in the media folder that the project's file does not name.
TEST_F(ImportEndEndToEnd, TheMainProcessKilledBeforeTheCopyBeginsLeavesNoFileOfTheImport) {
    const std::set<pid_t> before = quenda::testing::children();
    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    const auto env = quenda::testing::private_home_env(
        home.path(), {{"QUENDA_WINDOW_BACKEND", "headless"},
                      {"DISPLAY", display()},
                      {kLongClipVariable, clip().string()},
                      {kLargeFileVariable, large_file().string()},
                      {kExportVariable, (home / "Exported.mp4").string()},
                      {kImportOnlyVariable, "1"},
                      {kImportAfterSaveVariable, "1"},
                      {kStopBeforeCopyVariable, large_file().string()}});
    fs::path first_media;
    std::string out;
    std::string err;
    {
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
        const std::string extracting = "Extracting media metadata from path: " + large_file().string();
        out = main.read_until(extracting, std::chrono::seconds(240));
        const auto said = out.find(extracting);
        ASSERT_NE(said, std::string::npos) << out << main.err();
        const pid_t worker = logged_by(out, said, "task_worker");
        ASSERT_GT(worker, 0) << out;
        // What it has made by then is all there is while the main process dies.
        ASSERT_TRUE(quenda::testing::eventually([&] { return process_state(worker) == 'T'; }))
            << "the worker never stopped before its copy\n" << out << main.err();
        const auto media_at = out.find(kFirstMedia) + kFirstMedia.size();
        first_media = out.substr(media_at, out.find('\n', media_at) - media_at);
        const std::vector<std::string> at_the_kill = names_in(first_media.parent_path());
        main.kill(SIGKILL);
        ::kill(worker, SIGCONT);
        EXPECT_EQ(at_the_kill, std::vector<std::string>{first_media.filename().string()})
            << "the copy had begun before the kill\n" << out;
        // Whatever the worker does on its own, it has done it once it has ended (within a
        // service's own wait for a parent gone, 5 s); this test is its parent by then.
        EXPECT_TRUE(ends_within(worker, kShutdownBound)) << "the worker outlived the main process\n" << out;
        (void)end_of(main, out, err);
    }
    reap_what_is_left(before);
    const fs::path medias = first_media.parent_path();
    EXPECT_EQ(names_in(medias), std::vector<std::string>{first_media.filename().string()}) << out << err;

    auto again_env = env;
    again_env.emplace_back(kOpenProjectVariable, medias.parent_path().string());
    PipedChild again({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, again_env);
    // Said once the folder's unfinished copies are gone.
    constexpr std::string_view kMapping = "medias, mapping locations";
    out = again.read_until(kMapping, std::chrono::seconds(240));
    ASSERT_NE(out.find(kMapping), std::string::npos) << out << again.err();
    again.kill(SIGTERM);
    EXPECT_EQ(end_of(again, out, err), 0) << out << err;
    reap_what_is_left(before);
    const SavedProject saved = read_saved_project(medias.parent_path() / "project.qdproj");
    EXPECT_TRUE(saved.medias.contains(first_media.stem().string())) << out << err;
    for (const std::string& name : names_in(medias)) {
        EXPECT_TRUE(saved.medias.contains(name.substr(0, name.find('.')))) << "named by no media: " << name;
    }
}

// ------------------------------------------------------------------ a source that turns into a FIFO

// A source swapped for a FIFO just after its import is asked for fails at once, whether the
// request or the task is first to look (a FIFO that nobody writes would hold an open that
// waits for a writer), and a quit then still ends the program and everything it started.
TEST_F(ImportEndEndToEnd, ASourceSwappedForAFifoFailsAtOnceAndAQuitThenEndsEverything) {
    const std::set<pid_t> before = quenda::testing::children();
    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    const fs::path source = home / "Swapped.mp4";
    fs::copy_file(clip(), source);
    const auto env = quenda::testing::private_home_env(home.path(), {{"QUENDA_WINDOW_BACKEND", "headless"},
                                                                     {"DISPLAY", display()},
                                                                     {kExportVariable, (home / "Exported.mp4").string()},
                                                                     {kSwapForFifoVariable, source.string()}});
    std::string out;
    std::string err;
    int status = -1;
    std::chrono::milliseconds ended_after{0};
    {
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
        // Refused by the request or by the task: errors go to standard error.
        const std::string by_request = "Not a regular file: " + source.string();
        const std::string by_task = "File is not a regular file";
        std::string refusal;
        quenda::testing::eventually([&] {
            const std::string log = main.err();
            if (log.find(by_request) != std::string::npos) refusal = by_request;
            if (log.find(by_task) != std::string::npos) refusal = by_task;
            return !refusal.empty();
        });
        // The quit is still checked: it must end a worker that waits for good.
        EXPECT_FALSE(refusal.empty()) << "the import never failed\n" << main.err();
        std::cerr << "refused with: " << refusal << "\n";
        const auto signalled = std::chrono::steady_clock::now();
        main.kill(SIGTERM);
        status = end_of(main, out, err);
        // Up to the main process seen ended, every child's output closed before it.
        ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    }
    reap_what_is_left(before);
    std::cerr << "the main process ended " << ended_after.count() << " ms after SIGTERM\n";
    // Nothing of the failed import holds the quit (a worker stalled on the FIFO would, until the
    // Cancel's bounds end it): the quit's import step, timed from its start to its end in the
    // main process, ends within 1 s whatever the load makes of the rest of the quit.
    const auto took_at = out.find(kImportStepTook);
    EXPECT_NE(took_at, std::string::npos) << "the quit's import step never ended\n" << out << err;
    if (took_at != std::string::npos) {
        const long took = std::stol(out.substr(took_at + kImportStepTook.size()));
        std::cerr << "the quit's import step took " << took << " ms\n";
        EXPECT_LT(took, 1000) << "the quit's import step took " << took << " ms\n" << out << err;
    }
    EXPECT_EQ(status, 0) << out << err;
    // Said by the loop's thread or the bound's, whichever sees the signal first: the bound's
    // may say it after the loop's end.
    EXPECT_NE(out.find("Quit signal received, the main process ends within 10 s"), std::string::npos) << out << err;
    EXPECT_TRUE(in_order(out, {"Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
        << out << err;
    EXPECT_EQ(err.find("The main process did not end in time"), std::string::npos) << out << err;
    EXPECT_EQ(out.find("driver: no FIFO made"), std::string::npos) << out;
}

// ------------------------------------------------------------------ a quit with an opener still running

// An opener the program started for the user runs as long as what it started (xdg-open with a
// browser in the foreground): a quit neither waits for it nor ends it. The opener here is a
// script on the main child's PATH that writes its pid and waits; once the main process has
// ended, the opener, now this test's child, still runs, and the test ends it.
TEST_F(ShutdownEndToEnd, AQuitEndsWithinASecondAndLeavesAnOpenerStillRunning) {
    struct Opening {
        const char* what;
        const char* opener;  // the driver's request
        const char* program;
        std::string target;  // below the case's home
    };
    const Opening openings[] = {
        {"a link", "url", "xdg-open", ""},
        {"a folder", "folder", "xdg-open", "Shown"},
        {"a file in its folder", "file", "gdbus", "Shown/take.mp4"},
    };
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.what);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        fs::create_directories(home / "bin");
        fs::create_directories(home / "Shown");
        std::ofstream(home / "Shown" / "take.mp4") << "take";
        const fs::path started = home / "opener.pid";
        const fs::path script = home / "bin" / opening.program;
        // Its pid is written whole, then renamed into place; exec keeps it for the sleep.
        std::ofstream(script) << "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\necho $$ > '" << started.string()
                              << ".new'\nmv '" << started.string() << ".new' '" << started.string()
                              << "'\nexec sleep 600\n";
        fs::permissions(script, fs::perms::owner_all);
        const std::string target = opening.target.empty() ? "https://example.com/" : (home / opening.target).string();
        const auto env = quenda::testing::private_home_env(
            home.path(), {{"QUENDA_WINDOW_BACKEND", "headless"},
                          {"DISPLAY", display()},
                          {"PATH", (home / "bin").string() + ":" + std::getenv("PATH")},
                          {kExportVariable, (home / "Exported.mp4").string()},
                          {kOpenerVariable, opening.opener},
                          {kOpenTargetVariable, target}});
        std::string out;
        std::string err;
        int status = -1;
        pid_t opener = -1;
        std::chrono::milliseconds took{0};
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
            out = main.read_until(kOpenerAsked, std::chrono::seconds(240));
            ASSERT_NE(out.find(kOpenerAsked), std::string::npos) << out << main.err();
            ASSERT_TRUE(quenda::testing::eventually([&] {
                std::ifstream(started) >> opener;
                return opener > 0;
            })) << "the opener never started\n"
                << out << main.err();
            const auto signalled = std::chrono::steady_clock::now();
            main.kill(SIGTERM);
            out += main.read_to_end(kShutdownBound);
            const bool ended = ends_within(main.pid(), std::chrono::seconds(10));
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
            EXPECT_TRUE(ended) << "the main process did not end";
            status = end_of(main, out, err);
        }
        EXPECT_LT(took, std::chrono::seconds(1)) << "the main process ended " << took.count() << " ms after SIGTERM\n"
                                                 << out << err;
        EXPECT_TRUE(running(opener)) << "the opener " << opener << " did not outlive the main process\n" << out << err;
        // Reparented to this test, which ends it: its parent, the program's spawner, ends with
        // the main process, a moment after it.
        EXPECT_TRUE(quenda::testing::eventually([&] { return parent_of(opener) == ::getpid(); }))
            << "the opener's parent is " << parent_of(opener) << ", not this test";
        ::kill(opener, SIGKILL);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(opener), &info, WEXITED), 0) << "the opener was no child of this test";
        reap_what_is_left(before);
        EXPECT_EQ(status, 0) << out << err;
        EXPECT_TRUE(in_order(out, {"Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
            << out << err;
    }
}

// ------------------------------------------------------------------ a second quit signal

// The same files: a short clip is imported and a scene renamed before the quit.
class SecondQuitSignalEndToEnd : public ShutdownEndToEnd {
protected:
    // The main child, started with the real main window, once the driver has imported the clip
    // and renamed the scene, each at once: `hold` ("" for none) is the driver's hold of the
    // project file's next sync.
    struct Edited {
        std::unique_ptr<PipedChild> main;
        fs::path first_media;
        std::string out;
    };
    static Edited start_and_edit(const fs::path& home, const std::string& hold) {
        quenda::testing::EnvOverrides driver{{kLongClipVariable, clip().string()},
                                             {kLargeFileVariable, large_file().string()},
                                             {kExportVariable, (home / "Exported.mp4").string()},
                                             {kQuitAfterEditVariable, "1"},
                                             {kEditAtOnceVariable, "1"}};
        if (!hold.empty()) driver.emplace_back(kHoldSaveSyncVariable, hold);
        const auto env = quit_env(home, display(), Quit::Signal, std::move(driver), Windows::Always);
        Edited edited;
        edited.main = std::make_unique<PipedChild>(
            std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
        edited.out = edited.main->read_until(kFirstMedia, std::chrono::seconds(240));
        if (edited.out.find(kFirstMedia) == std::string::npos) return edited;
        edited.out += edited.main->read_until("\n");
        const auto said = edited.out.find(kFirstMedia) + kFirstMedia.size();
        edited.first_media = edited.out.substr(said, edited.out.find('\n', said) - said);
        edited.out += edited.main->read_until(kEdited, std::chrono::seconds(60));
        return edited;
    }
};

// A second SIGTERM or a SIGINT after the first SIGTERM, soon after it or in the middle of a
// save held as a drive whose sync takes 2 s would hold it (well past the second signal, within
// the runtime's 5 s), cuts nothing: it is said once and the quit goes on, so that the quit's
// save writes every edit, the status is the orderly quit's, and nothing of the program
// outlives the main process.
TEST_F(SecondQuitSignalEndToEnd, ASecondSignalIsSaidOnceAndTheQuitStillSavesEveryEdit) {
    struct Case {
        const char* what;
        int second;
        std::chrono::milliseconds after;
        const char* hold;
    };
    const Case cases[] = {
        {"SIGTERM 10 ms later", SIGTERM, std::chrono::milliseconds(10), ""},
        {"SIGINT 10 ms later", SIGINT, std::chrono::milliseconds(10), ""},
        {"SIGTERM 0.5 s later", SIGTERM, std::chrono::milliseconds(500), ""},
        {"SIGINT 0.5 s later", SIGINT, std::chrono::milliseconds(500), ""},
        {"SIGTERM 10 ms later, the save held 2 s", SIGTERM, std::chrono::milliseconds(10), "2000"},
        {"SIGINT 10 ms later, the save held 2 s", SIGINT, std::chrono::milliseconds(10), "2000"},
        {"SIGTERM 0.5 s later, the save held 2 s", SIGTERM, std::chrono::milliseconds(500), "2000"},
        {"SIGINT 0.5 s later, the save held 2 s", SIGINT, std::chrono::milliseconds(500), "2000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        std::string err;
        int status = -1;
        Edited edited = start_and_edit(home.path(), c.hold);
        ASSERT_NE(edited.out.find(kEdited), std::string::npos) << edited.out << edited.main->err();
        edited.main->kill(SIGTERM);
        // Two signals still pending at once would be one: the second follows the first's arrival.
        constexpr std::string_view kFirstSeen = "Quit signal received, the main process ends within 10 s";
        edited.out += edited.main->read_until(kFirstSeen, std::chrono::seconds(60));
        ASSERT_NE(edited.out.find(kFirstSeen), std::string::npos) << edited.out << edited.main->err();
        // The gap between the two signals is what the case is about, not a wait for anything.
        std::this_thread::sleep_for(c.after);
        edited.main->kill(c.second);
        status = end_of(*edited.main, edited.out, err);
        edited.main.reset();
        reap_what_is_left(before);
        const std::string& out = edited.out;
        EXPECT_EQ(status, 0) << out << err;
        // Said once when the second signal finds the quit still going. On a local disk a quick
        // quit may be over 0.5 s after the first signal, and the second one then says nothing.
        const std::size_t again = occurrences(out, "Quit signal received again, the quit goes on");
        if (*c.hold != '\0' || c.after < std::chrono::milliseconds(100))
            EXPECT_EQ(again, 1u) << out << err;
        else
            EXPECT_LE(again, 1u) << out << err;
        // The first one's line, said by whichever thread saw it first.
        EXPECT_EQ(occurrences(out, "Quit signal received, the main process ends within 10 s"), 1u) << out << err;
        EXPECT_TRUE(in_order(out, {"Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
            << out << err;
        EXPECT_EQ(err.find("The main process did not end in time"), std::string::npos) << out << err;
        EXPECT_EQ(err.find("was not saved before the program ends"), std::string::npos) << out << err;
        const fs::path medias = edited.first_media.parent_path();
        const SavedProject saved = read_saved_project(medias.parent_path() / "project.qdproj");
        EXPECT_EQ(saved.scene_name, kLastSceneName) << out << err;
        const std::string media_id = edited.first_media.stem().string();
        EXPECT_TRUE(saved.medias.contains(media_id)) << out << err;
        EXPECT_TRUE(saved.clip_medias.contains(media_id)) << "no take of the imported media\n" << out << err;
    }
}

// A quit whose save cannot finish (the project file's sync never returns, as on a drive that
// stopped answering) says so once the runtime's 5 s are up: which step was still running and
// that the project was not saved. The process ends with 1, its children ended and its lock
// released, and the project's file is whole, with what the save before had written.
TEST_F(SecondQuitSignalEndToEnd, ASaveThatCannotFinishSaysSoAndTheStatusIsOne) {
    const std::set<pid_t> before = quenda::testing::children();
    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    std::string err;
    Edited edited = start_and_edit(home.path(), "forever");
    ASSERT_NE(edited.out.find(kEdited), std::string::npos) << edited.out << edited.main->err();
    edited.main->kill(SIGTERM);
    const int status = end_of(*edited.main, edited.out, err);
    edited.main.reset();
    reap_what_is_left(before);
    const std::string& out = edited.out;
    EXPECT_EQ(status, 1) << out << err;
    const fs::path file = edited.first_media.parent_path().parent_path() / "project.qdproj";
    {
        quenda::sqlite_manager::testing::RawDatabase db(file);
        EXPECT_EQ(db.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    }
    const SavedProject saved = read_saved_project(file);
    EXPECT_NE(err.find("The runtime did not end within 5 s: the projects' save was still running"), std::string::npos)
        << out << err;
    EXPECT_NE(err.find("Project " + saved.id +
                       " was not saved before the program ends: the projects' save did not finish within 5 s"),
              std::string::npos)
        << out << err;
    // Ended by the rest of the exit, not by the process's own bound.
    EXPECT_NE(out.find("Exiting the main process"), std::string::npos) << out << err;
    EXPECT_EQ(err.find("The main process did not end in time"), std::string::npos) << out << err;
    // The save before the quit's wrote the scene; the rename after it was the quit's to write.
    quenda::sqlite_manager::testing::RawDatabase db(file);
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM scenes WHERE id = '" + std::string(kSceneId) + "'").at(0).at(0), "1");
    if (out.find(kSavedBeforeTheQuit) == std::string::npos) {
        EXPECT_NE(saved.scene_name, kLastSceneName) << out << err;
    }
}

// ------------------------------------------------------------------ an import that ends as its project closes

// The project's media folder, as the driver said it.
fs::path said_medias(const std::string& out) {
    const auto said = out.find(kMediasFolder);
    if (said == std::string::npos) return {};
    const auto start = said + kMediasFolder.size();
    return out.substr(start, out.find('\n', start) - start);
}

// The same files: a short clip is imported.
class ImportCloseEndToEnd : public ShutdownEndToEnd {};

// An import whose copy is whole as its project's close begins (held there by the driver's hook
// until the close has begun) is recorded by the close's save, media and take, whichever way the
// close comes: the close first ends the project's imports and waits for them. The media folder
// then holds nothing that the project's file does not name.
TEST_F(ImportCloseEndToEnd, AnImportWhoseCopyIsWholeAsItsProjectClosesIsRecordedByTheClose) {
    for (const std::string_view way : {"close", "exit"}) {
        SCOPED_TRACE(way);
        const std::set<pid_t> before = quenda::testing::children();
        quenda::testing::TempDir home;
        fs::create_directories(home / "run");
        const auto env = quit_env(home.path(), display(), Quit::Signal,
                                  {{kLongClipVariable, clip().string()},
                                   {kExportVariable, (home / "Exported.mp4").string()},
                                   {kCloseWhileRecordingVariable, std::string(way)}});
        std::string out;
        std::string err;
        int status = -1;
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
            out = main.read_until(kImportHeld, std::chrono::seconds(240));
            ASSERT_NE(out.find(kImportHeld), std::string::npos) << out << main.err();
            if (way == "close") {
                out += main.read_until(kProjectClosed, std::chrono::seconds(60));
                ASSERT_NE(out.find(kProjectClosed), std::string::npos) << out << main.err();
                main.kill(SIGTERM);
            }
            status = end_of(main, out, err);
        }
        reap_what_is_left(before);
        EXPECT_EQ(status, 0) << out << err;
        const fs::path medias = said_medias(out);
        ASSERT_FALSE(medias.empty()) << out;
        const SavedProject saved = read_saved_project(medias.parent_path() / "project.qdproj");
        ASSERT_EQ(saved.medias.size(), 1u) << "the import's media was not recorded\n" << out << err;
        EXPECT_EQ(saved.clip_medias, saved.medias) << "no take of the imported media\n" << out << err;
        EXPECT_EQ(names_in(medias), std::vector<std::string>{*saved.medias.begin() + ".mp4"}) << out << err;
    }
}

// ------------------------------------------------------------------ a cancelled import held by a slow drive

// The worker's side of kSlowReadVariable. A process of the worker's own, tracing it, stands in
// for the drive: a worker killed in the middle of a read of a slow drive ends only once the read
// returns, its files (its copy's lock among them) held until then. Forked from the worker, the
// drive shares those files, and lets them go only once the main's clearing after the worker's
// end has found them held ("swept"): a holder slower than the worker itself. Only system calls
// in the forked drive: the worker has threads.
[[noreturn]] void run_slow_drive(pid_t worker, const char* answered, const char* swept) {
    const timespec tick{0, 20'000'000};
    int ticks = 0;
    for (; ticks < 6000; ++ticks) {  // two minutes at most
        int status = 0;
        const pid_t got = ::waitpid(worker, &status, __WALL | WNOHANG);
        if (got == worker && WIFSTOPPED(status)) {
            if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                while (::access(answered, F_OK) != 0 && ++ticks < 6000) ::nanosleep(&tick, nullptr);
                break;
            }
            const int passed = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
            (void)::ptrace(PTRACE_CONT, worker, nullptr, passed);
            continue;
        }
        if (got == worker) ::_exit(0);
        ::nanosleep(&tick, nullptr);
    }
    (void)::ptrace(PTRACE_DETACH, worker, nullptr, 0);
    while (::access(swept, F_OK) != 0 && ++ticks < 6000) ::nanosleep(&tick, nullptr);
    ::_exit(0);
}

void read_as_a_slow_drive() {
    static std::atomic<bool> began{false};
    if (!began.exchange(true)) {
        const std::string folder = std::getenv(kSlowReadVariable);
        const std::string answered = folder + "/answered";
        const std::string swept = folder + "/swept";
        (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        int attached[2];
        if (::pipe2(attached, O_CLOEXEC) == 0) {
            const pid_t worker = ::getpid();
            if (const pid_t drive = ::fork(); drive == 0) {
                const char ok = ::ptrace(PTRACE_SEIZE, worker, nullptr, PTRACE_O_TRACEEXIT) == 0 ? '1' : '0';
                (void)!::write(attached[1], &ok, 1);
                if (ok != '1') ::_exit(1);
                run_slow_drive(worker, answered.c_str(), swept.c_str());
            }
            char ok = '0';
            (void)!::read(attached[0], &ok, 1);
            ::close(attached[0]);
            ::close(attached[1]);
            if (ok == '1') {
                const int held = ::open((folder + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (held >= 0) ::close(held);
            }
        }
    }
    for (;;) ::pause();  // the read never returns
}

// Whether a process may trace its parent once that parent allows it, as the worker's drive does:
// a system that refuses it (a sandbox's seccomp, a strict ptrace scope) cannot hold the read.
bool a_child_may_trace_its_parent() {
    const pid_t parent = ::fork();
    if (parent < 0) return false;
    if (parent == 0) {
        (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        const pid_t traced = ::getpid();
        const pid_t tracer = ::fork();
        if (tracer < 0) ::_exit(1);
        if (tracer == 0) ::_exit(::ptrace(PTRACE_SEIZE, traced, nullptr, 0) == 0 ? 0 : 1);
        int status = 0;
        while (::waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    while (::waitpid(parent, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same files: the large one is imported.
class ImportCancelEndToEnd : public ShutdownEndToEnd {};

// A cancelled import whose worker is stuck in a slow drive's read is answered Cancelled while its
// killed worker still holds its hidden copy, which its own sweep then leaves; once the worker
// has gone and the drive that shared its files has let them go too, the copy goes, without the
// project being opened again.
TEST_F(ImportCancelEndToEnd, ACancelledImportHeldInASlowDrivesReadLeavesNoHiddenCopyOnceItsWorkerHasGone) {
    if (!a_child_may_trace_its_parent()) GTEST_SKIP() << "this system refuses a process tracing its parent";
    const std::set<pid_t> before = quenda::testing::children();
    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    const fs::path drive = home / "drive";
    fs::create_directories(drive);
    const auto env = quit_env(home.path(), display(), Quit::Signal,
                              {{kLargeFileVariable, large_file().string()},
                               {kExportVariable, (home / "Exported.mp4").string()},
                               {kSlowReadVariable, drive.string()}});
    std::string out;
    std::string err;
    int status = -1;
    fs::path medias;
    bool swept = false;
    {
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
        out = main.read_until(kImportCancelled, std::chrono::seconds(240));
        ASSERT_NE(out.find(kImportCancelled), std::string::npos) << out << main.err();
        medias = said_medias(out);
        ASSERT_FALSE(medias.empty()) << out;
        swept = quenda::testing::eventually([&] { return hidden_copies(medias).empty(); }, std::chrono::seconds(60));
        main.kill(SIGTERM);
        status = end_of(main, out, err);
    }
    reap_what_is_left(before);
    EXPECT_TRUE(swept) << "the hidden copy stayed\n" << out << err;
    // The drive outlived the worker: the first clearing after the worker's end met the copy held.
    EXPECT_NE(out.find(kClearedWhileHeld), std::string::npos) << out << err;
    // The worker was ended for its stalled Cancel; the drive let it go only once the run was answered.
    EXPECT_NE(out.find("Ending task worker"), std::string::npos) << out << err;
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_TRUE(names_in(medias).empty()) << out << err;
}

// ------------------------------------------------------------------ a quit that meets an import

// The same files: a short clip is imported, then the large file or the clip once more.
class QuitMeetsImportEndToEnd : public ShutdownEndToEnd {
protected:
    // What the main child left once its quit met the held import.
    struct Met {
        fs::path first_media;
        fs::path medias;
        std::string out;
        std::string log;  // standard output and error
        SavedProject saved;
    };

    // Runs the main child under `home` with its second import held at `moment` (the driver's
    // "naming" or "recording"), sends SIGTERM once it is held, waits for the end of all, and
    // checks that the quit ended as it should with the quit's own save.
    static void quit_meeting_an_import(const fs::path& home, std::string_view moment, Met& met) {
            const std::set<pid_t> before = quenda::testing::children();
        fs::create_directories(home / "run");
        int status = -1;
        const auto env = quenda::testing::private_home_env(
            home, {{"QUENDA_WINDOW_BACKEND", "headless"},
                   {"DISPLAY", display()},
                   {kLongClipVariable, clip().string()},
                   {kLargeFileVariable, large_file().string()},
                   {kExportVariable, (home / "Exported.mp4").string()},
                   {kQuitMeetsImportVariable, std::string(moment)}});
        {
            PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kMainMode)}, env);
            met.out = main.read_until(kImportHeldAtMoment, std::chrono::seconds(240));
            ASSERT_NE(met.out.find(kImportHeldAtMoment), std::string::npos) << met.out << main.err();
            const auto said = met.out.find(kFirstMedia) + kFirstMedia.size();
            met.first_media = met.out.substr(said, met.out.find('\n', said) - said);
            main.kill(SIGTERM);
            std::string err;
            status = end_of(main, met.out, err);
            met.log = met.out + err;
        }
        reap_what_is_left(before);
        EXPECT_EQ(status, 0) << met.log;
        met.medias = met.first_media.parent_path();
        met.saved = read_saved_project(met.medias.parent_path() / "project.qdproj");
        EXPECT_TRUE(in_order(met.out, {"Quit signal received, the main process ends within 10 s",
                                       "Saved project " + met.saved.id + " before the program ends",
                                       "Exiting the main process"}))
            << met.log;
        EXPECT_TRUE(in_order(met.out, {"Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
            << met.log;
    }
};

// An import asked just as the quit begins, its task made and not yet named when the quit's
// import step begins, is cancelled before any worker runs it: the media folder holds nothing
// of it, whole or hidden, and the quit's save records only the first media.
TEST_F(QuitMeetsImportEndToEnd, AnImportAskedJustAsTheQuitBeginsNeitherCopiesWholeNorLeavesACopy) {
    quenda::testing::TempDir home;
    Met met;
    ASSERT_NO_FATAL_FAILURE(quit_meeting_an_import(home.path(), "naming", met));
    EXPECT_EQ(met.log.find("Extracting media metadata from path: " + large_file().string()), std::string::npos)
        << "a worker ran the import\n" << met.log;
    EXPECT_EQ(names_in(met.medias), std::vector<std::string>{met.first_media.filename().string()}) << met.log;
    EXPECT_EQ(met.saved.medias, std::set<std::string>{met.first_media.stem().string()}) << met.log;
}

// The imports end before the projects are saved: an import whose task has finished as the quit
// begins, its media not yet queued when the quit's import step comes to wait for it, is in the
// quit's save, its media with its take, and its copy stays.
TEST_F(QuitMeetsImportEndToEnd, AnImportThatFinishesAsTheQuitBeginsIsInTheQuitsSave) {
    quenda::testing::TempDir home;
    Met met;
    ASSERT_NO_FATAL_FAILURE(quit_meeting_an_import(home.path(), "recording", met));
    EXPECT_EQ(met.saved.medias.size(), 2u) << "the second import is not in the project's file\n" << met.log;
    EXPECT_EQ(met.saved.clip_medias, met.saved.medias) << "a media without its take\n" << met.log;
    const std::vector<std::string> names = names_in(met.medias);
    EXPECT_EQ(names.size(), 2u) << met.log;
    for (const std::string& name : names) {
        EXPECT_TRUE(met.saved.medias.contains(name.substr(0, name.find('.')))) << "named by no media: " << name;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == kMainMode) return run_main_under_test();
    if (argc >= 2 && std::string_view(argv[1]) == kWatchedMainMode) return run_watched_main();
    if (std::getenv(kSlowReadVariable) != nullptr) quenda::tasks::import_media::set_copy_read_hold(&read_as_a_slow_drive);
    // In a task worker: the import of that file stops where its copy would begin.
    std::optional<quenda::tasks::import_media::ScopedBeforeCopying> stopped_before_copy;
    if (const char* source = std::getenv(kStopBeforeCopyVariable)) {
        stopped_before_copy.emplace([source](const fs::path& importing) {
            if (importing == source) ::raise(SIGSTOP);
        });
    }
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    // What the main child leaves behind when it ends becomes this process's child.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::filesystem::path log_root;
    return service_rig::run_test_parent(argc, argv, "main-shutdown-test", log_root);
}
