// The layer's value types, wave formats and error texts.

#include <gtest/gtest.h>

#include <quenda/audio_output/errors.hpp>
#include <quenda/audio_output/types.hpp>
#include <quenda/audio_output/wave_format.hpp>

namespace {

namespace ao = quenda::audio_output;
using ao::SampleFormat;
using namespace std::chrono_literals;

// Runs eleven formats through wave_format_for and checks the derived fields against the depth in
// bits, whereas the implementation computes them from a width in bytes.
TEST(OutputWaveFormat, OnlyFiveFormatsHaveAWaveFormat) {
    struct Row {
        SampleFormat format;
        bool exists;
        std::uint16_t tag;
        std::uint16_t bits;
        std::uint16_t cb_size;
    };
    // Rows marked false expect no wave format at all; their zeros are placeholders that are never
    // compared.
    const Row rows[] = {
        {SampleFormat::U8, true, ao::kWaveFormatPcm, 8, 0},         {SampleFormat::I16, true, ao::kWaveFormatPcm, 16, 0},
        {SampleFormat::I32, true, ao::kWaveFormatExtensible, 32, 22}, {SampleFormat::I64, true, ao::kWaveFormatExtensible, 64, 22},
        {SampleFormat::F32, true, ao::kWaveFormatExtensible, 32, 22}, {SampleFormat::F64, false, 0, 0, 0},
        {SampleFormat::U16, false, 0, 0, 0},                          {SampleFormat::U32, false, 0, 0, 0},
        {SampleFormat::U64, false, 0, 0, 0},                          {SampleFormat::I8, false, 0, 0, 0},
        {SampleFormat::I24, false, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(ao::debug_text(row.format)));
        const auto wave = ao::wave_format_for(row.format, 2, 48000);
        // Stops the test on a mismatch, so the field checks below run just for formats that have a
        // wave format and were expected to have one.
        ASSERT_EQ(wave.has_value(), row.exists);
        if (!wave) continue;
        EXPECT_EQ(wave->format_tag, row.tag);
        EXPECT_EQ(wave->bits_per_sample, row.bits);
        EXPECT_EQ(wave->cb_size, row.cb_size);
        // Two channels of 32 bits give 2 * 32 / 8 = 8 bytes per frame, and at 48000 frames per
        // second 384000 bytes.
        EXPECT_EQ(wave->block_align, 2 * row.bits / 8);
        EXPECT_EQ(wave->avg_bytes_per_sec, 48000u * 2 * row.bits / 8);
        // The mask stays zero for the extensible formats too, so no speaker positions are
        // assigned.
        EXPECT_EQ(wave->channel_mask, 0u);
    }
    // F32 and I32 agree in tag, depth and extra size, so the rows above cannot tell them apart;
    // the sub-format is what does.
    EXPECT_EQ(ao::wave_format_for(SampleFormat::F32, 2, 48000)->sub_format, ao::kSubtypeIeeeFloat);
}

TEST(OutputWaveFormat, MixFormatsMapByTagAndDepth) {
    // Sets just the fields that mix_format_to_config reads for a plain tag. The frame size and
    // byte rate can stay unset because the mapping does not look at them.
    auto pcm = [](std::uint16_t bits) {
        ao::WaveFormat wave{};
        wave.format_tag = ao::kWaveFormatPcm;
        wave.bits_per_sample = bits;
        wave.channels = 2;
        wave.samples_per_sec = 48000;
        return wave;
    };
    // Starts from the I32 wave format to get the extensible tag, then replaces sub-format and
    // depth. The frame size still belongs to 32-bit samples, which does not matter because the
    // mapping ignores it.
    auto extensible = [](ao::Guid sub, std::uint16_t bits) {
        auto wave = *ao::wave_format_for(SampleFormat::I32, 2, 48000);
        wave.sub_format = sub;
        wave.bits_per_sample = bits;
        return wave;
    };
    // The same 32-bit description with the float tag: F32 here, while pcm(32) below maps to
    // nothing.
    ao::WaveFormat ieee = pcm(32);
    ieee.format_tag = ao::kWaveFormatIeeeFloat;
    struct Row {
        ao::WaveFormat wave;
        std::optional<SampleFormat> expected;
    };
    // The pairs to compare are those with equal depth: 32 bits are refused as plain PCM, I32 as
    // extensible PCM and F32 as extensible float. Depths of 24 for PCM and 64 for float are
    // refused although the layer has I24 and F64, because no case maps to them.
    const Row rows[] = {{pcm(8), SampleFormat::U8},
                        {pcm(16), SampleFormat::I16},
                        {pcm(32), std::nullopt},
                        {ieee, SampleFormat::F32},
                        {extensible(ao::kSubtypePcm, 8), SampleFormat::U8},
                        {extensible(ao::kSubtypePcm, 16), SampleFormat::I16},
                        {extensible(ao::kSubtypePcm, 24), std::nullopt},
                        {extensible(ao::kSubtypePcm, 32), SampleFormat::I32},
                        {extensible(ao::kSubtypePcm, 64), SampleFormat::I64},
                        {extensible(ao::kSubtypeIeeeFloat, 32), SampleFormat::F32},
                        {extensible(ao::kSubtypeIeeeFloat, 64), std::nullopt},
                        {extensible(ao::Guid{}, 32), std::nullopt}};
    for (const auto& row : rows) {
        // The latency is not part of the wave format; the caller's 5 ms must come out unchanged.
        const auto config = ao::mix_format_to_config(row.wave, std::nullopt, 5ms);
        ASSERT_EQ(config.has_value(), row.expected.has_value()) << row.wave.bits_per_sample;
        if (!config) continue;
        EXPECT_EQ(config->sample_format, *row.expected);
        EXPECT_EQ(config->channels, 2);
        EXPECT_EQ(config->sample_rate, 48000u);
        EXPECT_EQ(config->output_latency, 5ms);
        // With no limits passed, the buffer range must be the widest one and not an empty one.
        EXPECT_EQ(config->buffer_size, (ao::SupportedBufferSize{ao::SupportedBufferSize::Range{0, 4294967295U}}));
    }
}

// Limits come in units of 100 ns: 30'000 are 3 ms, or 144 frames at 48000 Hz, and 2'000'000 are
// 200 ms, or 9600 frames.
TEST(OutputWaveFormat, BufferLimitsBecomeFrames) {
    const auto wave = *ao::wave_format_for(SampleFormat::F32, 2, 48000);
    const auto config = ao::mix_format_to_config(wave, ao::BufferLimits{30'000, 2'000'000}, 0ns);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->buffer_size, (ao::SupportedBufferSize{ao::SupportedBufferSize::Range{144, 9600}}));
}

TEST(OutputTypes, SizesDurationsAndInstants) {
    // 480 frames of 8 bytes are 3840 bytes, which hold 960 four-byte samples.
    EXPECT_EQ(ao::buffer_samples(480, 8, SampleFormat::F32), 960u);
    // An I24 sample occupies a full four bytes, not three.
    EXPECT_EQ(ao::sample_size(SampleFormat::I24), 4u);
    // 480 frames at 48000 Hz last 10 ms, which is 100'000 units of 100 ns. A default size has no
    // duration of its own and gives 0.
    EXPECT_EQ(ao::buffer_duration_units(ao::BufferSize::fixed_frames(480), 48000), 100'000u);
    EXPECT_EQ(ao::buffer_duration_units(ao::BufferSize::default_size(), 48000), 0u);
    // 1024 / 44100 s is 23'219'954.6 ns; the fraction is dropped, not rounded.
    EXPECT_EQ(ao::frames_duration(1024, 44100), 23'219'954ns);
    EXPECT_EQ(ao::frames_duration(441, 44100), 10ms);
    // One nanosecond more carries into the seconds. When the seconds are already at their maximum,
    // add() answers with nothing instead of wrapping around.
    EXPECT_EQ((ao::StreamInstant{1, 999'999'999}.add(1ns)), (ao::StreamInstant{2, 0}));
    EXPECT_FALSE((ao::StreamInstant{std::numeric_limits<std::int64_t>::max(), 999'999'999}.add(1ns)));
}

// Both ends of the range are allowed. One hertz above the upper end is a broken precondition that
// ends the process, so a death test has to run it in a child process.
TEST(OutputTypes, AtSampleRateKeepsTheRangeAndStopsOutsideIt) {
    const ao::SupportedStreamConfigRange range{2, 44100, 48000, {}, SampleFormat::F32, 5ms};
    EXPECT_EQ(range.at_sample_rate(44100).sample_rate, 44100u);
    // Comparing whole configurations also proves that channels, buffer size, format and latency
    // are carried over from the range.
    EXPECT_EQ(range.at_sample_rate(48000), (ao::SupportedStreamConfig{2, 48000, {}, SampleFormat::F32, 5ms}));
    EXPECT_DEATH((void)range.at_sample_rate(48001), "sample rate out of range");
}

// The wording belongs to the pair of error type and kind: DeviceNotAvailable reads differently for
// play than for the other three types, and InvalidArgument differs between building a stream and
// listing configurations. Changing one text must not change its counterpart.
TEST(OutputErrors, DisplayAndDebugTexts) {
    const std::string unplugged = "The requested device is no longer available. For example, it has been unplugged.";
    struct Row {
        std::string text;
        std::string debug;
        std::string expected_text;
        std::string expected_debug;
    };
    using K = ao::ErrorKind;
    // The backend's own message is appended to a fixed prefix in the text, and appears quoted
    // inside nested names in the debug form.
    const auto backend = ao::StreamError::backend("gone");
    const Row rows[] = {
        {ao::BuildStreamError::device_not_available().text(), ao::BuildStreamError::device_not_available().debug_text(),
         unplugged, "DeviceNotAvailable"},
        {ao::SupportedStreamConfigsError::device_not_available().text(), "", unplugged, ""},
        {ao::StreamError::device_not_available().text(), "", unplugged, ""},
        {ao::PlayStreamError::device_not_available().text(), "",
         "the device associated with the stream is no longer available", ""},
        {ao::BuildStreamError::of(K::StreamConfigNotSupported).text(),
         ao::BuildStreamError::of(K::StreamConfigNotSupported).debug_text(),
         "The requested stream configuration is not supported by the device.", "StreamConfigNotSupported"},
        {ao::BuildStreamError::of(K::InvalidArgument).text(), ao::BuildStreamError::of(K::InvalidArgument).debug_text(),
         "The requested device does not support this capability (invalid argument)", "InvalidArgument"},
        {ao::BuildStreamError::of(K::StreamIdOverflow).text(), ao::BuildStreamError::of(K::StreamIdOverflow).debug_text(),
         "Adding a new stream ID would cause an overflow", "StreamIdOverflow"},
        {ao::SupportedStreamConfigsError::of(K::InvalidArgument).text(), "",
         "Invalid argument passed to the backend. For example, this happens when trying to read capture capabilities "
         "when the device does not support it.",
         ""},
        {backend.text(), backend.debug_text(), "A backend-specific error has occurred: gone",
         "BackendSpecific { err: BackendSpecificError { description: \"gone\" } }"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.text, row.expected_text);
        EXPECT_EQ(row.debug, row.expected_debug);
    }
}

// Pins the exact debug strings. Sample rates are shown wrapped in SampleRate(...) although they
// are plain numbers in the code, and durations carry a unit, such as 5ms or 0ns.
TEST(OutputTypes, ConfigDebugTexts) {
    const ao::StreamConfig config{2, 48000, ao::BufferSize::default_size(), 5ms};
    EXPECT_EQ(ao::debug_text(config),
              "StreamConfig { channels: 2, sample_rate: SampleRate(48000), buffer_size: Default, output_latency: 5ms }");
    const ao::SupportedStreamConfigRange range{1, 44100, 44100, {ao::SupportedBufferSize::Range{0, 9}}, SampleFormat::I16, 0ns};
    EXPECT_EQ(ao::debug_text(range),
              "SupportedStreamConfigRange { channels: 1, min_sample_rate: SampleRate(44100), max_sample_rate: "
              "SampleRate(44100), buffer_size: Range { min: 0, max: 9 }, sample_format: I16, output_latency: 0ns }");
    EXPECT_EQ(ao::debug_text(ao::BufferSize::fixed_frames(480)), "Fixed(480)");
}

}  // namespace
