/*
 * A single loop owns the actor's state and waits on two inputs: the request queue fed by the
 * handles and the broadcast of capture events. Requests are passed to the capture actor or drive
 * the countdown; events are turned into commands for the command queue. Each handler is awaited
 * before the next input is taken, so the state needs no lock of its own, but a handler waiting for
 * room in a queue holds up both inputs. Countdowns and failure follow-ups run as separate tasks. A
 * failed handler is logged and the loop continues.
 */
#include "process/main/runtime/actors/recording/recording_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::recording {
namespace {

namespace K = store::variants::CommandKind;
namespace events = local_capture::events;
using store::GenericCommand;

// Touched only from the loop and the handlers it awaits. The countdown lock is the exception: it
// is shared with the countdown task, which may still hold it when the actor is gone.
struct RecordingActor {
    RecordingActorLinks links;
    CountdownLock countdown_lock = std::make_shared<rt::Mutex<>>();
    // Set when a countdown is spawned and emptied by a skip, a cancel or an accepted start. A
    // countdown that ends by itself does not empty it.
    std::optional<rt::CancellationToken> countdown_token = std::nullopt;
    // Set by the error handler through the pointer in FailureState and cleared when capture
    // accepts a new start.
    bool error_dialog_shown = false;
};

rt::Task<base::Status> send(const CommandSender& commands, GenericCommand command) {
    return queue_request(commands, std::move(command));
}

GenericCommand unscoped(store::CommandKind kind) { return GenericCommand{.kind = std::move(kind)}; }

GenericCommand media_scoped(store::CommandKind kind, const std::string& project_id, const std::string& media_id) {
    return GenericCommand{.kind = std::move(kind), .scope = store::Scope(store::MediaScope{project_id, media_id})};
}

// ---------------------------------------------------------------- requests

void start_countdown(RecordingActor& actor) {
    // Only a probe: the guard is a temporary that is gone before the body or the code below runs.
    // Keeping it would make the spawned countdown find the lock taken and give up.
    if (!actor.countdown_lock->try_lock()) {
        QLOG_WARN(kLogTarget, "Countdown already in progress, skipping");
        return;
    }
    // An earlier token is dropped, not cancelled: its countdown (if any) has ended.
    rt::CancellationToken token;
    // The actor keeps one copy and the countdown gets another; cancelling the actor's copy is what
    // the countdown sees at its next check.
    actor.countdown_token = token;
    (void)rt::spawn(run_countdown(token, actor.countdown_lock, actor.links.store_manager, actor.links.sound_effect,
                                  actor.links.commands));
}

// Skip and cancel both stop the countdown and clear the number; a skip then asks for the recording
// as well. With no token there is nothing to end, which is logged and reported as success.
rt::Task<base::Status> end_countdown(RecordingActor& actor, bool skip) {
    if (!actor.countdown_token) {
        QLOG_WARN(kLogTarget, "{}",
                  skip ? "Skip countdown requested but no cancellation token found"
                       : "Countdown cancellation requested but no cancellation token found");
        co_return base::Status{};
    }
    actor.countdown_token->cancel();
    // Emptied at once, so a repeated skip or cancel takes the warning path above and does not
    // queue a second start.
    actor.countdown_token.reset();
    auto clearing = send(actor.links.commands, unscoped(K::RecorderCountdownUpdate{std::nullopt}));
    // A number that could not be cleared does not keep a skip from starting the recording.
    if (auto cleared = co_await std::move(clearing); !cleared)
        QLOG_ERROR(kLogTarget, "Failed to send countdown update command: {}", cleared.error().message());
    if (!skip) co_return base::Status{};
    // A countdown that sees its token cancelled does not ask for the start, so a skip has to do it
    // here.
    auto starting = send(actor.links.commands, unscoped(K::RequestRecorderStartRecording{}));
    co_return co_await std::move(starting);
}

// A capture request handed over; the analytics event only once the capture actor took it.
rt::Task<base::Status> hand_over(rt::Task<base::Status> request, std::string_view event) {
    auto handed = co_await std::move(request);
    if (handed) analytics::send_event(event);
    co_return handed;
}

// The alternatives are tested one by one and the last line takes whatever is left, which is
// ResumeRecording. A new request type needs its own test above that line, or it would resume the
// recording.
rt::Task<base::Status> handle_request(RecordingActor& actor, RecordingActorRequest request) {
    const auto& capture = actor.links.local_capture;
    if (auto* prepare = std::get_if<requests::PrepareSources>(&request)) {
        auto preparing = capture.prepare_sources(std::move(prepare->sources));
        co_return co_await std::move(preparing);
    }
    if (std::holds_alternative<requests::StartCountdown>(request)) {
        // This only spawns the countdown, which leaves the loop free to receive a skip or cancel
        // while the numbers run.
        start_countdown(actor);
        co_return base::Status{};
    }
    if (std::holds_alternative<requests::SkipCountdown>(request)) co_return co_await end_countdown(actor, true);
    if (std::holds_alternative<requests::CancelCountdown>(request)) co_return co_await end_countdown(actor, false);
    if (auto* start = std::get_if<requests::StartRecording>(&request)) {
        auto starting = capture.start_recording(std::move(start->sources), std::move(start->options));
        auto started = co_await std::move(starting);
        // When the request cannot be handed over, the dialog flag and the token keep their values
        // and no analytics event is sent.
        if (!started) co_return started;
        actor.error_dialog_shown = false;
        // Dropped without cancelling, since the recording has been asked for. A skip or cancel
        // arriving later finds no token and only logs a warning.
        actor.countdown_token.reset();
        analytics::send_event("recording.started");
        co_return base::Status{};
    }
    if (std::holds_alternative<requests::StopRecording>(request))
        co_return co_await hand_over(capture.stop_recording(), "recording.stopped");
    if (std::holds_alternative<requests::PauseRecording>(request))
        co_return co_await hand_over(capture.pause_recording(), "recording.paused");
    co_return co_await hand_over(capture.resume_recording(), "recording.resumed");
}

// ---------------------------------------------------------------- events

store::RecorderStatus recorder_status(const std::optional<store::LocalCaptureStatus>& status) {
    // No status: the session ended, and nothing records until a new one says it is ready.
    if (!status) return store::RecorderStatus::Initializing{};
    using S = store::LocalCaptureStatus;
    // Recording and Paused carry their time over to the recorder's status; a status that matches
    // none of the three tests is shown as Initializing.
    if (status->is<S::Ready>()) return store::RecorderStatus::Ready{};
    if (const auto* recording = status->get_if<S::Recording>()) return store::RecorderStatus::Recording{recording->time};
    if (const auto* paused = status->get_if<S::Paused>()) return store::RecorderStatus::Paused{paused->time};
    return store::RecorderStatus::Initializing{};
}

// Returns a copy so that the state is released before the caller starts waiting for room in the
// command queue.
rt::Task<store::Settings> read_settings(store::StoreLock store) {
    auto state = co_await store->read();
    co_return state->root.settings;
}

// The commands of one update, in the order they go out.
std::vector<GenericCommand> media_commands(const store::MediaUpdate& update, const std::string& project_id,
                                           bool synchronize) {
    // An update with an offset, a duration and audio stats gives four commands: offset, Ready
    // status, duration, stats. With synchronization off the offset is only logged and three
    // remain. An update with none of these gives an empty list.
    std::vector<GenericCommand> out;
    if (update.offset) {
        QLOG_INFO(kLogTarget, "Received media offset {} for media {}", base::format_shortest(*update.offset),
                  update.media_id);
        if (synchronize) {
            // Scoped to the project with the media id inside the command, unlike the others here,
            // which are scoped to the medium itself.
            out.push_back(GenericCommand{.kind = K::ClipStartOffsetUpdateAllForMedia{*update.offset, update.media_id},
                                         .scope = store::Scope(store::ProjectScope{project_id})});
        } else {
            QLOG_INFO(kLogTarget, "Not using source timestamp offset for sync as it's disabled in settings");
        }
    }
    if (update.duration) {
        QLOG_INFO(kLogTarget, "Received media duration {} for media {}", base::format_shortest(*update.duration),
                  update.media_id);
        // It is the arrival of a duration that marks a medium as ready; an update without one
        // leaves its status alone.
        out.push_back(media_scoped(K::MediaStatusUpdate{store::MediaStatus::Ready{}}, project_id, update.media_id));
        out.push_back(media_scoped(K::MediaDurationUpdate{*update.duration}, project_id, update.media_id));
    }
    if (update.audio_stats) {
        const auto& stats = *update.audio_stats;
        store::MediaAudioStats widened{static_cast<double>(stats.overall_lufs_db), static_cast<double>(stats.max_peak),
                                       static_cast<double>(stats.max_lufs_db)};
        out.push_back(media_scoped(K::MediaAudioStatsUpdate{widened}, project_id, update.media_id));
    }
    return out;
}

rt::Task<base::Status> handle_media_updates(const RecordingActor& actor, events::MediasFinalized finalized) {
    auto reading = read_settings(actor.links.store_manager.store());
    // Read once for the whole event, so every medium in it gets the same choice about
    // synchronization.
    const store::Settings settings = co_await std::move(reading);
    for (const auto& update : finalized.updates) {
        // Logged as each update is reached: the first failed send ends the event.
        for (auto& command :
             media_commands(update, finalized.context.project_id, settings.use_source_timestamps_synchronization)) {
            auto sending = send(actor.links.commands, std::move(command));
            // Commands queued before the failure stay queued; the rest of this update and the
            // updates after it are not sent.
            if (auto sent = co_await std::move(sending); !sent) co_return sent;
        }
    }
    co_return base::Status{};
}

rt::Task<base::Status> handle_event(RecordingActor& actor, LocalCaptureEvent event) {
    if (auto* status = std::get_if<events::StatusUpdate>(&event)) {
        auto sending = send(actor.links.commands, unscoped(K::RecorderStatusUpdate{recorder_status(status->status)}));
        co_return co_await std::move(sending);
    }
    if (auto* finalized = std::get_if<events::MediasFinalized>(&event))
        co_return co_await handle_media_updates(actor, std::move(*finalized));
    // Points into the actor instead of copying, so that the error handler can set the flag. The
    // pointers hold because the loop awaits this handler while it owns the actor.
    const FailureState failure{&actor.links, &actor.error_dialog_shown};
    if (auto* packet = std::get_if<events::ErrorPacket>(&event))
        co_return co_await handle_error_packet(failure, std::move(packet->source), std::move(packet->error));
    if (std::holds_alternative<events::ServiceCrashed>(event)) co_return co_await handle_service_crashed(failure);
    co_return base::Status{};  // previews and levels are the source preview actor's
}

// ---------------------------------------------------------------- loop

rt::Task<void> run_recording_actor(rt::broadcast::Receiver<LocalCaptureEvent> events,
                                   rt::mpsc::Receiver<RecordingActorRequest> requests,
                                   std::unique_ptr<RecordingActor> actor) {
    for (;;) {
        // The index follows the order of the arguments: 0 is a request, 1 is an event.
        auto woken = co_await rt::select(requests.recv(), events.recv());
        if (woken.index() == 0) {
            auto& request = std::get<0>(woken);
            // An empty request means that every sender is gone, so no further request can come.
            // Leaving the loop ends the coroutine and releases the actor with its links.
            if (!request) {
                QLOG_DEBUG(kLogTarget, "Recording actor request channel closed");
                break;
            }
            auto handling = handle_request(*actor, std::move(*request));
            // The handles get no reply, so this log line is where a failed request shows up.
            if (auto handled = co_await std::move(handling); !handled)
                QLOG_ERROR(kLogTarget, "Failed to handle Recording actor request: {}", handled.error().message());
            continue;
        }
        auto& event = std::get<1>(woken);
        if (!event) {
            // Lagging means that this receiver fell behind and packets were overwritten. They are
            // lost to the actor, but the receiver stays usable and continues with the packets
            // still held.
            if (event.error().is_lagged()) {
                QLOG_WARN(kLogTarget, "Local capture actor packet channel lagged by {} packets", event.error().skipped);
            } else {
                // The actor holds a capture handle, so the channel cannot close while it runs.
                QLOG_WARN(kLogTarget, "Local capture actor packet channel closed");
            }
            continue;
        }
        auto handling = handle_event(*actor, std::move(*event));
        if (auto handled = co_await std::move(handling); !handled)
            QLOG_ERROR(kLogTarget, "Failed to handle local capture actor event: {}", handled.error().message());
    }
}

}  // namespace

// As with the other operations below, success says that the request was queued, not that the actor
// has carried it out.
rt::Task<base::Status> RecordingActorHandle::prepare_sources(SourceSpecs sources) const {
    return queue_request(requests, RecordingActorRequest{requests::PrepareSources{std::move(sources)}});
}

// The caller also gets success when a countdown is already running; the actor then ignores the
// request with a warning.
rt::Task<base::Status> RecordingActorHandle::start_countdown() const {
    return queue_request(requests, RecordingActorRequest{requests::StartCountdown{}});
}

rt::Task<base::Status> RecordingActorHandle::skip_countdown() const {
    return queue_request(requests, RecordingActorRequest{requests::SkipCountdown{}});
}

rt::Task<base::Status> RecordingActorHandle::cancel_countdown() const {
    return queue_request(requests, RecordingActorRequest{requests::CancelCountdown{}});
}

// Whether capture really began is seen in the store, where the recorder's status follows the
// capture actor's status events.
rt::Task<base::Status> RecordingActorHandle::start_recording(SourceSpecs sources,
                                                             store::LocalCaptureRecordingOptions options) const {
    return queue_request(requests,
                         RecordingActorRequest{requests::StartRecording{std::move(sources), std::move(options)}});
}

rt::Task<base::Status> RecordingActorHandle::stop_recording() const {
    return queue_request(requests, RecordingActorRequest{requests::StopRecording{}});
}

rt::Task<base::Status> RecordingActorHandle::pause_recording() const {
    return queue_request(requests, RecordingActorRequest{requests::PauseRecording{}});
}

rt::Task<base::Status> RecordingActorHandle::resume_recording() const {
    return queue_request(requests, RecordingActorRequest{requests::ResumeRecording{}});
}

RecordingActorHandle spawn_recording_actor(CommandSender commands, local_capture::LocalCaptureActorHandle local_capture,
                                           dialog::DialogActor dialog, store::StoreManager store_manager,
                                           recovery::RecoveryActorHandle recovery,
                                           sound_effect::SoundEffectActorHandle sound_effect) {
    // The sender leaves in the returned handle and the actor keeps none for itself; a copy held by
    // the actor would keep the channel open and the loop running for good.
    auto [tx, rx] = rt::mpsc::channel<RecordingActorRequest>(kRequestCapacity);
    // Has to come before the capture handle is moved into the links below.
    auto events = local_capture.subscribe();
    auto actor = std::make_unique<RecordingActor>(
        RecordingActor{RecordingActorLinks{std::move(commands), std::move(local_capture), std::move(dialog),
                                           std::move(store_manager), std::move(recovery), std::move(sound_effect)}});
    (void)rt::spawn(run_recording_actor(std::move(events), std::move(rx), std::move(actor)));
    return RecordingActorHandle{std::move(tx)};
}

}  // namespace quenda::process::main::runtime::actors::recording
