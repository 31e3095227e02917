/*
 * Runs a playback service for the registered project, at most one current session at a time, and
 * relays between it and the rest of the program. A single task takes requests and store updates in
 * turn, so the session state needs no lock. The handle's methods only queue requests; what the
 * service reports, and a restart after its crash, come back through the same queue from a
 * forwarding task started with each session. A service is first sent a whole store snapshot and
 * then patches, with a new snapshot when the subscription has lagged. Restarts after repeated
 * crashes are spaced out by `RestartBackoff`.
 */
#include "process/main/runtime/actors/playback/playback_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"

#include <fmt/format.h>

#include <quenda/log/log.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/store/model/services_state.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::playback {
namespace {

using Kind = service::PlaybackKind;
using Service = service::ServiceHandle<Kind>;
using Main = store::PlaybackMainMessage;
using Sender = rt::mpsc::Sender<PlaybackActorRequest>;
namespace K = store::variants::CommandKind;

constexpr rt::Duration kHoldDuration = std::chrono::seconds(2);

// The current service with the last playback values it reported. The id tells sessions apart even
// when they are for the same project, so that a restart meant for an earlier one can be recognised
// and ignored.
struct PlaybackServiceSession {
    std::uint64_t id = 0;
    std::string project_id;
    // The lasting owner of the service: the forwarding task holds only a weak pointer, so dropping
    // the session lets the service go.
    std::shared_ptr<Service> service;
    // Taken when the start is complete; a crash compares it with the current time to see how long
    // the service ran.
    rt::Instant started;
    double time = 0.0;
    double duration = 0.0;
    double playback_speed = 1.0;
    std::optional<store::SharedRenderVideoMetadata> video_metadata;
    store::PlaybackStatus status = store::PlaybackStatus::Paused;
};

// Owned by `run_playback_actor`. The helpers take it by plain pointer, which holds because the
// actor awaits each of them before its next turn; a spawned task must get copies instead, as it
// may outlive the state.
struct ActorState {
    PlaybackActorArgs links;
    // A sender to the actor's own queue, copied into the forwarding and delay tasks so that they
    // can reach the actor without touching its state.
    Sender self;
    std::optional<PlaybackServiceSession> session;
    // Counts up for each service whose receiver was taken, even if its start then fails, so an id
    // is not used twice.
    std::uint64_t next_session = 1;
    RestartBackoff backoff;
};

// ---------------------------------------------------------------- session start

bool crashed(const service::ServiceStatus& status) {
    // An exit counts as a crash only when it was neither successful nor asked for; a service that
    // has not exited is no crash either.
    const auto* exited = std::get_if<service::ServiceStatus::Exited>(&status.value);
    return exited != nullptr && !exited->success && !exited->exit_requested;
}

// Moves one service's messages into the actor's queue until its channel ends, then finds out
// whether the end was a crash. It runs beside the actor, so the service's messages and the
// handle's requests are handled in one order by one task.
rt::Task<void> forward_playback_service_messages(rt::mpsc::Receiver<store::PlaybackServiceMessage> messages,
                                                 Sender requests, std::weak_ptr<Service> service,
                                                 std::uint64_t session) {
    for (;;) {
        auto next = co_await messages.recv();
        if (!next) break;
        auto sending = requests.send(PlaybackActorRequest{requests::ServiceMessage{std::move(*next)}});
        // The actor's queue is closed, so nobody would take a restart request either; the crash
        // check is skipped.
        if (auto sent = co_await sending; !sent) {
            QLOG_ERROR(kLogTarget, "Failed to forward service message to playback actor: {}",
                       sent.error().to_error().message());
            co_return;
        }
    }
    QLOG_DEBUG(kLogTarget, "Playback service handle closed");
    // A dropped session's service was asked to end: never a crash.
    auto held = service.lock();
    if (!held) co_return;
    auto reading = held->status();
    const service::ServiceStatus status = co_await std::move(reading);
    // Gives up the borrowed ownership before the send below can wait; otherwise this task could
    // keep the service alive after its session was dropped.
    held.reset();
    if (!crashed(status)) co_return;
    QLOG_INFO(kLogTarget, "Detected that playback service has crashed, restarting...");
    // Carries the id of this session, not just "restart": by the time the actor reads it, another
    // session may be current.
    auto sending = requests.send(PlaybackActorRequest{requests::Restart{session, true}});
    if (auto sent = co_await sending; !sent)
        QLOG_ERROR(kLogTarget, "Failed to request service restart from playback actor: {}",
                   sent.error().to_error().message());
}

// Collects the start arguments from one read of the state. An unknown project fails here, before a
// service is spawned for it.
rt::Task<base::Result<store::PlaybackArgs>> playback_args(store::StoreLock store, std::string project_id) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const auto found = state->root.projects.find(project_id);
    if (found == state->root.projects.end()) co_return base::fail(fmt::format("Project {} not found", project_id));
    const auto& target = found->second.render_target;
    const auto& settings = state->root.settings;
    store::PlaybackArgs args;
    args.project_id = std::move(project_id);
    // Negative sizes become 0 before the cast; -1 cast directly to 32 unsigned bits would give
    // 4294967295.
    args.resolution = {static_cast<std::uint32_t>(std::max(target.width, 0)),
                       static_cast<std::uint32_t>(std::max(target.height, 0))};
    args.quality = settings.playback_quality;
    args.audio_output_device_override = settings.audio_output_device_override;
    args.win32_use_hardware_decoding = settings.win32_use_hardware_decoding;
    co_return args;
}

// The service is borrowed by plain pointer, so the caller has to keep its own shared pointer until
// this has finished.
rt::Task<base::Status> send_snapshot(const Service* service, store::StoreLock store) {
    auto taking = store::view::snapshot(std::move(store));
    auto snapshot = co_await std::move(taking);
    auto sending = service->send(Main{Main::StoreSnapshot{std::move(snapshot)}});
    co_return co_await std::move(sending);
}

// Builds a complete session but does not make it current; the caller does that, and so decides
// what a failure leaves behind. Other requests wait in the queue meanwhile, including the first
// messages of the new service, so these are handled after the caller has put the session in place.
rt::Task<base::Result<PlaybackServiceSession>> start_playback_session(ActorState* state, std::string project_id) {
    auto holding = state->links.tasks.hold(quenda::task::TaskPriority::Low, kHoldDuration);
    co_await std::move(holding);
    auto reading = playback_args(state->links.store_manager.store(), project_id);
    auto args = co_await std::move(reading);
    if (!args) co_return std::unexpected(std::move(args.error()));
    service::SpawnOptions options{.enable_gpu = Kind::kEnableGpu, .executable = state->links.executable};
    auto spawning = service::spawn_service<Kind>(state->links.ipc, std::move(*args), std::move(options));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    auto service = std::make_shared<Service>(std::move(*spawned));
    auto taking = service->take_receiver();
    auto messages = co_await std::move(taking);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    // If the snapshot below fails, the service is dropped with its last owner here. A restart that
    // the forwarding task might still request would name an id that never became current, and is
    // ignored.
    const std::uint64_t id = state->next_session++;
    (void)rt::spawn(forward_playback_service_messages(std::move(*messages), state->self, service, id));
    QLOG_INFO(kLogTarget, "Sending store snapshot to playback actor...");
    auto snapshotting = send_snapshot(service.get(), state->links.store_manager.store());
    if (auto sent = co_await std::move(snapshotting); !sent) co_return std::unexpected(std::move(sent.error()));
    PlaybackServiceSession session;
    session.id = id;
    session.project_id = std::move(project_id);
    session.service = std::move(service);
    session.started = rt::current_clock().now();
    co_return session;
}

// ---------------------------------------------------------------- restart

// Restarts at the kept position; the seek goes straight to the new service after its
// snapshot. A failure leaves no session.
rt::Task<base::Status> restart_session(ActorState* state) {
    auto old = std::move(state->session);
    // A moved-from optional still counts as holding a value, so it has to be emptied explicitly;
    // otherwise a failed start would leave a hollow session as the current one.
    state->session.reset();
    if (!old) {
        QLOG_WARN(kLogTarget, "Requested to restart a playback session, but no session is present");
        co_return base::Status{};
    }
    QLOG_INFO(kLogTarget, "Restarting playback session...");
    std::string project_id = std::move(old->project_id);
    const double time = old->time;
    // Lets go of the old service before the new one is started. The project id and the position
    // were taken out above because they are gone after this.
    old.reset();
    auto starting = start_playback_session(state, std::move(project_id));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Kept in the record as well as sent as a seek: if the new service crashes before its first
    // report, the next restart still begins at, say, 12.5 and not at 0.
    started->time = time;
    // The new session is current even when the seek cannot reach its service: a service that
    // died already is then restarted again by its forwarding task instead of leaving the
    // project without preview.
    state->session = std::move(*started);
    auto seeking = state->session->service->send(Main{Main::Seek{time}});
    co_return co_await std::move(seeking);
}

// Sleeps in a task of its own, so the actor goes on serving requests during the delay. The request
// it sends has `crashed` false: the crash was already counted when the delay was chosen, and
// counting it again would only lead to another delay.
rt::Task<void> restart_later(Sender requests, std::uint64_t session, rt::Duration delay) {
    co_await rt::sleep(delay);
    auto sending = requests.send(PlaybackActorRequest{requests::Restart{session, false}});
    if (auto sent = co_await sending; !sent)
        QLOG_ERROR(kLogTarget, "Failed to request service restart from playback actor: {}",
                   sent.error().to_error().message());
}

rt::Task<base::Status> handle_restart(ActorState* state, requests::Restart restart) {
    // A restart that names no session was asked for through the handle. It forgets the crash
    // history and starts at once.
    if (!restart.session) {
        state->backoff.reset();
        co_return co_await restart_session(state);
    }
    // Meant for a session that is no longer current (unregistered, replaced, closed).
    if (!state->session || state->session->id != *restart.session) co_return base::Status{};
    if (restart.crashed) {
        // Asked once per crash, since the call also moves the series of delays on. A zero delay
        // falls through to the immediate restart below.
        const auto delay = state->backoff.after_crash(rt::current_clock().now() - state->session->started);
        if (delay > rt::Duration::zero()) {
            (void)rt::spawn(restart_later(state->self, *restart.session, delay));
            // The session stays current during the delay although its service has ended; its id
            // and position are what the delayed request needs. If it is unregistered or replaced
            // in the meantime, the id no longer matches and the delayed restart does nothing.
            co_return base::Status{};
        }
    }
    co_return co_await restart_session(state);
}

// ---------------------------------------------------------------- requests

std::optional<store::VideoMetadata> store_metadata(const std::optional<store::SharedRenderVideoMetadata>& metadata) {
    // No metadata stays distinct from metadata with an empty list of layers.
    if (!metadata) return std::nullopt;
    store::VideoMetadata out;
    // The metadata is shared, so its layers are copied field by field into the store's own type
    // rather than moved out.
    for (const auto& box : (*metadata)->layers) {
        store::VideoLayerMetadata layer;
        layer.id = box.layer;
        layer.x_ratio = box.x_ratio;
        layer.y_ratio = box.y_ratio;
        layer.width_ratio = box.width_ratio;
        layer.height_ratio = box.height_ratio;
        layer.border_radius_ratio = box.border_radius_ratio;
        layer.hide_on_cursor_overlap = box.hide_on_cursor_overlap;
        layer.lock_aspect_ratio = box.lock_aspect_ratio;
        out.layers.push_back(std::move(layer));
    }
    return out;
}

// Offered, never awaited: a full or closed command queue drops the report.
void send_playback_update(const ActorState* state) {
    // Needs a current session; the caller has checked that there is one.
    const auto& session = *state->session;
    store::GenericCommand command{
        .kind = K::PlaybackUpdate{session.time, session.duration, session.playback_speed, session.status,
                                  store_metadata(session.video_metadata)},
        .scope = store::Scope(store::ProjectScope{session.project_id})};
    // Each report carries all the playback values, not a difference, so the next one that gets
    // through makes up for a dropped one.
    if (auto sent = state->links.commands.try_send(std::move(command)); !sent) {
        QLOG_ERROR(kLogTarget, "Failed to send playback update command to command actor: {}",
                   sent.error().is_full() ? "Full(..)" : "Closed(..)");
    }
}

void handle_service_message(ActorState* state, store::PlaybackServiceMessage message) {
    using Message = store::PlaybackServiceMessage;
    if (auto* update = message.get_if<Message::UpdatePlayback>()) {
        // A report can still be in the queue when its session has been dropped; there is then no
        // record to update and no project to report for.
        if (!state->session) return;
        auto& session = *state->session;
        session.status = update->status;
        // Besides being reported, this is the position that a restart returns to.
        session.time = update->time;
        session.duration = update->duration;
        session.playback_speed = update->playback_speed;
        session.video_metadata = std::move(update->metadata);
        send_playback_update(state);
    } else if (auto* packet = message.get_if<Message::VideoPacket>()) {
        auto sample = sample::into_sample(std::move(packet->packet), state->links.consumer_pool);
        // A packet that cannot be decoded costs one frame: it is logged and the session goes on.
        if (!sample) {
            QLOG_WARN(kLogTarget, "Failed to deserialize video packet from playback actor: {}", sample.error().message());
            return;
        }
        // Frames left in the queue after the session was dropped are not shown.
        if (!state->session) return;
        std::vector<SamplePacket> packets;
        packets.emplace_back(std::string(kFramebufferId), std::move(*sample));
        state->links.framebuffer.push_packet(std::move(packets));
    }
}

// Without a session the message is dropped and counts as success, so play, pause, seek, speed and
// parameter requests do nothing when no project is registered.
rt::Task<base::Status> send_to_session(const ActorState* state, Main message) {
    if (!state->session) co_return base::Status{};
    auto sending = state->session->service->send(std::move(message));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> register_project(ActorState* state, std::string project_id) {
    // Registering the current project again keeps its running service and its position.
    if (state->session && state->session->project_id == project_id) co_return base::Status{};
    auto starting = start_playback_session(state, std::move(project_id));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // The former session is replaced only here, after the new one has started. If the start fails,
    // the former project stays registered with its service.
    state->session = std::move(*started);
    // Crashes of the former session must not delay the first restart of this one.
    state->backoff.reset();
    co_return base::Status{};
}

rt::Task<base::Status> play(const ActorState* state) {
    if (!state->session) co_return base::Status{};
    // At the end of the video, playing again means starting over, so the seek to 0 has to reach
    // the service before the play message. The status is the last one the service reported.
    if (state->session->status == store::PlaybackStatus::End) {
        auto seeking = send_to_session(state, Main{Main::Seek{0.0}});
        if (auto sent = co_await std::move(seeking); !sent) co_return sent;
    }
    auto sending = send_to_session(state, Main{Main::Play{}});
    co_return co_await std::move(sending);
}

// Handles one request to its end, including a whole session start, before the actor looks at the
// next. An error returned here is logged by the loop and does not stop the actor.
rt::Task<base::Status> handle_request(ActorState* state, PlaybackActorRequest request) {
    if (auto* registering = std::get_if<requests::RegisterProject>(&request)) {
        co_return co_await register_project(state, std::move(registering->project_id));
    }
    // Naming a project that is not current is worth a warning here, whereas a closed project,
    // handled below, may well be one that had no session and is passed over quietly.
    if (const auto* unregistering = std::get_if<requests::UnregisterProject>(&request)) {
        if (state->session && state->session->project_id == unregistering->project_id) {
            state->session.reset();
        } else {
            QLOG_WARN(kLogTarget, "Attempted to unregister project {} from playback actor, but it is not registered",
                      unregistering->project_id);
        }
        co_return base::Status{};
    }
    if (const auto* closed = std::get_if<requests::ProjectClosed>(&request)) {
        if (state->session && state->session->project_id == closed->project_id) {
            QLOG_INFO(kLogTarget, "Tearing down playback session for project {}", closed->project_id);
            state->session.reset();
        }
        co_return base::Status{};
    }
    if (std::holds_alternative<requests::Play>(request)) co_return co_await play(state);
    if (std::holds_alternative<requests::Pause>(request)) {
        auto sending = send_to_session(state, Main{Main::Pause{}});
        co_return co_await std::move(sending);
    }
    if (const auto* seek = std::get_if<requests::Seek>(&request)) {
        auto sending = send_to_session(state, Main{Main::Seek{seek->time}});
        co_return co_await std::move(sending);
    }
    if (const auto* speed = std::get_if<requests::SetPlaybackSpeed>(&request)) {
        auto sending = send_to_session(state, Main{Main::SetPlaybackSpeed{speed->playback_speed}});
        co_return co_await std::move(sending);
    }
    if (auto* parameter = std::get_if<requests::SetParameter>(&request)) {
        auto sending =
            send_to_session(state, Main{Main::SetParameter{std::move(parameter->key), std::move(parameter->value)}});
        co_return co_await std::move(sending);
    }
    if (auto* message = std::get_if<requests::ServiceMessage>(&request)) {
        handle_service_message(state, std::move(message->message));
        co_return base::Status{};
    }
    // Restart is the one kind left, so it is taken without a test. A new kind of request needs its
    // own branch above; without it, std::get would throw std::bad_variant_access here.
    co_return co_await handle_restart(state, std::get<requests::Restart>(request));
}

rt::Task<void> handle_store_update(const ActorState* state, store::StoreUpdate update) {
    auto* records = std::get_if<std::vector<store::GenericPatchRecord>>(&update.value);
    // Only patch records are passed on. Without a session they can be dropped, because the next
    // session begins with a whole snapshot.
    if (records == nullptr || !state->session) co_return;
    auto sending = state->session->service->send(Main{Main::StorePatch{std::move(*records)}});
    // Only logged: if the service has crashed, its forwarding task is the one that asks for the
    // restart.
    if (auto sent = co_await std::move(sending); !sent)
        QLOG_ERROR(kLogTarget, "Failed to handle store update in playback actor: {}", sent.error().message());
}

// The skipped updates are lost to this receiver, so the service's copy of the store can no longer
// be brought up to date by patches; a whole snapshot replaces it.
rt::Task<void> resend_snapshot(const ActorState* state, std::uint64_t lagged) {
    QLOG_WARN(kLogTarget, "Playback actor store update lagged by {} messages, resending snapshot...", lagged);
    auto taking = store::view::snapshot(state->links.store_manager.store());
    auto snapshot = co_await std::move(taking);
    if (!state->session) co_return;
    auto sending = state->session->service->send(Main{Main::StoreSnapshot{std::move(snapshot)}});
    if (auto sent = co_await std::move(sending); !sent)
        QLOG_ERROR(kLogTarget, "Failed to send store snapshot to playback service: {}", sent.error().message());
}

// The actor's loop and the owner of its state. Requests and store updates are both waited for, but
// only one item is handled per turn, which is what lets the helpers change the session without a
// lock.
rt::Task<void> run_playback_actor(std::unique_ptr<ActorState> state, rt::mpsc::Receiver<PlaybackActorRequest> requests,
                                  rt::broadcast::Receiver<store::StoreUpdate> updates) {
    for (;;) {
        // A real suspension per turn: a run of items that are handled without waiting (a
        // backlog of store updates) would otherwise nest every turn on the stack of
        // unoptimised builds until it overflows.
        co_await rt::yield_now();
        auto request = requests.recv();
        auto update = updates.recv();
        auto either = rt::select(request, update);
        auto ready = co_await either;
        // Index 0 is the request queue, index 1 the store updates, in the order given to `select`.
        if (ready.index() == 0) {
            auto& next = std::get<0>(ready);
            if (!next) co_return;
            auto handling = handle_request(state.get(), std::move(*next));
            if (auto handled = co_await std::move(handling); !handled)
                QLOG_ERROR(kLogTarget, "Failed to handle playback actor request: {}", handled.error().message());
            continue;
        }
        auto& next = std::get<1>(ready);
        if (!next) {
            // Lagging is the one error the actor carries on from; when the store's channel has
            // ended, so does the actor.
            if (!next.error().is_lagged()) co_return;
            auto resending = resend_snapshot(state.get(), next.error().skipped);
            co_await std::move(resending);
            continue;
        }
        auto forwarding = handle_store_update(state.get(), std::move(*next));
        co_await std::move(forwarding);
    }
}

// Tries once and does not wait for room, which lets callers outside a coroutine use it.
// `operation` completes the message, as in "Failed to register playback actor, channel is full".
base::Status offer(const Sender& requests, PlaybackActorRequest request, std::string_view operation) {
    auto sent = requests.try_send(std::move(request));
    if (sent) return {};
    return base::fail(fmt::format("Failed to {} playback actor, channel is {}", operation,
                                  sent.error().is_full() ? "full" : "closed"));
}

}  // namespace

// Answers the delay for this crash and stores the one for the next. The first crash gives zero,
// the second in a row kFirstRestartDelay, the third twice that, and so on, doubling until
// kLongestRestartDelay caps it.
rt::Duration RestartBackoff::after_crash(rt::Duration ran) {
    // A service that ran for at least kStableRun before it crashed is treated like a first crash:
    // it restarts at once and the series begins again.
    if (!next_ || ran >= kStableRun) {
        next_ = kFirstRestartDelay;
        return rt::Duration::zero();
    }
    const rt::Duration delay = *next_;
    next_ = std::min<rt::Duration>(delay * 2, kLongestRestartDelay);
    return delay;
}

// Success means only that the request is in the queue. Whether the service then starts is known to
// the actor alone, which logs a failure.
base::Status PlaybackActorHandle::register_project(std::string project_id) const {
    return offer(requests, requests::RegisterProject{std::move(project_id)}, "register");
}

base::Status PlaybackActorHandle::unregister_project(std::string project_id) const {
    return offer(requests, requests::UnregisterProject{std::move(project_id)}, "unregister");
}

rt::Task<base::Status> PlaybackActorHandle::play() const {
    return queue_request(requests, PlaybackActorRequest{requests::Play{}});
}

rt::Task<base::Status> PlaybackActorHandle::pause() const {
    return queue_request(requests, PlaybackActorRequest{requests::Pause{}});
}

rt::Task<base::Status> PlaybackActorHandle::seek(double time) const {
    return queue_request(requests, PlaybackActorRequest{requests::Seek{time}});
}

rt::Task<base::Status> PlaybackActorHandle::set_playback_speed(double playback_speed) const {
    return queue_request(requests, PlaybackActorRequest{requests::SetPlaybackSpeed{playback_speed}});
}

rt::Task<base::Status> PlaybackActorHandle::set_parameter(std::string key, std::string value) const {
    return queue_request(requests, PlaybackActorRequest{requests::SetParameter{std::move(key), std::move(value)}});
}

rt::Task<base::Status> PlaybackActorHandle::restart() const {
    // Names no session, so it applies to whichever one is current when the actor gets to it.
    return queue_request(requests, PlaybackActorRequest{requests::Restart{}});
}

rt::Task<base::Status> PlaybackActorHandle::project_closed(std::string project_id) const {
    return queue_request(requests, PlaybackActorRequest{requests::ProjectClosed{std::move(project_id)}});
}

PlaybackActorHandle init_playback_actor(PlaybackActorArgs args) {
    auto [tx, rx] = rt::mpsc::channel<PlaybackActorRequest>(kRequestCapacity);
    // Subscribes before `args` is moved into the state and before the actor's task runs, so
    // changes made from here on wait in the receiver until the actor reads them.
    auto updates = args.store_manager.subscribe();
    // The state gets a copy of the sender for its own tasks; the original goes into the returned
    // handle.
    auto state = std::make_unique<ActorState>(ActorState{std::move(args), tx, std::nullopt, 1, {}});
    (void)rt::spawn(run_playback_actor(std::move(state), std::move(rx), std::move(updates)));
    return PlaybackActorHandle{std::move(tx)};
}

}  // namespace quenda::process::main::runtime::actors::playback
