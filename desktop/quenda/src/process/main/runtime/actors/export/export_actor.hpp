#pragma once

// The export actor: starts the four exports of a project (the video, the editor timeline,
// the raw recordings and the developers' render timeline), each one task request run in a
// task worker, and keeps its one notification: progress with the time left and a Cancel
// action while it runs, then "Export complete" with an action showing the result, or a
// failure. It has no queue: each start runs in the caller's task, spawns the request's
// runner (and, except for the developers' export, its progress follower) and returns; the
// outcome reaches the user only through the notification. Its one state is the list of
// runners still going, so that a quit can end them before the workers go.

#include "process/main/runtime/actors/export/unfinished_exports.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/task/request.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::export_ {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::export";

// The runners of the exports started, each with its request's id and kind; shared by the
// actor's copies.
struct ExportRuns {
    struct Run {
        quenda::task::TaskRequestId id = 0;
        std::string kind;
        rt::JoinHandle<void> runner;
    };
    std::mutex mutex;
    std::vector<Run> runs;
    // Set by the quit once every runner has ended: an export started later is cancelled
    // before it runs.
    bool closed = false;
};

struct ExportActor {
    task::TaskActorHandle tasks;
    store::StoreManager store_manager;
    rt::mpsc::Sender<store::GenericCommand> commands;
    std::shared_ptr<ExportRuns> runs = std::make_shared<ExportRuns>();
    // Where an export is recorded before its worker can start, until it has finished (or a start's
    // sweep finds nothing of it held): the file exports (a video, the developers' timeline dump)
    // in the files' record, the folder exports (a timeline's, the recordings') in the folders';
    // none (no data folder): exports go unrecorded.
    std::shared_ptr<const UnfinishedRecords> unfinished = nullptr;

    [[nodiscard]] rt::Task<base::Status> export_video(std::string project_id, std::filesystem::path output_path,
                                                      double resolution_multiplier, std::uint32_t fps) const;
    [[nodiscard]] rt::Task<base::Status> export_timeline(std::string project_id, std::filesystem::path output_dir,
                                                         store::ExportTimelineOptions options) const;
    [[nodiscard]] rt::Task<base::Status> export_recordings(std::string project_id, std::filesystem::path output_dir,
                                                           store::ExportRecordingsOptions options) const;
    [[nodiscard]] rt::Task<base::Status> dev_export_render_timeline(std::string project_id,
                                                                    std::filesystem::path output_path) const;

    // Cancel the running request of that kind with that id, then record the kind's
    // "canceled" event; "Task not found: " and the id when no request of the kind has it
    // (another kind's request with that id goes on).
    [[nodiscard]] rt::Task<base::Status> cancel_export_video(quenda::task::TaskRequestId id) const;
    [[nodiscard]] rt::Task<base::Status> cancel_export_timeline(quenda::task::TaskRequestId id) const;
    [[nodiscard]] rt::Task<base::Status> cancel_export_recordings(quenda::task::TaskRequestId id) const;

    // The quit's step: cancels every export still running, as its Cancel would (each task
    // removes what it had written), and completes once every runner has ended, those started
    // meanwhile included. Sends no "canceled" event: the user did not cancel.
    [[nodiscard]] rt::Task<void> shutdown() const;
};

// The notification change for one video progress update: none (with the warning) when the
// total time is not above 0.
[[nodiscard]] std::optional<double> video_progress_fraction(const store::ExportVideoTaskUpdate& update);

}  // namespace quenda::process::main::runtime::actors::export_
