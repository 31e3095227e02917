#pragma once

// Turns whatever the playback path delivers into 32-bit float audio at the device's rate and
// channel count, handed out in exactly the quantity asked for. Used on the render thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <quenda/audio_sink/playback_audio_source.hpp>
#include <quenda/base/error.hpp>

namespace quenda::audio_sink {

inline constexpr const char* kResamplerTarget = "quenda_audio_sink::resampler";
// The graph hands out blocks of exactly this many frames.
inline constexpr std::uint32_t kBlockFrames = 1024;

class OutputResampler {
public:
    OutputResampler(std::uint32_t target_sample_rate, std::uint16_t target_channels, PlaybackAudioSourceRef source);
    ~OutputResampler();
    OutputResampler(OutputResampler&&) noexcept;
    OutputResampler& operator=(OutputResampler&&) noexcept;

    // Fills `destination` with interleaved floats; the count written is below its size when
    // the source has nothing more at this moment.
    base::Result<std::size_t> read(std::span<float> destination);

    [[nodiscard]] bool configured() const;

    // The output frame capacity for `samples` input frames at the ratio out/in.
    static std::uint64_t output_capacity(std::uint32_t in_rate, std::uint32_t out_rate, std::uint64_t samples);

    struct Converter;

private:
    std::uint32_t target_sample_rate_;
    std::uint16_t target_channels_;
    PlaybackAudioSourceRef source_;
    std::unique_ptr<Converter> converter_;
    // The block being copied out (one block of the graph's output), none between blocks.
    std::optional<std::vector<float>> pending_;
    std::size_t pending_offset_ = 0;
};

}  // namespace quenda::audio_sink
