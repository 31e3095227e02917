#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quenda/shared_pool/producer.hpp>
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
    // The layout of a channel count: mono for 1, stereo for 2, other for the rest.
    static constexpr ChannelLayout from_count(std::uint32_t n) {
        return n == 1 ? mono() : n == 2 ? stereo() : other(n);
    }
    [[nodiscard]] constexpr std::uint32_t channels() const {
        return kind == Kind::Mono ? 1 : kind == Kind::Stereo ? 2 : count;
    }
    friend constexpr bool operator==(const ChannelLayout&, const ChannelLayout&) = default;
};

// For log lines and errors: "Mono", "Stereo", or "Custom(" and the channel count ")".
[[nodiscard]] std::string debug_text(const ChannelLayout& layout);

// The data view of an audio sample: its interleaved 32-bit float values.
class AudioSampleData {
public:
    virtual ~AudioSampleData() = default;
    // frames × channels values.
    [[nodiscard]] virtual std::span<const float> samples() const = 0;
    // The pool buffer holding the values, for samples made in one; none otherwise.
    [[nodiscard]] virtual const shared_pool::SharedBuffer* shared_buffer() const { return nullptr; }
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

// Interleaved 32-bit float audio held in memory.
class MemoryAudioSample : public NativeAudioSample {
public:
    MemoryAudioSample(std::vector<float> values, ChannelLayout layout, std::uint32_t rate, time::Time time)
        : values_(std::move(values)), layout_(layout), rate_(rate), time_(time) {}

    void prepare() const override {}
    [[nodiscard]] std::uint32_t sample_rate() const override { return rate_; }
    [[nodiscard]] ChannelLayout channel_layout() const override { return layout_; }
    [[nodiscard]] time::Time time() const override { return time_; }
    [[nodiscard]] std::uint64_t frame_count() const override {
        return layout_.channels() ? values_.size() / layout_.channels() : 0;
    }
    [[nodiscard]] std::unique_ptr<AudioSampleData> data() const override {
        return std::make_unique<SliceAudioSampleData>(values_);
    }

private:
    std::vector<float> values_;
    ChannelLayout layout_;
    std::uint32_t rate_;
    time::Time time_;
};

// The same audio at another time; everything else is read from the wrapped sample.
AudioSampleRef retime_audio_sample(AudioSampleRef sample, time::Time time);

// The audio of the sample from `start` on (a time value in the sample's own timescale): the
// frames that begin before it are left out and the first kept one gives the time; nothing
// when every frame begins before it. A sample that begins at or after `start` comes back as
// it is. The values are not copied.
std::optional<AudioSampleRef> audio_sample_from(AudioSampleRef sample, std::int64_t start);

}  // namespace quenda::sample
