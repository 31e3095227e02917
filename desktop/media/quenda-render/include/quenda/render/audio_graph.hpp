#pragma once

// One media file's sound as the renderer plays it: a decoding source node, then voice
// enhancement, noise cancelling and volume, read from the last node. 48 kHz only.

#include <quenda/audio_filter/audio_graph_node.hpp>
#include <quenda/audio_filter_noise_cancelling/noise_cancelling_audio_filter.hpp>
#include <quenda/audio_filter_voice_enhancement/voice_enhancement_audio_filter.hpp>
#include <quenda/audio_filter_volume/volume_audio_filter.hpp>
#include <quenda/base/error.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/sample/audio.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quenda::render {

inline constexpr std::uint32_t kAudioGraphSampleRate = 48000;

// The decoder at the head of the graph: audio samples only, one per read.
class AudioGraphSource : public audio_filter::AudioGraphNode {
public:
    // Always the FFmpeg decoder, audio only, at the rate and layout given.
    static base::Result<std::shared_ptr<AudioGraphSource>> create(std::filesystem::path path, std::uint32_t rate,
                                                                  sample::ChannelLayout layout);
    AudioGraphSource(std::unique_ptr<decode::Decoder> decoder, std::uint32_t rate);

    base::Status seek(std::uint64_t position) override;
    audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override;

private:
    rt::BorrowCell<std::unique_ptr<decode::Decoder>> decoder_;
    std::uint32_t rate_;
};

// The filter settings last handed to the filters; nothing until the first seek.
struct AppliedAudioFilters {
    float volume = 0;
    float noise_cancelling_strength = 0;
    std::uint8_t noise_cancelling_mode = 0;
    // 2 while nothing has been applied.
    std::uint8_t voice_enhancement_enabled = 2;
};

// Which setters a seek with `wanted` calls, in their fixed order; `applied` takes the new
// values. Floats count as changed when unequal or either is NaN.
struct AudioFilterChanges {
    std::optional<float> volume;
    std::optional<float> noise_cancelling_strength;
    std::optional<audio_filter_noise_cancelling::NoiseCancellingModelKind> model;
    std::optional<bool> voice_enhancement_enabled;
    friend bool operator==(const AudioFilterChanges&, const AudioFilterChanges&) = default;
};
AudioFilterChanges apply_audio_filters(AppliedAudioFilters& applied, const AudioFilters& wanted,
                                       audio_filter_noise_cancelling::NoiseCancellingModelKind default_model);

// What an audio source reads its media through: the graph, or a stand-in in tests.
class AudioSourceGraph {
public:
    virtual ~AudioSourceGraph() = default;
    virtual base::Status seek(std::uint64_t position, const AudioFilters& filters) = 0;
    virtual audio_filter::ReadResult read(std::span<float> buffer) = 0;
    [[nodiscard]] virtual std::size_t channels() const = 0;
};

class AudioGraph final : public AudioSourceGraph {
public:
    // Fails before opening anything for a rate other than 48 kHz.
    static base::Result<std::unique_ptr<AudioGraph>> create(
        std::filesystem::path path, std::uint32_t rate, sample::ChannelLayout layout,
        const audio_filter_noise_cancelling::NoiseCancellingModels& models,
        audio_filter_noise_cancelling::NoiseCancellingModelKind default_model, std::optional<float> loudness);

    // Applies the changed settings, then seeks the chain to a frame index at 48 kHz.
    base::Status seek(std::uint64_t position, const AudioFilters& filters) override;
    // Reads the last node with the graph's channel count.
    audio_filter::ReadResult read(std::span<float> buffer) override;
    [[nodiscard]] std::size_t channels() const override { return channels_; }

private:
    AudioGraph() = default;

    std::shared_ptr<AudioGraphSource> source_;
    std::shared_ptr<audio_filter_voice_enhancement::VoiceEnhancementAudioFilter> voice_enhancement_;
    std::shared_ptr<audio_filter_noise_cancelling::NoiseCancellingAudioFilter> noise_cancelling_;
    std::shared_ptr<audio_filter_volume::VolumeAudioFilter> volume_;
    audio_filter::AudioGraphNodePtr tail_;
    rt::BorrowCell<AppliedAudioFilters> applied_;
    std::size_t channels_ = 1;
    audio_filter_noise_cancelling::NoiseCancellingModelKind default_model_{};
};

}  // namespace quenda::render
