#pragma once

#include <quenda/audio_filter/audio_graph_node.hpp>

namespace quenda::audio_filter_volume {

// The last node of the audio graph: scales every sample by the clip's volume. Reads its inner
// node directly, so it returns whatever the inner node returns.
class VolumeAudioFilter : public audio_filter::AudioGraphNode {
public:
    explicit VolumeAudioFilter(audio_filter::AudioGraphNodePtr inner);

    // A level of 0 is unity; every 10 units multiply the factor by ten.
    void set_gain(float level);
    float gain() const { return gain_; }

    base::Status seek(std::uint64_t position) override;
    audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override;

private:
    audio_filter::AudioGraphNodePtr inner_;
    float gain_ = 1.0F;
};

}  // namespace quenda::audio_filter_volume
