// The audio sink over the null host: the device and configuration choice, the data callback
// and its conversion of floats into every device format.

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include <quenda/audio_output/null_host.hpp>
#include <quenda/audio_sink/audio_sink.hpp>
#include <quenda/testing/log_capture.hpp>

#include "test_sources.hpp"

namespace {

namespace ao = quenda::audio_output;
namespace sink = quenda::audio_sink;
using ao::SampleFormat;
using quenda::log::Level;
using sink_test::ScriptedSource;
using namespace std::chrono_literals;

// Lowest and highest rate are the same, so a range matches one rate only. The 5 ms latency should
// come back in the chosen configuration.
ao::SupportedStreamConfigRange range(std::uint16_t channels, ao::SampleRate rate, SampleFormat format) {
    return {channels, rate, rate, {ao::SupportedBufferSize::Range{0, 4294967295U}}, format, 5ms};
}

// Describes an output device unless told otherwise; false makes one that the sink must not pick.
ao::NullDeviceSpec device(std::string name, std::vector<ao::SupportedStreamConfigRange> ranges, bool output = true) {
    return {std::move(name), output, std::move(ranges)};
}

// The ranges a device offers, and the configuration that should be chosen from them.
struct ConfigCase {
    std::string label;
    std::vector<ao::SupportedStreamConfigRange> ranges;
    std::uint16_t channels;
    ao::SampleRate rate;
    SampleFormat format;
};

// In the first case 48000 is listed first, yet 44100 wins because its pass comes earlier. In the
// last, mono at 22050 matches the sixth pass, before the seventh would take six channels at 44100.
TEST(AudioSinkConfig, PassesOfPreference) {
    const ConfigCase cases[] = {
        {"stereo at both common rates", {range(2, 48000, SampleFormat::F32), range(2, 44100, SampleFormat::F32)}, 2, 44100, SampleFormat::F32},
        {"only six channels at 48000 (pass 8)", {range(6, 48000, SampleFormat::F32)}, 6, 48000, SampleFormat::F32},
        {"only eight channels at 96000 (pass 9)", {range(8, 96000, SampleFormat::F32)}, 8, 96000, SampleFormat::F32},
        {"the format outranks the rate", {range(2, 48000, SampleFormat::I16), range(2, 192000, SampleFormat::F32)}, 2, 192000, SampleFormat::F32},
        {"mono before any count", {range(6, 44100, SampleFormat::I16), range(1, 22050, SampleFormat::I16)}, 1, 22050, SampleFormat::I16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        quenda::testing::LogCapture log;
        // The last argument is the index of the default device, here the only one.
        auto host = std::make_shared<ao::NullHost>(std::vector{device("Speakers", c.ranges)}, 0);
        auto made = sink::AudioSink::create(std::nullopt, std::make_shared<ScriptedSource>(), host);
        ASSERT_TRUE(made) << made.error().detailed();
        EXPECT_EQ(made->config(), (ao::StreamConfig{c.channels, c.rate, ao::BufferSize::default_size(), 5ms}));
        EXPECT_EQ(made->sample_format(), c.format);
        EXPECT_TRUE(log.contains(Level::Info, sink::kSinkTarget,
                                 "Using audio output configuration: " + ao::debug_text(made->config()) +
                                     " with format: " + std::string(ao::debug_text(c.format))));
        // Started: a period is written at once.
        ASSERT_TRUE(host->renderer(0)->pump(16));
        // Exactly one: creating the sink starts the stream but writes no period by itself.
        EXPECT_EQ(host->renderer(0)->periods(), 1u);
    }
}

// A device without ranges gets through every format and pass without a match, which must end in an
// error and not in a guessed configuration.
TEST(AudioSinkConfig, NoRangesWarnsAndFails) {
    quenda::testing::LogCapture log;
    auto host = std::make_shared<ao::NullHost>(std::vector{device("Speakers", {})}, 0);
    auto made = sink::AudioSink::create(std::nullopt, std::make_shared<ScriptedSource>(), host);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "No suitable audio output configuration found");
    EXPECT_TRUE(log.contains(Level::Warn, sink::kSinkTarget,
                             "No suitable audio output configuration found. Dumping supported configs:"));
    // The dump has one line for each range, so the heading stands alone here.
    EXPECT_TRUE(log.matching("Supported config: ").empty());
    // No stream was built, so the host has no renderer to give.
    EXPECT_FALSE(host->renderer(0));
}

// The search accepts U16, as the device lists it, so the failure comes from building the stream.
// The host's error text must reach the caller unchanged.
TEST(AudioSinkConfig, AFormatWithoutAWaveFormatFailsTheBuild) {
    auto host = std::make_shared<ao::NullHost>(std::vector{device("Speakers", {range(2, 48000, SampleFormat::U16)})}, 0);
    auto made = sink::AudioSink::create(std::nullopt, std::make_shared<ScriptedSource>(), host);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "The requested stream configuration is not supported by the device.");
}

// The list holds an input device and two output devices of the same name, so one lookup covers the
// skipped input, the exact match and the choice between equals.
TEST(AudioSinkDevice, OverrideNamesMatchExactlyAndTheFirstWins) {
    const auto stereo = std::vector{range(2, 48000, SampleFormat::F32)};
    auto host = std::make_shared<ao::NullHost>(
        std::vector{device("Speakers", stereo), device("Headphones", stereo, false), device("Headphones", stereo),
                    device("Headphones", stereo)},
        0);
    {
        quenda::testing::LogCapture log;
        // Differs from the device name in case only, which is enough to miss it. The sink must
        // still open, on the default device.
        auto made = sink::AudioSink::create("headphones", std::make_shared<ScriptedSource>(), host);
        ASSERT_TRUE(made);
        EXPECT_TRUE(log.contains(Level::Warn, sink::kSinkTarget,
                                 "Override audio output device not found: headphones, falling back to default"));
        EXPECT_EQ(made->device().name().value(), "Speakers");
    }
    {
        quenda::testing::LogCapture log;
        auto made = sink::AudioSink::create("Headphones", std::make_shared<ScriptedSource>(), host);
        ASSERT_TRUE(made);
        EXPECT_TRUE(log.contains(Level::Info, sink::kSinkTarget, "Using override audio output device: Headphones"));
        // Compared by address because the names are equal: index 1 is the input device and index 3
        // the later duplicate.
        EXPECT_EQ(&made->device(), host->list_devices().value()[2].get());
    }
}

// A host without a default device and no override leaves nothing to open, so creation stops before
// any configuration is looked at.
TEST(AudioSinkDevice, NoDefaultDevice) {
    auto host = std::make_shared<ao::NullHost>(std::vector<ao::NullDeviceSpec>{}, std::nullopt);
    auto made = sink::AudioSink::create(std::nullopt, std::make_shared<ScriptedSource>(), host);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Default output device is not available");
}

// Covers the ends of the range, the midpoint, rounding and NaN. 1.0 must stop at the maximum
// instead of wrapping to the minimum, and NaN must give the format's silence.
TEST(AudioSinkConversion, FloatsIntoEveryFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.5 × 128 = 64, moved up by 128.
    EXPECT_EQ(sink::convert_sample<std::uint8_t>(0.5F), 192);
    EXPECT_EQ(sink::convert_sample<std::uint8_t>(-1.0F), 0);
    EXPECT_EQ(sink::convert_sample<std::uint8_t>(1.0F), 255);
    EXPECT_EQ(sink::convert_sample<std::uint8_t>(nan), 128);
    EXPECT_EQ(sink::convert_sample<std::uint16_t>(0.0F), 32768);
    EXPECT_EQ(sink::convert_sample<std::uint16_t>(nan), 32768);
    EXPECT_EQ(sink::convert_sample<std::int8_t>(1.0F), 127);
    EXPECT_EQ(sink::convert_sample<std::int8_t>(-1.0F), -128);
    EXPECT_EQ(sink::convert_sample<std::int16_t>(1.0F), 32767);
    EXPECT_EQ(sink::convert_sample<std::int16_t>(-1.0F), -32768);
    // 0.00002 × 32768 is about 0.66.
    EXPECT_EQ(sink::convert_sample<std::int16_t>(0.00002F), 0);  // truncated toward zero
    // About -1.64, which truncates to -1; rounding down or to the nearest would give -2.
    EXPECT_EQ(sink::convert_sample<std::int16_t>(-0.00005F), -1);
    EXPECT_EQ(sink::convert_sample<std::int16_t>(nan), 0);
    EXPECT_EQ(sink::convert_sample<std::int32_t>(1.0F), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would have
    // a wider type.
    EXPECT_EQ(sink::convert_sample<std::int32_t>(-1.0F), -2147483647 - 1);
    EXPECT_EQ(sink::convert_sample<std::int32_t>(nan), 0);
    EXPECT_EQ(sink::convert_sample<std::uint32_t>(0.0F), 2147483648U);
    // A float cannot hold this maximum exactly, so the value shows that the clamp and not the cast
    // produced it.
    EXPECT_EQ(sink::convert_sample<std::int64_t>(1.0F), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(sink::convert_sample<std::uint64_t>(nan), 9223372036854775808ULL);
    EXPECT_EQ(sink::convert_sample<std::uint64_t>(-1.0F), 0u);
    EXPECT_EQ(sink::convert_sample<float>(0.25F), 0.25F);
    // 0.25 is exact in both types, so a plain comparison works.
    EXPECT_EQ(sink::convert_sample<double>(0.25F), 0.25);
}

// Runs one period against a source with nothing to give and returns what the callback wrote. The
// callback state is used directly, so formats that no stream could be opened with are covered too.
template <class T>
std::vector<T> fill_silent(SampleFormat format) {
    auto source = std::make_shared<ScriptedSource>();
    sink::CallbackState state({2, 48000, {}, 0ns}, source);
    // Starts at 3, which is silence in none of the formats, so a sample the callback failed to
    // write would show up. Eight samples are four stereo frames.
    std::vector<T> buffer(8, T{3});
    ao::SampleBuffer view{buffer.data(), buffer.size(), format};
    state.fill_output_buffer(format, view);
    return buffer;
}

// Each expected value is 2^(bits−1): zero would be full negative swing in an unsigned format. The
// signed and the float case show that those stay at zero.
TEST(AudioSinkCallback, SilenceIsTheMidpointOfUnsignedFormats) {
    EXPECT_EQ(fill_silent<std::uint8_t>(SampleFormat::U8), std::vector<std::uint8_t>(8, 128));
    EXPECT_EQ(fill_silent<std::uint16_t>(SampleFormat::U16), std::vector<std::uint16_t>(8, 32768));
    EXPECT_EQ(fill_silent<std::uint32_t>(SampleFormat::U32), std::vector<std::uint32_t>(8, 2147483648U));
    EXPECT_EQ(fill_silent<std::uint64_t>(SampleFormat::U64), std::vector<std::uint64_t>(8, 9223372036854775808ULL));
    EXPECT_EQ(fill_silent<std::int16_t>(SampleFormat::I16), std::vector<std::int16_t>(8, 0));
    EXPECT_EQ(fill_silent<float>(SampleFormat::F32), std::vector<float>(8, 0.0F));
}

// Growth happens on the render thread, so it should happen once per new largest period and not
// each time the size changes.
TEST(AudioSinkCallback, ScratchGrowsToTheLargestPeriodAndNeverShrinks) {
    sink::CallbackState state({2, 48000, {}, 0ns}, std::make_shared<ScriptedSource>());
    // The size before any period has been asked for.
    EXPECT_EQ(state.scratch_size(), 1024u);
    std::vector<float> big(4096), small(512);
    ao::SampleBuffer view{big.data(), big.size(), SampleFormat::F32};
    state.fill_output_buffer(SampleFormat::F32, view);
    // 4096 is the buffer's length in samples, not in stereo frames.
    EXPECT_EQ(state.scratch_size(), 4096u);
    view = {small.data(), small.size(), SampleFormat::F32};
    state.fill_output_buffer(SampleFormat::F32, view);
    // The period of 512 used the front of the larger buffer and left its size alone.
    EXPECT_EQ(state.scratch_size(), 4096u);
}

// The buffer says F32 while the stream's format is I16. Going on would write 16-bit values into
// float memory, so the process has to end.
TEST(AudioSinkCallback, AWrongBufferFormatStopsTheThread) {
    sink::CallbackState state({2, 48000, {}, 0ns}, std::make_shared<ScriptedSource>());
    std::vector<float> buffer(4);
    ao::SampleBuffer view{buffer.data(), buffer.size(), SampleFormat::F32};
    // The call runs in a child process, so its end does not take the other tests down.
    EXPECT_DEATH(state.fill_output_buffer(SampleFormat::I16, view), "host supplied incorrect sample type");
}

// Mono U8 at 48000: a period of 724 frames leaves 300 of the first block for the next period
// of 960, whose other 660 samples stay at silence; a failing read logs once and plays silence.
TEST(AudioSinkCallback, AShortReadLeavesTheRestSilentAndAFailureLogsOncePerPeriod) {
    quenda::testing::LogCapture log;
    auto source = std::make_shared<ScriptedSource>();
    // Same rate and channel count as the device, so the 1024 frames come out unchanged and fill
    // one block.
    source->push(std::vector<float>(1024, 0.5F), 1, 48000);
    auto host = std::make_shared<ao::NullHost>(std::vector{device("Speakers", {range(1, 48000, SampleFormat::U8)})}, 0);
    auto made = sink::AudioSink::create(std::nullopt, source, host);
    ASSERT_TRUE(made) << made.error().detailed();
    auto renderer = *host->renderer(0);
    // Takes 724 of the 1024 samples; the other 300 wait in the resampler as its pending block.
    ASSERT_TRUE(renderer.pump(724));
    ASSERT_TRUE(renderer.pump(960));
    auto out = renderer.output();
    ASSERT_EQ(out.size(), 724u + 960u);
    // The renderer's output runs on over all periods, so the second one starts at index 724.
    const std::vector<std::uint8_t> second(out.begin() + 724, out.end());
    // 0.5 becomes 64 + 128 = 192 in U8, and 128 is silence. The counts prove that the leftover
    // opens the period and that nothing follows it.
    EXPECT_EQ(std::count(second.begin(), second.begin() + 300, 192), 300);
    EXPECT_EQ(std::count(second.begin() + 300, second.end(), 128), 660);

    // Only the next read fails. The first of the two periods logs the error, and the second finds
    // an empty source, which is silent but no error.
    source->fail_next("boom");
    ASSERT_TRUE(renderer.pump(100));
    ASSERT_TRUE(renderer.pump(100));
    // One message for two periods: an empty source must not be logged.
    EXPECT_EQ(log.matching("error while reading samples for audio playback: boom").size(), 1u);
    EXPECT_TRUE(log.contains(Level::Error, sink::kSinkTarget, "error while reading samples for audio playback: boom"));
    out = renderer.output();
    // Both periods of 100 are silent, the failed one because the buffer is filled with silence
    // before the read.
    EXPECT_EQ(std::count(out.end() - 200, out.end(), 128), 200);
}

// Losing the device after the start is reported through the stream's error callback, since
// creation has long returned by then.
TEST(AudioSinkStream, ALostDeviceReachesTheErrorCallbackOnceAndPlayThenFails) {
    quenda::testing::LogCapture log;
    auto host = std::make_shared<ao::NullHost>(std::vector{device("Speakers", {range(2, 48000, SampleFormat::F32)})}, 0);
    auto source = std::make_shared<ScriptedSource>();
    auto made = sink::AudioSink::create(std::nullopt, source, host);
    ASSERT_TRUE(made);
    auto renderer = *host->renderer(0);
    renderer.fail(ao::StreamError::device_not_available());
    // A lost device takes no further period.
    EXPECT_FALSE(renderer.pump(10));
    // The sink puts its own text before the host's and logs it once, although a period was also
    // asked for after the loss.
    EXPECT_EQ(log.matching("Error building output sound stream: The requested device is no longer available. For "
                           "example, it has been unplugged.")
                  .size(),
              1u);
}

}  // namespace
