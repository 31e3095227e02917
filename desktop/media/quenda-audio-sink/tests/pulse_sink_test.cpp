// The sink through the sound server: a 1 kHz tone played on the private daemon's null sink
// is recorded from its monitor and compared with what the output resampler makes of it.

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/audio_sink/audio_sink.hpp>
#include <quenda/pulse/pulse_connection.hpp>
#include <quenda/pulse/record_stream.hpp>
#include <quenda/testing/pulse_daemon.hpp>

#include "test_sources.hpp"

namespace {

namespace ao = quenda::audio_output;
namespace sink = quenda::audio_sink;
using namespace std::chrono_literals;

constexpr std::uint32_t kInputRate = 48000;
constexpr double kFrequency = 1000.0;
constexpr double kLevel = 0.5;

// Half a second of the tone, mono, in 10 ms samples.
std::shared_ptr<sink_test::ScriptedSource> half_a_second_of_tone() {
    auto source = std::make_shared<sink_test::ScriptedSource>();
    for (std::size_t i = 0; i < 50; ++i) source->push(sink_test::tone(480, 1, kInputRate, kFrequency, kLevel, 480 * i), 1, kInputRate);
    return source;
}

double rms(std::span<const float> values, std::size_t channels, std::size_t channel) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = channel; i < values.size(); i += channels, ++count) sum += values[i] * values[i];
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

// The tone's frequency from the rising zero crossings of one channel.
double frequency(std::span<const float> values, std::size_t channels, std::size_t channel, double rate) {
    std::optional<std::size_t> first, last;
    std::size_t crossings = 0;
    for (std::size_t f = 1; f < values.size() / channels; ++f) {
        if (values[(f - 1) * channels + channel] < 0 && values[f * channels + channel] >= 0) {
            if (first) {
                ++crossings;
            } else {
                first = f;
            }
            last = f;
        }
    }
    if (!first || crossings == 0) return 0;
    return static_cast<double>(crossings) * rate / static_cast<double>(*last - *first);
}

// Keeps the frames between the first and the last loud one.
std::vector<float> trim_silence(const std::vector<float>& values, std::size_t channels) {
    const auto loud = [](float v) { return std::fabs(v) > 0.05F; };
    const auto begin = std::find_if(values.begin(), values.end(), loud);
    const auto end = std::find_if(values.rbegin(), values.rend(), loud).base();
    if (begin >= end) return {};
    const auto from = static_cast<std::size_t>(begin - values.begin()) / channels * channels;
    const auto to = static_cast<std::size_t>(end - values.begin()) / channels * channels;
    return {values.begin() + static_cast<std::ptrdiff_t>(from), values.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(PulseSink, AToneReachesTheMonitorAtItsFrequencyAndLevel) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    auto connection = quenda::pulse::PulseConnection::shared();
    ASSERT_TRUE(connection) << connection.error().detailed();

    // The configuration the sink will choose: the null sink's own rate and channels in F32.
    const auto device = ao::pulse_host()->default_output_device();
    ASSERT_TRUE(device);
    const auto chosen = sink::find_output_config(**device, ao::SampleFormat::F32);
    ASSERT_TRUE(chosen && *chosen);
    const auto config = **chosen;
    const std::size_t channels = config.channels;

    // What the resampler's channel conversion makes of the same tone, without a device.
    sink::OutputResampler offline(config.sample_rate, config.channels, half_a_second_of_tone());
    std::vector<float> expected(static_cast<std::size_t>(config.sample_rate) * channels);
    const auto made = offline.read(expected);
    ASSERT_TRUE(made);
    expected.resize(*made);
    const double expected_level = rms(trim_silence(expected, channels), channels, 0);

    // Recording from before the tone starts, so none of it is missed.
    const std::uint32_t frame_bytes = static_cast<std::uint32_t>(channels * sizeof(float));
    auto recording = quenda::pulse::RecordStream::open(
        *connection, {"null.monitor", config.sample_rate, static_cast<std::uint8_t>(channels),
                      config.sample_rate * frame_bytes, config.sample_rate / 100 * frame_bytes});
    ASSERT_TRUE(recording) << recording.error().detailed();
    ASSERT_TRUE((*recording)->start());
    auto played = sink::AudioSink::create(std::nullopt, half_a_second_of_tone());
    ASSERT_TRUE(played) << played.error().detailed();
    ASSERT_EQ(played->config(), config);

    std::vector<float> heard;
    const std::size_t wanted = expected.size() * 9 / 10;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (trim_silence(heard, channels).size() < wanted && std::chrono::steady_clock::now() < deadline) {
        // Playback runs in real time: the monitor is read as it fills.
        std::this_thread::sleep_for(20ms);
        auto drained = (*recording)->drain([&](const quenda::pulse::RecordFragment& fragment) -> quenda::base::Status {
            quenda::pulse::append_floats(heard, fragment);
            return {};
        });
        ASSERT_TRUE(drained) << drained.error().detailed();
    }
    ASSERT_TRUE((*recording)->stop());
    const auto tone = trim_silence(heard, channels);
    ASSERT_GE(tone.size(), wanted);
    // On a loaded machine the sound server may play a short gap of silence into the monitor; the
    // tone is judged on its sounding 10 ms blocks, which must still be nearly all of it.
    const std::size_t block = config.sample_rate / 100 * channels;
    std::vector<std::span<const float>> sounding;
    for (std::size_t at = 0; at + block <= tone.size(); at += block) {
        const std::span<const float> piece(tone.data() + at, block);
        if (rms(piece, channels, 0) > expected_level / 2) sounding.push_back(piece);
    }
    ASSERT_GE(sounding.size() * block, wanted * 8 / 10);
    for (std::size_t c = 0; c < std::min<std::size_t>(channels, 2); ++c) {
        SCOPED_TRACE(c);
        std::vector<double> frequencies;
        double squares = 0;
        for (const auto piece : sounding) {
            frequencies.push_back(frequency(piece, channels, c, config.sample_rate));
            const double level = rms(piece, channels, c);
            squares += level * level;
        }
        std::nth_element(frequencies.begin(), frequencies.begin() + static_cast<std::ptrdiff_t>(frequencies.size() / 2),
                         frequencies.end());
        EXPECT_NEAR(frequencies[frequencies.size() / 2], kFrequency, kFrequency * 0.01);
        const double level_db = 20 * std::log10(std::sqrt(squares / static_cast<double>(sounding.size())) / expected_level);
        EXPECT_NEAR(level_db, 0.0, 1.0);
    }
}

}  // namespace
