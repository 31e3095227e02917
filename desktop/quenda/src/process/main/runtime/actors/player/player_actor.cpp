#include "process/main/runtime/actors/player/player_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"

#include <fmt/format.h>

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/sample/serialization.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace quenda::process::main::runtime::actors::player {
namespace {

using Kind = service::PlayerKind;
using Service = service::ServiceHandle<Kind>;
using Main = store::PlayerMainMessage;
using Sender = rt::mpsc::Sender<PlayerActorRequest>;
namespace K = store::variants::CommandKind;

struct PlayerActorSession {
    std::string project_id;
    std::string session_id;
    std::vector<store::PlayerMedia> medias;
    std::vector<std::string> pending_media_ids;
    std::unique_ptr<Service> service;
    rt::CancellationToken ready_check_token;
    rt::CancellationToken session_token;
    double time = 0.0;
    double duration = 0.0;
    double playback_speed = 1.0;
    bool autoplay = false;
    store::PlayerStatus status = store::PlayerStatus::Paused;

    PlayerActorSession() = default;
    PlayerActorSession(PlayerActorSession&&) noexcept = default;
    PlayerActorSession& operator=(PlayerActorSession&&) noexcept = default;
    PlayerActorSession(const PlayerActorSession&) = delete;
    PlayerActorSession& operator=(const PlayerActorSession&) = delete;
    // The ready check stops first; dropping the handle terminates the child in the background.
    // A moved-from session (no service) has nothing to stop.
    ~PlayerActorSession() {
        if (service) session_token.cancel();
    }
};

struct ActorState {
    PlayerActorArgs links;
    Sender self;
    std::optional<PlayerActorSession> session;
};

rt::Task<void> forward_player_service_messages(rt::mpsc::Receiver<store::PlayerServiceMessage> messages,
                                               Sender requests) {
    for (;;) {
        auto next = co_await messages.recv();
        if (!next) {
            QLOG_DEBUG(kLogTarget, "Player service handle closed");
            co_return;
        }
        auto sending = requests.send(PlayerActorRequest{requests::ServiceMessage{std::move(*next)}});
        if (auto sent = co_await sending; !sent) {
            QLOG_ERROR(kLogTarget, "Failed to forward service message to player actor: {}",
                       sent.error().to_error().message());
            co_return;
        }
    }
}

rt::Task<void> check_medias_ready(rt::CancellationToken session_token, rt::CancellationToken ready_check_token,
                                  Sender requests) {
    auto ended = session_token.cancelled();
    auto ready = ready_check_token.cancelled();
    for (;;) {
        auto woken = co_await rt::select(ended, ready, rt::sleep(kReadyCheckPeriod));
        if (woken.index() != 2) co_return;
        auto sending = requests.send(PlayerActorRequest{requests::MediasReadyCheck{}});
        if (auto sent = co_await sending; !sent)
            QLOG_ERROR(kLogTarget, "Failed to request medias ready check: {}", sent.error().to_error().message());
    }
}

rt::Task<store::PlayerArgs> player_args(store::StoreLock store, std::vector<store::PlayerMedia> medias) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const auto& settings = state->root.settings;
    co_return store::PlayerArgs{std::move(medias), settings.audio_output_device_override,
                                settings.win32_use_hardware_decoding, settings.enable_enhance_voice_by_default};
}

rt::Task<base::Result<PlayerActorSession>> create_session(const ActorState* state, requests::Register request) {
    PlayerActorSession session;
    for (const auto& media : request.medias) session.pending_media_ids.push_back(media.id);
    auto reading = player_args(state->links.store_manager.store(), request.medias);
    auto args = co_await std::move(reading);
    service::SpawnOptions options{.enable_gpu = Kind::kEnableGpu, .executable = state->links.executable};
    auto spawning = service::spawn_service<Kind>(state->links.ipc, std::move(args), std::move(options));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    session.service = std::make_unique<Service>(std::move(*spawned));
    auto taking = session.service->take_receiver();
    auto messages = co_await std::move(taking);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    (void)rt::spawn(forward_player_service_messages(std::move(*messages), state->self));
    (void)rt::spawn(check_medias_ready(session.session_token, session.ready_check_token, state->self));
    session.project_id = std::move(request.project_id);
    session.session_id = std::move(request.session_id);
    session.medias = std::move(request.medias);
    session.autoplay = request.autoplay;
    co_return session;
}

rt::Task<base::Status> register_session(ActorState* state, requests::Register request) {
    if (state->session && state->session->session_id == request.session_id) co_return base::Status{};
    auto creating = create_session(state, std::move(request));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The new child started before the old one is stopped.
    state->session.reset();
    state->session.emplace(std::move(*created));
    co_return base::Status{};
}

// The current session when the request names it; a warning for another one.
PlayerActorSession* named_session(ActorState* state, const std::string& session_id, std::string_view warning) {
    if (!state->session) return nullptr;
    if (state->session->session_id == session_id) return &*state->session;
    QLOG_WARN(kLogTarget, "Attempted to {} session {} from player actor, but {}", warning, session_id,
              warning == "unregister" ? "it is not registered" : "session is different");
    return nullptr;
}

rt::Task<base::Status> send(const PlayerActorSession* session, Main message) {
    auto sending = session->service->send(std::move(message));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> play(ActorState* state, const std::string& session_id) {
    const auto* session = named_session(state, session_id, "play");
    if (session == nullptr) co_return base::Status{};
    if (session->status == store::PlayerStatus::End) {
        auto seeking = send(session, Main{Main::Seek{0.0}});
        if (auto sent = co_await std::move(seeking); !sent) co_return sent;
    }
    auto sending = send(session, Main{Main::Play{}});
    co_return co_await std::move(sending);
}

bool from_microphone(const store::Media& media, const std::map<std::string, store::ProjectSource>& sources) {
    if (!media.project_source) return false;
    const auto found = sources.find(*media.project_source);
    return found != sources.end() && found->second.kind.is<store::SourceKind::Microphone>();
}

struct ProjectMedias {
    std::map<std::string, store::Media> medias;
    std::map<std::string, store::ProjectSource> sources;
};

rt::Task<ProjectMedias> project_medias(store::StoreLock store, std::string project_id) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    ProjectMedias out;
    const auto found = state->root.projects.find(project_id);
    if (found == state->root.projects.end()) co_return out;
    for (const auto& [id, media] : found->second.medias) out.medias.emplace(id, media);
    for (const auto& [id, source] : found->second.sources) out.sources.emplace(id, source);
    co_return out;
}

rt::Task<base::Status> medias_ready_check(ActorState* state) {
    if (!state->session || state->session->pending_media_ids.empty()) co_return base::Status{};
    auto* session = &*state->session;
    auto reading = project_medias(state->links.store_manager.store(), session->project_id);
    const ProjectMedias project = co_await std::move(reading);
    const auto pending = session->pending_media_ids;
    for (const auto& id : pending) {
        const auto registered = std::ranges::find(session->medias, id, &store::PlayerMedia::id);
        if (registered == session->medias.end()) {
            co_return base::fail(fmt::format("Media {} not found in session player medias {}", id, session->project_id));
        }
        const auto found = project.medias.find(id);
        if (found == project.medias.end()) {
            QLOG_WARN(kLogTarget, "Media {} not found in project {}", id, session->project_id);
            continue;
        }
        const auto& media = found->second;
        if (!media.location || !media.duration || !media.status.is<store::MediaStatus::Ready>()) continue;
        Main update{Main::MediaUpdate{id, *media.location, registered->start_offset.value_or(0.0), *media.duration,
                                      media.audio_stats, from_microphone(media, project.sources)}};
        if (auto sent = co_await send(session, std::move(update)); !sent) co_return sent;
        std::erase(session->pending_media_ids, id);
    }
    if (!session->pending_media_ids.empty()) co_return base::Status{};
    session->ready_check_token.cancel();
    if (!session->autoplay) co_return base::Status{};
    session->autoplay = false;
    // In place rather than through the actor's own queue, which only this loop reads.
    co_return co_await play(state, session->session_id);
}

rt::Task<base::Status> handle_service_message(ActorState* state, store::PlayerServiceMessage message) {
    using Message = store::PlayerServiceMessage;
    if (auto* update = message.get_if<Message::UpdatePlayer>()) {
        if (!state->session) co_return base::Status{};
        auto& session = *state->session;
        session.status = update->status;
        session.time = update->time;
        session.duration = update->duration;
        session.playback_speed = update->playback_speed;
        store::GenericCommand command{
            .kind = K::PlayerUpdate{session.time, session.duration, session.playback_speed, session.status},
            .scope = store::Scope(store::ProjectScope{session.project_id})};
        co_return co_await queue_request(state->links.commands, std::move(command));
    }
    auto& packet = *message.get_if<Message::VideoPacket>();
    auto sample = sample::into_sample(std::move(packet.packet), state->links.consumer_pool);
    if (!sample) {
        QLOG_WARN(kLogTarget, "Failed to deserialize video packet from player actor: {}", sample.error().message());
        co_return base::Status{};
    }
    if (!state->session) co_return base::Status{};
    std::vector<SamplePacket> packets;
    packets.emplace_back(std::move(packet.media_id), std::move(*sample));
    state->links.framebuffer.push_packet(std::move(packets));
    co_return base::Status{};
}

rt::Task<base::Status> handle_request(ActorState* state, PlayerActorRequest request) {
    if (auto* registering = std::get_if<requests::Register>(&request))
        co_return co_await register_session(state, std::move(*registering));
    if (const auto* unregistering = std::get_if<requests::Unregister>(&request)) {
        if (named_session(state, unregistering->session_id, "unregister") != nullptr) state->session.reset();
        co_return base::Status{};
    }
    if (const auto* playing = std::get_if<requests::Play>(&request)) co_return co_await play(state, playing->session_id);
    if (const auto* pausing = std::get_if<requests::Pause>(&request)) {
        const auto* session = named_session(state, pausing->session_id, "pause");
        if (session == nullptr) co_return base::Status{};
        auto sending = send(session, Main{Main::Pause{}});
        co_return co_await std::move(sending);
    }
    if (const auto* seeking = std::get_if<requests::Seek>(&request)) {
        const auto* session = named_session(state, seeking->session_id, "seek");
        if (session == nullptr) co_return base::Status{};
        auto sending = send(session, Main{Main::Seek{seeking->time}});
        co_return co_await std::move(sending);
    }
    if (const auto* speed = std::get_if<requests::SetPlaybackSpeed>(&request)) {
        const auto* session = named_session(state, speed->session_id, "set playback speed for");
        if (session == nullptr) co_return base::Status{};
        auto sending = send(session, Main{Main::SetPlaybackSpeed{speed->playback_speed}});
        co_return co_await std::move(sending);
    }
    if (std::holds_alternative<requests::MediasReadyCheck>(request)) co_return co_await medias_ready_check(state);
    if (auto* message = std::get_if<requests::ServiceMessage>(&request))
        co_return co_await handle_service_message(state, std::move(message->message));
    const auto& closed = std::get<requests::TearDownProject>(request);
    if (state->session && state->session->project_id == closed.project_id) {
        QLOG_INFO(kLogTarget, "Tearing down player session for project {}", closed.project_id);
        state->session.reset();
    }
    co_return base::Status{};
}

rt::Task<void> run_player_actor(std::unique_ptr<ActorState> state, rt::mpsc::Receiver<PlayerActorRequest> requests,
                                rt::CancellationToken shutdown, rt::CancellationToken done) {
    auto stopping = shutdown.cancelled();
    for (;;) {
        auto woken = co_await rt::select(stopping, requests.recv());
        if (woken.index() == 0) break;
        auto& next = std::get<1>(woken);
        if (!next) {
            QLOG_DEBUG(kLogTarget, "Player actor request channel closed");
            break;
        }
        auto handling = handle_request(state.get(), std::move(*next));
        if (auto handled = co_await std::move(handling); !handled)
            QLOG_ERROR(kLogTarget, "Failed to handle player actor request: {}", handled.error().message());
    }
    done.cancel();
    // The queue closes before the session goes, so nothing more is queued for it.
    requests.close();
    state.reset();
}

base::Status offer(const Sender& requests, PlayerActorRequest request, std::string_view operation) {
    auto sent = requests.try_send(std::move(request));
    if (sent) return {};
    return base::fail(fmt::format("Failed to {} player actor, channel is {}", operation,
                                  sent.error().is_full() ? "full" : "closed"));
}

rt::Task<void> stop(rt::CancellationToken shutdown, rt::CancellationToken done) {
    shutdown.cancel();
    co_await done.cancelled();
}

}  // namespace

base::Status PlayerActorHandle::register_session(std::string project_id, std::string session_id,
                                                 std::vector<store::PlayerMedia> medias, bool autoplay) const {
    return offer(requests,
                 requests::Register{std::move(project_id), std::move(session_id), std::move(medias), autoplay},
                 "register");
}

base::Status PlayerActorHandle::unregister_session(std::string session_id) const {
    return offer(requests, requests::Unregister{std::move(session_id)}, "unregister");
}

rt::Task<base::Status> PlayerActorHandle::play(std::string session_id) const {
    return queue_request(requests, PlayerActorRequest{requests::Play{std::move(session_id)}});
}

rt::Task<base::Status> PlayerActorHandle::pause(std::string session_id) const {
    return queue_request(requests, PlayerActorRequest{requests::Pause{std::move(session_id)}});
}

rt::Task<base::Status> PlayerActorHandle::seek(std::string session_id, double time) const {
    return queue_request(requests, PlayerActorRequest{requests::Seek{std::move(session_id), time}});
}

rt::Task<base::Status> PlayerActorHandle::set_playback_speed(std::string session_id, double playback_speed) const {
    return queue_request(requests, PlayerActorRequest{requests::SetPlaybackSpeed{std::move(session_id), playback_speed}});
}

rt::Task<base::Status> PlayerActorHandle::tear_down_project(std::string project_id) const {
    return queue_request(requests, PlayerActorRequest{requests::TearDownProject{std::move(project_id)}});
}

rt::Task<void> PlayerActorHandle::shutdown() const { return stop(shutdown_token, done_token); }

PlayerActorHandle init_player_actor(PlayerActorArgs args) {
    auto [tx, rx] = rt::mpsc::channel<PlayerActorRequest>(kRequestCapacity);
    rt::CancellationToken shutdown;
    rt::CancellationToken done;
    auto state = std::make_unique<ActorState>(ActorState{std::move(args), tx, std::nullopt});
    (void)rt::spawn(run_player_actor(std::move(state), std::move(rx), shutdown, done));
    return PlayerActorHandle{std::move(tx), std::move(shutdown), std::move(done)};
}

}  // namespace quenda::process::main::runtime::actors::player
