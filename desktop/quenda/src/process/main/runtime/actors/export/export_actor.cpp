/*
 * Each public export method logs the start and hands start_export a function that builds the
 * task's arguments; the struct given as Kind supplies the texts, paths and commands. start_export
 * copies the project, creates the request, subscribes to its updates, records it for the sweep and
 * shows the notification, in that order, and only then spawns the progress follower and the
 * runner. The runner executes the request, waits for the follower and gives the notification its
 * last state. Runners sit in the mutex-guarded ExportRuns, which the actor's copies share.
 * shutdown empties that list and then closes it, and start_export checks the closed flag under the
 * same mutex.
 */
#include "process/main/runtime/actors/export/export_actor.hpp"

#include "process/main/runtime/actors/export/progress.hpp"
#include "process/main/runtime/actors/notification/notification.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "tasks/kinds.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/tasks_describe.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::export_ {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;
namespace note = notification;
using quenda::task::SharedTaskRequest;
using quenda::task::TaskRequestId;

// The error of a start whose request id does not fit the 32-bit id that the Cancel command
// carries.
constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

// Used for the paths inside the notification's commands, which carry text. Bytes that are not
// valid UTF-8 do not survive it, so the path an export writes to never goes through here.
std::string lossy(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

// Changes an ASCII lower-case first letter only: "export video" becomes "Export video", while an
// empty text or one starting with any other byte comes back as it was.
std::string capitalised(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// What sets the four exports apart: their task values, their texts, their commands.
struct VideoExport {
    using Args = store::ExportVideoTaskArgs;
    using Result = store::ExportVideoTaskResult;
    using Update = store::ExportVideoTaskUpdate;
    static constexpr std::string_view what = "export video";
    static constexpr std::string_view event = "project.export_video";
    static constexpr std::string_view title = "Exporting video...";
    static constexpr std::string_view done = "Export complete";
    static constexpr bool follows_progress = true;
    // Its run writes a hidden file beside the output, which a run cut short may leave.
    static constexpr Leftover leftover = Leftover::HiddenFiles;
    // The path put in the unfinished record. The sweep looks in its parent folder, so this has to
    // be the output file itself.
    static fs::path entry(const Args& args) { return args.output_path; }
    static store::CommandKind cancel(std::int32_t id) { return K::RequestProjectExportVideoCancel{id}; }
    static store::CommandKind open(const Result&, const fs::path& output) { return K::RequestOpenFileInFolder{lossy(output)}; }
    // An empty result makes the follower skip the update and wait for the next one.
    static std::optional<double> fraction(const Update& update) { return video_progress_fraction(update); }
};

struct TimelineExport {
    using Args = store::ExportTimelineTaskArgs;
    using Result = store::ExportTimelineTaskResult;
    using Update = store::ExportTimelineTaskUpdate;
    static constexpr std::string_view what = "export timeline";
    static constexpr std::string_view event = "project.export_timeline";
    static constexpr std::string_view title = "Exporting timeline...";
    static constexpr std::string_view done = "Export complete";
    static constexpr bool follows_progress = true;
    // Its run builds in a hidden folder beside the folder it names, which a run cut short may leave.
    static constexpr Leftover leftover = Leftover::BuildingFolders;
    // The user chose output_dir, but the record needs the path of the export's own folder, worked
    // out here from the project's name. It must be read while the arguments still hold the
    // project.
    static fs::path entry(const Args& args) { return tasks::export_folder_named(args.output_dir, args.project.name); }
    static store::CommandKind cancel(std::int32_t id) { return K::RequestProjectExportTimelineCancel{id}; }
    // Opens the folder the finished task reports and ignores the output path, which for this kind
    // is only the chosen directory.
    static store::CommandKind open(const Result& result, const fs::path&) { return K::RequestOpenFolder{lossy(result.export_dir)}; }
    // The value goes on unscaled, and the progress text treats it as a fraction: 0.25 reads as
    // 25%.
    static std::optional<double> fraction(const Update& update) {
        return update.get_if<Update::Progress>()->percentage;
    }
};

struct RecordingsExport {
    using Args = store::ExportRecordingsTaskArgs;
    using Result = store::ExportRecordingsTaskResult;
    using Update = store::ExportRecordingsTaskUpdate;
    static constexpr std::string_view what = "export recordings";
    static constexpr std::string_view event = "project.export_recordings";
    static constexpr std::string_view title = "Exporting recordings...";
    static constexpr std::string_view done = "Export complete";
    static constexpr bool follows_progress = true;
    static constexpr Leftover leftover = Leftover::BuildingFolders;
    static fs::path entry(const Args& args) { return tasks::export_folder_named(args.output_dir, args.project.name); }
    static store::CommandKind cancel(std::int32_t id) { return K::RequestProjectExportRecordingsCancel{id}; }
    static store::CommandKind open(const Result& result, const fs::path&) { return K::RequestOpenFolder{lossy(result.export_dir)}; }
    static std::optional<double> fraction(const Update& update) {
        return update.get_if<Update::Progress>()->percentage;
    }
};

// Has neither cancel nor fraction, and needs neither: start_export names them only in branches
// compiled for kinds that follow progress. A new kind that sets follows_progress to true must
// define both.
struct DevRenderTimelineExport {
    using Args = store::DevExportRenderTimelineTaskArgs;
    using Result = store::DevExportRenderTimelineTaskResult;
    using Update = store::DevExportRenderTimelineTaskUpdate;
    static constexpr std::string_view what = "dev render timeline export";
    static constexpr std::string_view event = "";  // sends no analytics
    static constexpr std::string_view title = "Exporting render timeline (dev)...";
    static constexpr std::string_view done = "Render timeline export complete";
    // Without progress there is no subscription, no follower, no progress value and no Cancel
    // action; the notification keeps its title until the run ends.
    static constexpr bool follows_progress = false;
    static constexpr Leftover leftover = Leftover::HiddenFiles;
    static fs::path entry(const Args& args) { return args.output_path; }
    static store::CommandKind open(const Result&, const fs::path& output) { return K::RequestOpenFileInFolder{lossy(output)}; }
};

// Joins the kind's event and the suffix with a dot, as in "project.export_video.started". A kind
// with an empty event sends nothing, so callers need no check of their own.
template <class Kind>
void send_kind_event(std::string_view suffix) {
    if (!Kind::event.empty()) analytics::send_event(std::string(Kind::event) + "." + std::string(suffix));
}

// The value of remove goes into delete_ unchanged: the action on a finished export passes true,
// while Cancel leaves it unset.
store::NotificationAction action_of(std::string label, store::CommandKind kind, std::optional<bool> remove) {
    store::GenericCommand command{.kind = std::move(kind)};
    return store::NotificationAction{.label = std::move(label),
                                     .command = store::HeldCommand(std::move(command)),
                                     .delete_ = remove};
}

// Turns the request's progress updates into notification changes until the stream ends.
template <class Kind>
rt::Task<void> follow_export_progress(CommandSender commands, std::string notification_id,
                                      task::TaskUpdateReceiver updates, rt::Instant started) {
    const std::string what(Kind::what);
    for (;;) {
        // The channel closes once the request's run has ended, and that is the normal way out.
        // run_export_task waits for this return before it writes the final state, so a loop that
        // went on after the close would leave the notification unfinished.
        auto next = co_await updates.recv();
        if (!next) {
            QLOG_INFO(kLogTarget, "{} task updates channel closed", capitalised(what));
            co_return;
        }
        auto update = tasks::downcast_update<typename Kind::Update>(*next);
        // An update of another type ends the following but not the export: the runner still sets
        // the final state.
        if (!update) co_return;
        const std::optional<double> fraction = Kind::fraction(*update);
        if (!fraction) continue;
        // The fraction is always sent, the description only when there is a text. At exactly 0 or
        // 1 export_progress_message gives none, so the change carries the progress alone.
        note::NotificationChanges changes{.progress = *fraction};
        if (auto text = export_progress_message(started, *fraction)) changes.description = std::move(*text);
        // Awaited before the next recv, so the changes are made one at a time in the order of the
        // updates. A failed one is logged and the loop goes on.
        auto updating = note::update_notification(commands, notification_id, std::move(changes));
        if (auto updated = co_await std::move(updating); !updated)
            QLOG_WARN(kLogTarget, "Failed to update {} notification progress: {}", what, updated.error().message());
    }
}

// Where a run is recorded for the next start's sweep (its entry `entry` in `record`).
struct Recorded {
    SharedUnfinishedExports record;
    fs::path entry;
};

// Runs the request and gives the notification its final state, once the progress follower
// (if any) has shown every update, so a finished notification never shows progress again. A
// recorded run that finished has named its file or folder: its entry goes, on its own, holding
// neither the notification nor the quit. One that did not may have had its worker ended in a
// write its drive still holds: no call about that drive is made here (the worker's clear removes
// what it left once it has gone), and the entry is left to the next start's sweep.
template <class Kind>
rt::Task<void> run_export_task(task::TaskActorHandle tasks, CommandSender commands, SharedTaskRequest request,
                               std::string notification_id, fs::path output,
                               std::optional<rt::JoinHandle<void>> following, Recorded recorded) {
    const std::string what(Kind::what);
    // This is where the request is executed; until here it was only created. The wait lasts until
    // the run succeeds, fails or is cancelled.
    auto executing = task::execute_typed<typename Kind::Result>(std::move(tasks), std::move(request));
    auto outcome = co_await std::move(executing);
    if (recorded.record && outcome)
        (void)rt::spawn(forget_unfinished_export(std::move(recorded.record), std::move(recorded.entry)));
    // Must come after the run: the follower normally ends when the run's updates do, so waiting
    // for it before executing the request would wait forever.
    if (following) {
        auto followed = co_await std::move(*following);
        (void)followed;
    }
    note::NotificationChanges changes;
    if (!outcome) {
        QLOG_ERROR(kLogTarget, "Failed to run {} task: {}", what, outcome.error().message());
        // Sent for a cancelled run too. A cancel by the user therefore sends "canceled" from
        // cancel_export and "failed" from here.
        send_kind_event<Kind>("failed");
        // Null when the error did not come from the task itself; that counts as a failure, so only
        // a task error that says it is cancelled gets the "Export cancelled" title.
        const quenda::task::TaskError* error = outcome.error().task_error();
        changes = note::NotificationChanges{
            .title = std::string(error != nullptr && error->is_cancelled() ? "Export cancelled" : "Export failed"),
            .description = note::Clear{},
            .kind = store::NotificationKind::Failure,
            .progress = note::Clear{}};
    } else {
        // The file exports show output here, the folder exports the path in the outcome, which is
        // why both are passed.
        store::NotificationAction open = action_of("Show in File Manager", Kind::open(*outcome, output), true);
        send_kind_event<Kind>("succeeded");
        changes = note::NotificationChanges{.title = std::string(Kind::done),
                                            .description = note::Clear{},
                                            .kind = store::NotificationKind::Success,
                                            .progress = note::Clear{},
                                            .actions = std::vector<store::NotificationAction>{std::move(open)}};
    }
    // The last change to the notification. If it fails, only the log tells: the export's own
    // result stands.
    auto updating = note::update_notification(std::move(commands), std::move(notification_id), std::move(changes));
    if (auto updated = co_await std::move(updating); !updated)
        QLOG_WARN(kLogTarget, "Failed to update {} notification: {}", what, updated.error().message());
}

// What a start reads under the store's read lock.
struct ProjectCopy {
    store::Project project;
    store::VideoEncoderKind encoder = store::VideoEncoderKind::Hardware;
};

// Copies the project and the encoder setting out, because the pointer from find_in is good only
// while the read lock is held. The lock goes when this coroutine ends, so the rest of the start
// runs without it. An unknown id gives nothing.
rt::Task<std::optional<ProjectCopy>> copy_project(store::StoreLock store, std::string project_id) {
    auto state = co_await store->read();
    const store::Project* project = store::find_in(state->root.projects, project_id);
    if (project == nullptr) co_return std::nullopt;
    co_return ProjectCopy{*project, state->root.settings.preferred_video_encoder};
}

// The broadcast a start subscribed to for a request it then never executes (an executed
// request's subscription ends with its run, in the task actor).
rt::Task<void> drop_subscription(task::SharedTaskUpdateSubscriptions subscriptions, TaskRequestId id) {
    auto locking = subscriptions->broadcasts.lock();
    auto broadcasts = co_await locking;
    broadcasts->erase(id);
}

// Each export method captures its own options in such a function, which lets start_export stay the
// same for every kind. It is called once, after the project has been read, so it must hold its
// values by copy.
template <class Kind>
using ArgsOf = std::function<typename Kind::Args(ProjectCopy copy)>;

// Steps 1 to 8 of every start: the log line and the started event are the caller's.
template <class Kind>
rt::Task<base::Status> start_export(ExportActor actor, std::string project_id, fs::path output, ArgsOf<Kind> args_of) {
    // Sent before the project is looked up, so a start that fails further down has still sent
    // "started". Such a start sends no "failed", which comes from run_export_task alone.
    send_kind_event<Kind>("started");
    auto reading = copy_project(actor.store_manager.store(), project_id);
    std::optional<ProjectCopy> copy = co_await std::move(reading);
    // Nothing has been created yet, so there is nothing to undo.
    if (!copy) co_return base::fail("Project not found for " + std::string(Kind::what) + " command");

    typename Kind::Args args = args_of(std::move(*copy));
    // Taken before args is moved into the request below, as the entry is made from the path and,
    // for the folder exports, the project's name. The record stays null when the actor has none,
    // and the later steps then skip the recording.
    Recorded recorded{nullptr, Kind::entry(args)};
    if (actor.unfinished)
        recorded.record = Kind::leftover == Leftover::HiddenFiles ? actor.unfinished->files : actor.unfinished->folders;
    auto creating = actor.tasks.create_request(std::move(args), quenda::task::TaskPriority::High);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    const SharedTaskRequest request = std::move(*created);

    std::optional<task::TaskUpdateReceiver> updates;
    note::NewNotification shown{.title = std::string(Kind::title),
                                .kind = store::NotificationKind::Info,
                                .foreground = true,
                                .closeable = true};
    if constexpr (Kind::follows_progress) {
        // Subscribed before the runner exists, so that the run's first updates are not missed.
        // From here on, each way out that does not execute the request has to drop the
        // subscription.
        auto subscribing = actor.tasks.subscribe_task_updates(request->id);
        updates.emplace(co_await std::move(subscribing));
        // The highest id that passes is 2147483647; one more would not survive the cast in the
        // Cancel command and could name another request. The check stands before the recording and
        // the notification, so only the subscription needs undoing.
        if (request->id > static_cast<TaskRequestId>(std::numeric_limits<std::int32_t>::max())) {
            auto dropping = drop_subscription(actor.tasks.subscriptions, request->id);
            co_await std::move(dropping);
            co_return base::fail(std::string(kOutOfRange));
        }
        shown.progress = 0.0;
        shown.actions.push_back(action_of("Cancel", Kind::cancel(static_cast<std::int32_t>(request->id)), std::nullopt));
    }
    // Recorded before the run can start its worker: whatever ends the program from then on, the
    // next start knows where to look for what the run left.
    if (recorded.record) {
        auto recording = record_unfinished_export(recorded.record, recorded.entry);
        co_await std::move(recording);
    }
    auto notifying = note::create_notification(actor.commands, std::move(shown));
    auto notification_id = co_await std::move(notifying);
    // With no notification to report to, the export is given up. The request was never executed,
    // so no run will end its subscription; updates is empty for a kind that follows no progress.
    if (!notification_id) {
        if (updates) {
            auto dropping = drop_subscription(actor.tasks.subscriptions, request->id);
            co_await std::move(dropping);
        }
        co_return std::unexpected(std::move(notification_id.error()));
    }

    std::optional<rt::JoinHandle<void>> following;
    if constexpr (Kind::follows_progress) {
        // Takes a copy of the notification's id and the present time, from which the time left is
        // worked out. The runner's task below moves the id away, so the follower has to be made
        // first.
        following.emplace(rt::spawn(follow_export_progress<Kind>(actor.commands, *notification_id, std::move(*updates),
                                                                 rt::current_clock().now())));
    }
    // Made here but spawned below, in one of two places, depending on whether the quit has already
    // closed the list.
    rt::Task<void> running = run_export_task<Kind>(actor.tasks, actor.commands, request, std::move(*notification_id),
                                                   std::move(output), std::move(following), std::move(recorded));
    {
        // The check of closed, the spawn and the insertion share one lock with take_runs. Either
        // the quit finds this run in the list or this start finds the list closed; a run cannot
        // slip between the two. Nothing is awaited while the mutex is held.
        const std::lock_guard lock(actor.runs->mutex);
        if (!actor.runs->closed) {
            // Drops the runners that have ended, so the list does not grow with every export of a
            // long session.
            std::erase_if(actor.runs->runs, [](const ExportRuns::Run& run) { return run.runner.is_finished(); });
            actor.runs->runs.push_back({request->id, request->kind, rt::spawn(std::move(running))});
            co_return base::Status{};
        }
    }
    // The program quits: the run ends cancelled at once, before any worker writes a thing.
    auto cancelling = actor.tasks.cancel(request->id, request->kind);
    if (auto cancelled = co_await std::move(cancelling); !cancelled)
        QLOG_WARN(kLogTarget, "Failed to cancel {} task: {}", Kind::what, cancelled.error().message());
    // Still spawned, because the runner is what ends the follower's wait and gives the
    // notification its final state. It is not in the list, so end_runs does not wait for it.
    rt::spawn(std::move(running));
    co_return base::Status{};
}

// The kind's name goes with the id, so an id belonging to another kind of export is refused. On
// failure the error goes back to the caller and no event is sent. The notification is not touched
// here: the runner changes it once the cancelled run returns.
template <class Kind>
rt::Task<base::Status> cancel_export(task::TaskActorHandle tasks, TaskRequestId id) {
    auto cancelling = tasks.cancel(id, task::kind_name_of<typename Kind::Args>());
    if (auto cancelled = co_await std::move(cancelling); !cancelled) co_return cancelled;
    send_kind_event<Kind>("canceled");
    co_return base::Status{};
}

// The runners started and not taken yet; none left closes the list.
std::vector<ExportRuns::Run> take_runs(ExportRuns& runs) {
    // Finding the list empty and closing it happen under one lock, so no start can add a runner in
    // between. The exchange leaves an empty list behind for exports started while the taken ones
    // are being ended.
    const std::lock_guard lock(runs.mutex);
    if (runs.runs.empty()) runs.closed = true;
    return std::exchange(runs.runs, {});
}

rt::Task<void> end_runs(task::TaskActorHandle tasks, std::shared_ptr<ExportRuns> runs) {
    // Repeats until a take comes back empty. With two runs going and a third started while they
    // end, the first take gives two, the second gives one, and the third finds none and closes the
    // list.
    for (std::vector<ExportRuns::Run> taken = take_runs(*runs); !taken.empty(); taken = take_runs(*runs)) {
        // Every run of the batch is cancelled before any is waited for, so they can wind down
        // together instead of one after another.
        for (ExportRuns::Run& run : taken) {
            if (run.runner.is_finished()) continue;
            QLOG_INFO(kLogTarget, "Cancelling {} task {} before the program ends", run.kind, run.id);
            auto cancelling = tasks.cancel(run.id, run.kind);
            // A run that ended meanwhile is not found: its runner is done.
            if (auto cancelled = co_await std::move(cancelling); !cancelled)
                QLOG_DEBUG(kLogTarget, "Cancelling {} task {}: {}", run.kind, run.id, cancelled.error().message());
        }
        // Includes the runners skipped above, whose wait is over at once. How a runner ended is
        // ignored, so one that failed does not hold up the others.
        for (ExportRuns::Run& run : taken) {
            auto ended = co_await std::move(run.runner);
            (void)ended;
        }
    }
}

}  // namespace

std::optional<double> video_progress_fraction(const store::ExportVideoTaskUpdate& update) {
    const auto& progress = *update.get_if<store::ExportVideoTaskUpdate::Progress>();
    // Written as a negation so that NaN is turned away along with zero and negative totals; a
    // plain test for <= 0.0 would let NaN through.
    if (!(progress.total_time > 0.0)) {
        QLOG_WARN(kLogTarget, "Received invalid total time for export video task update");
        return std::nullopt;
    }
    // 30 of 120 gives 0.25. The quotient is not clamped; from 1 upwards it still goes to the
    // notification, but without a time-left text.
    return progress.time / progress.total_time;
}

rt::Task<base::Status> ExportActor::export_video(std::string project_id, fs::path output_path,
                                                 double resolution_multiplier, std::uint32_t fps) const {
    QLOG_INFO(kLogTarget, "Starting video export for project {} in path {}", project_id, output_path.string());
    // Holds copies, as it runs only after start_export has waited for the store. The encoder is
    // the setting at the time of the start, so changing it later does not affect this export.
    ArgsOf<VideoExport> args_of = [output_path, resolution_multiplier, fps](ProjectCopy copy) {
        return store::ExportVideoTaskArgs{std::move(copy.project), output_path, copy.encoder, resolution_multiplier, fps};
    };
    auto starting = start_export<VideoExport>(*this, std::move(project_id), output_path, std::move(args_of));
    co_return co_await std::move(starting);
}

rt::Task<base::Status> ExportActor::export_timeline(std::string project_id, fs::path output_dir,
                                                    store::ExportTimelineOptions options) const {
    QLOG_INFO(kLogTarget, "Starting timeline export for project {} in path {} with options {}", project_id,
              output_dir.string(), json::debug_text(options));
    ArgsOf<TimelineExport> args_of = [output_dir](ProjectCopy copy) {
        return store::ExportTimelineTaskArgs{std::move(copy.project), output_dir};
    };
    // output_dir goes along as the output too, though this kind's action opens the folder named in
    // the result instead.
    auto starting = start_export<TimelineExport>(*this, std::move(project_id), output_dir, std::move(args_of));
    co_return co_await std::move(starting);
}

rt::Task<base::Status> ExportActor::export_recordings(std::string project_id, fs::path output_dir,
                                                      store::ExportRecordingsOptions options) const {
    QLOG_INFO(kLogTarget, "Starting recordings export for project {} in path {} with options {}", project_id,
              output_dir.string(), json::debug_text(options));
    // The recordings' arguments take the options and the preferred encoder as well as the project
    // and the directory.
    ArgsOf<RecordingsExport> args_of = [output_dir, options](ProjectCopy copy) {
        return store::ExportRecordingsTaskArgs{std::move(copy.project), output_dir, options, copy.encoder};
    };
    auto starting = start_export<RecordingsExport>(*this, std::move(project_id), output_dir, std::move(args_of));
    co_return co_await std::move(starting);
}

rt::Task<base::Status> ExportActor::dev_export_render_timeline(std::string project_id, fs::path output_path) const {
    QLOG_INFO(kLogTarget, "Starting dev render timeline export for project {} in path {}", project_id,
              output_path.string());
    // Takes just the project and the path; the encoder that was copied with the project is not
    // needed here.
    ArgsOf<DevRenderTimelineExport> args_of = [output_path](ProjectCopy copy) {
        return store::DevExportRenderTimelineTaskArgs{std::move(copy.project), output_path};
    };
    auto starting =
        start_export<DevRenderTimelineExport>(*this, std::move(project_id), output_path, std::move(args_of));
    co_return co_await std::move(starting);
}

// Not a coroutine itself: it returns cancel_export's task, which has its own copy of the task
// handle and so does not refer back to this actor.
rt::Task<base::Status> ExportActor::cancel_export_video(TaskRequestId id) const {
    return cancel_export<VideoExport>(tasks, id);
}

rt::Task<base::Status> ExportActor::cancel_export_timeline(TaskRequestId id) const {
    return cancel_export<TimelineExport>(tasks, id);
}

rt::Task<base::Status> ExportActor::cancel_export_recordings(TaskRequestId id) const {
    return cancel_export<RecordingsExport>(tasks, id);
}

// Passes the shared list, so runs started through any copy of this actor are ended too. Once it
// completes the list stays closed, and a later start takes the cancelling path in start_export.
rt::Task<void> ExportActor::shutdown() const { return end_runs(tasks, runs); }

}  // namespace quenda::process::main::runtime::actors::export_
