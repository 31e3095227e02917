#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <quenda/time/time.hpp>

namespace quenda::sample {

// The channels of an audio sample: one, two, or a count of three or more.
struct ChannelLayout {
    enum class Kind : std::uint8_t { Mono, Stereo, Other };
    Kind kind = Kind::Mono;
    std::uint32_t count = 1;

    static constexpr ChannelLayout mono() { return {Kind::Mono, 1}; }
    static constexpr ChannelLayout stereo() { return {Kind::Stereo, 2}; }
    static constexpr ChannelLayout other(std::uint32_t n) { return {Kind::Other, n}; }
    [[nodiscard]] constexpr std::uint32_t channels() const {
        return kind == Kind::Mono ? 1 : kind == Kind::Stereo ? 2 : count;
    }
    friend constexpr bool operator==(const ChannelLayout&, const ChannelLayout&) = default;
};

// The data view of an audio sample: its interleaved 32-bit float values.
class AudioSampleData {
public:
    virtual ~AudioSampleData() = default;
    // frames × channels values.
    [[nodiscard]] virtual std::span<const float> samples() const = 0;
};

// A view over a contiguous list of floats that its owner keeps alive.
class SliceAudioSampleData : public AudioSampleData {
public:
    explicit SliceAudioSampleData(std::span<const float> values) : values_(values) {}
    [[nodiscard]] std::span<const float> samples() const override { return values_; }

private:
    std::span<const float> values_;
};

// A block of audio, 32-bit float with interleaved channels, wherever its producer keeps it.
class NativeAudioSample {
public:
    virtual ~NativeAudioSample() = default;
    // Checks or readies the data; called before the layout is read.
    virtual void prepare() const = 0;
    [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;
    [[nodiscard]] virtual ChannelLayout channel_layout() const = 0;
    [[nodiscard]] virtual time::Time time() const = 0;
    // Frames: one value per channel each.
    [[nodiscard]] virtual std::uint64_t frame_count() const = 0;
    [[nodiscard]] virtual std::unique_ptr<AudioSampleData> data() const = 0;
};

using AudioSampleRef = std::shared_ptr<const NativeAudioSample>;

// The same audio at another time; everything else is read from the wrapped sample.
AudioSampleRef retime_audio_sample(AudioSampleRef sample, time::Time time);

}  // namespace quenda::sample
