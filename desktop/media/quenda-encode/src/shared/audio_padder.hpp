#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/time/time.hpp>

namespace quenda::encode::shared {

// Audio the padder made: it owns its interleaved values.
class PaddedAudioSample : public sample::NativeAudioSample {
public:
    PaddedAudioSample(std::vector<float> data, std::int64_t time_value, std::int32_t timescale,
                      std::uint64_t frame_count, std::uint64_t channel_count, std::uint32_t sample_rate)
        : data_(std::move(data)),
          time_value_(time_value),
          timescale_(timescale),
          frame_count_(frame_count),
          channel_count_(channel_count),
          sample_rate_(sample_rate) {}

    void prepare() const override {}
    [[nodiscard]] std::uint32_t sample_rate() const override { return sample_rate_; }
    [[nodiscard]] sample::ChannelLayout channel_layout() const override;
    [[nodiscard]] time::Time time() const override { return {time_value_, timescale_}; }
    [[nodiscard]] std::uint64_t frame_count() const override { return frame_count_; }
    [[nodiscard]] std::unique_ptr<sample::AudioSampleData> data() const override {
        return std::make_unique<sample::SliceAudioSampleData>(data_);
    }

private:
    std::vector<float> data_;
    std::int64_t time_value_;
    std::int32_t timescale_;
    std::uint64_t frame_count_;
    std::uint64_t channel_count_;
    std::uint32_t sample_rate_;
};

// The per-channel values of a sample's first or last frame; a sample without frames has
// none.
base::Result<std::vector<float>> first_frame_values(const sample::NativeAudioSample& s);
base::Result<std::vector<float>> last_frame_values(const sample::NativeAudioSample& s);

// Keeps the amount of audio in step with the samples' timestamps: it sums where each
// sample starts against where the previous one ended, and once the difference passes 200
// frames it inserts a ramp (a gap) or crops the front of a sample with a crossfade (an
// overlap).
class AudioPadder {
public:
    // The samples to encode in place of `s`: one or two.
    std::vector<sample::AudioSampleRef> process(sample::AudioSampleRef s);

    [[nodiscard]] time::Int128 drift() const { return drift_; }

    static constexpr time::Int128 kThreshold = 200;

private:
    void remember(std::vector<float> last, const sample::NativeAudioSample& s);

    std::optional<std::vector<float>> last_values_;
    time::Time previous_time_;
    std::uint64_t previous_frames_ = 0;
    time::Int128 drift_ = 0;
};

}  // namespace quenda::encode::shared
