/*
 * Runs the audio renderer on the calling thread, driven by a queue of requests. The loop blocks
 * for one request and handles it fully before taking the next, so the renderer, target time and
 * generation need no lock. Seek and Render both lead to a burst that renders ahead into the sample
 * channel until it is full, the time is used up or the stream ends. The thread ends on Terminate,
 * a closed request queue or a closed sample channel.
 */
#include "service/services/playback/renderer_request.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <quenda/log/log.hpp>

namespace quenda::service::playback {

namespace {

namespace r = quenda::render;
using quenda::playback::AudioSampleMessage;
using AudioSender = quenda::playback::channel::Sender<AudioSampleMessage>;

constexpr rt::Duration kAudioBurstBudget = std::chrono::milliseconds(8);

struct AudioRendererThread {
    rt::Clock clock;
    std::unique_ptr<r::Renderer> renderer;
    std::uint32_t generation = 0;
    // Empty until RegisterAudioSource arrives. burst() and send_end() use it unchecked, so
    // render() tests it first.
    std::optional<AudioSender> samples;
    double target_time = 0.0;

    enum class Next { Wait, End };

    static Next closed() {
        QLOG_INFO(kRenderTarget, "Audio source channel closed, terminating renderer");
        return Next::End;
    }

    // Marks the end under the current generation but keeps the thread waiting, since a later seek
    // can start the sound again.
    Next send_end() {
        if (!samples->blocking_send(AudioSampleMessage{AudioSampleMessage::EndOfStream{generation}})) return closed();
        return Next::Wait;
    }

    Next burst() {
        const auto start = clock.now();
        // Free room is checked first so that the sends below do not stall on a full channel. The
        // clock is read only between samples: one started at 7.9 ms is still finished, and the
        // burst stops at the next check past 8 ms.
        while (samples->capacity() >= 1 && clock.now() - start <= kAudioBurstBudget) {
            auto rendered = renderer->render_audio(target_time);
            if (!rendered) {
                // One unreadable file or missing noise model must not silence the preview
                // for good: End lets the session go on, the next generation tries again.
                QLOG_ERROR(kRenderTarget, "Audio renderer error: {}", rendered.error().detailed());
                return send_end();
            }
            if (!*rendered) return send_end();
            const double seconds = (*rendered)->time().as_seconds();
            // After a seek to 2.0 s a sample at 1.98 s is dropped and the loop goes on, while one
            // at exactly 2.0 s is sent. Dropped samples still use up the time budget.
            if (target_time > seconds) {
                QLOG_DEBUG(kRenderTarget, "Skipping audio sample with time {}", seconds);
                continue;
            }
            if (!samples->blocking_send(AudioSampleMessage{AudioSampleMessage::Sample{generation, *rendered}})) {
                return closed();
            }
        }
        return Next::Wait;
    }

    Next render(double time) {
        target_time = time;
        if (!samples) {
            QLOG_WARN(kRenderTarget, "No audio source registered, ignoring render request");
            return Next::Wait;
        }
        return burst();
    }

    Next handle(RendererRequest request) {
        using namespace renderer_request;
        if (auto* timeline = std::get_if<SetTimeline>(&request)) {
            renderer->set_timeline(std::move(timeline->timeline));
        } else if (std::holds_alternative<RegisterVideoSource>(request)) {
            QLOG_WARN(kRenderTarget, "Video source registration request received in audio renderer, ignoring");
        } else if (auto* audio = std::get_if<RegisterAudioSource>(&request)) {
            if (samples) {
                QLOG_WARN(kRenderTarget, "Audio source already registered, ignoring new registration");
            } else {
                samples.emplace(std::move(audio->sender));
            }
        } else if (auto* seek = std::get_if<Seek>(&request)) {
            // A seek repeated with the current generation is ignored. Otherwise the generation
            // changes before rendering, so the samples of this burst already carry the new number.
            if (seek->generation == generation) return Next::Wait;
            renderer->seek(seek->time);
            generation = seek->generation;
            return render(seek->time);
        } else if (auto* next = std::get_if<Render>(&request)) {
            return render(next->time);
        } else if (std::holds_alternative<Terminate>(request)) {
            QLOG_DEBUG(kRenderTarget, "Renderer termination request received, terminating renderer");
            return Next::End;
        }
        return Next::Wait;  // SetParameter and SetRenderFactor mean nothing for sound
    }
};

}  // namespace

base::Status run_audio_renderer(r::RendererConfig config, rt::mpsc::Receiver<RendererRequest> requests) {
    // Copied out because the config is moved into the renderer on the next line.
    const rt::Clock clock = config.clock;
    auto renderer = r::Renderer::create(std::move(config));
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    AudioRendererThread thread{clock, std::move(*renderer), 0, std::nullopt, 0.0};
    for (;;) {
        auto request = requests.blocking_recv();
        if (!request) {
            QLOG_DEBUG(kRenderTarget, "Audio renderer request channel closed, terminating renderer");
            return {};
        }
        if (thread.handle(std::move(*request)) == AudioRendererThread::Next::End) return {};
    }
}

}  // namespace quenda::service::playback
