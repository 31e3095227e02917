#pragma once

#include <quenda/audio_filter/audio_graph_node.hpp>
#include <quenda/audio_filter/chunked_audio_reader.hpp>
#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_adapter.hpp>
#include <quenda/audio_filter_noise_cancelling/lullnet/lullnet_adapter.hpp>
#include <quenda/audio_filter_noise_cancelling/shared_model_slot.hpp>

#include <filesystem>
#include <optional>

namespace quenda::audio_filter_noise_cancelling {

inline constexpr std::string_view kDeepFilterModelFile = "deepfilternet.tar.gz";
inline constexpr std::string_view kRecurrentModelFile = "nnnoiseless.rnn";

enum class NoiseCancellingModelKind { DeepFilterNet = 0, LullNet = 1 };

// The two noise models, each loaded once and shared by every filter built from this value.
struct NoiseCancellingModels {
    SharedModelSlot<DeepFilterModel> deepfilternet;
    SharedModelSlot<recurrent_denoiser::RecurrentWeights> lullnet;

    // A missing path means the file in the component's "models" folder, relative to the working
    // directory. Opens nothing.
    static NoiseCancellingModels create(std::optional<std::filesystem::path> deepfilternet_path,
                                        std::optional<std::filesystem::path> lullnet_path);
};

// Removes background noise from mono audio with the chosen model, mixed with the unprocessed
// signal by the strength; below a strength of 0.05 it passes audio through.
class NoiseCancellingAudioFilter : public audio_filter::AudioGraphNode {
public:
    static constexpr float kBypassThreshold = 0.05F;
    static constexpr std::size_t kPassThroughFrames = 1024;

    NoiseCancellingAudioFilter(const NoiseCancellingModels& models, audio_filter::AudioGraphNodePtr inner);

    void set_model(NoiseCancellingModelKind model) { model_ = model; }
    void set_strength(float strength);
    NoiseCancellingModelKind model() const { return model_; }
    float strength() const { return strength_; }

    base::Status seek(std::uint64_t position) override;
    audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override;

private:
    DeepFilterAdapter deep_filter_;
    LullNetAdapter lullnet_;
    audio_filter::ChunkedAudioReader reader_;
    float strength_ = 0.0F;
    NoiseCancellingModelKind model_ = NoiseCancellingModelKind::LullNet;
};

}  // namespace quenda::audio_filter_noise_cancelling
