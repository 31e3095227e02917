#pragma once

// The front of the playback service's two renderer threads. The service sends timelines and
// options on its queues; the playback session uses it as its one video and one audio source.
// When the last reference goes, both threads are told to terminate (audio first) and are left
// to end by themselves.

#include <memory>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/playback/session.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/thread.hpp>

#include "service/services/playback/renderer_request.hpp"

namespace quenda::service::playback {

class RendererHandle final : public quenda::playback::SessionVideoSource,
                             public quenda::playback::SessionAudioSource {
public:
    // Starts "video_renderer", then "audio_renderer", each at time-critical priority.
    static base::Result<std::shared_ptr<RendererHandle>> start(quenda::render::RendererConfig video,
                                                               quenda::render::RendererConfig audio);
    ~RendererHandle() override;

    [[nodiscard]] std::string name() const override { return "renderer"; }
    // The session's request id is the generation; the kind picks the thread.
    rt::Task<base::Status> seek(quenda::playback::SessionSourceKind kind, double time,
                                std::uint32_t request_id) override;
    rt::Task<base::Status> request_buffer(quenda::playback::SessionSourceKind kind, double time) override;
    rt::Task<base::Status> start(
        quenda::playback::channel::Sender<quenda::playback::VideoFrameMessage> frames,
        quenda::playback::channel::Sender<quenda::playback::VideoFrameMessage> urgent) override;
    rt::Task<base::Status> start(
        quenda::playback::channel::Sender<quenda::playback::AudioSampleMessage> samples) override;

    // The service's own requests (timelines, render factor, parameters).
    rt::Task<base::Status> send_video(RendererRequest request);
    rt::Task<base::Status> send_audio(RendererRequest request);
    // The same request to the audio thread, then to the video thread; a closed queue stops at once.
    rt::Task<base::Status> send_both(RendererRequest request);

    RendererHandle(rt::mpsc::Sender<RendererRequest> audio_requests, rt::mpsc::Sender<RendererRequest> video_requests,
                   rt::ThreadJoinHandle<void> audio_thread, rt::ThreadJoinHandle<void> video_thread)
        : audio_requests_(std::move(audio_requests)),
          video_requests_(std::move(video_requests)),
          audio_thread_(std::move(audio_thread)),
          video_thread_(std::move(video_thread)) {}

private:
    rt::mpsc::Sender<RendererRequest> audio_requests_;
    rt::mpsc::Sender<RendererRequest> video_requests_;
    rt::ThreadJoinHandle<void> audio_thread_;
    rt::ThreadJoinHandle<void> video_thread_;
};

}  // namespace quenda::service::playback
