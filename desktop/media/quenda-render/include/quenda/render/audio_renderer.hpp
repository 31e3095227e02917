#pragma once

// The audio output of the render pipeline: mono blocks of at most 1024 frames from a play
// position over the timeline, until the timeline's end.

#include <quenda/base/error.hpp>
#include <quenda/render/audio_frame.hpp>
#include <quenda/render/audio_range.hpp>
#include <quenda/render/audio_source.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/sample/audio.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace quenda::render {

inline constexpr std::uint64_t kAudioBlockFrames = 1024;

struct AudioRendererConfig {
    std::optional<std::filesystem::path> deep_filtering_model_path = std::nullopt;
    std::optional<std::filesystem::path> recurrent_model_path = std::nullopt;
    std::shared_ptr<shared_pool::ProducerPool> pool = nullptr;
    std::uint32_t sample_rate = kAudioGraphSampleRate;
    sample::ChannelLayout layout = sample::ChannelLayout::mono();
    audio_filter_noise_cancelling::NoiseCancellingModelKind default_noise_model{};
    // Idle sources are collected by this clock.
    rt::Clock clock = rt::Clock::real();
};

// A rendered block, immutable once made.
class RenderedAudioSample : public sample::NativeAudioSample {
public:
    RenderedAudioSample(AudioFrame frame, time::Time time, std::uint32_t sample_rate)
        : frame_(std::move(frame)), time_(time), sample_rate_(sample_rate) {}

    void prepare() const override {}
    [[nodiscard]] std::uint32_t sample_rate() const override { return sample_rate_; }
    [[nodiscard]] sample::ChannelLayout channel_layout() const override { return frame_.channel_layout(); }
    [[nodiscard]] time::Time time() const override { return time_; }
    [[nodiscard]] std::uint64_t frame_count() const override { return frame_.frames(); }
    [[nodiscard]] std::unique_ptr<sample::AudioSampleData> data() const override;

private:
    AudioFrame frame_;
    time::Time time_;
    std::uint32_t sample_rate_;
};

class AudioRenderer {
public:
    // Mono only: "AudioRenderer only supports mono audio at the moment".
    static base::Result<std::unique_ptr<AudioRenderer>> create(AudioRendererConfig config);

    // Moves the play position; a negative time is taken as 0 with a warning.
    void seek(double time);
    // The next block, or none once the position has reached the duration. A requested
    // time ahead of the position makes it jump there first; never backwards.
    base::Result<std::shared_ptr<const RenderedAudioSample>> render(const Timeline& timeline, double duration,
                                                                    std::optional<double> requested);
    [[nodiscard]] std::uint64_t position() const { return position_; }
    [[nodiscard]] std::uint32_t sample_rate() const { return sample_rate_; }

private:
    explicit AudioRenderer(AudioRendererConfig config);

    AudioSourceManager manager_;
    std::shared_ptr<shared_pool::ProducerPool> pool_;
    std::uint32_t sample_rate_;
    std::uint64_t position_ = 0;
};

}  // namespace quenda::render
