#pragma once

#include <quenda/audio_filter/chunked_audio_reader.hpp>
#include <quenda/audio_filter_noise_cancelling/shared_model_slot.hpp>

namespace quenda::audio_filter_noise_cancelling {

// The deep-filtering model. This build has none: the slot exists so that the filter and the
// renderer keep their shape, and every processed read reports the model as unavailable.
struct DeepFilterModel {};

class DeepFilterAdapter {
public:
    explicit DeepFilterAdapter(SharedModelSlot<DeepFilterModel> slot) : slot_(std::move(slot)) {}

    // Fails before anything is taken from the reader.
    audio_filter::ReadResult process_chunk(audio_filter::ChunkedAudioReader& reader, std::size_t channels,
                                           std::span<float> buffer, float strength);

private:
    SharedModelSlot<DeepFilterModel> slot_;
};

}  // namespace quenda::audio_filter_noise_cancelling
