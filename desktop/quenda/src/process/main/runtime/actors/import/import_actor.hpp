#pragma once

// Brings an outside media file into an open project: a fresh media id, the "import_media"
// task writing "<id>.<ext>" into the project's media folder, progress passed to the caller,
// and the new media added with media.create. A run that does not succeed leaves no file
// behind. Runs in the caller's task.

#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/model.hpp>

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

// The imports whose task runs, each with its request's id and the token its end cancels;
// shared by the actor's copies.
struct ImportRuns {
    struct Run {
        quenda::task::TaskRequestId id = 0;
        rt::CancellationToken ended;
    };
    std::mutex mutex;
    std::vector<Run> runs;
    // Set as the quit begins: the command actor stops with it, so a run that still finishes
    // would never have its media recorded.
    bool quitting = false;
    // Set by the quit once every run has ended: an import started later is cancelled before
    // its task runs.
    bool closed = false;
};

struct ImportActor {
    task::TaskActorHandle tasks;
    rt::mpsc::Sender<store::GenericCommand> commands;
    project::ProjectActorHandle projects;
    std::shared_ptr<ImportRuns> runs = std::make_shared<ImportRuns>();

    [[nodiscard]] rt::Task<base::Result<store::Media>> import_media(std::string project_id, std::filesystem::path file_path,
                                                                    std::optional<ImportProgress> progress) const;
    // Cancels the import of that id; any other id, another kind's run's among them, fails with
    // "Task not found: " and the id, and nothing is cancelled.
    [[nodiscard]] rt::Task<base::Status> cancel_import(quenda::task::TaskRequestId id) const;
    // The quit's step: cancels every import whose task still runs, as its Cancel would (the
    // task removes what it had copied), and completes once each has ended, those started
    // meanwhile included. The task workers end with the runtime, and one ended mid-copy leaves
    // its copy for the next open of the project.
    [[nodiscard]] rt::Task<void> shutdown() const;
};

// Whether an import_media failure is the cancellation of its task (cancel_import).
[[nodiscard]] bool is_import_cancelled(const base::Error& error);

// The extension after the file name's last "." (a leading dot alone is none), case kept.
[[nodiscard]] std::optional<std::string> import_extension(const std::filesystem::path& file_path);

}  // namespace quenda::process::main::runtime::actors::import
