/*
 * Starts the video and audio renderer threads and passes requests to them through one bounded
 * queue each. The handle keeps the sending ends, and its methods choose a queue by source kind or
 * by the type of registration. Requests on one queue are received in the order they were queued,
 * so a timeline queued before a seek is seen first. Destroying the handle asks both threads to end
 * without waiting for them.
 */
#include "service/services/playback/renderer_handle.hpp"

#include <string>
#include <utility>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

namespace quenda::service::playback {

namespace {

using Requests = rt::mpsc::Sender<RendererRequest>;

// Takes its own copy of the sender, so the queue stays open while this task waits for room, even
// if the handle is destroyed meanwhile. A full queue delays the caller; only a closed one is an
// error.
rt::Task<base::Status> queue_on(Requests requests, RendererRequest request) {
    auto sent = co_await requests.send(std::move(request));
    if (!sent) co_return base::fail("failed to send value on channel: channel closed");
    co_return base::Status{};
}

// The audio queue gets a copy and the video queue the original. The video send starts only after
// the audio one succeeds: a full audio queue holds back the video request, and a closed one means
// the video thread does not get it.
rt::Task<base::Status> queue_on_both(Requests audio, Requests video, RendererRequest request) {
    if (auto sent = co_await queue_on(std::move(audio), request); !sent) co_return sent;
    co_return co_await queue_on(std::move(video), std::move(request));
}

// Queues Terminate on the audio queue, then the video queue, waiting for room; a queue whose
// thread has ended is passed over.
rt::Task<void> terminate_renderers(Requests audio, Requests video) {
    // The send result is ignored on purpose, so an audio thread that has already ended does not
    // keep Terminate from the video thread.
    RendererRequest audio_end{renderer_request::Terminate{}};
    (void)co_await audio.send(std::move(audio_end));
    RendererRequest video_end{renderer_request::Terminate{}};
    (void)co_await video.send(std::move(video_end));
}

using Body = base::Status (*)(quenda::render::RendererConfig, rt::mpsc::Receiver<RendererRequest>);

// The lambda owns the config and the receiver and moves both into the body, so it can run only
// once. When the body ends, the receiver goes with it and later sends on that queue fail as
// closed. A body that returns success ends the thread quietly.
base::Result<rt::ThreadJoinHandle<void>> start_thread(const char* name, const char* error_prefix, Body body,
                                                     quenda::render::RendererConfig config,
                                                     rt::mpsc::Receiver<RendererRequest> requests) {
    return rt::spawn_thread(
        rt::ThreadOptions{.name = name, .priority = rt::ThreadPriority::TimeCritical},
        [error_prefix, body, config = std::move(config), requests = std::move(requests)]() mutable {
            if (auto ended = body(std::move(config), std::move(requests)); !ended) {
                QLOG_ERROR(kRenderTarget, "{}{}", error_prefix, ended.error().detailed());
                // Ends the thread as failed, so the failure reaches the error reports.
                base::fatal(std::string(error_prefix) + ended.error().message());
            }
        });
}

}  // namespace

base::Result<std::shared_ptr<RendererHandle>> RendererHandle::start(quenda::render::RendererConfig video,
                                                                    quenda::render::RendererConfig audio) {
    auto [audio_tx, audio_rx] = rt::mpsc::channel<RendererRequest>(kRendererRequestCapacity);
    auto [video_tx, video_rx] = rt::mpsc::channel<RendererRequest>(kRendererRequestCapacity);
    auto video_thread = start_thread("video_renderer", "Video renderer error: ", &run_video_renderer,
                                     std::move(video), std::move(video_rx));
    if (!video_thread) return std::unexpected(std::move(video_thread.error()));
    auto audio_thread = start_thread("audio_renderer", "Audio renderer error: ", &run_audio_renderer,
                                     std::move(audio), std::move(audio_rx));
    // The video thread is already running here. Returning destroys the only sender of its queue,
    // which closes the queue it reads from.
    if (!audio_thread) return std::unexpected(std::move(audio_thread.error()));
    return std::make_shared<RendererHandle>(std::move(audio_tx), std::move(video_tx), std::move(*audio_thread),
                                            std::move(*video_thread));
}

RendererHandle::~RendererHandle() {
    // Never waits: from a task when there is a runtime, else only where there is room. The
    // threads are left to end on their own.
    if (rt::Handle::has_current()) {
        // The task gets copies of both senders, so it can go on waiting for room after the
        // handle's members are gone.
        rt::spawn(terminate_renderers(audio_requests_, video_requests_));
    } else {
        (void)audio_requests_.try_send(RendererRequest{renderer_request::Terminate{}});
        (void)video_requests_.try_send(RendererRequest{renderer_request::Terminate{}});
    }
}

// The request id travels as the generation of the Seek. The audio renderer stamps it on each
// sample and end mark, which lets the receiver tell them from those of an earlier seek.
rt::Task<base::Status> RendererHandle::seek(quenda::playback::SessionSourceKind kind, double time,
                                            std::uint32_t request_id) {
    auto& requests = kind == quenda::playback::SessionSourceKind::Video ? video_requests_ : audio_requests_;
    return queue_on(requests, renderer_request::Seek{time, request_id});
}

// Carries no request id: the audio renderer goes on under the generation of its last seek.
rt::Task<base::Status> RendererHandle::request_buffer(quenda::playback::SessionSourceKind kind, double time) {
    auto& requests = kind == quenda::playback::SessionSourceKind::Video ? video_requests_ : audio_requests_;
    return queue_on(requests, renderer_request::Render{time});
}

rt::Task<base::Status> RendererHandle::start(
    quenda::playback::channel::Sender<quenda::playback::VideoFrameMessage> frames,
    quenda::playback::channel::Sender<quenda::playback::VideoFrameMessage> urgent) {
    return queue_on(video_requests_, renderer_request::RegisterVideoSource{std::move(frames), std::move(urgent)});
}

// Overload resolution picks the queue: a single audio sender registers with the audio thread, a
// pair of video senders with the video thread. The audio thread keeps its first registration and
// ignores later ones.
rt::Task<base::Status> RendererHandle::start(
    quenda::playback::channel::Sender<quenda::playback::AudioSampleMessage> samples) {
    return queue_on(audio_requests_, renderer_request::RegisterAudioSource{std::move(samples)});
}

rt::Task<base::Status> RendererHandle::send_video(RendererRequest request) {
    return queue_on(video_requests_, std::move(request));
}

rt::Task<base::Status> RendererHandle::send_audio(RendererRequest request) {
    return queue_on(audio_requests_, std::move(request));
}

// Success means that both queues accepted the request, not that either thread has handled it yet.
rt::Task<base::Status> RendererHandle::send_both(RendererRequest request) {
    return queue_on_both(audio_requests_, video_requests_, std::move(request));
}

}  // namespace quenda::service::playback
