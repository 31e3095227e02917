/*
 * Presents a block of microphone audio as a native audio sample that owns its pool buffer; data()
 * builds its result on a span over that buffer.
 */
#pragma once

// One captured microphone packet: 32-bit float frames, interleaved, kept in the pool buffer
// they were copied into.

#include <cstdint>
#include <memory>

#include <quenda/sample/audio.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/time/time.hpp>

namespace quenda::capture::pulse {

class MicrophoneSample final : public sample::NativeAudioSample {
public:
    // A frame is one float per channel: 480 stereo frames are 960 floats, or 3,840 bytes.
    MicrophoneSample(std::unique_ptr<shared_pool::SharedBuffer> buffer, time::Time time, std::uint64_t frames,
                     std::uint32_t channels, std::uint32_t sample_rate)
        : buffer_(std::move(buffer)), time_(time), frames_(frames), channels_(channels), sample_rate_(sample_rate) {}

    // Nothing is left to do: the session fills the buffer before it makes the sample.
    void prepare() const override {}
    [[nodiscard]] std::uint32_t sample_rate() const override { return sample_rate_; }
    [[nodiscard]] sample::ChannelLayout channel_layout() const override;
    [[nodiscard]] time::Time time() const override { return time_; }
    [[nodiscard]] std::uint64_t frame_count() const override { return frames_; }
    [[nodiscard]] std::unique_ptr<sample::AudioSampleData> data() const override;

private:
    std::unique_ptr<shared_pool::SharedBuffer> buffer_;
    time::Time time_;
    std::uint64_t frames_;
    // Must be 1 or 2, as channel_layout ends the process on any other count.
    std::uint32_t channels_;
    std::uint32_t sample_rate_;
};

}  // namespace quenda::capture::pulse
