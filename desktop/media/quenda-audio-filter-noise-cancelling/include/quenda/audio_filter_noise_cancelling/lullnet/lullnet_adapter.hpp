#pragma once

#include <quenda/audio_filter/chunked_audio_reader.hpp>
#include <quenda/audio_filter_noise_cancelling/shared_model_slot.hpp>
#include <quenda/recurrent_denoiser/denoiser.hpp>

#include <array>
#include <memory>
#include <optional>

namespace quenda::audio_filter_noise_cancelling {

// The recurrent model's path through the noise-cancelling filter: one 480-frame mono chunk per
// call, denoised and mixed with the unprocessed signal by the strength. The denoiser's output
// lags its input by one chunk, so the unprocessed samples it is mixed with are those of the
// previous call.
class LullNetAdapter {
public:
    static constexpr std::size_t kChunkFrames = 480;
    static constexpr float kSampleScale = 32767.0F;
    static constexpr float kFullStrength = 0.99F;

    explicit LullNetAdapter(SharedModelSlot<recurrent_denoiser::RecurrentWeights> slot);

    // Always writes 480 samples to the buffer (also for a short last chunk, whose frames count
    // is returned as read).
    audio_filter::ReadResult process_chunk(audio_filter::ChunkedAudioReader& reader, std::size_t channels,
                                           std::span<float> buffer, float strength);

private:
    SharedModelSlot<recurrent_denoiser::RecurrentWeights> slot_;
    std::optional<recurrent_denoiser::RecurrentWeights> weights_;
    std::unique_ptr<recurrent_denoiser::RecurrentDenoiser> denoiser_;
    std::array<float, kChunkFrames> input_{};
    std::array<float, kChunkFrames> previous_input_{};
    std::array<float, kChunkFrames> scaled_input_{};
    std::array<float, kChunkFrames> output_{};
};

}  // namespace quenda::audio_filter_noise_cancelling
