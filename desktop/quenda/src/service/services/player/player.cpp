/*
 * Starts the decoders, builds a session over them and then handles one message or event at a time
 * on a single task, so the shared state needs no lock. Transport commands only reach the session;
 * the stored status, time and speed change when its events come back, and each such change goes
 * out as a full update. Media updates bypass the session: they go straight to the decoders and can
 * raise the duration. A failed status from a handler ends the loop, after which the parts are
 * released in a fixed order.
 */
#include "service/services/player/player.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/log/log.hpp>
#include <quenda/playback/session.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/shared_pool/producer.hpp>

#include "service/services/player/decoder_request.hpp"
#include "service/services/session_loop.hpp"

namespace quenda::service::player {
namespace {

namespace pb = quenda::playback;
using Message = store::PlayerServiceMessage;
using MainMessage = store::PlayerMainMessage;
using Connection = ServiceConnection<PlayerKind>;

constexpr const char* kTarget = kPlayerTarget;

// Ties a media id to its decoder. The id serves to route media updates to the decoder and to label
// outgoing frames.
struct PlayerMediaEntry {
    std::string id;
    std::shared_ptr<PlayerDecoderSource> decoder;
    store::PlayerMediaKind kind = store::PlayerMediaKind::Video;
};

// Owned by the handler's task alone.
struct PlayerServiceState {
    // Empty until the decoders exist, since the session is created from them. The message handler
    // dereferences it unchecked, so it must be set before the loop starts.
    std::optional<pb::PlaybackSession> session;
    std::vector<PlayerMediaEntry> medias;
    double time = 0.0;
    double duration = 0.0;
    double playback_speed = 1.0;
    // Stays Loading until the session reports playing, paused or ended; updates sent before that,
    // for a new duration or time, carry Loading.
    store::PlayerStatus status = store::PlayerStatus::Loading;
};

// Sends all four values each time, whichever of them changed, so the receiver never has to merge
// partial updates.
rt::Task<base::Status> send_player_update(const PlayerServiceState* state, const Connection* connection) {
    const Message message{Message::UpdatePlayer{state->status, state->time, state->duration, state->playback_speed}};
    co_return co_await connection->send(message);
}

// A NaN time or speed would poison the session's clock.
bool finite_or_warn(double value, const char* what) {
    if (std::isfinite(value)) return true;
    QLOG_WARN(kTarget, "Ignoring {} that is not a finite number", what);
    return false;
}

// Holds the decoder by value, so it stays alive while the request waits for room in its channel.
rt::Task<base::Status> update_decoder(std::shared_ptr<PlayerDecoderSource> decoder, request::NewMedia media) {
    co_return co_await decoder->update_media(std::move(media));
}

// Passes new media to the matching decoders, then reports the duration. If a decoder's channel is
// closed, the error is returned before any update is sent, and the session loop ends with it.
rt::Task<base::Status> handle_media_update(PlayerServiceState* state, const Connection* connection,
                                           MainMessage::MediaUpdate update) {
    // The longest length after its start offset seen so far; a NaN never replaces it.
    const double length = update.duration - update.start_offset;
    // The duration only grows: a length of 12 with an offset of 2 gives 10, and a later media of
    // length 8 leaves it at 10.
    if (length > state->duration) state->duration = length;
    for (const auto& entry : state->medias) {
        // The search goes on after a match, so a video and an audio entry that share an id both
        // get the update. The request is built anew for each, as sending moves it away.
        if (entry.id != update.id) continue;
        request::NewMedia media{update.audio_stats, update.location, update.can_use_voice_enhancement};
        if (auto sent = co_await update_decoder(entry.decoder, std::move(media)); !sent) co_return sent;
    }
    co_return co_await send_player_update(state, connection);
}

// Applies one command from the main process. Play, pause, seek and speed send no update from here;
// that follows when the session answers with an event. A message of another kind is ignored with
// success, which keeps the loop running.
rt::Task<base::Status> handle_main_message(PlayerServiceState* state, const Connection* connection,
                                           MainMessage message) {
    const auto& session = *state->session;
    if (message.is<MainMessage::Play>()) {
        session.play();
    } else if (message.is<MainMessage::Pause>()) {
        session.pause();
    } else if (const auto* seek = message.get_if<MainMessage::Seek>()) {
        // A rejected value still counts as handled, so a bad number costs one command and not the
        // whole player.
        if (finite_or_warn(seek->time, "a seek to a time")) session.seek(seek->time);
    } else if (const auto* speed = message.get_if<MainMessage::SetPlaybackSpeed>()) {
        if (finite_or_warn(speed->playback_speed, "a playback speed")) session.set_playback_speed(speed->playback_speed);
    } else if (auto* update = message.get_if<MainMessage::MediaUpdate>()) {
        co_return co_await handle_media_update(state, connection, std::move(*update));
    }
    co_return base::Status{};
}

// The session names a frame by its source; the source is one of this player's decoders.
std::string media_of_source(const PlayerServiceState* state, const std::string& source) {
    for (const auto& entry : state->medias) {
        if (entry.decoder->name() == source) return entry.id;
    }
    // Falls back to the source name itself, so a frame from an unknown source is still sent.
    return source;
}

// The frame is held until its packet is queued: a packet names the frame's pool buffer, which
// must not be lent to the next decoded frame while the packet waits for room.
rt::Task<base::Status> send_frame(const Connection* connection, std::string media_id, sample::VideoSampleRef frame) {
    const Message message{Message::VideoPacket{std::move(media_id), sample::from_sample(*frame)}};
    // The result is kept rather than returned at once, so the frame is released on failure as well
    // as on success.
    auto sent = co_await connection->send(message);
    frame.reset();
    co_return sent;
}

// Folds an event into the state and sends the result. Frames return early because they travel as
// packets of their own and leave the state untouched.
rt::Task<base::Status> handle_playback_event(PlayerServiceState* state, const Connection* connection,
                                             pb::PlaybackEvent event) {
    namespace e = pb::event;
    if (std::holds_alternative<e::Playing>(event)) {
        state->status = store::PlayerStatus::Playing;
    } else if (std::holds_alternative<e::Paused>(event)) {
        state->status = store::PlayerStatus::Paused;
    } else if (std::holds_alternative<e::Ended>(event)) {
        state->status = store::PlayerStatus::End;
    } else if (auto* frame = std::get_if<e::VideoFrame>(&event)) {
        co_return co_await send_frame(connection, media_of_source(state, frame->source), std::move(frame->sample));
    } else if (auto* bare = std::get_if<e::VideoFrameWithoutMetadata>(&event)) {
        // Never sent by the session; named after the first video media when it comes.
        std::string media_id;
        for (const auto& entry : state->medias) {
            if (entry.kind == store::PlayerMediaKind::Video) {
                media_id = entry.id;
                break;
            }
        }
        co_return co_await send_frame(connection, std::move(media_id), std::move(bare->sample));
    } else if (const auto* progress = std::get_if<e::TimeUpdate>(&event)) {
        // The status is left as it was, so the update that follows repeats the last one known.
        state->time = progress->time;
        state->playback_speed = progress->playback_speed;
    } else {
        // Error is the one alternative left here. A new event kind needs its own branch above, or
        // std::get would throw std::bad_variant_access.
        QLOG_ERROR(kTarget, "Player error: {}", std::get<e::Error>(event).error.message());
        // A session error is only logged: no update is sent, and success keeps the loop alive for
        // further commands.
        co_return base::Status{};
    }
    co_return co_await send_player_update(state, connection);
}

}  // namespace

// Sets the player up, runs it until the loop ends and tears it down. When a setup step fails, the
// early return destroys the decoders started so far, and their destructors ask the threads to
// terminate.
rt::Task<base::Status> run_player_service(store::PlayerArgs args, Connection connection,
                                          rt::CancellationToken termination) {
    shared_pool::ProducerPoolConfig pool_config;
    pool_config.scope = shared_pool::own_scope(
        "player-" + std::string(execution_scope::to_text(execution_scope::execution_scope())));
    const std::shared_ptr<shared_pool::ProducerPool> pool = shared_pool::SharedMemoryProducerPool::create(pool_config);

    PlayerServiceState state;
    std::vector<pb::SessionVideoSourceRef> video_sources;
    std::vector<pb::SessionAudioSourceRef> audio_sources;
    for (const auto& media : args.medias) {
        const auto kind = media.kind == store::PlayerMediaKind::Video ? PlayerMediaKind::Video : PlayerMediaKind::Audio;
        // No file location is given here. A video decoder opens its file only when a MediaUpdate
        // for this id arrives, and until then its thread idles on the request channel.
        auto decoder = PlayerDecoderSource::start(kind, media.id, media.start_offset.value_or(0.0), pool,
                                                  args.win32_use_hardware_decoding, args.enable_voice_enhancement);
        if (!decoder) co_return std::unexpected(std::move(decoder.error()));
        if (kind == PlayerMediaKind::Video) {
            // Copies the pointer, because the decoder is needed again below, where it is moved
            // into the state.
            video_sources.emplace_back(*decoder);
        } else {
            audio_sources.emplace_back(*decoder);
        }
        state.medias.push_back(PlayerMediaEntry{media.id, std::move(*decoder), media.kind});
    }

    // Named first: the co_await rule (CONTRIBUTING.md).
    auto created = pb::PlaybackSession::create(std::move(video_sources), std::move(audio_sources),
                                               args.audio_output_device_override);
    auto session = co_await std::move(created);
    if (!session) co_return std::unexpected(std::move(session.error()));
    state.session.emplace(std::move(*session));
    auto taken = state.session->take_events();
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    // Optional so that the receiver can be destroyed by hand before the session it came from.
    std::optional<rt::mpsc::Receiver<pb::PlaybackEvent>> events(std::move(*taken));

    // Both handlers capture locals of this coroutine by reference, which holds because the loop is
    // awaited here and finishes before they go.
    const auto on_message = [&](MainMessage message) {
        return handle_main_message(&state, &connection, std::move(message));
    };
    const auto on_event = [&](pb::PlaybackEvent event) {
        return handle_playback_event(&state, &connection, std::move(event));
    };
    // The result is stored so that the teardown below runs whether the loop ended cleanly or with
    // an error.
    auto result = co_await run_session_loop(kTarget, "Player", &connection, &*events, std::move(termination),
                                            on_message, on_event);
    // The event receiver goes first; the decoders lose their last holders with the session,
    // before the pool goes.
    events.reset();
    state.medias.clear();
    state.session.reset();
    co_return result;
}

}  // namespace quenda::service::player
