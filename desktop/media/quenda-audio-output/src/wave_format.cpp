/*
 * Translates in both directions between the layer's sample formats and Windows wave format
 * descriptions. wave_format_for finds a format's row in a fixed table and derives the byte counts
 * from it, while mix_format_to_config reads a description through sample_format_of and turns
 * buffer limits into frames. Both answer nullopt for what they cannot express. The directions are
 * not mirror images: reading also accepts the plain float tag and 8- or 16-bit extensible PCM,
 * which the table never produces.
 */
#include <quenda/audio_output/wave_format.hpp>

namespace quenda::audio_output {

namespace {

struct WaveRow {
    SampleFormat format;
    std::uint16_t tag;
    std::uint16_t bytes;
    std::uint16_t cb_size;
    Guid sub_format;
};

// A format without a row has no wave format. Rows wider than 16 bits use the extensible tag, whose
// 22 extra bytes carry the sub-format that tells I32 from F32.
constexpr std::array<WaveRow, 5> kWaveRows{{{SampleFormat::U8, kWaveFormatPcm, 1, 0, kSubtypePcm},
                                             {SampleFormat::I16, kWaveFormatPcm, 2, 0, kSubtypePcm},
                                             {SampleFormat::I32, kWaveFormatExtensible, 4, 22, kSubtypePcm},
                                             {SampleFormat::I64, kWaveFormatExtensible, 8, 22, kSubtypePcm},
                                             {SampleFormat::F32, kWaveFormatExtensible, 4, 22, kSubtypeIeeeFloat}}};

std::optional<SampleFormat> sample_format_of(const WaveFormat& format) {
    if (format.format_tag == kWaveFormatPcm && format.bits_per_sample == 8) return SampleFormat::U8;
    if (format.format_tag == kWaveFormatPcm && format.bits_per_sample == 16) return SampleFormat::I16;
    if (format.format_tag == kWaveFormatIeeeFloat && format.bits_per_sample == 32) return SampleFormat::F32;
    // Past this point the sub-format decides, so 32-bit PCM becomes I32 here although it is
    // refused under the plain PCM tag.
    if (format.format_tag != kWaveFormatExtensible) return std::nullopt;
    if (format.sub_format == kSubtypePcm) {
        switch (format.bits_per_sample) {
            case 8: return SampleFormat::U8;
            case 16: return SampleFormat::I16;
            case 32: return SampleFormat::I32;
            case 64: return SampleFormat::I64;
            default: return std::nullopt;
        }
    }
    if (format.sub_format == kSubtypeIeeeFloat && format.bits_per_sample == 32) return SampleFormat::F32;
    return std::nullopt;
}

// A unit is 100 ns. Multiplying before dividing keeps the fraction until the end, where it is cut
// off: 30'000 units at 48000 Hz are 30'000 * 4'800'000 / 1'000'000'000 = 144 frames.
std::uint32_t frames_of_units(std::int64_t units, std::uint32_t rate) {
    return static_cast<std::uint32_t>(units * (static_cast<std::int64_t>(rate) * 100) / 1'000'000'000);
}

}  // namespace

std::optional<WaveFormat> wave_format_for(SampleFormat format, std::uint16_t channels, SampleRate rate) {
    for (const auto& row : kWaveRows) {
        if (row.format != format) continue;
        WaveFormat wave;
        wave.format_tag = row.tag;
        wave.channels = channels;
        wave.samples_per_sec = rate;
        wave.block_align = static_cast<std::uint16_t>(channels * row.bytes);
        wave.avg_bytes_per_sec = rate * channels * row.bytes;
        wave.bits_per_sample = static_cast<std::uint16_t>(row.bytes * 8);
        wave.cb_size = row.cb_size;
        wave.valid_bits_per_sample = wave.bits_per_sample;
        wave.channel_mask = 0;
        wave.sub_format = row.sub_format;
        return wave;
    }
    return std::nullopt;
}

std::optional<SupportedStreamConfig> mix_format_to_config(const WaveFormat& format, std::optional<BufferLimits> limits,
                                                          Duration output_latency) {
    const auto sample_format = sample_format_of(format);
    if (!sample_format) return std::nullopt;
    // Without limits the range stays fully open, from zero to the largest 32-bit value.
    SupportedBufferSize buffer{SupportedBufferSize::Range{0, 4294967295U}};
    if (limits) {
        buffer.range = SupportedBufferSize::Range{frames_of_units(limits->min, format.samples_per_sec),
                                                  frames_of_units(limits->max, format.samples_per_sec)};
    }
    return SupportedStreamConfig{format.channels, format.samples_per_sec, buffer, *sample_format, output_latency};
}

}  // namespace quenda::audio_output
