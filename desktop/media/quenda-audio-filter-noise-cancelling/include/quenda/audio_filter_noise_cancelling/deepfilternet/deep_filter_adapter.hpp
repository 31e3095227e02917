#pragma once

#include <quenda/audio_filter/chunked_audio_reader.hpp>
#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_model.hpp>
#include <quenda/audio_filter_noise_cancelling/shared_model_slot.hpp>

#include <array>
#include <optional>

namespace quenda::audio_filter_noise_cancelling {

using deepfilternet::DeepFilterModel;

// The deep-filtering model's path through the noise-cancelling filter: one 480-frame mono
// chunk per call, enhanced by the filter's own copy of the model (built once per slot) and
// mixed with the previous chunk's input by the strength.
class DeepFilterAdapter {
public:
    static constexpr std::size_t kChunkFrames = 480;
    static constexpr float kFullStrength = 0.99F;

    explicit DeepFilterAdapter(SharedModelSlot<DeepFilterModel> slot) : slot_(std::move(slot)) {}

    // The options every filter builds the model with.
    static deepfilternet::DeepFilterOptions options();

    // Always writes 480 samples (also for a short last chunk, whose frame count is returned as
    // read); a shorter destination is refused before anything is read.
    audio_filter::ReadResult process_chunk(audio_filter::ChunkedAudioReader& reader, std::size_t channels,
                                           std::span<float> buffer, float strength);

private:
    SharedModelSlot<DeepFilterModel> slot_;
    std::optional<DeepFilterModel> model_;
    std::array<float, 2 * kChunkFrames> input_{};
    std::array<float, 2 * kChunkFrames> previous_input_{};
    std::array<float, kChunkFrames> enhanced_{};
};

}  // namespace quenda::audio_filter_noise_cancelling
