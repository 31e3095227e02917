#pragma once

#include <quenda/audio_filter/audio_graph_node.hpp>
#include <quenda/audio_filter/chunked_audio_reader.hpp>
#include <quenda/webrtc_audio_processing/audio_processor.hpp>

#include <memory>
#include <optional>

namespace quenda::audio_filter_voice_enhancement {

constexpr float kTargetLoudnessLufs = -18.0F;
constexpr float kMinGainDb = -40.0F;
constexpr float kMaxGainDb = 40.0F;
constexpr std::size_t kChunkFrames = 480;

// The processing that brings speech of the given measured loudness (LUFS) toward -18 LUFS: a
// fixed gain, noise suppression that grows with it, the high-pass filter, the echo canceller
// and the adaptive gain control. Without a loudness, no fixed gain and light noise
// suppression. Logs the rule's outcome when a loudness is given.
webrtc_audio_processing::AudioProcessorConfig voice_enhancement_config(std::optional<float> loudness);
// The same rule without the log line, for callers that report it in their own words.
webrtc_audio_processing::AudioProcessorConfig voice_enhancement_rule(std::optional<float> loudness);

// The node on the audio source: when enabled, cleans mono speech with the WebRTC module in
// 10 ms chunks; otherwise, and for audio that is not mono, passes it through in the same
// chunks. Every read returns at most 480 frames.
class VoiceEnhancementAudioFilter : public audio_filter::AudioGraphNode {
public:
    static base::Result<std::shared_ptr<VoiceEnhancementAudioFilter>> create(audio_filter::AudioGraphNodePtr inner,
                                                                             std::optional<float> loudness);

    void set_enabled(bool enabled) { enabled_ = enabled; }
    bool enabled() const { return enabled_; }

    base::Status seek(std::uint64_t position) override;
    audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override;

    VoiceEnhancementAudioFilter(webrtc_audio_processing::AudioProcessor processor, audio_filter::AudioGraphNodePtr inner);

private:
    webrtc_audio_processing::AudioProcessor processor_;
    audio_filter::ChunkedAudioReader reader_;
    bool enabled_ = false;
};

}  // namespace quenda::audio_filter_voice_enhancement
