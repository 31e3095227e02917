/*
 * Denoises mono audio one fixed-size chunk at a time. A call first makes sure that weights and
 * denoiser exist, then reads a chunk, scales it for the network, scales the result back and blends
 * it with earlier input. The denoiser and the last input chunk are kept between calls, so one
 * adapter should follow one stream in order.
 */
#include <quenda/audio_filter_noise_cancelling/lullnet/lullnet_adapter.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quenda::audio_filter_noise_cancelling {

using recurrent_denoiser::RecurrentDenoiser;
using recurrent_denoiser::RecurrentWeights;

LullNetAdapter::LullNetAdapter(SharedModelSlot<RecurrentWeights> slot) : slot_(std::move(slot)) {}

audio_filter::ReadResult LullNetAdapter::process_chunk(audio_filter::ChunkedAudioReader& reader, std::size_t channels,
                                                       std::span<float> buffer, float strength) {
    if (channels != 1) return base::fail("lullnet only supports mono audio (currently)");
    // The whole chunk is always written back; refuse a buffer that cannot take it before
    // anything is read.
    if (buffer.size() < kChunkFrames) {
        return base::fail(fmt::format("Buffer is too small. Requested {} samples, but buffer only has size {}",
                                      kChunkFrames, buffer.size()));
    }

    // Loading comes before the read, so a failed load consumes no audio. weights_ then stays empty
    // and the next call tries again.
    if (!weights_) {
        auto loaded = slot_.load_or_copy([](std::span<const std::uint8_t> bytes) -> base::Result<RecurrentWeights> {
            auto parsed = RecurrentWeights::parse(bytes);
            if (!parsed) return base::fail("Could not load model from bytes");
            return std::move(*parsed);
        });
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        weights_ = std::move(*loaded);
    }
    if (!denoiser_) denoiser_ = std::make_unique<RecurrentDenoiser>(*weights_);

    auto result = reader.read(kChunkFrames, 1, input_);
    if (!result) return result;
    const auto* data = std::get_if<audio_filter::AudioData>(&*result);
    // A result without audio data goes back unchanged, and neither the denoiser nor
    // previous_input_ moves on.
    if (data == nullptr) return result;

    // The denoiser takes whole frames, so a short read is padded with silence over whatever the
    // last call left in input_. The result still reports only the frames read.
    if (data->frames < kChunkFrames) std::fill(input_.begin() + static_cast<std::ptrdiff_t>(data->frames), input_.end(), 0.0F);
    for (std::size_t i = 0; i < kChunkFrames; ++i) scaled_input_[i] = input_[i] * kSampleScale;
    denoiser_->denoise_frame(output_, scaled_input_);
    for (std::size_t i = 0; i < kChunkFrames; ++i) buffer[i] = output_[i] / kSampleScale;
    // The dry part is the chunk before this one: strength 0.75 gives 0.75 of the denoised sample
    // plus 0.25 of the previous input.
    if (strength < kFullStrength) {
        for (std::size_t i = 0; i < kChunkFrames; ++i) {
            buffer[i] = buffer[i] * strength + previous_input_[i] * (1.0F - strength);
        }
    }
    // Must follow the blend, which still needs the older chunk.
    previous_input_ = input_;
    return result;
}

}  // namespace quenda::audio_filter_noise_cancelling
