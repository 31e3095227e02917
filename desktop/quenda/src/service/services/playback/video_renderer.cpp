/*
 * Draws video frames on a thread of its own, driven by a request queue. The loop takes one request
 * at a time and passes it to a state object; a new Seek or a Render starts a burst that fills the
 * registered frame channel and then returns to the queue. Requests that arrive during a burst wait
 * for its end, which is why a burst is limited in time. Each message carries the generation of the
 * latest accepted Seek, and a closed channel ends the thread with success.
 */
#include "service/services/playback/renderer_request.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/services.hpp>

namespace quenda::service::playback {

namespace {

namespace r = quenda::render;
using quenda::playback::VideoFrameMessage;
using FrameSender = quenda::playback::channel::Sender<VideoFrameMessage>;

// The renderer's layer boxes as the frame's metadata carries them.
store::RenderVideoMetadata frame_metadata(std::vector<r::LayerBoundingBox> layers) {
    store::RenderVideoMetadata metadata;
    metadata.layers.reserve(layers.size());
    for (auto& box : layers) {
        metadata.layers.push_back(store::LayerBoundingBox{std::move(box.layer), box.x_ratio, box.y_ratio, box.width_ratio,
                                                          box.height_ratio, box.border_radius_ratio,
                                                          box.hide_on_cursor_overlap, box.lock_aspect_ratio});
    }
    return metadata;
}

// Checked only between frames, so one slow frame can overrun it.
constexpr rt::Duration kBurstBudget = std::chrono::milliseconds(8);
constexpr double kUrgentTolerance = 0.1;

struct VideoRendererThread {
    rt::Runtime& runtime;
    rt::Clock clock;
    std::unique_ptr<r::Renderer> renderer;
    // Starts at 0, and a Seek with the current value is ignored, so the first Seek needs another
    // number to take effect.
    std::uint32_t generation = 0;
    // Empty until a source is registered; send_end and burst dereference it unchecked and rely on
    // the test in render.
    std::optional<FrameSender> frames;
    std::optional<FrameSender> urgent_sender;
    // Must never be 0, because burst divides by it; handle turns a 0 into 1.
    std::uint64_t render_factor = 1;
    std::uint64_t frame_counter = 0;
    double target_time = 0.0;
    // True from a Seek until its first accepted frame has been offered to the urgent channel; a
    // Render request clears it too.
    bool urgent = false;

    enum class Next { Wait, End };

    Next closed() const {
        QLOG_INFO(kRenderTarget, "Video source channel closed, terminating renderer");
        return Next::End;
    }

    // A frame that fails to render or skip stops the burst with End, so the session does not
    // wait for it; the next generation tries again.
    Next failed(const base::Error& error) {
        QLOG_ERROR(kRenderTarget, "Video renderer error: {}", error.detailed());
        return send_end();
    }

    Next send_end() {
        if (!frames->blocking_send(VideoFrameMessage{VideoFrameMessage::EndOfStream{generation}})) return closed();
        return Next::Wait;
    }

    Next burst() {
        const auto start = clock.now();
        // The capacity test ends the burst when the channel is full, so the thread goes back to
        // its requests instead of blocking in the send.
        while (frames->capacity() >= 1 && clock.now() - start <= kBurstBudget) {
            // With factor 4 and the counter at 0 after a seek, frame 0 is drawn, frames 1 to 3 are
            // skipped and frame 4 is drawn.
            if (frame_counter % render_factor != 0) {
                auto skipped = runtime.block_on(renderer->skip_video_frame());
                ++frame_counter;
                if (!skipped) return failed(skipped.error());
                continue;
            }
            ++frame_counter;
            auto rendered = runtime.block_on(renderer->render_video_frame_with_metadata(target_time));
            if (!rendered) return failed(rendered.error());
            // An empty result means there are no more frames, which is reported as the end of this
            // generation and not as an error.
            if (!*rendered) return send_end();
            auto& [frame, layers] = **rendered;
            const double seconds = frame->time().as_seconds();
            // The first frame after a seek may lie slightly on either side of the target: for 5.0
            // s, a frame at 4.95 s is kept and one at 4.85 s is dropped. Without urgency, the
            // frame at 4.95 s is dropped as well, since it is before the target.
            if (urgent && std::abs(seconds - target_time) > kUrgentTolerance) {
                QLOG_DEBUG(kRenderTarget, "Skipping urgent video sample with time {}", seconds);
                continue;
            }
            if (!urgent && seconds < target_time) {
                QLOG_DEBUG(kRenderTarget, "Skipping video sample with time {}", seconds);
                continue;
            }
            // Built after the time checks, so dropped frames cost no metadata, and shared by the
            // urgent and the ordinary message.
            const quenda::playback::FrameMetadata metadata =
                std::make_shared<const store::RenderVideoMetadata>(frame_metadata(std::move(layers)));
            if (urgent && urgent_sender) {
                // The urgent copy is sent without waiting and may be lost; the same frame still
                // goes to the ordinary channel below.
                if (!urgent_sender->try_send(VideoFrameMessage{VideoFrameMessage::Sample{generation, frame, metadata}})) {
                    QLOG_WARN(kRenderTarget, "Error while sending urgent video sample, ignoring");
                }
                urgent = false;
            }
            if (!frames->blocking_send(VideoFrameMessage{VideoFrameMessage::Sample{generation, frame, metadata}})) {
                return closed();
            }
        }
        return Next::Wait;
    }

    Next render(double time, bool after_seek) {
        target_time = time;
        urgent = after_seek;
        if (!frames) {
            QLOG_WARN(kRenderTarget, "No video source registered, ignoring render request");
            return Next::Wait;
        }
        return burst();
    }

    Next handle(RendererRequest request) {
        using namespace renderer_request;
        if (auto* timeline = std::get_if<SetTimeline>(&request)) {
            renderer->set_timeline(std::move(timeline->timeline));
        } else if (auto* video = std::get_if<RegisterVideoSource>(&request)) {
            if (frames) {
                QLOG_WARN(kRenderTarget, "Video source already registered, ignoring new registration");
            } else {
                frames.emplace(std::move(video->sender));
                urgent_sender = std::move(video->urgent_sender);
            }
        } else if (std::holds_alternative<RegisterAudioSource>(request)) {
            QLOG_WARN(kRenderTarget, "Audio source registration request received in video renderer, ignoring");
        } else if (auto* parameter = std::get_if<SetParameter>(&request)) {
            if (parameter->key == "skip_transitions" && renderer->video()) {
                // Any value other than "true" turns the effects back on; other keys are ignored.
                renderer->video()->effects_disabled = parameter->value == "true";
            }
        } else if (auto* factor = std::get_if<SetRenderFactor>(&request)) {
            render_factor = factor->factor == 0 ? 1 : factor->factor;
        } else if (auto* seek = std::get_if<Seek>(&request)) {
            if (seek->generation == generation) return Next::Wait;
            renderer->seek(seek->time);
            // Set before the burst, so that its frames carry the new generation. Resetting the
            // counter makes the first frame after the seek a drawn one, whatever the render
            // factor.
            generation = seek->generation;
            frame_counter = 0;
            return render(seek->time, true);
        } else if (auto* next = std::get_if<Render>(&request)) {
            return render(next->time, false);
        } else {
            // Terminate is handled by this last branch, so a request type added to the variant
            // without a branch of its own would also end the thread.
            QLOG_DEBUG(kRenderTarget, "Video renderer termination request received, terminating renderer");
            return Next::End;
        }
        return Next::Wait;
    }
};

}  // namespace

base::Status run_video_renderer(r::RendererConfig config, rt::mpsc::Receiver<RendererRequest> requests) {
    auto runtime = rt::Runtime::current_thread(config.clock);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    // Copied out before the config is moved into the renderer, as the burst timer needs it too.
    const rt::Clock clock = config.clock;
    auto renderer = r::Renderer::create(std::move(config));
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    VideoRendererThread thread{*runtime, clock, std::move(*renderer), 0, std::nullopt, std::nullopt, 1, 0, 0.0, false};
    for (;;) {
        auto request = requests.blocking_recv();
        if (!request) {
            QLOG_DEBUG(kRenderTarget, "Video renderer request channel closed, terminating renderer");
            return {};
        }
        if (thread.handle(std::move(*request)) == VideoRendererThread::Next::End) return {};
    }
}

}  // namespace quenda::service::playback
