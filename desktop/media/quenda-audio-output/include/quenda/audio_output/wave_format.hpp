#pragma once

// The layer's own wave-format record and the two translations between it and stream
// configurations: which formats a stream can be opened in, and what a device's own (mix)
// format offers.

#include <array>
#include <cstdint>
#include <optional>

#include <quenda/audio_output/types.hpp>

namespace quenda::audio_output {

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

using Guid = std::array<std::uint8_t, 16>;
// The two sub-formats, as their sixteen bytes.
inline constexpr Guid kSubtypePcm{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr Guid kSubtypeIeeeFloat{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct WaveFormat {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t cb_size = 0;
    // The extensible part, read only when cb_size is 22 or more.
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    Guid sub_format{};
    friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// Buffer limits of a device for a format, in 100 ns units.
struct BufferLimits {
    std::int64_t min = 0;
    std::int64_t max = 0;
};

// None for a format no device of this layer plays (I8, I24, U16, U32, U64, F64).
[[nodiscard]] std::optional<WaveFormat> wave_format_for(SampleFormat format, std::uint16_t channels, SampleRate rate);

// None for a wave format this layer does not understand. Without limits the buffer range is
// {0, 4294967295}.
[[nodiscard]] std::optional<SupportedStreamConfig> mix_format_to_config(const WaveFormat& format,
                                                                       std::optional<BufferLimits> limits,
                                                                       Duration output_latency);

}  // namespace quenda::audio_output
