#pragma once

// The playback service: previews one project's edited timeline in its own process. It follows
// the main process's store through a snapshot and sequenced patch records, renders video and
// audio on two renderer threads at the pace of its playback session, plays the sound and sends
// every preview frame by shared-memory reference with its playback status.

#include <filesystem>
#include <memory>

#include <quenda/base/error.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/store/model/services_state.hpp>

#include "endpoints.hpp"
#include "service/kinds.hpp"
#include "service/types.hpp"

namespace quenda::service {

namespace playback {

// The video thread's configuration: video only, 30 fps at `resolution`, the quality's scale
// and reduced-quality flags.
quenda::render::RendererConfig video_renderer_config(const store::PlaybackArgs& args,
                                                     std::shared_ptr<shared_pool::ProducerPool> pool);
// The audio thread's: mono at 48,000 Hz, the recurrent model by default.
quenda::render::RendererConfig audio_renderer_config(const endpoints::NoiseCancellingModelPaths& models,
                                                     std::shared_ptr<shared_pool::ProducerPool> pool);

// The two noise-model files of the resources folder. A missing one is logged as a warning and
// its path kept: nothing is opened until a segment with noise cancelling is read.
base::Result<endpoints::NoiseCancellingModelPaths> noise_model_paths();

rt::Task<base::Status> run_playback_handler(store::PlaybackArgs args, ServiceConnection<PlaybackKind> connection,
                                            rt::CancellationToken termination);

}  // namespace playback

namespace services {

class PlaybackService {
public:
    rt::Task<base::Status> run(store::PlaybackArgs args, ServiceConnection<PlaybackKind> connection,
                               rt::CancellationToken termination) {
        return playback::run_playback_handler(std::move(args), std::move(connection), std::move(termination));
    }
};

}  // namespace services
}  // namespace quenda::service
