#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/time/time.hpp>

namespace quenda::media_testing {

// A video frame held in memory: one plane (BGRA, RGBA) or the NV12 luma plane followed by
// its interleaved chroma plane, both with the same row stride.
class MemoryVideoSample : public sample::NativeVideoSample {
public:
    MemoryVideoSample(sample::VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                      std::uint32_t bytes_per_row, time::Time time, std::vector<std::uint8_t> bytes)
        : format_(format),
          width_(width),
          height_(height),
          bytes_per_row_(bytes_per_row),
          time_(time),
          bytes_(std::move(bytes)) {}

    [[nodiscard]] std::uint32_t width() const override { return width_; }
    [[nodiscard]] std::uint32_t height() const override { return height_; }
    [[nodiscard]] time::Time time() const override { return time_; }
    [[nodiscard]] std::unique_ptr<sample::VideoSampleData> data() const override;

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    sample::VideoSampleFormat format_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t bytes_per_row_;
    time::Time time_;
    std::vector<std::uint8_t> bytes_;
};

// A picture whose content moves a little with `index` (no scene cuts between neighbours).
sample::VideoSampleRef moving_video_sample(sample::VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                                           time::Time time, int index);
// Pseudo-random pixels: content an encoder cannot compress, so it spends its whole bit rate.
sample::VideoSampleRef noise_video_sample(sample::VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                                          time::Time time, std::uint32_t seed);
// One colour everywhere (red, green, blue; NV12 as BT.601 limited-range values).
sample::VideoSampleRef solid_video_sample(sample::VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                                          time::Time time, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// Interleaved audio in memory (a `sample::MemoryAudioSample`).
sample::AudioSampleRef audio_sample(std::vector<float> values, std::uint32_t channels, std::uint32_t rate,
                                    time::Time time);
// `frames` frames of a sine of `frequency` Hz and the given amplitude, starting at frame
// `first_frame` of the tone, the same value on every channel.
std::vector<float> sine_values(std::uint64_t first_frame, std::uint64_t frames, std::uint32_t channels,
                               std::uint32_t rate, double frequency, float amplitude);

}  // namespace quenda::media_testing
