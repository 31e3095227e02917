/*
 * Puts noise cancelling between an audio source and its consumer. Each read either passes the
 * source through or hands the shared reader to the adapter of the selected model, depending on
 * strength and channel count. Both adapters and the pass-through path pull from the same reader,
 * so switching between them continues at the current position.
 */
#include <quenda/audio_filter_noise_cancelling/noise_cancelling_audio_filter.hpp>

#include <quenda/log/log.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quenda::audio_filter_noise_cancelling {

namespace {

constexpr std::string_view kTarget = "quenda_audio_filter_noise_cancelling";

// The path is relative, so it resolves against the working directory of the process.
std::filesystem::path default_model_path(std::string_view file) {
    return std::filesystem::path("desktop") / "media" / "quenda-audio-filter-noise-cancelling" / "models" / file;
}

}  // namespace

NoiseCancellingModels NoiseCancellingModels::create(std::optional<std::filesystem::path> deepfilternet_path,
                                                    std::optional<std::filesystem::path> lullnet_path) {
    auto deep = deepfilternet_path ? std::move(*deepfilternet_path) : default_model_path(kDeepFilterModelFile);
    auto rnn = lullnet_path ? std::move(*lullnet_path) : default_model_path(kRecurrentModelFile);
    // The paths are logged before they are moved into the slots. The files themselves are read
    // later, when an adapter first needs its model.
    QLOG_INFO(kTarget, "Loading DeepFilterNet model from {}", deep.string());
    QLOG_INFO(kTarget, "Loading LullNet model from {}", rnn.string());
    return NoiseCancellingModels{SharedModelSlot<DeepFilterModel>(std::move(deep)),
                                 SharedModelSlot<recurrent_denoiser::RecurrentWeights>(std::move(rnn))};
}

// The adapters take copies of the slots, so filters made from the same models can share one loaded
// model while each keeps its own audio state.
NoiseCancellingAudioFilter::NoiseCancellingAudioFilter(const NoiseCancellingModels& models,
                                                       audio_filter::AudioGraphNodePtr inner)
    : deep_filter_(models.deepfilternet), lullnet_(models.lullnet), reader_(std::move(inner)) {}

void NoiseCancellingAudioFilter::set_strength(float strength) {
    // A strength that is not a number would turn the audio into noise of its own; it counts as
    // out of range and as no cancelling.
    if (std::isnan(strength)) {
        QLOG_WARN(kTarget, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping");
        strength_ = 0.0F;
        return;
    }
    if (strength < 0.0F || strength > 1.0F) {
        QLOG_WARN(kTarget, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping");
    }
    // For example, 1.5 becomes 1.0 and -0.2 becomes 0.0, while both bounds are accepted without a
    // warning.
    strength_ = std::clamp(strength, 0.0F, 1.0F);
}

base::Status NoiseCancellingAudioFilter::seek(std::uint64_t position) { return reader_.seek(position); }

audio_filter::ReadResult NoiseCancellingAudioFilter::read(std::size_t channels, std::span<float> buffer) {
    // The bypass comes before the channel check, so a filter that is turned down passes stereo
    // through without the warning.
    if (strength_ < kBypassThreshold) return reader_.read(kPassThroughFrames, channels, buffer);
    if (channels == 1) {
        switch (model_) {
            case NoiseCancellingModelKind::DeepFilterNet: return deep_filter_.process_chunk(reader_, 1, buffer, strength_);
            case NoiseCancellingModelKind::LullNet: return lullnet_.process_chunk(reader_, 1, buffer, strength_);
        }
    }
    QLOG_WARN(kTarget, "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling");
    return reader_.read(kPassThroughFrames, channels, buffer);
}

}  // namespace quenda::audio_filter_noise_cancelling
