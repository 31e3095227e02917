/*
 * Connects a playback session, two renderer threads and a local copy of the store to one service
 * connection. Startup takes the store snapshot, starts the renderers, builds the first timeline
 * and queues it on both threads, and only then creates the session. After that a loop feeds two
 * handlers: messages steer the session, the renderers or the replica, and session events update
 * the shared state and go back out as frames and status updates. A store patch flows from the
 * replica through the timeline adapter to the renderers.
 */
#include "service/services/playback/playback.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/playback/session.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/sample/serialization.hpp>

#include "endpoints.hpp"
#include "service/services/playback/renderer_handle.hpp"
#include "service/services/playback/store_replica.hpp"
#include "service/services/session_loop.hpp"
#include "shared/timeline/render/timeline_adapter.hpp"
#include "util/paths.hpp"

namespace quenda::service::playback {
namespace {

namespace r = quenda::render;
namespace pb = quenda::playback;
using timeline::render::TimelineAdapter;
using Message = store::PlaybackServiceMessage;
using MainMessage = store::PlaybackMainMessage;
using Connection = ServiceConnection<PlaybackKind>;
using Metadata = json::Shared<store::RenderVideoMetadata>;

constexpr const char* kTarget = kPlaybackTarget;
constexpr std::uint32_t kVideoFps = 30;
// 48,000 Hz divides evenly by this rate: 800 sample frames for each interval of 1/60 s.
constexpr std::uint32_t kAudioFps = 60;
constexpr std::uint32_t kAudioSampleRate = 48000;

// Some levels share a scale and differ in the flags set by video_renderer_config(). Best and
// Balanced both give 1.0, but only Best turns off decoding at render size; Faster and Fastest both
// give 2.0, but only Fastest disables blur and shadow.
float quality_scale(store::PlaybackQuality quality) {
    switch (quality) {
        case store::PlaybackQuality::Best:
        case store::PlaybackQuality::Balanced:
            return 1.0F;
        case store::PlaybackQuality::Fast:
            return 1.5F;
        case store::PlaybackQuality::Faster:
        case store::PlaybackQuality::Fastest:
            return 2.0F;
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so
    // compilers can warn when a new level is not handled.
    return 1.0F;
}

// Owned by the handler's task alone. The session exists once the renderer threads hold the
// first timeline.
struct PlaybackState {
    std::optional<pb::PlaybackSession> session;
    TimelineAdapter adapter;
    std::shared_ptr<RendererHandle> renderer;
    std::shared_ptr<StoreReplica> replica;
    // Follows the session's TimeUpdate events, not the seek messages, so it is the last position
    // the session has reported. Patches and parameter changes seek back to it to draw the current
    // frame again.
    double time = 0.0;
    double duration = 0.0;
    double playback_speed = 1.0;
    // The layer boxes of the last VideoFrame event. Every status update repeats them until another
    // such event replaces or clears them.
    std::optional<Metadata> metadata;
    store::PlaybackStatus status = store::PlaybackStatus::Paused;
};

// Sends the whole state each time rather than the changed field, so the receiver needs no earlier
// update to make sense of this one. The pointers must stay valid until the task ends; both objects
// live in the frame of run_playback_handler(), which awaits the work.
rt::Task<base::Status> send_playback_update(const PlaybackState* state, const Connection* connection) {
    Message::UpdatePlayback update;
    update.status = state->status;
    update.time = state->time;
    update.duration = state->duration;
    update.playback_speed = state->playback_speed;
    update.metadata = state->metadata;
    const Message message{std::move(update)};
    co_return co_await connection->send(message);
}

// The adapter's timeline to the audio thread, then to the video thread; a closed queue stops
// at once.
rt::Task<base::Status> push_timeline(std::shared_ptr<RendererHandle> renderer, r::Timeline timeline) {
    // Named first: the co_await rule (CONTRIBUTING.md).
    RendererRequest request = renderer_request::SetTimeline{std::move(timeline)};
    co_return co_await renderer->send_both(std::move(request));
}

// The duration changes only after both renderer queues have accepted the timeline. If a queue is
// closed, the old duration stays and no update is sent.
rt::Task<base::Status> update_renderer_timeline(PlaybackState* state, const Connection* connection) {
    if (auto pushed = co_await push_timeline(state->renderer, state->adapter.timeline()); !pushed) co_return pushed;
    state->duration = state->adapter.duration();
    co_return co_await send_playback_update(state, connection);
}

// The snapshot has to be the first message. A connection that ends early and a message of another
// kind are both errors, because the replica and the timeline cannot be built without the store.
rt::Task<base::Result<store::Store>> wait_for_snapshot(Connection* connection) {
    auto first = co_await connection->receive();
    if (!first) co_return base::fail("Playback service terminated before sending StoreSnapshot message");
    auto* snapshot = first->get_if<MainMessage::StoreSnapshot>();
    if (snapshot == nullptr) co_return base::fail("Expected StoreSnapshot message");
    co_return std::move(snapshot->snapshot);
}

// Works in a fixed order: replica, adapter, renderers, session. The adapter is updated before the
// relevance test, so it keeps up with the replica even when the patch leads to no new timeline for
// the renderers.
rt::Task<base::Status> handle_store_patch(PlaybackState* state, const Connection* connection,
                                          std::vector<store::GenericPatchRecord> records) {
    auto applied = co_await state->replica->apply_patch_records(std::move(records));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    auto updated = co_await state->adapter.update();
    if (!updated) {
        if (updated.error().is_project_not_found()) {
            QLOG_WARN(kTarget, "Project not found, skipping timeline update");
            // Counts as success. The replica keeps the patch, and the next patch runs the adapter
            // update again.
            co_return base::Status{};
        }
        QLOG_ERROR(kTarget, "Failed to update timeline: {}", updated.error().debug_text());
        co_return std::unexpected(updated.error().error());
    }
    // A patch that neither concerns this project's timeline nor changes the selection stops here,
    // with no timeline push, status update or seek.
    if (!applied->relevant && !applied->selection_changed) co_return base::Status{};
    if (auto pushed = co_await update_renderer_timeline(state, connection); !pushed) co_return pushed;
    // Paused or at the end: show the frame at the (bounded) current position of the new
    // timeline. While playing the renderers go on from where they are.
    if (state->status != store::PlaybackStatus::Playing) {
        // Keeps the position at least 0.1 s before the end of the new timeline. If an edit
        // shortens it to 10 s while the position is 12 s, the seek goes to 9.9 s; a position of 4
        // s stays at 4 s.
        state->session->seek(std::min(state->duration - 0.1, state->time));
    }
    co_return base::Status{};
}

// A NaN time or speed would poison the session's clock.
bool finite_or_warn(double value, const char* what) {
    // Rejects both infinities as well as NaN. Negative numbers pass.
    if (std::isfinite(value)) return true;
    QLOG_WARN(kTarget, "Ignoring {} that is not a finite number", what);
    return false;
}

// Play and Pause only ask the session. The status field is left alone here and changes in
// handle_event() once the session reports the new state, so the status sent out follows what the
// session did rather than what was asked.
rt::Task<base::Status> handle_message(PlaybackState* state, const Connection* connection, MainMessage message) {
    const auto& session = *state->session;
    if (message.is<MainMessage::Play>()) {
        session.play();
    } else if (message.is<MainMessage::Pause>()) {
        session.pause();
    } else if (const auto* seek = message.get_if<MainMessage::Seek>()) {
        if (finite_or_warn(seek->time, "a seek to a time")) session.seek(seek->time);
    } else if (const auto* speed = message.get_if<MainMessage::SetPlaybackSpeed>()) {
        // Returns before the render factor is derived, so a bad speed reaches neither the session
        // nor the video renderer.
        if (!finite_or_warn(speed->playback_speed, "a playback speed")) co_return base::Status{};
        session.set_playback_speed(speed->playback_speed);
        const auto factor = render_factor_for_speed(speed->playback_speed);
        RendererRequest request = renderer_request::SetRenderFactor{factor};
        // Sent to the video thread alone, as the audio renderer has no use for the factor. A
        // failed send is only logged here, while a failed parameter or timeline send is returned
        // as an error.
        if (auto sent = co_await state->renderer->send_video(std::move(request)); !sent) {
            QLOG_ERROR(kTarget, "Failed to set render factor: {}", sent.error().message());
        }
    } else if (const auto* parameter = message.get_if<MainMessage::SetParameter>()) {
        RendererRequest request = renderer_request::SetParameter{parameter->key, parameter->value};
        if (auto sent = co_await state->renderer->send_both(std::move(request)); !sent) co_return sent;
        // Render the current frame again with the new parameter.
        if (state->status != store::PlaybackStatus::Playing) session.seek(state->time);
    } else if (auto* snapshot = message.get_if<MainMessage::StoreSnapshot>()) {
        co_await state->replica->apply_snapshot(std::move(snapshot->snapshot));
    } else if (auto* patch = message.get_if<MainMessage::StorePatch>()) {
        co_return co_await handle_store_patch(state, connection, std::move(patch->records));
    }
    co_return base::Status{};
}

// The frame is taken by value, so the coroutine holds its reference to the sample until the send
// has finished.
rt::Task<base::Status> send_frame(const Connection* connection, sample::VideoSampleRef frame) {
    const Message message{Message::VideoPacket{sample::from_sample(*frame)}};
    co_return co_await connection->send(message);
}

// Branches that change the state fall through to the status update at the end. A frame without
// metadata and a playback error return early, as they leave the state unchanged.
rt::Task<base::Status> handle_event(PlaybackState* state, const Connection* connection, pb::PlaybackEvent event) {
    namespace e = pb::event;
    if (std::holds_alternative<e::Playing>(event)) {
        state->status = store::PlaybackStatus::Playing;
    } else if (std::holds_alternative<e::Paused>(event)) {
        state->status = store::PlaybackStatus::Paused;
    } else if (std::holds_alternative<e::Ended>(event)) {
        state->status = store::PlaybackStatus::End;
    } else if (auto* frame = std::get_if<e::VideoFrame>(&event)) {
        // The frame goes out before the status update that carries its layer boxes. If this send
        // fails, the stored metadata stays as it was.
        if (auto sent = co_await send_frame(connection, frame->sample); !sent) co_return sent;
        // The renderer handle is the session's only video source, and its video thread
        // attaches the frame's layer boxes to every frame it draws.
        state->metadata.reset();
        if (frame->metadata) {
            state->metadata.emplace(std::static_pointer_cast<const store::RenderVideoMetadata>(frame->metadata));
        }
    } else if (auto* bare = std::get_if<e::VideoFrameWithoutMetadata>(&event)) {
        co_return co_await send_frame(connection, bare->sample);
    } else if (const auto* progress = std::get_if<e::TimeUpdate>(&event)) {
        state->time = progress->time;
        state->playback_speed = progress->playback_speed;
    } else {
        // The last branch takes the event to be an Error. std::get throws for any other
        // alternative, so a new event type needs its own branch above.
        QLOG_ERROR(kTarget, "Playback error: {}", std::get<e::Error>(event).error.detailed());
        co_return base::Status{};
    }
    co_return co_await send_playback_update(state, connection);
}

}  // namespace

r::RendererConfig video_renderer_config(const store::PlaybackArgs& args, std::shared_ptr<shared_pool::ProducerPool> pool) {
    r::RendererConfig config;
    config.mode = r::RendererMode::VideoOnly;
    config.shared_pool = std::move(pool);
    config.fps = kVideoFps;
    config.width = args.resolution.first;
    config.height = args.resolution.second;
    config.render_factor = quality_scale(args.quality);
    config.decode_at_render_size = args.quality != store::PlaybackQuality::Best;
    config.blur_and_shadow_disabled = args.quality == store::PlaybackQuality::Fastest;
    config.use_hardware_decoding = args.win32_use_hardware_decoding;
    // Decode failures are handed to the error reporter through this function pointer; the audio
    // configuration sets no such callback.
    config.decode_failed = &error_reporting::capture_error;
    return config;
}

r::RendererConfig audio_renderer_config(const endpoints::NoiseCancellingModelPaths& models,
                                        std::shared_ptr<shared_pool::ProducerPool> pool) {
    r::RendererConfig config;
    config.mode = r::RendererMode::AudioOnly;
    config.shared_pool = std::move(pool);
    config.fps = kAudioFps;
    config.width = 1920;
    config.height = 1080;
    config.sample_rate = kAudioSampleRate;
    config.channel_layout = sample::ChannelLayout::mono();
    config.default_noise_model = audio_filter_noise_cancelling::NoiseCancellingModelKind::LullNet;
    config.deep_filtering_model_path = models.deep_filter;
    config.recurrent_model_path = models.noise_suppression;
    config.use_hardware_decoding = true;
    return config;
}

base::Result<endpoints::NoiseCancellingModelPaths> noise_model_paths() {
    if (auto found = endpoints::noise_cancelling_model_paths()) {
        return std::move(*found);
    } else {
        // Without trained weights the preview still plays: a segment with noise cancelling
        // reports the missing model when it is read.
        QLOG_WARN(kTarget, "{}", found.error().message());
    }
    // Builds the paths by hand without looking for the files, so the function fails only when the
    // resources folder itself cannot be found.
    auto resources = util::paths::resources_directory();
    if (!resources) return std::unexpected(std::move(resources.error()));
    return endpoints::NoiseCancellingModelPaths{*resources / endpoints::kDeepFilterModelFile,
                                                *resources / endpoints::kNoiseSuppressionModelFile};
}

rt::Task<base::Status> run_playback_handler(store::PlaybackArgs args, Connection connection,
                                            rt::CancellationToken termination) {
    shared_pool::ProducerPoolConfig pool_config;
    pool_config.scope = shared_pool::own_scope(
        "playback-" + std::string(execution_scope::to_text(execution_scope::execution_scope())));
    const std::shared_ptr<shared_pool::ProducerPool> pool = shared_pool::SharedMemoryProducerPool::create(pool_config);

    QLOG_DEBUG(kTarget, "Waiting for store snapshot...");
    auto snapshot = co_await wait_for_snapshot(&connection);
    if (!snapshot) {
        co_return std::unexpected(
            std::move(snapshot.error()).context("Failed to wait for store snapshot in playback service"));
    }

    QLOG_INFO(kTarget, "Initializing renderer for project {}", args.project_id);
    auto models = noise_model_paths();
    if (!models) co_return std::unexpected(std::move(models.error()));
    // Both renderers share one memory pool. If a later step fails before the session exists,
    // returning drops this handle, and its destructor asks both threads to terminate.
    auto renderer = RendererHandle::start(video_renderer_config(args, pool), audio_renderer_config(*models, pool));
    if (!renderer) co_return std::unexpected(std::move(renderer.error()));

    QLOG_INFO(kTarget, "Creating project provider...");
    // The adapter and the playback state share this one replica. A patch applied through the state
    // is therefore what the adapter reads on its next update.
    auto replica = std::make_shared<StoreReplica>(std::move(*snapshot), args.project_id);

    QLOG_INFO(kTarget, "Creating timeline adapter...");
    auto adapter = co_await TimelineAdapter::create(replica, true);
    if (!adapter) {
        co_return std::unexpected(
            std::move(adapter.error()).context("Failed to create timeline adapter for playback service"));
    }

    // Both threads hold the first timeline before the session's first tick can ask them to
    // render.
    if (auto pushed = co_await push_timeline(*renderer, adapter->timeline()); !pushed) co_return pushed;

    QLOG_INFO(kTarget, "Creating playback session...");
    // Named first: the co_await rule (CONTRIBUTING.md).
    std::vector<pb::SessionVideoSourceRef> video_sources{*renderer};
    // The one handle serves as both video and audio source. It is copied into the lists, not
    // moved, because the playback state takes it over below.
    std::vector<pb::SessionAudioSourceRef> audio_sources{*renderer};
    auto created = pb::PlaybackSession::create(std::move(video_sources), std::move(audio_sources),
                                               args.audio_output_device_override);
    auto session = co_await std::move(created);
    if (!session) co_return std::unexpected(std::move(session.error()));

    // The values are matched to the fields by position, so a field added or moved in PlaybackState
    // must be added or moved here too. The session starts empty and is filled on the next line.
    PlaybackState state{std::nullopt, std::move(*adapter), std::move(*renderer), std::move(replica), 0.0, 0.0, 1.0,
                        std::nullopt, store::PlaybackStatus::Paused};
    state.session.emplace(std::move(*session));
    auto events = state.session->take_events();
    if (!events) co_return std::unexpected(std::move(events.error()));
    // Replaces the 0.0 given above before the first update goes out. The receiver then learns the
    // real length, paused at time 0, before the loop has handled any event.
    state.duration = state.adapter.duration();
    if (auto sent = co_await send_playback_update(&state, &connection); !sent) co_return sent;

    QLOG_INFO(kTarget, "Starting playback loop...");
    // Both callbacks capture the state and the connection by reference. That holds because the
    // loop is awaited in this coroutine, whose frame keeps them alive until the loop returns.
    const auto on_message = [&](MainMessage message) {
        return handle_message(&state, &connection, std::move(message));
    };
    const auto on_event = [&](pb::PlaybackEvent event) {
        return handle_event(&state, &connection, std::move(event));
    };
    co_return co_await run_session_loop(kTarget, "Playback", &connection, &*events, std::move(termination),
                                        on_message, on_event);
}

}  // namespace quenda::service::playback
