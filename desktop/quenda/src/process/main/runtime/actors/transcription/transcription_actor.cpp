/*
 * Runs transcription requests from one queue, each to its end, so the entry list needs no lock. A
 * request to transcribe becomes copies of the media, and queue_media_transcription then starts two
 * companion tasks for each: one runs the job and reports its end, the other forwards progress.
 * Both only send TaskStatusUpdate back to the queue and never touch the entries. Each status
 * change goes through apply_status, which updates the entry and then sends the matching command
 * for the store.
 */
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"

#include "tasks/kinds.hpp"
#include "util/paths.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/model/tasks.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace quenda::process::main::runtime::actors::transcription {
namespace {

namespace K = store::variants::CommandKind;
using quenda::task::TaskRequestId;
using Status = TranscriptionTaskStatus;

// Merges the lambdas into one callable so that std::visit picks by alternative type. An
// alternative that no lambda accepts does not compile, so a new request or status kind has to be
// handled at each visit.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Success means that the request is queued, not that it was carried out: errors met while handling
// it go to the log in run_transcription_actor and do not come back to the caller.
rt::Task<base::Status> send_request(RequestSender requests, TranscriptionActorRequest request) {
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return base::fail(sent.error().to_error().context("Failed to send transcription actor request"));
    co_return base::Status{};
}

// Copies of the project's medias, under the read lock: the listed ones (unknown ids warned
// about and skipped), or the transcription candidates when no list is given. None when the
// project is not loaded (logged).
rt::Task<std::optional<std::vector<store::Media>>> copy_project_medias(
    store::StoreLock store, std::string project_id, std::optional<std::vector<std::string>> listed) {
    // Nothing is awaited once the lock is held, so it is never kept across a suspension. Returning
    // copies lets the later steps wait for model paths and task creation without blocking the
    // store's writers.
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::Project* project = store::get_project(state->root, project_id);
    if (project == nullptr) {
        QLOG_ERROR(kLogTarget, "Failed to get medias to be transcribed: Project {} not found", project_id);
        co_return std::nullopt;
    }
    std::vector<store::Media> out;
    // Only a missing list selects the candidates; an empty list is taken literally and yields no
    // media.
    if (!listed) {
        for (const store::Media* m : transcription_candidates(*project)) out.push_back(*m);
        co_return out;
    }
    // Listed media are not filtered by status, so one that already succeeded or was cancelled can
    // be transcribed again by naming it.
    for (const std::string& id : *listed) {
        if (const store::Media* m = store::get_media(*project, id)) {
            out.push_back(*m);
        } else {
            QLOG_WARN(kLogTarget, "Media {} not found in project for transcription", id);
        }
    }
    co_return out;
}

// Queues the media in order and stops at the first real failure. With three media, if the second
// fails to get a model path, the first keeps running and the third is not tried. Skipped media
// return success and do not stop the batch.
rt::Task<base::Status> queue_all(SharedTranscriptionActorState state, std::string project_id,
                                 std::optional<std::vector<std::string>> listed) {
    auto copying = copy_project_medias(state->store_manager.store(), project_id, std::move(listed));
    auto medias = co_await std::move(copying);
    // The missing project was logged by the copy step, so this counts as handled rather than being
    // logged a second time.
    if (!medias) co_return base::Status{};
    for (store::Media& media : *medias) {
        auto queueing = queue_media_transcription(state, project_id, std::move(media));
        auto queued = co_await std::move(queueing);
        if (!queued) co_return queued;
    }
    co_return base::Status{};
}

// Takes an index, which stays valid because entries are only appended, never removed. The
// reference to the entry is used only before the await.
rt::Task<base::Status> cancel_entry(SharedTranscriptionActorState state, std::size_t index) {
    const TranscriptionTaskEntry& entry = state->entries[index];
    QLOG_INFO(kLogTarget, "Cancelling transcription task {} for media {}", entry.task_id, entry.media_id);
    auto cancelling = state->tasks.cancel(entry.task_id);
    co_return co_await std::move(cancelling);
}

// Asks for the end of each active task whose project and medium both match. Listed media without
// an active task are passed over silently, and the first cancel that fails leaves the remaining
// ones untouched.
rt::Task<base::Status> cancel_listed(SharedTranscriptionActorState state, CancelTranscriptions request) {
    QLOG_INFO(kLogTarget, "Cancelling transcription tasks for project {}", request.project_id);
    // Cancelling changes no entry: the ended run reports Cancelled through the queue later.
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        const TranscriptionTaskEntry& entry = state->entries[i];
        if (!entry.status.is_active() || entry.project_id != request.project_id) continue;
        if (std::find(request.medias.begin(), request.medias.end(), entry.media_id) == request.medias.end()) continue;
        auto cancelling = cancel_entry(state, i);
        if (auto cancelled = co_await std::move(cancelling); !cancelled) co_return cancelled;
    }
    co_return base::Status{};
}

// Covers the active tasks of every project. Like cancel_listed, it stops at the first failure, and
// the entries stay active until their runs report back.
rt::Task<base::Status> cancel_all(SharedTranscriptionActorState state) {
    QLOG_INFO(kLogTarget, "Cancelling all transcription tasks...");
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        if (!state->entries[i].status.is_active()) continue;
        auto cancelling = cancel_entry(state, i);
        if (auto cancelled = co_await std::move(cancelling); !cancelled) co_return cancelled;
    }
    QLOG_DEBUG(kLogTarget, "All transcription tasks cancelled");
    co_return base::Status{};
}

// The single place where an entry's status changes after it is created. It expects the entry to be
// in the list already; an unknown task id is logged and nothing reaches the store.
rt::Task<base::Status> apply_status(SharedTranscriptionActorState state, TaskStatusUpdate update) {
    auto entry = std::find_if(state->entries.begin(), state->entries.end(),
                              [id = update.task_id](const TranscriptionTaskEntry& e) { return e.task_id == id; });
    if (entry == state->entries.end()) {
        QLOG_WARN(kLogTarget, "Transcription task {} not found", update.task_id);
        co_return base::Status{};
    }
    // Progress and the final status are sent by two separate tasks, so a progress update can
    // arrive after the end. Applying it would turn a Completed entry back into Running, write
    // Pending over the stored result, and make the medium look busy to queue_media_transcription
    // from then on.
    if (std::holds_alternative<Status::Running>(update.status.value) && !entry->status.is_active()) {
        QLOG_WARN(kLogTarget, "Transcription task {} is already completed, skipping progress update", update.task_id);
        co_return base::Status{};
    }
    // The entry is changed before the command is sent, so it keeps the new status even when the
    // send fails.
    entry->status = update.status;
    store::GenericCommand command{.kind = K::MediaTranscriptionStatusUpdate{store_status(update.status)},
                                  .scope = store::Scope(store::MediaScope{entry->project_id, entry->media_id})};
    auto sending = state->commands.send(std::move(command));
    auto sent = co_await sending;
    if (!sent) co_return base::fail(sent.error().to_error().context("Failed to send transcription status update"));
    co_return base::Status{};
}

// Not a coroutine itself: it only picks the task to await. The request dies when this returns, so
// each lambda moves what it needs into the chosen coroutine's own parameters instead of passing
// references.
rt::Task<base::Status> handle_request(SharedTranscriptionActorState state, TranscriptionActorRequest request) {
    return std::visit(Overloaded{
                          [&](TranscribePendingMedias& r) {
                              return queue_all(state, std::move(r.project_id), std::nullopt);
                          },
                          [&](TranscribeMedias& r) {
                              return queue_all(state, std::move(r.project_id), std::move(r.medias));
                          },
                          [&](CancelTranscriptions& r) { return cancel_listed(state, std::move(r)); },
                          [&](CancelAllTranscriptions&) { return cancel_all(state); },
                          [&](TaskStatusUpdate& r) { return apply_status(state, std::move(r)); },
                      },
                      request);
}

// The companion task that calls this has nobody to return an error to, so a failed send ends in
// the log.
rt::Task<void> report_status(RequestSender self, TaskRequestId task_id, Status status) {
    auto sending = self.send(TaskStatusUpdate{task_id, std::move(status)});
    auto sent = co_await sending;
    if (!sent)
        QLOG_ERROR(kLogTarget, "Failed to send transcription task status update: {}", sent.error().to_error().message());
}

}  // namespace

// Queued and Running both become Pending, told apart by the progress value: Running with 0.4 gives
// Pending with 0.4, Queued gives Pending without one. A run that never reported an end therefore
// stays Pending in the store and is a candidate the next time pending media are requested.
store::TranscriptionStatus store_status(const TranscriptionTaskStatus& status) {
    return std::visit(
        Overloaded{
            [](const Status::Queued&) { return store::TranscriptionStatus(store::TranscriptionStatus::Pending{}); },
            [](const Status::Running& s) {
                return store::TranscriptionStatus(store::TranscriptionStatus::Pending{s.progress});
            },
            [](const Status::Completed& s) {
                return store::TranscriptionStatus(store::TranscriptionStatus::Success{s.transcription});
            },
            [](const Status::Failed& s) { return store::TranscriptionStatus(store::TranscriptionStatus::Failed{s.error}); },
            [](const Status::Cancelled&) { return store::TranscriptionStatus(store::TranscriptionStatus::Cancelled{}); },
        },
        status.value);
}

rt::Task<base::Status> TranscriptionActorHandle::transcribe_pending_medias(std::string project_id) const {
    return send_request(requests, TranscribePendingMedias{std::move(project_id)});
}

rt::Task<base::Status> TranscriptionActorHandle::transcribe_medias(std::string project_id,
                                                                   std::vector<std::string> medias) const {
    return send_request(requests, TranscribeMedias{std::move(project_id), std::move(medias)});
}

rt::Task<base::Status> TranscriptionActorHandle::cancel_transcriptions(std::string project_id,
                                                                       std::vector<std::string> medias) const {
    return send_request(requests, CancelTranscriptions{std::move(project_id), std::move(medias)});
}

// Waits its turn in the same queue, so transcriptions requested ahead of it are started first and
// then cancelled with the rest.
rt::Task<base::Status> TranscriptionActorHandle::cancel_all_transcriptions() const {
    return send_request(requests, CancelAllTranscriptions{});
}

TranscriptionActorHandle spawn_transcription_actor(store::StoreManager store_manager, CommandSender commands,
                                                   task::TaskActorHandle tasks, module::ModuleActorHandle modules,
                                                   ResourceLookup resource_path) {
    auto [sender, receiver] = rt::mpsc::channel<TranscriptionActorRequest>(kTranscriptionQueueCapacity);
    // The members are filled by position, so this list has to follow the declaration order of
    // TranscriptionActorState. The sender is copied into the state here and moved into the handle
    // only at the end. Because of that copy, dropping every handle does not close the queue or end
    // the loop.
    auto state = std::make_shared<TranscriptionActorState>(TranscriptionActorState{
        {}, std::move(store_manager), std::move(commands), std::move(tasks), std::move(modules), sender,
        resource_path != nullptr ? resource_path : &util::paths::resource_path});
    rt::spawn(run_transcription_actor(std::move(state), std::move(receiver)));
    return TranscriptionActorHandle{std::move(sender)};
}

// Awaiting each request before receiving the next is what lets the handlers keep indexes and
// assumptions about the entries across their own awaits. The price is that progress reports and
// cancels wait while a batch is being queued.
rt::Task<void> run_transcription_actor(SharedTranscriptionActorState state,
                                       rt::mpsc::Receiver<TranscriptionActorRequest> requests) {
    for (;;) {
        auto next = co_await requests.recv();
        if (!next) co_return;
        auto handling = handle_request(state, std::move(*next));
        auto handled = co_await std::move(handling);
        if (!handled) QLOG_ERROR(kLogTarget, "Failed to handle transcription actor request: {}", handled.error().message());
    }
}

rt::Task<base::Status> queue_media_transcription(SharedTranscriptionActorState state, std::string project_id,
                                                 store::Media media) {
    // The check goes by media id alone, whatever the project. A medium used by two segments is
    // listed twice among the candidates; the first pass adds an active entry, so the second stops
    // here. Ended entries do not count, which allows a retry after a failure.
    const bool busy = std::any_of(state->entries.begin(), state->entries.end(), [&](const TranscriptionTaskEntry& e) {
        return e.media_id == media.id && e.status.is_active();
    });
    if (busy) {
        QLOG_WARN(kLogTarget, "Media {} is already queued or being transcribed", media.id);
        co_return base::Status{};
    }
    QLOG_INFO(kLogTarget, "Scheduling transcription for media '{}'...", media.id);
    // Without a location there is no file to hand to the task. Returning success lets queue_all go
    // on with the next medium.
    if (!media.location) {
        QLOG_WARN(kLogTarget, "Unable to transcribe media, {} has no location", media.id);
        co_return base::Status{};
    }
    // Both model paths are resolved before a task request exists, so a failure here leaves no
    // entry, no task and no change in the store.
    auto vad_model = state->resource_path(kSileroVadResource);
    if (!vad_model) co_return base::fail(std::move(vad_model.error()));
    auto asking = state->modules.get_module_path(module::ModuleId::WhisperModelGgmlSmallQ5);
    auto whisper_model = co_await std::move(asking);
    if (!whisper_model) co_return base::fail(std::move(whisper_model.error()));

    store::TranscribeMediaTaskArgs args{project_id, std::filesystem::path(*media.location), std::move(*whisper_model),
                                        std::move(*vad_model)};
    auto creating = state->tasks.create_request(std::move(args), quenda::task::TaskPriority::Low);
    auto created = co_await std::move(creating);
    if (!created) co_return base::fail(std::move(created.error()));
    const quenda::task::SharedTaskRequest request = std::move(*created);
    const TaskRequestId task_id = request->id;
    // Subscribing comes before the run is spawned, so the receiver is in place before the task can
    // publish its first progress.
    auto subscribing = state->tasks.subscribe_task_updates(task_id);
    auto updates = co_await std::move(subscribing);

    // Both tasks may report at once, but their messages wait in the queue until this request is
    // done, and by then the entry they refer to exists.
    rt::spawn(run_transcription_task(state->tasks, state->self, task_id, media.id, request));
    rt::spawn(forward_transcription_task_updates(std::move(updates), state->self, task_id));

    // Applied here rather than through the own queue, which could be full with this request
    // waiting on it; the companion tasks' statuses come after it through the queue.
    state->entries.push_back({Status{Status::Queued{}}, project_id, media.id, task_id});
    // The entry must be in the list by now, since apply_status finds it by task id; otherwise the
    // update would be dropped as unknown and the store would not show the medium as Pending.
    auto applying = apply_status(state, TaskStatusUpdate{task_id, Status{Status::Queued{}}});
    co_return co_await std::move(applying);
}

rt::Task<void> run_transcription_task(task::TaskActorHandle tasks, RequestSender self, TaskRequestId task_id,
                                      std::string media_id, quenda::task::SharedTaskRequest request) {
    auto executing = task::execute_typed<store::TranscribeMediaTaskResult>(std::move(tasks), std::move(request));
    auto outcome = co_await std::move(executing);
    // Starts out as Queued, the first alternative, and is replaced on every path below, so an
    // active status is never reported as the end.
    Status status;
    if (outcome) {
        QLOG_INFO(kLogTarget, "Transcription for media '{}' completed", media_id);
        status.value = Status::Completed{std::move(outcome->transcription)};
    } else {
        const std::string error = outcome.error().message();
        QLOG_ERROR(kLogTarget, "Transcription for media '{}' failed: {}", media_id, error);
        // Cancellation arrives as a task error. Keeping it apart from other errors matters later:
        // a Failed medium is a candidate again for pending transcription, a Cancelled one is not.
        // An error without a task error counts as Failed.
        const auto* task_error = outcome.error().task_error();
        if (task_error != nullptr && task_error->is_cancelled()) {
            status.value = Status::Cancelled{};
        } else {
            status.value = Status::Failed{error};
        }
    }
    auto reporting = report_status(std::move(self), task_id, std::move(status));
    co_await std::move(reporting);
}

rt::Task<void> forward_transcription_task_updates(task::TaskUpdateReceiver updates, RequestSender self,
                                                  TaskRequestId task_id) {
    for (;;) {
        auto next = co_await updates.recv();
        // Either kind of error ends the forwarding. The final status does not depend on this loop,
        // because run_transcription_task reports it separately.
        if (!next) {
            // The framework closes a request's stream when its run ends: only a lag lost updates.
            if (next.error().is_closed()) {
                QLOG_DEBUG(kLogTarget, "Transcription task {} updates ended", task_id);
            } else {
                QLOG_ERROR(kLogTarget, "Failed to receive transcription task update: {}",
                           next.error().to_error().message());
            }
            co_return;
        }
        auto update = tasks::downcast_update<store::TranscribeMediaTaskUpdate>(*next);
        // An update of another type stops only the progress reports; the job itself runs on.
        if (!update) {
            QLOG_ERROR(kLogTarget, "Failed to cast transcription task update");
            co_return;
        }
        // std::get throws unless the update holds Progress, so handling another alternative means
        // branching before this line.
        const auto& progress = std::get<store::TranscribeMediaTaskUpdate::Progress>(update->value);
        // A failed send is ignored: the actor is going away.
        auto sending = self.send(
            TaskStatusUpdate{task_id, Status{Status::Running{static_cast<double>(progress.percentage)}}});
        (void)co_await sending;
    }
}

}  // namespace quenda::process::main::runtime::actors::transcription
