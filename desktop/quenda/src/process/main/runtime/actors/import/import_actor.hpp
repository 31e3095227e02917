#pragma once

// Brings an outside media file into an open project: a fresh media id, the "import_media"
// task writing "<id>.<ext>" into the project's media folder, progress passed to the caller,
// and the new media added with media.create. A run that does not succeed, or whose media
// cannot be queued, leaves no file behind. Runs in the caller's task.

#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/model.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::import {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::import";

// Called first with 0.0, then with each progress update of the task; the id is the one
// cancel_import takes.
using ImportProgress = std::function<rt::Task<base::Status>(quenda::task::TaskRequestId id, float percentage)>;

// Why a project's imports are ended: its close, or the close that its rename or its deletion
// begins with. An import it cancels says so in its log line and its notification.
enum class ProjectEnd : std::uint8_t { Closed, Renamed, Deleted };

// "the project was closed", "the project was renamed", "the project was deleted".
[[nodiscard]] std::string_view project_end_text(ProjectEnd end);

// The imports under way, each from before its task starts until its caller has queued what
// follows its media, with its task's id once it has one and the token its end cancels; shared
// by the actor's copies.
struct ImportRuns {
    struct Run {
        std::uint64_t key = 0;
        std::string project;
        std::optional<quenda::task::TaskRequestId> task;
        rt::CancellationToken ended;
        // Set once its project's end has reached it (its task cancelled, or not to run), unless
        // the user's Cancel reached it first: its end is then the user's.
        std::optional<ProjectEnd> ended_by;
        bool cancelled_by_user = false;
        void end_by(ProjectEnd why) {
            if (!ended_by && !cancelled_by_user) ended_by = why;
        }
    };
    // How far the quit has come. Quitting from its start: an import whose task has not started
    // yet is cancelled before it runs. Ended once it has ended every run: the command actor stops
    // next, so an import begun later is not listed (nothing waits for it) and is cancelled before
    // its task runs.
    enum class Quit : std::uint8_t { No, Quitting, Ended };
    // A project whose close has begun (its own, or its rename's or deletion's): an import into it
    // whose task has not started yet is cancelled before it runs. One for each project, counting
    // the closes under way, with the reason of the first; found by the project's id.
    struct Closing {
        std::string project;
        ProjectEnd reason = ProjectEnd::Closed;
        std::size_t closes = 1;
    };
    std::mutex mutex;
    std::uint64_t last_key = 0;
    std::vector<Run> runs;
    Quit quit = Quit::No;
    std::vector<Closing> closing;
};

// An import and what its caller does with the media: held from before the import's task
// starts until the caller has queued the commands that follow it (the take, the timeline,
// the notification), so that the quit's import step, which waits for every hold to end,
// ends only once those are queued for the command actor to apply. Move-only; it ends when
// it goes.
class ImportHold {
public:
    ImportHold() = default;
    ImportHold(ImportHold&& other) noexcept;
    ImportHold& operator=(ImportHold&& other) noexcept;
    ImportHold(const ImportHold&) = delete;
    ImportHold& operator=(const ImportHold&) = delete;
    ~ImportHold();

    // Names the hold's task; false when the quit or its project's close has begun, or the quit
    // had ended the imports when the hold was made: the task is then not to run.
    [[nodiscard]] bool attach(quenda::task::TaskRequestId task) const;
    // Why its project's end reached the hold's import, if it did.
    [[nodiscard]] std::optional<ProjectEnd> ended_by() const;

private:
    friend struct ImportActor;
    ImportHold(std::shared_ptr<ImportRuns> runs, std::optional<std::uint64_t> key)
        : runs_(std::move(runs)), key_(key) {}
    void release();

    std::shared_ptr<ImportRuns> runs_;
    // None: made once the quit had ended the imports.
    std::optional<std::uint64_t> key_;
};

// What an import gives back to its caller: its media, and the hold it was given, which the
// caller keeps until it has queued what follows the media; for an import that its project's
// end cancelled, that end.
struct HeldImport {
    base::Result<store::Media> media;
    ImportHold hold;
    std::optional<ProjectEnd> cancelled_by{};
};

// Kept by a close from the end of its project's imports until the project is closed: no import
// into it starts meanwhile. Move-only; it ends when it goes.
class ProjectImportsEnded {
public:
    // Made by end_project_imports, which has counted a close of the project in `runs`' closing
    // ones.
    ProjectImportsEnded(std::shared_ptr<ImportRuns> runs, std::string project)
        : runs_(std::move(runs)), project_(std::move(project)) {}
    ProjectImportsEnded(ProjectImportsEnded&& other) noexcept;
    ProjectImportsEnded& operator=(ProjectImportsEnded&&) = delete;
    ProjectImportsEnded(const ProjectImportsEnded&) = delete;
    ProjectImportsEnded& operator=(const ProjectImportsEnded&) = delete;
    ~ProjectImportsEnded();

private:
    std::shared_ptr<ImportRuns> runs_;
    std::string project_;
};

struct ImportActor {
    task::TaskActorHandle tasks;
    rt::mpsc::Sender<store::GenericCommand> commands;
    project::ProjectActorHandle projects;
    std::shared_ptr<ImportRuns> runs = std::make_shared<ImportRuns>();

    // Taken by a caller once its file is chosen, before import_media, and kept until it has
    // queued what follows the media.
    [[nodiscard]] ImportHold hold(std::string project_id) const;
    // Within the caller's hold, given back with the media. A media whose project has closed
    // meanwhile is not queued, and its copy is removed.
    [[nodiscard]] rt::Task<HeldImport> import_media(std::string project_id, std::filesystem::path file_path,
                                                    std::optional<ImportProgress> progress, ImportHold hold) const;
    // Within a hold of its own, which ends with the call.
    [[nodiscard]] rt::Task<base::Result<store::Media>> import_media(std::string project_id, std::filesystem::path file_path,
                                                                    std::optional<ImportProgress> progress) const;
    // Cancels the import of that id; any other id, another kind's run's among them, fails with
    // "Task not found: " and the id, and nothing is cancelled. The user's Cancel: a project's end
    // that reaches the import after it does not make the end its own.
    [[nodiscard]] rt::Task<base::Status> cancel_import(quenda::task::TaskRequestId id) const;
    // The quit's step: cancels every import whose task still runs, as its Cancel would (the
    // task removes what it had copied), and completes once every hold has ended, those taken
    // meanwhile included: an import that finished has then queued its media and what its caller
    // adds, for the command actor to apply before the projects are saved. The task workers end
    // with the runtime, and one ended mid-copy leaves its copy for the next open of the project.
    [[nodiscard]] rt::Task<void> shutdown() const;
    // A close's first step: the quit's, for the imports into that project alone, each cancelled
    // one told `why` (the close, or the rename or deletion it is for). Until the answer goes, an
    // import into it is cancelled before its task runs.
    [[nodiscard]] rt::Task<ProjectImportsEnded> end_project_imports(std::string project_id, ProjectEnd why) const;
};

// The moments at which a test holds an import or the quit's import step where the two meet (the
// seam of ScopedImportWatch): an import's task made and not yet named to its hold; an import
// whose task succeeded, its media not yet queued; the quit's step begun (a task named later is
// not run); the quit's step about to wait for the hold of a run it found; the quit's step ended.
// A project's close, which ends its imports the same way, passes none of the quit's moments.
enum class ImportMoment : std::uint8_t { Naming, Recording, Quitting, Waiting, Ended };
// What is at that moment goes on once the token returned is cancelled; none: at once.
using ImportWatch = std::function<std::optional<rt::CancellationToken>(ImportMoment moment)>;

// While it lives, `watch` is called at each of those moments, from the runtime's threads; set
// only while no import runs.
class ScopedImportWatch {
public:
    explicit ScopedImportWatch(ImportWatch watch);
    ~ScopedImportWatch();
    ScopedImportWatch(const ScopedImportWatch&) = delete;
    ScopedImportWatch& operator=(const ScopedImportWatch&) = delete;

private:
    ImportWatch previous_;
};

// Whether an import_media failure is the cancellation of its task (cancel_import).
[[nodiscard]] bool is_import_cancelled(const base::Error& error);

// The extension after the file name's last "." (a leading dot alone is none), case kept.
[[nodiscard]] std::optional<std::string> import_extension(const std::filesystem::path& file_path);

}  // namespace quenda::process::main::runtime::actors::import
