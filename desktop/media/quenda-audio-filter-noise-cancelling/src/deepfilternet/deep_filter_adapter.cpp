#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_adapter.hpp>

#include <quenda/base/fatal.hpp>

#include <algorithm>
#include <utility>

namespace quenda::audio_filter_noise_cancelling {

deepfilternet::DeepFilterOptions DeepFilterAdapter::options() { return deepfilternet::DeepFilterOptions{}; }

audio_filter::ReadResult DeepFilterAdapter::process_chunk(audio_filter::ChunkedAudioReader& reader,
                                                          std::size_t channels, std::span<float> buffer,
                                                          float strength) {
    if (channels != 1) base::fatal("deepfilternet only supports mono audio (currently)");
    if (buffer.size() < kChunkFrames * channels) return base::fail("Destination buffer is too small");

    if (!model_) {
        auto loaded = slot_.load_or_copy([](std::span<const std::uint8_t> bytes) -> base::Result<DeepFilterModel> {
            auto files = deepfilternet::read_model_archive(bytes);
            if (!files) return std::unexpected(std::move(files.error()));
            return DeepFilterModel::create(std::move(*files), options());
        });
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        model_.emplace(std::move(*loaded));
    }

    auto result = reader.read(kChunkFrames, channels, input_);
    if (!result) return result;
    const auto* data = std::get_if<audio_filter::AudioData>(&*result);
    if (data == nullptr) return result;

    const std::size_t samples = kChunkFrames * channels;
    std::fill(input_.begin() + static_cast<std::ptrdiff_t>(data->frames * channels),
              input_.begin() + static_cast<std::ptrdiff_t>(samples), 0.0F);
    enhanced_.fill(0.0F);
    auto lsnr = model_->process_frame(std::span<const float>(input_).first(samples), std::span(enhanced_).first(samples));
    if (!lsnr) return std::unexpected(std::move(lsnr.error()));

    std::copy_n(enhanced_.begin(), samples, buffer.begin());
    if (strength < kFullStrength) {
        for (std::size_t i = 0; i < samples; ++i) {
            buffer[i] = buffer[i] * strength + previous_input_[i] * (1.0F - strength);
        }
    }
    previous_input_ = input_;
    return result;
}

}  // namespace quenda::audio_filter_noise_cancelling
