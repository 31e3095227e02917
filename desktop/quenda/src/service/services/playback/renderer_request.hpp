#pragma once

// The requests of the playback service's two renderer threads and their thread bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <quenda/base/error.hpp>
#include <quenda/playback/channel.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/mpsc.hpp>

namespace quenda::service::playback {

inline constexpr const char* kRenderTarget = "quenda::service::services::playback::render";
inline constexpr std::size_t kRendererRequestCapacity = 8;

namespace renderer_request {
struct SetTimeline {
    quenda::render::Timeline timeline;
};
struct RegisterVideoSource {
    quenda::playback::channel::Sender<quenda::playback::VideoFrameMessage> sender;
    std::optional<quenda::playback::channel::Sender<quenda::playback::VideoFrameMessage>> urgent_sender;
};
struct RegisterAudioSource {
    quenda::playback::channel::Sender<quenda::playback::AudioSampleMessage> sender;
};
struct SetParameter {
    std::string key;
    std::string value;
};
struct SetRenderFactor {
    std::uint64_t factor = 1;
};
struct Seek {
    double time = 0.0;
    std::uint32_t generation = 0;
};
struct Render {
    double time = 0.0;
};
struct Terminate {};
}  // namespace renderer_request

using RendererRequest =
    std::variant<renderer_request::SetTimeline, renderer_request::RegisterVideoSource,
                 renderer_request::RegisterAudioSource, renderer_request::SetParameter,
                 renderer_request::SetRenderFactor, renderer_request::Seek, renderer_request::Render,
                 renderer_request::Terminate>;

// The video thread's body: renders on demand into the session's frame channel, one burst per
// Seek or Render, until the channel is full or 8 ms of `config.clock` have passed. Ends with
// success on Terminate, a closed request queue or a closed frame channel; with an error when
// the renderer cannot be built or cannot seek.
base::Status run_video_renderer(quenda::render::RendererConfig config, rt::mpsc::Receiver<RendererRequest> requests);

// The audio thread's body: the same protocol for sound, without urgent channel or render
// factor. The renderer must be built for mono audio (AudioOnly).
base::Status run_audio_renderer(quenda::render::RendererConfig config, rt::mpsc::Receiver<RendererRequest> requests);

}  // namespace quenda::service::playback
