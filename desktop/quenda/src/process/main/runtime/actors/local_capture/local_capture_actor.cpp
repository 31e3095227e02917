/*
 * Runs the one task that owns the local capture session: a child process, the sources it captures
 * and those previewed. Handle methods queue requests, and the loop takes them one at a time, so
 * the session needs no lock and stays in place while a handler waits. Each request first keeps,
 * ends or replaces the session, then acts on it, then drops a session nobody previews or records
 * with. A second task per session puts the child's messages into the same queue, tagged with the
 * session's id, and reports a crash once they end. Results go out as broadcast events and as store
 * commands. A stop waits for a busy session's child before the loop signals completion.
 */
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>
#include <quenda/store/source_spec.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quenda::process::main::runtime::actors::local_capture {
namespace {

using store::GenericCommand;
namespace K = store::variants::CommandKind;
using Message = store::LocalCaptureServiceMessage;
using MainMessage = store::LocalCaptureMainMessage;

// One child and what is known of it. The id tags the child's messages on their way through the
// queue, so that a status from a replaced child is not taken for the current one's.
struct Session {
    std::uint64_t id = 0;
    SessionDescriptor descriptor;
    // The session holds the lasting reference; the forwarding task has a weak one, so ending the
    // session releases the service even while that task still runs.
    std::shared_ptr<CaptureService> service;
};

// Lives in the actor's coroutine and is reached by the handlers by reference; the loop awaits each
// handler to its end, so no two of them change it at once.
struct ActorState {
    std::optional<Session> session{};
    // Raised before each session is made, so the first id is 1. An id whose session then fails to
    // start is not used again, which does no harm: ids are only compared for equality.
    std::uint64_t last_session = 0;
    // A sender of the actor's own queue, copied into each session's forwarding task. While the
    // state holds it, dropping the handles does not close the queue; the stop signal is what ends
    // the loop.
    rt::mpsc::Sender<LocalCaptureRequest> requests;
    rt::broadcast::Sender<LocalCaptureEvent> events;
    ipc::IpcManagerHandle ipc;
    std::shared_ptr<quenda::shared_pool::ConsumerPool> pool;
    store::StoreManager store_manager;
    CommandSender commands;
    LocalCaptureActorOptions options;
};

// Paused counts as recording, since the take is still open in the child. A session with no status
// yet records nothing.
bool records(const SessionDescriptor& descriptor) {
    return descriptor.status && (descriptor.status->is<store::LocalCaptureStatus::Recording>() ||
                                 descriptor.status->is<store::LocalCaptureStatus::Paused>());
}

// A busy session is never replaced, dropped or ended while its child lives.
bool busy(const SessionDescriptor& descriptor) { return descriptor.recording_requested || records(descriptor); }

// Extra captured sources do no harm: with A and B captured, wanting B holds and wanting B and C
// does not. An empty `wanted` always holds.
bool all_captured(const SourceSpecs& captured, const SourceSpecs& wanted) {
    return std::ranges::all_of(wanted, [&](const store::SourceSpec& spec) { return store::contains(captured, spec); });
}

// No status stands for no session: terminate_session sends it once the child has ended.
void send_status(ActorState& state, std::optional<store::LocalCaptureStatus> status, bool* failed) {
    if (auto sent = state.events.send(events::StatusUpdate{std::move(status)}); !sent) {
        QLOG_ERROR(kLogTarget, "Failed to forward status update to event channel: {}", sent.error().to_error().message());
        if (failed != nullptr) *failed = true;
    }
}

// ---------------------------------------------------------------- the child's messages

GenericCommand unscoped(store::CommandKind kind) { return GenericCommand{.kind = std::move(kind)}; }

// Moves the child's messages into the actor's queue until the child's channel closes, then finds
// out whether that was a crash. Everything it needs is passed by value, because it runs on its own
// beside the actor and may outlast the session.
rt::Task<void> forward_service_messages(rt::mpsc::Receiver<Message> messages, rt::mpsc::Sender<LocalCaptureRequest> requests,
                                        std::weak_ptr<CaptureService> service, rt::broadcast::Sender<LocalCaptureEvent> events,
                                        CommandSender commands, std::uint64_t session) {
    for (;;) {
        auto next = co_await messages.recv();
        if (!next) break;
        auto sending = requests.send(LocalCaptureRequest{requests::ServiceMessage{session, std::move(*next)}});
        // Waits while the queue is full, which slows the reading of the child instead of losing
        // messages or changing their order.
        auto sent = co_await sending;
        if (!sent) {
            QLOG_ERROR(kLogTarget, "Failed to forward service message to local capture preview actor: {}",
                       sent.error().to_error().message());
            // The actor no longer receives, so nobody is left to act on a crash either, and the
            // check below is skipped.
            co_return;
        }
    }
    QLOG_DEBUG(kLogTarget, "Local capture preview service handle closed");
    // An ended session has usually released its service by now, and then there is nothing to
    // report. During terminate_session the service can still be there; exit_requested then tells
    // that end from a crash.
    auto held = service.lock();
    if (!held) co_return;
    auto reading = held->status();
    const service::ServiceStatus status = co_await std::move(reading);
    // Released before reporting, so that this task does not keep the service alive longer than the
    // status query needs.
    held.reset();
    const auto* exited = std::get_if<service::ServiceStatus::Exited>(&status.value);
    // Only an exit that nobody asked for and that did not succeed is a crash.
    if (exited == nullptr || exited->success || exited->exit_requested) co_return;
    QLOG_ERROR(kLogTarget, "Local capture preview service crashed");
    if (auto announced = events.send(events::ServiceCrashed{}); !announced)
        QLOG_ERROR(kLogTarget, "Failed to forward service crashed event to event channel: {}",
                   announced.error().to_error().message());
    store::CaptureError error{store::CaptureErrorCategory{store::CaptureErrorCategory::ServiceCrashed{}}, std::nullopt};
    // Sent without waiting: if the command queue cannot take it, the error is logged and dropped.
    // The event above has gone out separately, so a failure of one does not hold back the other.
    if (auto pushed = commands.try_send(unscoped(K::CaptureErrorsAdd{std::move(error)})); !pushed)
        QLOG_ERROR(kLogTarget, "Failed to forward service crashed command to command channel: {}",
                   pushed.error().to_error().message());
}

// Queued before the session's messages are forwarded, so that the reset never lands after
// (and wipes) what the new child reports first.
rt::Task<void> reset_capture_state(CommandSender commands) {
    // A failure is only logged, and the new session starts all the same.
    auto sending = actors::send_command(commands, unscoped(K::CaptureReset{}));
    if (auto sent = co_await std::move(sending); !sent)
        QLOG_ERROR(kLogTarget, "Failed to send command to clear capture: {}", sent.error().message());
}

// Queues a command that belongs to no project and hands the failure back, so that the loop logs it
// with the request it came from.
rt::Task<base::Status> push(CommandSender commands, store::CommandKind kind) {
    auto sending = actors::send_command(std::move(commands), unscoped(std::move(kind)));
    co_return co_await std::move(sending);
}

// Turns one message of the child into events, store commands or both. Only a status update is
// checked against the current session's id; the other kinds are passed on whichever session sent
// them. A kind not listed here is accepted and ignored.
rt::Task<base::Status> handle_service_message(ActorState& state, requests::ServiceMessage request) {
    Message& message = request.message;
    if (auto* ready = message.get_if<Message::SourceReady>()) {
        auto pushing = push(state.commands, K::CaptureReadySourcesAdd{std::move(ready->source)});
        co_return co_await std::move(pushing);
    }
    if (auto* updates = message.get_if<Message::MediaUpdates>()) {
        if (auto sent = state.events.send(events::MediasFinalized{std::move(updates->context), std::move(updates->updates)});
            !sent)
            co_return base::fail("Failed to forward medias finalized to event channel: " + sent.error().to_error().message());
        co_return base::Status{};
    }
    if (auto* update = message.get_if<Message::StatusUpdate>()) {
        if (!state.session) {
            QLOG_WARN(kLogTarget, "Received status update for non-existing session");
        } else if (state.session->id != request.session) {
            // Example: a status from session 1 is still queued when session 2 has started.
            // Applied, it could make session 2 look busy and keep it from being replaced, so it
            // neither changes the descriptor nor goes out as an event.
            QLOG_DEBUG(kLogTarget, "Ignoring status update of a replaced local capture session");
            co_return base::Status{};
        } else {
            // Copied here and moved into the event below, so this must come first. The stored
            // status is what decides whether the session is busy.
            state.session->descriptor.status = update->status;
        }
        if (auto sent = state.events.send(events::StatusUpdate{std::move(update->status)}); !sent)
            co_return base::fail("Failed to forward status update to event channel: " + sent.error().to_error().message());
        co_return base::Status{};
    }
    if (auto* packet = message.get_if<Message::PreviewVideoPacket>()) {
        auto sample = sample::into_sample(std::move(packet->packet), state.pool);
        // A packet that cannot be read costs one preview frame: it is logged and the message
        // counts as handled.
        if (!sample) {
            QLOG_WARN(kLogTarget, "Failed to deserialize video packet from local capture preview actor: {}",
                      sample.error().message());
            co_return base::Status{};
        }
        if (auto sent = state.events.send(events::PreviewVideoSample{std::move(packet->source), std::move(*sample)}); !sent)
            QLOG_ERROR(kLogTarget, "Failed to forward video packet to local capture preview actor: {}",
                       sent.error().to_error().message());
        co_return base::Status{};
    }
    if (auto* level = message.get_if<Message::AudioLevelUpdate>()) {
        if (auto sent = state.events.send(events::AudioLevel{std::move(level->source), level->current_peak}); !sent)
            QLOG_ERROR(kLogTarget, "Failed to forward audio level to local capture preview actor: {}",
                       sent.error().to_error().message());
        co_return base::Status{};
    }
    if (auto* packet = message.get_if<Message::ErrorPacket>()) {
        // Shared and immutable, so that each receiver of the event reads the same error without a
        // copy of its own, and the category can still be taken from it after the event is sent.
        auto error = std::make_shared<const store::LocalCaptureError>(std::move(packet->error));
        if (auto sent = state.events.send(events::ErrorPacket{packet->source, error}); !sent)
            co_return base::fail("Failed to forward error packet to event channel: " + sent.error().to_error().message());
        auto pushing = push(state.commands,
                            K::CaptureErrorsAdd{store::CaptureError{capture_error_category(*error), packet->source}});
        co_return co_await std::move(pushing);
    }
    if (auto* adjusted = message.get_if<Message::SyncAdjustmentUpdated>()) {
        std::vector<store::CaptureSyncAdjustment> adjustments;
        for (const auto& update : adjusted->adjustments) {
            // A reason other than Bluetooth is stored as Explicit.
            const auto reason = update.reason == store::LocalCaptureSyncAdjustmentReason::Bluetooth
                                    ? store::CaptureSyncAdjustmentReason::Bluetooth
                                    : store::CaptureSyncAdjustmentReason::Explicit;
            adjustments.push_back(store::CaptureSyncAdjustment{update.source, update.adjustment_ms, reason});
        }
        auto pushing = push(state.commands, K::CaptureSyncAdjustmentsUpdate{std::move(adjustments)});
        co_return co_await std::move(pushing);
    }
    co_return base::Status{};
}

// ---------------------------------------------------------------- sessions

// Ends the current session and returns its descriptor; refuses a busy one whose child lives.
rt::Task<base::Result<std::optional<SessionDescriptor>>> terminate_session(ActorState& state) {
    // Busy is judged from the last known status, which a crashed child leaves at Recording or
    // Paused. The service itself is therefore asked: once it has exited, the session can be ended,
    // which is what lets Restart follow a crash in the middle of a take.
    if (state.session && busy(state.session->descriptor)) {
        auto reading = state.session->service->status();
        const service::ServiceStatus status = co_await std::move(reading);
        if (!status.is_exited()) co_return base::fail("Can't terminate a busy session that is still going");
    }
    QLOG_DEBUG(kLogTarget, "Terminating existing local capture session");
    if (!state.session) co_return std::optional<SessionDescriptor>();
    // Taken out of the state before the wait, so the state already shows no session; the local
    // copy keeps the service alive until its child has ended.
    Session session = std::move(*state.session);
    // Needed after the move: a moved-from optional still holds a value, and the state would go on
    // showing a session with an empty service.
    state.session.reset();
    auto ending = session.service->terminate(kTerminationTimeout);
    co_await std::move(ending);
    send_status(state, std::nullopt, nullptr);
    co_return std::optional<SessionDescriptor>(std::move(session.descriptor));
}

// What a new session starts with: the sources its child captures, and those of them counted as
// previewed.
struct NewLists {
    SourceSpecs sources;
    SourceSpecs previewed;
};

// Chooses the lists for the session a request needs. No lists means that the request starts none,
// as with stopping, pausing or resuming when there is no session. The one failure is a Restart
// with no session before it.
base::Result<std::optional<NewLists>> lists_for(const LocalCaptureRequest& request,
                                                const std::optional<SessionDescriptor>& previous) {
    // Previews outlive a replacement where the new session still has their source: with A and B
    // previewed before and A and C now wanted, the new session captures A and C and previews A.
    const auto kept_previews = [&](const SourceSpecs& sources) {
        SourceSpecs kept;
        if (!previous) return kept;
        for (const auto& spec : previous->previewed_sources)
            if (store::contains(sources, spec)) kept.push_back(spec);
        return kept;
    };
    if (const auto* prepare = std::get_if<requests::PrepareSources>(&request))
        return std::optional<NewLists>(NewLists{prepare->sources, kept_previews(prepare->sources)});
    if (const auto* start = std::get_if<requests::StartRecording>(&request))
        return std::optional<NewLists>(NewLists{start->sources, kept_previews(start->sources)});
    // All previewed sources are captured ones, so one list serves as both; sources of the previous
    // session that are not named here are given up.
    if (const auto* preview = std::get_if<requests::StartPreview>(&request))
        return std::optional<NewLists>(NewLists{preview->sources, preview->sources});
    if (std::holds_alternative<requests::Restart>(request)) {
        if (!previous) return base::fail("Can't restart session after crash, no previous session found");
        // Both lists come back as they were, but not the take: a new descriptor has no status and
        // no recording requested.
        return std::optional<NewLists>(NewLists{previous->sources, previous->previewed_sources});
    }
    return std::optional<NewLists>();
}

// Starts a child for the lists and makes it the current session. The state gets the session only
// in the last step, so a failure on the way leaves none, and the service made so far is released
// with the local variables.
rt::Task<base::Status> create_session(ActorState& state, NewLists lists) {
    auto reading = read_local_capture_settings(state.store_manager.store());
    // Read anew for each session, since the settings reach the child as its start arguments.
    const LocalCaptureSettings settings = co_await std::move(reading);
    service::SpawnOptions options{.enable_gpu = false, .executable = state.options.executable};
    auto spawning = service::spawn_service<service::LocalCaptureKind>(state.ipc, local_capture_args(lists.sources, settings),
                                                                       std::move(options));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    auto service = std::make_shared<CaptureService>(std::move(*spawned));
    Session session{++state.last_session, SessionDescriptor{std::move(lists.sources), std::move(lists.previewed), {}, false},
                    service};
    QLOG_INFO(kLogTarget, "Starting new local capture session (descriptor: {})", debug_text(session.descriptor));
    auto taking = service->take_receiver();
    auto receiver = co_await std::move(taking);
    // Without the receiver the child's messages could not be read, so the session is given up
    // before the store is reset.
    if (!receiver) co_return std::unexpected(std::move(receiver.error()));
    auto resetting = reset_capture_state(state.commands);
    co_await std::move(resetting);
    (void)rt::spawn(forward_service_messages(std::move(*receiver), state.requests, service, state.events, state.commands,
                                             session.id));
    // May follow the start of the forwarding task: what it forwards waits in the queue behind the
    // request being handled, so the session is in place before its first message is looked at.
    state.session = std::move(session);
    co_return base::Status{};
}

// Needs a current session; the callers return earlier when there is none.
rt::Task<base::Status> send_to_service(ActorState& state, MainMessage message) {
    auto sending = state.session->service->send(std::move(message));
    co_return co_await std::move(sending);
}

// Applies the request to the session that the first step kept or created. PrepareSources and
// Restart have nothing left to do here and pass through to the end.
rt::Task<base::Status> handle_capture_request(ActorState& state, LocalCaptureRequest request) {
    Session* session = state.session ? &*state.session : nullptr;
    if (auto* preview = std::get_if<requests::StartPreview>(&request)) {
        if (session == nullptr) co_return base::Status{};
        // Previews add up over several requests until StopPreview clears them all. For a session
        // just created for this request they are already listed, so nothing is added twice.
        for (auto& spec : preview->sources)
            if (!store::contains(session->descriptor.previewed_sources, spec))
                session->descriptor.previewed_sources.push_back(spec);
        co_return base::Status{};
    }
    if (std::holds_alternative<requests::StopPreview>(request)) {
        if (session == nullptr)
            QLOG_WARN(kLogTarget, "Requested to stop preview for sources, but no session is running");
        else
            session->descriptor.previewed_sources.clear();
        co_return base::Status{};
    }
    if (auto* start = std::get_if<requests::StartRecording>(&request)) {
        if (session == nullptr) co_return base::Status{};
        // Needed for a busy session, which is kept without a look at its sources: with only A
        // captured, a request to record A and B fails here instead of replacing the running child.
        if (!all_captured(session->descriptor.sources, start->sources))
            co_return base::fail("Can't start recording, session does not have the required sources");
        std::vector<std::string> ids;
        for (const auto& spec : start->sources) ids.push_back(spec.source);
        // Set before the message goes out, because the child reports Recording only later. Without
        // it, a take started with no preview would look idle and be dropped at the end of this
        // same request.
        session->descriptor.recording_requested = true;
        auto sending = send_to_service(state, MainMessage{MainMessage::StartRecording{std::move(ids), std::move(start->options)}});
        co_return co_await std::move(sending);
    }
    // Passes the message through when there is a session. Otherwise it logs the warning and yields
    // nothing, and the request ends as a success.
    const auto control = [&](MainMessage message, const char* warning) -> std::optional<MainMessage> {
        if (session == nullptr) {
            QLOG_WARN(kLogTarget, "{}", warning);
            return std::nullopt;
        }
        return message;
    };
    std::optional<MainMessage> message;
    if (std::holds_alternative<requests::StopRecording>(request)) {
        message = control(MainMessage{MainMessage::StopRecording{}}, "Requested to stop recording, but no session is running");
        // The session can stay busy after this: until the child reports another status, a last one
        // of Recording or Paused still protects it while the files are finished.
        if (message) session->descriptor.recording_requested = false;
    } else if (std::holds_alternative<requests::PauseRecording>(request)) {
        message = control(MainMessage{MainMessage::PauseRecording{}}, "Requested to pause recording, but no session is running");
    } else if (std::holds_alternative<requests::ResumeRecording>(request)) {
        message =
            control(MainMessage{MainMessage::ResumeRecording{}}, "Requested to resume recording, but no session is running");
    }
    if (!message) co_return base::Status{};
    auto sending = send_to_service(state, std::move(*message));
    co_return co_await std::move(sending);
}

// Ends a session that has no previewed source and is not busy, which is how StopPreview lets the
// child go. It runs after the handles' requests but not after the child's messages, so a status
// that ends a take does not drop the session by itself; the next request does.
rt::Task<base::Status> drop_expired_session(ActorState& state) {
    if (!state.session || !state.session->descriptor.previewed_sources.empty()) co_return base::Status{};
    if (busy(state.session->descriptor)) {
        QLOG_DEBUG(kLogTarget, "Local capture session is busy, not dropping");
        co_return base::Status{};
    }
    QLOG_DEBUG(kLogTarget, "Dropping expired local capture session");
    auto ending = terminate_session(state);
    auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return base::Status{};
}

// Handles one request from the queue. The child's messages are dealt with apart and never replace
// or drop a session.
rt::Task<base::Status> handle_request(ActorState& state, LocalCaptureRequest request) {
    if (auto* message = std::get_if<requests::ServiceMessage>(&request)) {
        auto handling = handle_service_message(state, std::move(*message));
        co_return co_await std::move(handling);
    }
    // Step 1: keep the session, or end it and start one for the request.
    bool replace = !state.session || std::holds_alternative<requests::Restart>(request);
    // A busy session skips the compatibility check and is kept for whatever is asked, Restart
    // aside; a request it cannot serve fails in the later step.
    if (!replace && !busy(state.session->descriptor)) {
        if (is_session_compatible(state.session->descriptor, request))
            QLOG_DEBUG(kLogTarget, "Existing local capture session is compatible, preserving the current one");
        else
            replace = true;
    }
    if (replace) {
        std::optional<SessionDescriptor> previous;
        if (state.session) {
            // The old child has ended before the new one is spawned, so the two do not capture the
            // same sources at once. A Restart during a take whose child still lives fails here and
            // leaves that session as it was.
            auto ending = terminate_session(state);
            auto ended = co_await std::move(ending);
            if (!ended) co_return std::unexpected(std::move(ended.error()));
            previous = std::move(*ended);
        }
        auto lists = lists_for(request, previous);
        if (!lists) co_return std::unexpected(std::move(lists.error()));
        if (*lists) {
            auto creating = create_session(state, std::move(**lists));
            if (auto created = co_await std::move(creating); !created) co_return created;
        }
    }
    auto handling = handle_capture_request(state, std::move(request));
    if (auto handled = co_await std::move(handling); !handled) co_return handled;
    auto dropping = drop_expired_session(state);
    co_return co_await std::move(dropping);
}

// The actor's loop. Whoever queued a request gets no answer about its outcome, so a failure is
// logged here and the loop goes on with the next one.
rt::Task<void> run_local_capture_actor(ActorState state, rt::mpsc::Receiver<LocalCaptureRequest> receiver,
                                       rt::ShutdownSignal signal) {
    for (;;) {
        auto request = receiver.recv();
        auto stop = signal.wait_for_termination();
        auto ready = co_await rt::select(request, stop);
        // Index 1 is the stop signal. It is seen only between requests, so a request under way is
        // finished first; those still queued are not handled.
        if (ready.index() == 1) break;
        auto& next = std::get<0>(ready);
        if (!next) break;
        auto handling = handle_request(state, std::move(*next));
        if (auto handled = co_await std::move(handling); !handled)
            QLOG_ERROR(kLogTarget, "Failed to handle local capture preview actor request: {}", handled.error().message());
    }
    // A take still recording is ended by its child once asked to exit: it waits a while for its
    // microphones' last sound, then finishes the files. The runtime's end, which ends every
    // child, would cut that short, so the stop waits for the child (as long as a released
    // service is given before its kill). Any other session is released with the state: its
    // child is stopped in the background.
    if (state.session && busy(state.session->descriptor)) {
        QLOG_INFO(kLogTarget, "Waiting for the recording's child to finish its files");
        auto ending = state.session->service->terminate(service::kReleaseTimeout);
        co_await std::move(ending);
    }
    // Released before completion is signalled, so that whoever waits in shutdown goes on only
    // after the actor has let go of its service.
    state.session.reset();
    signal.complete();
}

// Asks the loop to stop and waits until it has. It takes the signal by value, so the wait does not
// depend on the handle it was called through.
rt::Task<void> stop_local_capture(rt::ShutdownSignal signal) {
    signal.terminate();
    auto done = signal.wait_for_completion();
    co_await std::move(done);
}

}  // namespace

// For the log line of a new session; a requested recording is not shown.
std::string debug_text(const SessionDescriptor& descriptor) {
    return fmt::format("SessionDescriptor {{ sources: {}, previewed_sources: {}, status: {} }}",
                       json::debug_text(descriptor.sources), json::debug_text(descriptor.previewed_sources),
                       json::debug_text(descriptor.status));
}

// Whether the session can serve the request as it is. The requests that name sources need all of
// them captured, Restart always wants a new child, and the rest fit any session. Whether the
// session is busy is for the caller to check first.
bool is_session_compatible(const SessionDescriptor& descriptor, const LocalCaptureRequest& request) {
    if (const auto* prepare = std::get_if<requests::PrepareSources>(&request))
        return all_captured(descriptor.sources, prepare->sources);
    if (const auto* preview = std::get_if<requests::StartPreview>(&request))
        return all_captured(descriptor.sources, preview->sources);
    if (const auto* start = std::get_if<requests::StartRecording>(&request))
        return all_captured(descriptor.sources, start->sources);
    return !std::holds_alternative<requests::Restart>(request);
}

// The result holds copies of the values, so create_session keeps no hold on the store while the
// child starts.
rt::Task<LocalCaptureSettings> read_local_capture_settings(store::StoreLock store) {
    auto state = co_await store->read();
    const store::Settings& settings = state->root.settings;
    LocalCaptureSettings out;
    out.preserve_original_cursor = settings.preserve_original_cursor;
    out.show_screen_capture_overlay = settings.show_screen_capture_overlay;
    out.enable_retained_native_video_samples = settings.enable_retained_native_video_samples;
    out.enable_screen_capture_refresh = settings.enable_screen_capture_refresh;
    out.enable_bluetooth_microphone_sync_adjustment = settings.enable_bluetooth_microphone_sync_adjustment;
    for (const auto& adjustment : settings.source_sync_adjustments)
        out.sync_adjustments.push_back({adjustment.source_id, adjustment.adjustment_ms});
    co_return out;
}

// Translates a source for the child's start arguments. Without a configuration, or with one that
// is neither a camera's nor a screen's, the request carries none.
store::LocalCaptureSourceSpecRequest to_capture_request(const store::SourceSpec& spec) {
    using Out = store::LocalCaptureSourceConfiguration;
    store::LocalCaptureSourceSpecRequest request{spec.source, std::nullopt};
    if (!spec.configuration) return request;
    if (const auto* camera = spec.configuration->get_if<store::SourceConfiguration::Camera>()) {
        request.configuration =
            Out{Out::Camera{{camera->width, camera->height}, static_cast<float>(camera->framerate)}};
    } else if (const auto* screen = spec.configuration->get_if<store::SourceConfiguration::Screen>()) {
        std::optional<store::ScreenCaptureRegion> region;
        if (screen->region) region = store::ScreenCaptureRegion{screen->region->x, screen->region->y,
                                                                screen->region->width, screen->region->height};
        // A screen without a region still sends a screen configuration, with the region left
        // empty.
        request.configuration = Out{Out::Screen{region}};
    }
    return request;
}

// Builds the child's start arguments: the sources in the order given, a fixed queue configuration,
// and the settings unchanged.
store::LocalCaptureArgs local_capture_args(const SourceSpecs& sources, const LocalCaptureSettings& settings) {
    store::LocalCaptureArgs args;
    for (const auto& spec : sources) args.sources.push_back(to_capture_request(spec));
    args.queue_configuration = store::LocalCaptureQueueConfiguration::Balanced;
    args.preserve_original_cursor = settings.preserve_original_cursor;
    args.show_screen_capture_overlay = settings.show_screen_capture_overlay;
    args.enable_retained_native_video_samples = settings.enable_retained_native_video_samples;
    args.enable_screen_capture_refresh = settings.enable_screen_capture_refresh;
    args.enable_bluetooth_microphone_sync_adjustment = settings.enable_bluetooth_microphone_sync_adjustment;
    args.sync_adjustments = settings.sync_adjustments;
    return args;
}

// Sorts the child's error into the categories the store keeps. Both initialization and capture
// timeouts keep a category of their own; whatever has no category becomes Other and carries its
// text.
store::CaptureErrorCategory capture_error_category(const store::LocalCaptureError& error) {
    using C = store::CaptureErrorCategory;
    using E = store::LocalCaptureError;
    switch (error.value.index()) {
        case E::kSourceNotFound:
            return C{C::SourceNotFound{}};
        case E::kDisconnected:
            return C{C::Disconnected{}};
        case E::kInitializationSourceTimeout:
            return C{C::InitializationTimeout{}};
        case E::kReadySourcePacketTimeout:
            return C{C::CaptureTimeout{}};
        case E::kMacSCKTimeout:
            return C{C::SCKTimeout{}};
        default:
            break;
    }
    // The display text: an Other error's own text, the platform errors' debug form.
    if (const auto* text = std::get_if<std::string>(&error.value)) return C{C::Other{*text}};
    return C{C::Other{json::debug_text(error)}};
}

// Success here and in the methods below, up to restart, means that the request was queued, not
// that it was carried out: a session that fails to start shows only in the log.
rt::Task<base::Status> LocalCaptureActorHandle::prepare_sources(SourceSpecs sources) const {
    return queue_request(requests, LocalCaptureRequest{requests::PrepareSources{std::move(sources)}});
}
rt::Task<base::Status> LocalCaptureActorHandle::start_preview(SourceSpecs sources) const {
    return queue_request(requests, LocalCaptureRequest{requests::StartPreview{std::move(sources)}});
}
rt::Task<base::Status> LocalCaptureActorHandle::stop_preview() const { return queue_request(requests, LocalCaptureRequest{requests::StopPreview{}}); }
rt::Task<base::Status> LocalCaptureActorHandle::start_recording(SourceSpecs sources,
                                                                store::LocalCaptureRecordingOptions options) const {
    return queue_request(requests, LocalCaptureRequest{requests::StartRecording{std::move(sources), std::move(options)}});
}
rt::Task<base::Status> LocalCaptureActorHandle::stop_recording() const {
    return queue_request(requests, LocalCaptureRequest{requests::StopRecording{}});
}
rt::Task<base::Status> LocalCaptureActorHandle::pause_recording() const {
    return queue_request(requests, LocalCaptureRequest{requests::PauseRecording{}});
}
rt::Task<base::Status> LocalCaptureActorHandle::resume_recording() const {
    return queue_request(requests, LocalCaptureRequest{requests::ResumeRecording{}});
}
rt::Task<base::Status> LocalCaptureActorHandle::restart() const { return queue_request(requests, LocalCaptureRequest{requests::Restart{}}); }

// Completes once the loop has ended, which during a take can last until the child has finished its
// files or the release timeout has run out.
rt::Task<void> LocalCaptureActorHandle::shutdown() const { return stop_local_capture(signal); }

// Makes the channels, starts the loop and returns its handle. No child is started until a request
// needs one.
LocalCaptureActorHandle spawn_local_capture_actor(ipc::IpcManagerHandle ipc, std::shared_ptr<quenda::shared_pool::ConsumerPool> pool,
                                                  store::StoreManager store_manager, CommandSender commands,
                                                  LocalCaptureActorOptions options) {
    auto [request_tx, request_rx] = rt::mpsc::channel<LocalCaptureRequest>(kRequestCapacity);
    auto [event_tx, first_receiver] = rt::broadcast::channel<LocalCaptureEvent>(kEventCapacity);
    (void)first_receiver;
    rt::ShutdownSignal signal;
    // The state gets copies of both senders, which must be made before the handle takes the
    // originals below. Session and counter keep their defaults: none, and 0.
    ActorState state{.requests = request_tx,
                     .events = event_tx,
                     .ipc = std::move(ipc),
                     .pool = std::move(pool),
                     .store_manager = std::move(store_manager),
                     .commands = std::move(commands),
                     .options = std::move(options)};
    (void)rt::spawn(run_local_capture_actor(std::move(state), std::move(request_rx), signal));
    // The handle's signal and the loop's are copies of one, which is how a shutdown through the
    // handle reaches the loop and learns of its end.
    return LocalCaptureActorHandle{std::move(request_tx), std::move(event_tx), std::move(signal)};
}

}  // namespace quenda::process::main::runtime::actors::local_capture
