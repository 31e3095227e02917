/*
 * Captures the requested microphones, cameras and screens, previews and meters them for the main
 * process, and records takes from them. run_local_capture_handler resolves and configures the
 * sources, starts the capture and enters run_loop, which passes one event at a time to the
 * handle_* functions. These share one Handler, whose state.session is set exactly while a take is
 * recording. Start and stop travel from the main message through an internal request queue before
 * they act; pause and resume act at once. When the loop ends, a running take is ended, the capture
 * stopped and the files finished, in that order.
 */
#include "service/services/local_capture/local_capture.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/source_manager.hpp>
#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/sample/serialization.hpp>

#include "service/services/local_capture/audio_meter/audio_meter.hpp"
#include "service/services/local_capture/sync_adjustment/sync_adjustment.hpp"

namespace quenda::service::services::local_capture {
namespace {

constexpr const char* kTarget = kLocalCaptureTarget;
constexpr std::size_t kRequestCapacity = 1024;
constexpr std::size_t kMediaUpdateCapacity = 1024;
constexpr rt::Duration kStartRetry = std::chrono::milliseconds(10);
constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kCameraPreviewPeriod = std::chrono::milliseconds(33);
constexpr auto kScreenPreviewPeriod = std::chrono::milliseconds(66);
constexpr auto kStatusLogPeriod = std::chrono::seconds(3);
constexpr auto kReadyPacketTimeout = std::chrono::seconds(3);
constexpr auto kInitializationTimeout = std::chrono::seconds(10);
constexpr std::int32_t kBluetoothAdjustmentMs = -150;
// How long a stop waits for the microphones to hand over what they captured until it: their
// streams' buffer, the most a source holds back (one that hands its audio over two seconds at
// a time delivers the end of a take up to two seconds late).
constexpr auto kMicrophoneEndWait = std::chrono::seconds(3);
// The same wait for a take the handler's end finishes (the main process quits during it): the
// main kills a service 3 s after asking it to exit, so the files must be finished within that,
// the capture's stop and the encoders' last work included.
constexpr auto kMicrophoneEndWaitAtExit = std::chrono::seconds(2);

using Message = store::LocalCaptureServiceMessage;
using Connection = ServiceConnection<LocalCaptureKind>;

struct StartRequest {
    std::vector<std::string> sources;
    store::LocalCaptureRecordingOptions options;
    // Set once when the main message arrives and kept through each re-queue, so kStartTimeout
    // measures the total wait and not the last delay.
    rt::Instant requested_at;
};
struct StopRequest {};
using LocalCaptureRequest = std::variant<StartRequest, StopRequest>;

// Everything the handler owns after start-up; the helpers below work on it.
struct Handler {
    store::LocalCaptureArgs args;
    Connection connection;
    // Points to the caller's vector, which must outlive the handler. It also holds sources skipped
    // for lack of authorization, so being listed here does not mean that a source is being
    // captured.
    std::vector<ResolvedSource>* resolved;
    rt::Clock clock;
    SyncAdjustments sync;
    std::optional<AudioMeter> meter;
    LocalCaptureState state;
    // run_loop ends when the request or the media channel closes. The handler therefore holds a
    // sender of each for its whole life, so neither closes between takes, when no session has a
    // sender.
    rt::mpsc::Sender<LocalCaptureRequest> request_tx;
    rt::mpsc::Receiver<LocalCaptureRequest> request_rx;
    rt::mpsc::Sender<store::MediaUpdate> media_tx;
    rt::mpsc::Receiver<store::MediaUpdate> media_rx;
    // When each video source last had a preview attempted, by source id; handle_capture_sample
    // uses it to thin out previews.
    std::unordered_map<std::string, rt::Instant, base::FxHash, std::equal_to<>> previews;
    // The base for the initialization timeout of sources that have not sent a packet yet.
    rt::Instant started_at;
};

std::string queue_text(store::LocalCaptureQueueConfiguration preset) {
    switch (preset) {
        case store::LocalCaptureQueueConfiguration::HighQuality:
            return "HighQuality";
        case store::LocalCaptureQueueConfiguration::Balanced:
            return "Balanced";
        case store::LocalCaptureQueueConfiguration::LowMemory:
            return "LowMemory";
    }
    return {};
}

// Sends without waiting; a full queue is logged with `full` (at error level, or warning
// when `warn`), a closed client is the error.
base::Status try_send(const Handler& h, const Message& message, const char* full, bool warn = false) {
    // There are three outcomes: an error when the client is closed, false when the queue is full,
    // true when sent. A full queue still returns success, so the message is lost but the loop goes
    // on; a closed client's error is passed up, which in most callers ends the loop.
    auto sent = h.connection.try_send(message);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (!*sent) {
        if (warn) {
            QLOG_WARN(kTarget, "{}", full);
        } else {
            QLOG_ERROR(kTarget, "{}", full);
        }
    }
    return {};
}

Message error_packet(std::optional<std::string> source, store::LocalCaptureError error) {
    return Message{Message::ErrorPacket{std::move(source), std::move(error)}};
}

// Turns the capture library's error into the one the main process understands. The stream and
// session kinds keep their numeric code; what has no counterpart falls through to kOther with its
// text.
store::LocalCaptureError capture_error(const capture::CaptureSessionError& error) {
    using E = store::LocalCaptureError;
    using K = capture::CaptureSessionError::Kind;
    switch (error.kind()) {
        case K::Disconnected:
            return E{E::Disconnected{}};
        case K::SCKTimeout:
            return E{E::MacSCKTimeout{}};
        case K::SCKStreamError:
            return E::make<E::kMacSCKStreamError>(error.code());
        case K::AVSessionRuntimeError:
            return E::make<E::kMacAVSessionRuntimeError>(error.code());
        case K::AVSessionInterrupted:
            return E::make<E::kMacAVSessionInterrupted>(error.code());
        case K::Other:
            break;
    }
    return E::make<E::kOther>(error.to_string());
}

// Derives the status from the state at each call instead of storing it. Without a session it
// depends on all_sources_ready alone, so the status after a finished take is Ready again.
base::Status send_status_update(Handler& h) {
    const auto now = h.clock.now();
    store::LocalCaptureStatus status;
    if (!h.state.session) {
        status = h.state.all_sources_ready ? store::LocalCaptureStatus{store::LocalCaptureStatus::Ready{}}
                                           : store::LocalCaptureStatus{store::LocalCaptureStatus::Initializing{}};
    } else if (h.state.session->is_paused()) {
        status = store::LocalCaptureStatus{store::LocalCaptureStatus::Paused{h.state.session->recorded_seconds()}};
    } else {
        status = store::LocalCaptureStatus{store::LocalCaptureStatus::Recording{h.state.session->recorded_seconds()}};
    }
    if (auto sent = try_send(h, Message{Message::StatusUpdate{status}},
                             "Failed to send local capture status update to main thread", true);
        !sent) {
        return sent;
    }
    // Limits only the log line, not the message: the update above goes out at each call, while a
    // line is written when more than three seconds have passed since the last one. The first call
    // has no earlier time and logs at once.
    if (h.state.last_status_log && now - *h.state.last_status_log <= kStatusLogPeriod) return {};
    QLOG_INFO(kTarget, "{}", status_line(status, h.state.lagged_packets, h.state.total_packets));
    h.state.last_status_log = now;
    return {};
}

// Checks the ids that were asked for, not those that were resolved, so one requested source that
// never delivers a packet keeps the status at Initializing and holds back starts.
bool requested_all_ready(const Handler& h) {
    return std::all_of(h.args.sources.begin(), h.args.sources.end(),
                       [&](const auto& request) { return h.state.ready_sources.contains(request.source); });
}

// The path of each microphone, camera and screen packet: readiness, sync adjustment, then audio to
// the meter, the recent audio and the session, or video to the preview, the session and the latest
// frames. wait_for_microphones calls it too, so it has to work while a stop is in progress.
base::Status handle_capture_sample(Handler& h, capture::CaptureSamplePacket packet) {
    const auto& source = *packet.source;
    const auto id = source.id();
    const auto now = h.clock.now();
    if (!h.state.all_sources_ready) {
        // insert reports true just for a source's first packet, so SourceReady is sent once per
        // source however many packets arrive while the others are still starting.
        if (h.state.ready_sources.insert(id).second) {
            if (auto sent = try_send(h, Message{Message::SourceReady{id}},
                                     "Failed to send source ready message to main thread");
                !sent) {
                return sent;
            }
        }
        if (requested_all_ready(h)) {
            QLOG_INFO(kTarget, "All sources are ready!");
            // Nothing clears this flag later: a source that falls silent is reported by
            // check_source_timeouts, but the handler does not go back to Initializing.
            h.state.all_sources_ready = true;
            if (auto sent = send_status_update(h); !sent) return sent;
        }
    }
    h.state.last_packet_at.insert_or_assign(id, now);
    if (auto* audio = std::get_if<sample::AudioSampleRef>(&packet.sample)) {
        // The adjustment comes before everything else, so the meter, the recent audio and the
        // recording all work on the same adjusted sample.
        auto adjusted = h.sync.adjust_audio_sample(source, std::move(*audio));
        h.meter->push_sample(id, adjusted);
        // Filled whether or not a take is running, because handle_start passes it to the new
        // session and so can offer sound captured before the start. Metering likewise goes on
        // between takes.
        h.state.recent_audio.add(id, adjusted);
        if (h.state.session) return h.state.session->push_audio_sample(id, std::move(adjusted));
        return {};
    }
    auto video = h.sync.adjust_video_sample(source, std::move(std::get<sample::VideoSampleRef>(packet.sample)));
    const auto kind = source.kind();
    const bool screen = kind.is<capture::SourceKind::Screen>();
    const rt::Duration period = screen ? rt::Duration(kScreenPreviewPeriod) : rt::Duration(kCameraPreviewPeriod);
    const auto last_preview = h.previews.find(id);
    // The first frame is sent at once, later ones when the period has passed since the last
    // preview. Screen frames arriving evenly at 60 per second, about 16.7 ms apart, reach 66 ms at
    // the fourth frame after a preview, so about 15 per second are sent.
    if (last_preview == h.previews.end() || now - last_preview->second >= period) {
        // The time is noted before the send, so a preview dropped by a full queue uses up its
        // period too; the next frame does not retry at once and add to the load.
        h.previews.insert_or_assign(id, now);
        if (auto sent = try_send(h, Message{Message::PreviewVideoPacket{id, sample::from_sample(*video)}},
                                 "Failed to send preview video packet to main thread");
            !sent) {
            return sent;
        }
    }
    if (h.state.session) {
        // The session gets its own reference to the frame here, before the frame is moved into
        // latest_screen_frames below. Swapping the two steps would hand the session a moved-from
        // reference.
        if (auto pushed = h.state.session->push_video_sample(id, video); !pushed) return pushed;
    }
    // Kept even when no take is running, since both the start and the finalizing of a session are
    // given the latest frame of each screen.
    if (screen) store_source_entry(h.state.latest_screen_frames, id, std::move(video), now);
    return {};
}

base::Status handle_capture_error(const Handler& h, const capture::CaptureErrorPacket& packet) {
    std::optional<std::string> source;
    // An error that belongs to no single source is sent without a source id.
    if (packet.source) source = packet.source->id();
    return try_send(h, error_packet(std::move(source), capture_error(*packet.error)),
                    "Failed to send local capture error packet to main thread");
}

// Called with each one-second tick. A source that has sent before is reported after more than
// three seconds of silence, one that never has after more than ten seconds from start-up. With a
// last packet 3.2 seconds ago the error goes out, and again at each later tick until a packet
// arrives.
base::Status check_source_timeouts(const Handler& h) {
    const auto now = h.clock.now();
    for (const auto& resolved : *h.resolved) {
        const auto kind = resolved.entry.source->kind();
        // Screens are exempt from both timeouts: a screen that sends nothing raises no error here.
        if (kind.is<capture::SourceKind::Screen>()) continue;
        const auto id = resolved.entry.source->id();
        const auto last = h.state.last_packet_at.find(id);
        if (last != h.state.last_packet_at.end()) {
            if (now - last->second <= kReadyPacketTimeout) continue;
            QLOG_ERROR(kTarget, "ready source {} did not send any packet for {} seconds", id,
                       std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count());
            if (auto sent = try_send(h, error_packet(id, store::LocalCaptureError{store::LocalCaptureError::ReadySourcePacketTimeout{}}),
                                     "Failed to send local capture error packet to main thread");
                !sent) {
                return sent;
            }
        } else if (now - h.started_at > kInitializationTimeout) {
            QLOG_ERROR(kTarget, "initializing source {} did not send any packet for {} seconds", id,
                       std::chrono::duration_cast<std::chrono::seconds>(now - h.started_at).count());
            if (auto sent = try_send(h, error_packet(id, store::LocalCaptureError{store::LocalCaptureError::InitializationSourceTimeout{}}),
                                     "Failed to send local capture error packet to main thread");
                !sent) {
                return sent;
            }
        }
    }
    return {};
}

// A full queue must not lose a start offset: the update is sent again from a task that
// waits for room.
rt::Task<void> resend_media_updates(rt::Task<base::Status> send) {
    if (auto sent = co_await std::move(send); !sent)
        QLOG_ERROR(kTarget, "Failed to send media updates to main thread: {}", sent.error().message());
}

base::Status handle_media_update(Handler& h, store::MediaUpdate update) {
    // An update is tagged with the context of the session running now, so one that arrives without
    // a session has no take to belong to and is dropped.
    if (!h.state.session) {
        QLOG_WARN(kTarget, "Media updates received, but no recording session is active");
        return {};
    }
    const Message message{Message::MediaUpdates{h.state.session->context(), {std::move(update)}}};
    auto sent = h.connection.try_send(message);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (!*sent) {
        // Waiting here would hold up the whole loop, captured packets included, so the send runs
        // as a task of its own. The update may then reach the main process after later messages.
        QLOG_ERROR(kTarget, "Failed to send media updates to main thread, trying to reschedule it asynchronously");
        (void)rt::spawn(resend_media_updates(h.connection.send(message)));
    }
    return {};
}

// Start and stop become requests for the loop to pick up, stamped with the arrival time where it
// matters, while pause and resume change the present session directly. Any message that is not a
// start, stop or pause is treated as a resume.
base::Status handle_main_message(Handler& h, store::LocalCaptureMainMessage message) {
    using M = store::LocalCaptureMainMessage;
    if (auto* start = message.get_if<M::StartRecording>()) {
        // Must not wait for room: the queue is emptied by the very loop that is running this call,
        // so waiting on a full queue would never end. A full queue drops the request with an error
        // line; a closed one ends the loop.
        auto sent = h.request_tx.try_send(StartRequest{std::move(start->_0), std::move(start->_1), h.clock.now()});
        if (sent) return {};
        if (sent.error().is_closed()) return base::fail("Local capture request channel closed");
        QLOG_ERROR(kTarget, "Local capture request channel is full, skipping start recording request");
        return {};
    }
    if (message.is<M::StopRecording>()) {
        auto sent = h.request_tx.try_send(StopRequest{});
        if (sent) return {};
        if (sent.error().is_closed()) return base::fail("Local capture request channel closed");
        QLOG_ERROR(kTarget, "Local capture request channel is full, skipping stop recording request");
        return {};
    }
    const bool pause = message.is<M::PauseRecording>();
    if (!h.state.session) {
        if (pause) {
            QLOG_WARN(kTarget, "Requested to pause recording, but no recording session is active");
        } else {
            QLOG_WARN(kTarget, "Requested to resume recording, but no recording session is active");
        }
    } else if (pause) {
        h.state.session->pause();
    } else {
        h.state.session->resume();
    }
    // Sent even when there was no session to pause or resume, so the main process learns the
    // actual state without waiting for the next tick.
    return send_status_update(h);
}

// Takes its arguments by value because it runs detached and outlives the call that spawned it.
// Waiting for room is possible here, as the loop goes on emptying the queue meanwhile.
rt::Task<void> requeue_start(rt::mpsc::Sender<LocalCaptureRequest> requests, StartRequest request) {
    co_await rt::sleep(kStartRetry);
    LocalCaptureRequest again{std::move(request)};
    auto requeued = co_await requests.send(std::move(again));
    if (!requeued) QLOG_ERROR(kTarget, "Failed to re-queue start recording request: channel closed");
}

// A start that cannot be carried out, whether through sources not ready, an unknown source or a
// session that fails to start, is logged and answered with success, so the handler keeps running.
// Just the status update after a good start can return an error.
rt::Task<base::Status> handle_start(Handler* h, StartRequest request) {
    if (!h->state.all_sources_ready) {
        // The start is retried every 10 ms or so, which allows at most about 500 tries in the five
        // seconds before it is given up.
        if (h->clock.now() - request.requested_at >= kStartTimeout) {
            QLOG_ERROR(kTarget, "Cannot start recording session, status is not ready. Timeout reached");
            co_return base::Status{};
        }
        QLOG_WARN(kTarget, "Cannot start recording session, status is not ready. Trying to delay it...");
        // Put back from a task of its own: a start re-queued by the loop itself would be taken
        // again before any capture packet, so the sources could never become ready.
        (void)rt::spawn(requeue_start(h->request_tx, std::move(request)));
        co_return base::Status{};
    }
    QLOG_INFO(kTarget, "Starting recording session");
    auto sources = resolve_recording_sources(request.sources, *h->resolved);
    if (!sources) {
        QLOG_ERROR(kTarget, "Failed to start recording session, unable to find recording sources: {}",
                   sources.error().message());
        co_return base::Status{};
    }
    auto& options = request.options;
    SessionRequest session_request{std::move(*sources),
                                   std::move(options.context),
                                   std::move(options.destination_ids),
                                   std::move(options.destination_paths),
                                   std::move(options.destination_cursor_tracking_paths),
                                   options.preferred_video_encoder,
                                   h->media_tx,
                                   std::nullopt,
                                   h->state.recent_audio};
    // Ties the beginning of the take to the capture clock at the moment the start is carried out.
    // When that clock cannot be read, begins_at stays empty and the start goes ahead.
    if (auto now = time::Time::now()) session_request.begins_at = *now;
    // The loop handles nothing else while this is awaited; packets arriving meanwhile wait in the
    // receivers' queues.
    auto started = co_await RecordingSession::start(std::move(session_request), h->state.latest_screen_frames, h->clock);
    if (!started) {
        QLOG_ERROR(kTarget, "Failed to start recording session: {}", started.error().message());
        co_return base::Status{};
    }
    h->state.session = std::move(*started);
    co_return send_status_update(*h);
}

// Counts a sample receiver's item; the item goes to the sample path. False when the
// receiver is closed.
template <class Item>
bool count_sample(Handler& h, const std::expected<Item, rt::broadcast::RecvError>& received, const char* name) {
    if (received) {
        count_received(h.state, 0);
        return true;
    }
    if (received.error().is_closed()) return false;
    // A lag notice counts as one item in the total and adds the skipped packets to the lagged
    // count. It returns true although there is no item, so callers must still test `received`
    // before using it.
    count_received(h.state, received.error().skipped);
    QLOG_WARN(kTarget, "Lagged {} packets from {} capture", received.error().skipped, name);
    return true;
}

// Each kind of source has its own bounded queue, so a burst of large screen frames cannot push
// microphone packets out.
struct Receivers {
    rt::broadcast::Receiver<capture::CaptureErrorPacket> errors;
    rt::broadcast::Receiver<capture::CaptureSamplePacket> microphone;
    rt::broadcast::Receiver<capture::CaptureSamplePacket> camera;
    rt::broadcast::Receiver<capture::CaptureSamplePacket> screen;
    rt::broadcast::Receiver<capture::CursorCaptureEvent> cursor;
};

// Takes the microphones' packets, and only theirs, until every recorded microphone has handed
// over its audio up to the take's end, or for `bound` at most.
rt::Task<base::Status> wait_for_microphones(Handler* h, Receivers* r, rt::Duration bound) {
    // Fixed once, outside the loop, so the bound covers the whole wait and not each packet. It
    // runs on the handler's clock, whereas the end of the take is an instant on the capture clock.
    const auto deadline = h->clock.now() + bound;
    while (!h->state.session->microphones_reached_end()) {
        auto timeout = rt::sleep_until(deadline, h->clock);
        // The receiver comes before the timeout, so a packet already queued is taken even if the
        // deadline has just passed.
        auto event = co_await rt::select_biased(r->microphone.recv(), timeout);
        if (event.index() == 1) {
            QLOG_WARN(kTarget, "A microphone did not hand over its audio up to the end of the take in time");
            co_return base::Status{};
        }
        auto& received = std::get<0>(event);
        // Running out of time or finding the receiver closed counts as success: the take is then
        // finished with the sound that did arrive. Only a failure in handling a packet is
        // returned.
        if (!count_sample(*h, received, "high-priority")) co_return base::Status{};
        if (!received) continue;
        if (auto handled = handle_capture_sample(*h, std::move(*received)); !handled) co_return handled;
    }
    co_return base::Status{};
}

// Ends the take in a fixed order: set its end, collect the microphones' late audio, detach the
// session, finalize the files, then report. The loop is held up throughout, so main messages and
// camera and screen packets wait in their queues until this returns.
rt::Task<base::Status> handle_stop(Handler* h, Receivers* r) {
    if (!h->state.session) {
        QLOG_WARN(kTarget, "Requested to stop recording, but no recording session is active");
        co_return send_status_update(*h);
    }
    // The take ends now on the capture clock, for every source alike.
    if (auto now = time::Time::now()) {
        // Must precede the wait, which asks the session whether its microphones have reached this
        // end. If the capture clock cannot be read, both steps are skipped and the take is
        // finalized with what it has.
        h->state.session->end_at(*now);
        auto waited = co_await wait_for_microphones(h, r, kMicrophoneEndWait);
        // The session stays in the state on this path, so after the loop ends end_take_at_exit and
        // finish_take_at_exit still finish its files.
        if (!waited) co_return waited;
    }
    // Taking the session out of the state makes the status sent below Ready instead of Recording.
    // The context has to be copied or taken before finalize, which consumes the session.
    auto session = std::move(h->state.session);
    auto context = session->context();
    // These are the values the meter last published, which it does once a second, so they may lag
    // slightly behind the end of the take.
    auto stats = co_await h->meter->stats();
    auto finalized =
        co_await RecordingSession::finalize(std::move(session), h->state.latest_screen_frames, std::move(stats));
    if (finalized) {
        // Waits for room, unlike the other updates: these are the take's final results, and a full
        // queue should delay them, not drop them.
        auto send = h->connection.send(Message{Message::MediaUpdates{std::move(context), std::move(*finalized)}});
        if (auto sent = co_await std::move(send); !sent) co_return sent;
    } else {
        // A failed finalize does not end the handler; the status still goes out and another take
        // can be started.
        QLOG_ERROR(kTarget, "Failed to finalize recording session: {}", finalized.error().message());
    }
    co_return send_status_update(*h);
}

rt::Task<base::Status> handle_request(Handler* h, Receivers* r, LocalCaptureRequest request) {
    if (auto* start = std::get_if<StartRequest>(&request)) co_return co_await handle_start(h, std::move(*start));
    co_return co_await handle_stop(h, r);
}

void log_queue_sizes(const Receivers& r) {
    const auto mic = r.microphone.len();
    const auto cam = r.camera.len();
    const auto scr = r.screen.len();
    const auto cur = r.cursor.len();
    // Stays silent when all four queues are empty, so the line appears in the log just when the
    // loop is behind.
    if (mic == 0 && cam == 0 && scr == 0 && cur == 0) return;
    QLOG_INFO(kTarget, "Capture queues sizes: high-priority: {}, normal-priority: {}, low-priority: {}, extras: {}", mic,
              cam, scr, cur);
}

// A take still recording when the loop ends (the main process quits, or is gone) ends there as
// a stop ends it, on the capture clock: the microphones, still running, are waited for until
// they have handed over their sound up to that instant, within the exit's bound; their packets
// still queued are taken on the way. The capture is stopped after this, and the files finished
// after that (finish_take_at_exit), so no sound the microphones still held is cut off.
rt::Task<void> end_take_at_exit(Handler* h, Receivers* r) {
    if (!h->state.session) co_return;
    QLOG_INFO(kTarget, "The handler ends during a take: ending the take now and finishing its files");
    auto now = time::Time::now();
    if (!now) {
        // Without an end the microphones cannot be waited for, but the session stays in place, so
        // finish_take_at_exit still finalizes its files.
        QLOG_ERROR(kTarget, "Failed to read the capture clock to end the take: {}", now.error().message());
        co_return;
    }
    h->state.session->end_at(*now);
    auto waited = co_await wait_for_microphones(h, r, kMicrophoneEndWaitAtExit);
    // Logged and not returned, because stopping the capture and finishing the files must follow in
    // any case.
    if (!waited) QLOG_ERROR(kTarget, "Failed to take the microphones' last sound: {}", waited.error().message());
}

// Finishes the files of the take end_take_at_exit ended, as a stop does; nobody is told of its
// durations (the main process is leaving or gone), so they are only logged.
rt::Task<void> finish_take_at_exit(Handler* h) {
    // Does nothing when the last take was already finished by a stop, since handle_stop moved its
    // session out of the state.
    if (!h->state.session) co_return;
    auto session = std::move(h->state.session);
    auto stats = co_await h->meter->stats();
    auto finalized =
        co_await RecordingSession::finalize(std::move(session), h->state.latest_screen_frames, std::move(stats));
    if (!finalized) QLOG_ERROR(kTarget, "Failed to finalize recording session: {}", finalized.error().message());
}

// The handler's end: the workers of a session still running finish their files before the
// process may exit.
rt::Task<void> drop_session(std::unique_ptr<RecordingSession> session) {
    if (!session) co_return;
    // The thread handles are taken out first because they are awaited after the session is
    // destroyed. Null is accepted and returns at once, as happens when finish_take_at_exit has
    // already taken the session.
    auto threads = session->take_worker_threads();
    session.reset();
    for (auto& thread : threads) (void)co_await std::move(thread);
}

// One event per pass, in the fixed order of the branches. `stop_capture` stays set when the
// loop ended normally (the capture is then stopped before everything is dropped).
rt::Task<base::Status> run_loop(Handler* h, Receivers* r, rt::CancellationToken token, bool* stop_capture) {
    // Made once and passed to each select, so cancellation is watched across passes.
    auto cancelled = token.cancelled();
    // With Delay, a tick that comes late, for instance after a stop that held the loop for
    // seconds, is followed by a full period and not by a burst of missed ticks.
    rt::Interval second(std::chrono::seconds(1), rt::MissedTickBehavior::Delay, h->clock);
    rt::Interval three_seconds(std::chrono::seconds(3), rt::MissedTickBehavior::Delay, h->clock);
    *stop_capture = true;
    for (;;) {
        // The order sets the priorities: cancellation and main messages first, then media updates
        // and requests, then captured packets with microphones ahead of cameras and screens, and
        // the ticks last. Moving a busy branch forward would starve those behind it. The order
        // must also match the case numbers below.
        auto event = co_await rt::select_biased(cancelled, h->connection.receive(), h->media_rx.recv(),
                                                h->request_rx.recv(), r->errors.recv(), r->microphone.recv(),
                                                r->camera.recv(), r->screen.recv(), r->cursor.recv(), second.tick(),
                                                three_seconds.tick());
        base::Status handled;
        switch (event.index()) {
            case 0:
                QLOG_DEBUG(kTarget, "Local capture handler cancelled");
                co_return base::Status{};
            case 1: {
                auto& message = std::get<1>(event);
                if (!message) {
                    QLOG_WARN(kTarget, "Main thread closed");
                    co_return base::Status{};
                }
                handled = handle_main_message(*h, std::move(*message));
                break;
            }
            case 2: {
                auto& update = std::get<2>(event);
                if (!update) {
                    QLOG_WARN(kTarget, "Media updates channel closed");
                    co_return base::Status{};
                }
                handled = handle_media_update(*h, std::move(*update));
                break;
            }
            case 3: {
                auto& request = std::get<3>(event);
                if (!request) co_return base::Status{};
                handled = co_await handle_request(h, r, std::move(*request));
                break;
            }
            case 4: {
                auto& packet = std::get<4>(event);
                if (!packet) {
                    if (packet.error().is_closed()) {
                        QLOG_WARN(kTarget, "Error channel closed");
                        co_return base::Status{};
                    }
                    QLOG_ERROR(kTarget, "Lagged {} error packets from capture preview", packet.error().skipped);
                    break;
                }
                // A failed send is just logged here, so an error report that cannot be delivered
                // does not end the loop by itself.
                if (auto sent = handle_capture_error(*h, *packet); !sent)
                    QLOG_ERROR(kTarget, "Failed to handle error: {}", sent.error().message());
                break;
            }
            case 5:
            case 6:
            case 7: {
                static constexpr const char* kNames[] = {"high-priority", "normal-priority", "low-priority"};
                static constexpr const char* kClosed[] = {"High-priority capture receiver closed",
                                                          "Normal-priority capture receiver closed",
                                                          "Low-priority capture receiver closed"};
                // Events 5, 6 and 7 are microphone, camera and screen, so subtracting 5 gives the
                // index into both name tables: a camera packet is event 6 and uses entry 1,
                // "normal-priority".
                const std::size_t i = event.index() - 5;
                auto& received = i == 0 ? std::get<5>(event) : i == 1 ? std::get<6>(event) : std::get<7>(event);
                if (!count_sample(*h, received, kNames[i])) {
                    QLOG_WARN(kTarget, "{}", kClosed[i]);
                    co_return base::Status{};
                }
                // After a lag notice there is no packet to handle; `handled` keeps its initial
                // success and the loop goes on with the next one.
                if (received) handled = handle_capture_sample(*h, std::move(*received));
                break;
            }
            case 8: {
                auto& received = std::get<8>(event);
                if (!received) {
                    if (received.error().is_closed()) {
                        QLOG_WARN(kTarget, "Extras capture receiver closed");
                        co_return base::Status{};
                    }
                    QLOG_WARN(kTarget, "Lagged {} packets from extras capture", received.error().skipped);
                    break;
                }
                // Cursor events matter just to a take; without a session they are taken off the
                // queue and dropped.
                if (h->state.session) handled = h->state.session->push_cursor_event(*received);
                break;
            }
            case 9:
                handled = send_status_update(*h);
                if (handled) handled = check_source_timeouts(*h);
                if (handled) log_queue_sizes(*r);
                break;
            default:
                if (h->state.session) h->state.session->log_metrics();
                break;
        }
        if (!handled) {
            *stop_capture = false;
            // Errors from the handlers, such as a closed client or a session that refuses a
            // sample, all end the loop here, with stop_capture cleared so that the caller skips
            // the explicit capture stop.
            co_return handled;
        }
    }
}

// Adds the source to the list for its kind; whatever is neither camera nor microphone is entered
// as a screen. The optional settings apply when the request's configuration is of the same kind as
// the source and are otherwise ignored, leaving the entry's defaults.
void add_capture_entry(const store::LocalCaptureArgs& args, const ResolvedSource& resolved,
                       capture::CaptureConfiguration& configuration) {
    using C = store::LocalCaptureSourceConfiguration;
    const auto& source = resolved.entry.source;
    const auto kind = source->kind();
    if (kind.is<capture::SourceKind::Camera>()) {
        capture::CameraCaptureEntry entry{source, std::nullopt, std::nullopt};
        if (resolved.configuration) {
            if (const auto* camera = resolved.configuration->get_if<C::Camera>()) {
                entry.frame_rate = camera->framerate;
                entry.resolution = std::pair{static_cast<std::uint32_t>(camera->resolution.first),
                                             static_cast<std::uint32_t>(camera->resolution.second)};
            }
        }
        configuration.cameras.push_back(std::move(entry));
    } else if (kind.is<capture::SourceKind::Microphone>()) {
        configuration.microphones.push_back({source, false});
    } else {
        // The last two fields of the entry are opposites, chosen by whether this process runs in
        // the Sidekick scope. The 60 is used for every screen, while a region is set just when the
        // request gives one.
        const bool sidekick = execution_scope::execution_scope() == execution_scope::ExecutionScope::Sidekick;
        capture::ScreenCaptureEntry entry{source, std::nullopt, 60, args.preserve_original_cursor, sidekick, !sidekick};
        if (resolved.configuration) {
            if (const auto* screen = resolved.configuration->get_if<C::Screen>(); screen != nullptr && screen->region) {
                const auto& region = *screen->region;
                entry.region = capture::ScreenCaptureRegion{region.x, region.y, region.width, region.height};
            }
        }
        configuration.screens.push_back(std::move(entry));
    }
}

std::vector<store::LocalCaptureSyncAdjustmentUpdate> adjustment_updates(const SyncAdjustments& sync) {
    std::vector<store::LocalCaptureSyncAdjustmentUpdate> out;
    for (auto& adjustment : sync.list())
        out.push_back({std::move(adjustment.source_id), adjustment.adjustment_ms, adjustment.reason});
    return out;
}

std::string sources_text(const std::vector<store::LocalCaptureSourceSpecRequest>& sources) {
    std::string out = "[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) out += ", ";
        out += json::debug_text(sources[i]);
    }
    return out + "]";
}

}  // namespace

void count_received(LocalCaptureState& state, std::uint64_t lagged) {
    state.total_packets += 1;
    state.lagged_packets += lagged;
}

std::string status_line(const store::LocalCaptureStatus& status, std::uint64_t lagged, std::uint64_t total) {
    // A total of zero gives 0% instead of a division by zero. For example, 100 packets and one
    // notice of 5 skipped ones make a total of 101 and a lagged count of 5, which prints as 4.95%.
    const double percent = total == 0 ? 0.0 : static_cast<double>(lagged) / static_cast<double>(total) * 100.0;
    return fmt::format("Local capture status: {}, lagged packets: {:.2f}% (lagged: {}, total: {})",
                       json::debug_text(status), percent, lagged, total);
}

// Capacities grow with the number of sources of a kind, because these share one queue. The values
// set before the tests are those of HighQuality, which also serve any preset not tested for.
ChannelCapacities channel_capacities(store::LocalCaptureQueueConfiguration preset, std::size_t microphones,
                                     std::size_t cameras, std::size_t screens) {
    std::size_t per_microphone = 75, per_camera = 8, per_screen = 6;
    if (preset == store::LocalCaptureQueueConfiguration::Balanced) {
        per_microphone = 50, per_camera = 6, per_screen = 4;
    } else if (preset == store::LocalCaptureQueueConfiguration::LowMemory) {
        per_microphone = 25, per_camera = 3, per_screen = 2;
    }
    // A count of zero is raised to one, so the queue of a kind without sources still has a
    // capacity. Balanced with two microphones, one camera and no screen gives 100, 6 and 4.
    return {per_microphone * std::max<std::size_t>(microphones, 1), per_camera * std::max<std::size_t>(cameras, 1),
            per_screen * std::max<std::size_t>(screens, 1)};
}

// All or nothing: one unknown id fails the whole start. The result keeps the order of the ids, an
// id given twice appears twice, and an empty list gives an empty result.
base::Result<std::vector<capture::SourceRef>> resolve_recording_sources(const std::vector<std::string>& ids,
                                                                        const std::vector<ResolvedSource>& resolved) {
    std::vector<capture::SourceRef> out;
    for (const auto& id : ids) {
        const auto found = std::find_if(resolved.begin(), resolved.end(),
                                        [&](const ResolvedSource& r) { return r.entry.source->id() == id; });
        if (found == resolved.end()) return base::fail("Source not found: " + id);
        out.push_back(found->entry.source);
    }
    return out;
}

// Sets up in stages and returns early with an error if one fails; up to the start of the capture
// there is no take to finish. `resolved` is filled for the caller and is also read by the handler
// until the end, so it must stay alive and must not be changed meanwhile.
rt::Task<base::Status> run_local_capture_handler(store::LocalCaptureArgs args,
                                                 ServiceConnection<LocalCaptureKind> connection,
                                                 rt::CancellationToken termination,
                                                 std::vector<ResolvedSource>* resolved) {
    QLOG_INFO(kTarget, "Initializing local capture handler for sources: {}", sources_text(args.sources));
    auto manager = capture::SourceManager::create();
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    auto listed = manager->sources();
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    for (const auto& request : args.sources) {
        const auto found = std::find_if(listed->begin(), listed->end(),
                                        [&](const capture::SourceEntry& e) { return e.source->id() == request.source; });
        if (found != listed->end()) {
            resolved->push_back({*found, request.configuration});
            continue;
        }
        // A missing source is reported to the main process and left out; set-up goes on with the
        // others. Only a failure to send that report ends it.
        QLOG_ERROR(kTarget, "Source not found: {}", request.source);
        auto send = connection.send(error_packet(request.source, store::LocalCaptureError{store::LocalCaptureError::SourceNotFound{}}));
        if (auto sent = co_await std::move(send); !sent) co_return sent;
    }
    SyncAdjustments sync;
    capture::CaptureConfiguration configuration;
    for (const auto& source : *resolved) {
        const auto id = source.entry.source->id();
        // An unauthorized source is left out of the capture and the sync adjustments but stays in
        // `resolved`.
        if (!source.entry.authorized) {
            QLOG_WARN(kTarget, "Source not authorized, skipping it: {}", id);
            continue;
        }
        // An explicit adjustment wins over the Bluetooth default, even when it is 0 ms: the search
        // goes by source id, not by value. The default of -150 ms needs both a Bluetooth transport
        // and the option switched on.
        const auto explicit_adjustment = std::find_if(args.sync_adjustments.begin(), args.sync_adjustments.end(),
                                                      [&](const auto& a) { return a.source == id; });
        if (explicit_adjustment != args.sync_adjustments.end()) {
            sync.register_adjustment(source.entry, explicit_adjustment->adjustment_ms,
                                     store::LocalCaptureSyncAdjustmentReason::Explicit);
        } else if (source.entry.source->transport() == capture::SourceTransport::Bluetooth &&
                   args.enable_bluetooth_microphone_sync_adjustment) {
            sync.register_adjustment(source.entry, kBluetoothAdjustmentMs,
                                     store::LocalCaptureSyncAdjustmentReason::Bluetooth);
        }
        add_capture_entry(args, source, configuration);
    }
    if (args.show_screen_capture_overlay) {
        for (const auto& screen : configuration.screens) {
            if (screen.legacy_capture) QLOG_INFO(kTarget, "Skipping screen overlay as legacy macOS capture is enabled");
        }
    }
    // Takes its outbox from the connection, so it has to be created before the connection is moved
    // into the handler.
    auto meter = AudioMeter::create(connection.outbox());
    if (!meter) co_return base::fail("Failed to create audio meter", std::move(meter.error()));
    // Counts the entries just configured and not the requested sources, so unauthorized or missing
    // ones take up no queue space.
    const auto capacities = channel_capacities(args.queue_configuration, configuration.microphones.size(),
                                               configuration.cameras.size(), configuration.screens.size());
    QLOG_DEBUG(kTarget, "Capture queues for {}: {}, {}, {}", queue_text(args.queue_configuration),
               capacities.microphone, capacities.camera, capacities.screen);
    configuration.shared_pool_delayed_drop_ms = 100;
    configuration.preferred_video_formats = {sample::VideoSampleFormat::NV12, sample::VideoSampleFormat::BGRA,
                                             sample::VideoSampleFormat::RGBA};
    configuration.microphone_channel_capacity = capacities.microphone;
    configuration.camera_channel_capacity = capacities.camera;
    configuration.screen_channel_capacity = capacities.screen;
    configuration.enable_retained_native_video_samples = args.enable_retained_native_video_samples;
    configuration.enable_screen_capture_refresh = args.enable_screen_capture_refresh;
    auto handle = capture::CaptureHandle::create(std::move(configuration));
    if (!handle) {
        if (handle.error().kind() == capture::CaptureSessionError::Kind::SCKTimeout) {
            QLOG_ERROR(kTarget, "Failed to initialize capture due to SCK timeout, forwarding to main thread");
            // The main process is told of this timeout specifically, without a source, before the
            // handler fails; other creation errors are just returned. A full queue does not change
            // the outcome, while a closed client replaces the error.
            auto sent = connection.try_send(error_packet(std::nullopt, store::LocalCaptureError{store::LocalCaptureError::MacSCKTimeout{}}));
            if (!sent) co_return std::unexpected(std::move(sent.error()));
            co_return base::fail("Failed to initialize capture due to SCK timeout");
        }
        co_return std::unexpected(handle.error().to_error());
    }
    {
        // Sent once before the first packet is handled and even when the list is empty, so the
        // main process knows which adjustments are in force.
        auto send = connection.send(Message{Message::SyncAdjustmentUpdated{adjustment_updates(sync)}});
        if (auto sent = co_await std::move(send); !sent) co_return sent;
    }
    auto [request_tx, request_rx] = rt::mpsc::channel<LocalCaptureRequest>(kRequestCapacity);
    auto [media_tx, media_rx] = rt::mpsc::channel<store::MediaUpdate>(kMediaUpdateCapacity);
    auto clock = rt::current_clock();
    // `args` and `connection` are moved away here; everything that reads them directly has to come
    // before this line.
    Handler h{std::move(args), std::move(connection), resolved, clock, std::move(sync), std::move(*meter), {},
              std::move(request_tx), std::move(request_rx), std::move(media_tx), std::move(media_rx), {}, clock.now()};
    // Subscribed before the capture starts, so that the first packets and early errors already
    // have a receiver.
    Receivers receivers{handle->subscribe_errors(), handle->subscribe_microphone(), handle->subscribe_camera(),
                        handle->subscribe_screen(), handle->subscribe_cursor()};
    QLOG_INFO(kTarget, "Starting capture...");
    if (auto started = handle->start(); !started) co_return std::unexpected(started.error().to_error());
    bool stop_capture = true;
    auto result = co_await run_loop(&h, &receivers, termination, &stop_capture);
    // However the loop ended (a failed send among them: the main process gone before its
    // connection's close was read), a take still recording is ended and its files finished in
    // order; the capture is stopped in between when the loop ended normally.
    co_await end_take_at_exit(&h, &receivers);
    if (stop_capture) {
        // The result is still a success here, because run_loop clears the flag whenever it returns
        // an error; storing a stop failure in it therefore hides no earlier one.
        if (auto stopped = handle->stop(); !stopped) result = std::unexpected(stopped.error().to_error());
    }
    // Comes after the stop, when the microphones have handed over their last sound. The handler
    // returns once the files are finished, so the caller must wait for it before letting the
    // process exit.
    co_await finish_take_at_exit(&h);
    co_await drop_session(std::move(h.state.session));
    co_return result;
}

}  // namespace quenda::service::services::local_capture
