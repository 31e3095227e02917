#include "process/main/runtime/actors/import/import_actor.hpp"

#include "tasks/import_media/import_media.hpp"
#include "tasks/kinds.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/base/fd.hpp>
#include <quenda/base/files_at.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/task/task_error.hpp>
#include <quenda/store/model/tasks.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quenda::process::main::runtime::actors::import {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;
using quenda::task::TaskRequestId;

rt::Task<void> forward_progress(ImportProgress progress, TaskRequestId id, task::TaskUpdateReceiver updates) {
    auto first = progress(id, 0.0F);
    if (auto sent = co_await std::move(first); !sent)
        QLOG_WARN(kLogTarget, "Failed to send initial import media update: {}", sent.error().detailed());
    for (;;) {
        auto next = co_await updates.recv();
        if (!next) {
            QLOG_DEBUG(kLogTarget, "Import media task updates channel closed");
            co_return;
        }
        auto update = tasks::downcast_update<store::ImportMediaTaskUpdate>(*next);
        if (!update) continue;  // only this request's updates arrive here
        const auto* step = update->get_if<store::ImportMediaTaskUpdate::Progress>();
        if (step == nullptr) continue;
        auto calling = progress(id, step->percentage);
        if (auto sent = co_await std::move(calling); !sent)
            QLOG_WARN(kLogTarget, "Failed to send import media update: {}", sent.error().detailed());
    }
}

ImportWatch& import_watch() {
    static ImportWatch watch;
    return watch;
}

// Goes on at once unless a test's watch holds this moment. The quit's moments are the quit's
// alone: a project's close passes none of them.
rt::Task<void> import_watch_point(ImportMoment moment) {
    const ImportWatch& watch = import_watch();
    if (!watch) co_return;
    const std::optional<rt::CancellationToken> gate = watch(moment);
    if (!gate) co_return;
    auto released = gate->cancelled();
    co_await std::move(released);
}

// The runs listed and not taken yet, of `project` only when there is one, each told its
// project's end first; none left of the whole list ends the quit's.
std::vector<ImportRuns::Run> take_runs(ImportRuns& runs, const std::optional<std::string>& project, ProjectEnd why) {
    const std::lock_guard lock(runs.mutex);
    if (!project) {
        if (runs.runs.empty()) runs.quit = ImportRuns::Quit::Ended;
        return runs.runs;
    }
    std::vector<ImportRuns::Run> taken;
    for (ImportRuns::Run& run : runs.runs) {
        if (run.project != *project) continue;
        run.end_by(why);
        taken.push_back(run);
    }
    return taken;
}

// Cancels the listed runs, those of `project` only when there is one (telling them `why`), as
// their Cancel would, and returns once every one of their holds has ended, those taken meanwhile
// included.
rt::Task<void> end_runs(task::TaskActorHandle tasks, std::shared_ptr<ImportRuns> runs, std::optional<std::string> project,
                        ProjectEnd why) {
    {
        const std::lock_guard lock(runs->mutex);
        if (!project) {
            runs->quit = ImportRuns::Quit::Quitting;
        } else {
            std::vector<ImportRuns::Closing>& closing = runs->closing;
            const auto it = std::ranges::find(closing, *project, &ImportRuns::Closing::project);
            if (it != closing.end()) {
                ++it->closes;
            } else {
                closing.push_back(ImportRuns::Closing{*project, why, 1});
            }
        }
    }
    if (!project) {
        auto quitting = import_watch_point(ImportMoment::Quitting);
        co_await std::move(quitting);
    }
    const std::string kind = task::kind_name_of<store::ImportMediaTaskArgs>();
    for (std::vector<ImportRuns::Run> taken = take_runs(*runs, project, why); !taken.empty();
         taken = take_runs(*runs, project, why)) {
        for (const ImportRuns::Run& run : taken) {
            // A run whose task was not named yet sees the end when it is, and is not run.
            if (!run.task) continue;
            if (project) {
                QLOG_INFO(kLogTarget, "Cancelling import task {} before project {} closes", *run.task, *project);
            } else {
                QLOG_INFO(kLogTarget, "Cancelling import task {} before the program ends", *run.task);
            }
            auto cancelling = tasks.cancel(*run.task, kind);
            // A run that ended meanwhile is not found: its end is said already.
            if (auto cancelled = co_await std::move(cancelling); !cancelled)
                QLOG_DEBUG(kLogTarget, "Cancelling import task {}: {}", *run.task, cancelled.error().message());
        }
        for (const ImportRuns::Run& run : taken) {
            if (!project) {
                auto waiting = import_watch_point(ImportMoment::Waiting);
                co_await std::move(waiting);
            }
            auto ending = run.ended.cancelled();
            co_await std::move(ending);
        }
    }
    if (!project) {
        auto ended = import_watch_point(ImportMoment::Ended);
        co_await std::move(ended);
    }
}

// The copy a run reported named, held from the moment its outcome came: should its media not
// be recorded, it is removed while its name still holds that file, and only then. A run that
// failed named nothing (its unnamed copy went with it): what is at the name then is not its.
class NamedCopy {
public:
    explicit NamedCopy(const fs::path& target) : name_(target.filename().string()) {
        const fs::path parent = target.parent_path().empty() ? "." : target.parent_path();
        folder_ = base::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder_.get() >= 0) file_ = base::UniqueFd(::openat(folder_.get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }

    void remove() const {
        if (file_.get() >= 0 && base::holds_open(folder_.get(), name_, file_.get()))
            (void)::unlinkat(folder_.get(), name_.c_str(), 0);
    }

private:
    std::string name_;
    // Path descriptors: their close asks nothing of the drive, wherever it runs.
    base::UniqueFd folder_{-1};
    base::UniqueFd file_{-1};
};
using SharedCopy = std::shared_ptr<const NamedCopy>;

// The copy named by a call about the media folder: a drive that holds it names nothing, and the
// copy then stays where the worker made it.
rt::Task<std::optional<SharedCopy>> name_copy(fs::path medias, fs::path target) {
    std::function<base::Result<SharedCopy>()> naming = [target]() -> base::Result<SharedCopy> {
        return std::make_shared<const NamedCopy>(target);
    };
    auto calling = folder_calls::call<SharedCopy>(medias, std::move(naming));
    auto named = co_await std::move(calling);
    if (!named) {
        QLOG_WARN(kLogTarget, "Failed to name the imported copy: {}", named.error().message());
        co_return std::nullopt;
    }
    co_return std::move(*named);
}

// The removal is a call about the media folder too.
rt::Task<void> remove_copy(fs::path medias, std::optional<SharedCopy> copy) {
    if (!copy) co_return;
    std::function<base::Result<std::monostate>()> removal = [copy = *copy]() -> base::Result<std::monostate> {
        copy->remove();
        return std::monostate{};
    };
    auto calling = folder_calls::call<std::monostate>(std::move(medias), std::move(removal));
    if (auto removed = co_await std::move(calling); !removed)
        QLOG_WARN(kLogTarget, "Failed to remove the imported copy: {}", removed.error().message());
}

rt::Task<base::Result<store::Media>> import_in_own_hold(ImportActor actor, std::string project_id, fs::path file_path,
                                                        std::optional<ImportProgress> progress) {
    ImportHold hold = actor.hold(project_id);
    auto importing = actor.import_media(std::move(project_id), std::move(file_path), std::move(progress), std::move(hold));
    HeldImport imported = co_await std::move(importing);
    co_return std::move(imported.media);
}

rt::Task<ProjectImportsEnded> end_project_runs(ImportActor actor, std::string project_id, ProjectEnd why) {
    auto ending = end_runs(actor.tasks, actor.runs, project_id, why);
    co_await std::move(ending);
    co_return ProjectImportsEnded(actor.runs, std::move(project_id));
}

// Whether the project is still open where the copy was made: a media queued for a closed
// project would be recorded nowhere.
rt::Task<bool> still_open(project::ProjectActorHandle projects, std::string project_id, fs::path medias) {
    auto asking = projects.medias_path(std::move(project_id));
    auto now = co_await std::move(asking);
    co_return now && *now == medias;
}

}  // namespace

std::string_view project_end_text(ProjectEnd end) {
    switch (end) {
        case ProjectEnd::Closed: return "the project was closed";
        case ProjectEnd::Renamed: return "the project was renamed";
        case ProjectEnd::Deleted: return "the project was deleted";
    }
    return "the project was closed";
}

std::optional<std::string> import_extension(const fs::path& file_path) {
    const std::string name = file_path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!base::is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

ScopedImportWatch::ScopedImportWatch(ImportWatch watch) : previous_(std::move(import_watch())) {
    import_watch() = std::move(watch);
}

ScopedImportWatch::~ScopedImportWatch() { import_watch() = std::move(previous_); }

ImportHold::ImportHold(ImportHold&& other) noexcept
    : runs_(std::move(other.runs_)), key_(std::exchange(other.key_, std::nullopt)) {}

ImportHold& ImportHold::operator=(ImportHold&& other) noexcept {
    if (this != &other) {
        release();
        runs_ = std::move(other.runs_);
        key_ = std::exchange(other.key_, std::nullopt);
    }
    return *this;
}

ImportHold::~ImportHold() { release(); }

void ImportHold::release() {
    if (!runs_ || !key_) return;
    std::optional<ImportRuns::Run> ended;
    {
        const std::lock_guard lock(runs_->mutex);
        const auto it = std::ranges::find(runs_->runs, *key_, &ImportRuns::Run::key);
        if (it != runs_->runs.end()) {
            ended = std::move(*it);
            runs_->runs.erase(it);
        }
    }
    key_.reset();
    if (ended) ended->ended.cancel();
}

bool ImportHold::attach(TaskRequestId task) const {
    if (!runs_ || !key_) return false;
    const std::lock_guard lock(runs_->mutex);
    if (runs_->quit != ImportRuns::Quit::No) return false;
    const auto it = std::ranges::find(runs_->runs, *key_, &ImportRuns::Run::key);
    if (it == runs_->runs.end()) return false;
    const auto closing = std::ranges::find(runs_->closing, it->project, &ImportRuns::Closing::project);
    if (closing != runs_->closing.end()) {
        it->end_by(closing->reason);
        return false;
    }
    it->task = task;
    return true;
}

std::optional<ProjectEnd> ImportHold::ended_by() const {
    if (!runs_ || !key_) return std::nullopt;
    const std::lock_guard lock(runs_->mutex);
    const auto it = std::ranges::find(runs_->runs, *key_, &ImportRuns::Run::key);
    return it != runs_->runs.end() ? it->ended_by : std::nullopt;
}

ProjectImportsEnded::ProjectImportsEnded(ProjectImportsEnded&& other) noexcept
    : runs_(std::move(other.runs_)), project_(std::move(other.project_)) {}

ProjectImportsEnded::~ProjectImportsEnded() {
    if (!runs_) return;
    const std::lock_guard lock(runs_->mutex);
    const auto it = std::ranges::find(runs_->closing, project_, &ImportRuns::Closing::project);
    if (it != runs_->closing.end() && --it->closes == 0) runs_->closing.erase(it);
}

ImportHold ImportActor::hold(std::string project_id) const {
    const std::lock_guard lock(runs->mutex);
    if (runs->quit == ImportRuns::Quit::Ended) return ImportHold(runs, std::nullopt);
    const std::uint64_t key = ++runs->last_key;
    runs->runs.push_back(ImportRuns::Run{key, std::move(project_id), std::nullopt, rt::CancellationToken(), std::nullopt});
    return ImportHold(runs, key);
}

rt::Task<base::Result<store::Media>> ImportActor::import_media(std::string project_id, fs::path file_path,
                                                               std::optional<ImportProgress> progress) const {
    return import_in_own_hold(*this, std::move(project_id), std::move(file_path), std::move(progress));
}

rt::Task<HeldImport> ImportActor::import_media(std::string project_id, fs::path file_path,
                                               std::optional<ImportProgress> progress, ImportHold hold) const {
    QLOG_INFO(kLogTarget, "Starting media import from {}", file_path.string());
    analytics::send_event("media.import.started");
    const std::string media_id = base::new_uuid_v4();

    auto asking = projects.medias_path(project_id);
    auto medias = co_await std::move(asking);
    if (!medias) co_return HeldImport{std::unexpected(std::move(medias.error())), std::move(hold)};
    const std::optional<std::string> extension = import_extension(file_path);
    if (!extension) co_return HeldImport{base::fail("Input file has no extension"), std::move(hold)};
    const fs::path target_path = *medias / (media_id + "." + *extension);

    auto creating = tasks.create_request(store::ImportMediaTaskArgs{project_id, file_path, target_path},
                                         quenda::task::TaskPriority::High);
    auto created = co_await std::move(creating);
    if (!created) co_return HeldImport{std::unexpected(std::move(created.error())), std::move(hold)};
    const TaskRequestId id = (*created)->id;
    auto subscribing = tasks.subscribe_task_updates(id);
    auto updates = co_await std::move(subscribing);
    if (progress) rt::spawn(forward_progress(std::move(*progress), id, std::move(updates)));

    auto naming = import_watch_point(ImportMoment::Naming);
    co_await std::move(naming);
    if (!hold.attach(id)) {
        // The program quits or the project closes: the run ends cancelled at once, before any
        // worker copies a thing.
        auto cancelling = tasks.cancel(id, task::kind_name_of<store::ImportMediaTaskArgs>());
        if (auto cancelled = co_await std::move(cancelling); !cancelled)
            QLOG_WARN(kLogTarget, "Failed to cancel import media task: {}", cancelled.error().message());
    }
    auto executing = task::execute_typed<store::ImportMediaTaskResult>(tasks, std::move(*created));
    auto outcome = co_await std::move(executing);
    if (!outcome) {
        const quenda::task::TaskError* error = outcome.error().task_error();
        const std::optional<ProjectEnd> cancelled_by =
            error != nullptr && error->is_cancelled() ? hold.ended_by() : std::nullopt;
        if (cancelled_by) {
            QLOG_ERROR(kLogTarget, "Failed to run import media task: {} because {}", outcome.error().message(),
                       project_end_text(*cancelled_by));
        } else {
            QLOG_ERROR(kLogTarget, "Failed to run import media task: {}", outcome.error().message());
        }
        analytics::send_event("media.import.failed");
        // Nothing is removed by name: a failed run named no copy of its own (see NamedCopy).
        // A worker ended mid-copy (a cancel may kill one that does not answer) leaves its hidden
        // copy, which no import holds any more.
        // In calls about the folder within the bound (its listing in parts, each copy's removal
        // another): a drive that holds it leaves the copy, and the import is answered all the same.
        auto sweeping = quenda::tasks::import_media::remove_abandoned_copies_in_steps(*medias);
        if (auto swept = co_await std::move(sweeping); !swept) {
            QLOG_WARN(kLogTarget, "Failed to sweep the media folder after a failed import: {}",
                      swept.error().message());
        }
        co_return HeldImport{base::fail(outcome.error().message()), std::move(hold), cancelled_by};
    }

    auto naming_copy = name_copy(*medias, target_path);
    std::optional<SharedCopy> copy = co_await std::move(naming_copy);
    auto recording = import_watch_point(ImportMoment::Recording);
    co_await std::move(recording);
    auto checking = still_open(projects, project_id, *medias);
    if (const bool open = co_await std::move(checking); !open) {
        QLOG_WARN(kLogTarget, "Project {} closed before its imported media could be recorded", project_id);
        auto removing = remove_copy(*medias, std::move(copy));
        co_await std::move(removing);
        co_return HeldImport{base::fail("The project was closed before the media was recorded"), std::move(hold)};
    }

    store::Media media;
    media.id = media_id;
    media.tracks = std::move(outcome->tracks);
    media.status = store::MediaStatus::Ready{};
    media.duration = outcome->duration;
    media.location = base::to_utf8_lossy(target_path.native());
    media.audio_stats = std::move(outcome->audio_stats);

    auto sending = commands.send(store::GenericCommand{.kind = K::MediaCreate{media},
                                                       .scope = store::Scope(store::MediaScope{project_id, media_id})});
    if (auto sent = co_await std::move(sending); !sent) {
        // The command actor has stopped: the media would never be recorded.
        auto removing = remove_copy(*medias, std::move(copy));
        co_await std::move(removing);
        co_return HeldImport{base::fail(sent.error().to_error()), std::move(hold)};
    }
    analytics::send_event("media.import.succeeded");
    co_return HeldImport{std::move(media), std::move(hold)};
}

bool is_import_cancelled(const base::Error& error) {
    return error.message() == quenda::task::TaskError::cancelled().to_string();
}

rt::Task<void> ImportActor::shutdown() const { return end_runs(tasks, runs, std::nullopt, ProjectEnd::Closed); }

rt::Task<ProjectImportsEnded> ImportActor::end_project_imports(std::string project_id, ProjectEnd why) const {
    return end_project_runs(*this, std::move(project_id), why);
}

rt::Task<base::Status> ImportActor::cancel_import(TaskRequestId id) const {
    {
        const std::lock_guard lock(runs->mutex);
        const auto it = std::ranges::find(runs->runs, std::optional<TaskRequestId>(id), &ImportRuns::Run::task);
        if (it != runs->runs.end() && !it->ended_by) it->cancelled_by_user = true;
    }
    // An import's only: the id of an export or of any other kind's run is not found.
    auto cancelling = tasks.cancel(id, task::kind_name_of<store::ImportMediaTaskArgs>());
    co_return co_await std::move(cancelling);
}

}  // namespace quenda::process::main::runtime::actors::import
