#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_adapter.hpp>

namespace quenda::audio_filter_noise_cancelling {

audio_filter::ReadResult DeepFilterAdapter::process_chunk(audio_filter::ChunkedAudioReader& /*reader*/,
                                                          std::size_t /*channels*/, std::span<float> /*buffer*/,
                                                          float /*strength*/) {
    return base::fail("deep-filtering model is not available in this build");
}

}  // namespace quenda::audio_filter_noise_cancelling
