// The sound server's host against a private PulseAudio daemon: its devices and ranges, a
// lookup after the server restarted, and a stream whose sink goes away.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/audio_output/host.hpp>
#include <quenda/testing/held_hang_ups.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

namespace ao = quenda::audio_output;
using namespace std::chrono_literals;

// The null sink's own sample spec, as the daemon reports it.
struct SinkSpec {
    // Zeros mean that no specification was found; tests that depend on the rate check it for zero
    // first.
    std::uint16_t channels = 0;
    ao::SampleRate rate = 0;
};

// Parses the first match in the listing. For "s16le 2ch 44100Hz" the number after the last space
// before "ch " is read, where stoi stops at the letter and gives 2, and the digits between "ch "
// and "Hz" give 44100. It must run while the null sink is loaded and is the first sink listed.
SinkSpec null_sink_spec(const quenda::testing::PulseDaemon& daemon) {
    const auto listed = daemon.pactl({"list", "short", "sinks"}).out;
    // "0	null	module-null-sink.c	s16le 2ch 44100Hz	IDLE"
    SinkSpec spec;
    const auto ch = listed.find("ch ");
    const auto hz = listed.find("Hz");
    if (ch == std::string::npos || hz == std::string::npos) return spec;
    spec.channels = static_cast<std::uint16_t>(std::stoi(listed.substr(listed.rfind(' ', ch) + 1)));
    spec.rate = static_cast<ao::SampleRate>(std::stoul(listed.substr(ch + 3, hz - ch - 3)));
    return spec;
}

TEST(PulseHost, TheNullSinkIsTheDefaultOutputAndOffersItsOwnRateInFourFormats) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto spec = null_sink_spec(daemon);
    ASSERT_NE(spec.rate, 0u);
    const auto host = ao::pulse_host();
    const auto devices = host->list_devices();
    ASSERT_TRUE(devices) << devices.error().text();
    // The null sink, then the sine source; the sink's monitor is not a device.
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_TRUE(devices->at(0)->is_output());
    EXPECT_FALSE(devices->at(1)->is_output());
    EXPECT_EQ(devices->at(1)->name().value(), "Sine source at 440 Hz");
    // As on the null host, a capture device has no output ranges, and asking for them is not an
    // error.
    EXPECT_TRUE(devices->at(1)->output_config_ranges()->empty());
    const auto by_default = host->default_output_device();
    ASSERT_TRUE(by_default);
    EXPECT_EQ((*by_default)->name().value(), devices->at(0)->name().value());
    EXPECT_EQ((*by_default)->name().value(), "Null Output");

    // The server is asked for the sink's own rate only, so the lowest and highest rate of each
    // range must both equal it.
    const auto ranges = (*by_default)->output_config_ranges();
    ASSERT_TRUE(ranges) << ranges.error().text();
    std::vector<ao::SampleFormat> formats;
    for (const auto& range : *ranges) {
        EXPECT_EQ(range.channels, spec.channels);
        EXPECT_EQ(range.min_sample_rate, spec.rate);
        EXPECT_EQ(range.max_sample_rate, spec.rate);
        EXPECT_EQ(range.buffer_size, (ao::SupportedBufferSize{ao::SupportedBufferSize::Range{0, 4294967295U}}));
        EXPECT_EQ(range.output_latency, 5ms);
        formats.push_back(range.sample_format);
    }
    // The order counts in this comparison. I64 is absent although it has a wave format.
    EXPECT_EQ(formats, (std::vector{ao::SampleFormat::U8, ao::SampleFormat::I16, ao::SampleFormat::I32,
                                    ao::SampleFormat::F32}));
}

// With no server, listing devices reports an error with its reason, while the default device is
// simply absent.
TEST(PulseHost, AnUnreachableServerListsNothingAndHasNoDefault) {
    quenda::testing::TempDir dir;
    // The path lies in a fresh temporary directory where no socket is created, so connecting has
    // to fail. PULSE_SERVER is the variable by which the client library finds its server, and it
    // is set before the host is made.
    const std::string missing = "unix:" + (dir.path() / "no-server").string();
    const quenda::testing::ScopedEnv server("PULSE_SERVER", missing.c_str());
    const auto host = ao::pulse_host();
    const auto devices = host->list_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().text(),
              "A backend-specific error has occurred: Failed to connect to the PulseAudio server: Connection refused");
    EXPECT_FALSE(host->default_output_device());
}

TEST(PulseHost, ALookupAfterTheServerRestartedFindsTheNewServersDevices) {
    quenda::testing::RestartedPulse pulse;
    ASSERT_TRUE(pulse.ready());
    // This one host is used on both sides of the restart, so the second lookup cannot rely on the
    // connection that served the first.
    const auto host = ao::pulse_host();
    const auto before = host->list_devices();
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->size(), 2u);

    // The restart: the server goes, and a new one, with a second sink, answers at its address.
    pulse.restart();
    ASSERT_TRUE(pulse.ready());
    // The extra sink exists on the new server alone. Finding "Second" in the list proves that the
    // answer is not left over from before the restart.
    ASSERT_EQ(pulse.daemon()
                  .pactl({"load-module", "module-null-sink", "sink_name=second",
                          "sink_properties=device.description=Second"})
                  .status,
              0);

    const auto after = host->list_devices();
    ASSERT_TRUE(after) << after.error().text();
    std::vector<std::string> names;
    for (const auto& device : *after) names.push_back(device->name().value());
    // The order counts here too: both sinks come before the source.
    EXPECT_EQ(names, (std::vector<std::string>{"Null Output", "Second", "Sine source at 440 Hz"}));
}

// What the error callback saw, waited for from the test's thread.
class ErrorLog {
public:
    // Called from the stream's error callback while the test may be waiting, hence the lock around
    // the shared list.
    void add(const ao::StreamError& error) {
        const std::lock_guard lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }
    // Returns a copy made under the lock, so the caller can inspect it while the callback may
    // still add. After 20 s without an error the copy is empty, and the caller's size check fails
    // instead of the test hanging.
    std::vector<ao::StreamError> wait_for_one() {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so an error that arrived before this call is
        // not missed.
        changed_.wait_for(lock, 20s, [&] { return !errors_.empty(); });
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ao::StreamError> errors_;
};

TEST(PulseHost, UnloadingTheSinkWhilePlayingFailsTheStreamOnce) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    // The host is a temporary that is gone after this statement; the device must remain usable
    // without the test holding on to the host.
    const auto device = ao::pulse_host()->default_output_device();
    ASSERT_TRUE(device);
    const auto spec = null_sink_spec(daemon);
    // Shared with the error callback, which holds its own reference, so the log lives as long as
    // either side needs it.
    auto errors = std::make_shared<ErrorLog>();
    auto stream = (*device)->build_output_stream(
        {spec.channels, spec.rate, ao::BufferSize::default_size(), 5ms}, ao::SampleFormat::I16,
        [](ao::SampleBuffer& buffer, const ao::OutputTimestamp&) {
            std::fill_n(static_cast<std::int16_t*>(buffer.data), buffer.len, std::int16_t{0});
        },
        [errors](const ao::StreamError& error) { errors->add(error); });
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE((*stream)->play());
    // Unloading the module removes the sink under a stream that is playing, which must reach the
    // error callback as a lost device.
    ASSERT_EQ(daemon.pactl({"unload-module", "module-null-sink"}).status, 0);
    const auto seen = errors->wait_for_one();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text(), "The requested device is no longer available. For example, it has been unplugged.");
    // Once the stream has failed, play must answer with an error and not appear to restart it.
    const auto played = (*stream)->play();
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), ao::PlayStreamError::device_not_available());
}

// The frames asked for in each period, after the first (which fills the whole buffer).
class PeriodLog {
public:
    void add(std::size_t frames) {
        const std::lock_guard lock(mutex_);
        frames_.push_back(frames);
        changed_.notify_all();
    }
    // The median of `count` periods after the first, 0 when they do not come.
    std::size_t median_of(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Waits for more than `count` entries because the first is discarded: a median of 7 needs
        // at least 8 entries.
        if (!changed_.wait_for(lock, 20s, [&] { return frames_.size() > count; })) return 0;
        std::vector<std::size_t> periods(frames_.begin() + 1, frames_.begin() + 1 + static_cast<std::ptrdiff_t>(count));
        // Puts just the middle element in its sorted place, index 3 of 7, without sorting the
        // rest. A median keeps a few late or merged periods from deciding the result.
        std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(count / 2), periods.end());
        return periods[count / 2];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> frames_;
};

// A Default stream is refilled every 5 ms; a Fixed one of n frames in periods of n frames.
// Both play at once: an idle null sink takes up to its long idle block to start rendering.
TEST(PulseHost, PeriodsFollowTheBufferSize) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto device = ao::pulse_host()->default_output_device();
    ASSERT_TRUE(device);
    const auto spec = null_sink_spec(daemon);
    ASSERT_NE(spec.rate, 0u);
    // Keeps each stream together with its log and expected period, so that both streams stay alive
    // until the measurements are done.
    struct Case {
        ao::BufferSize size;
        std::size_t period;
        std::shared_ptr<PeriodLog> periods;
        std::unique_ptr<ao::OutputStream> stream;
    };
    // Dividing the rate by 200 gives the frames in 5 ms: at 44100 Hz that is 220, with the half
    // frame dropped.
    Case cases[] = {{ao::BufferSize::default_size(), spec.rate / 200, std::make_shared<PeriodLog>(), nullptr},
                    {ao::BufferSize::fixed_frames(480), 480, std::make_shared<PeriodLog>(), nullptr}};
    for (auto& c : cases) {
        // Copied into the callback by value, because the callback lives on after this loop pass
        // has ended.
        const std::size_t channels = spec.channels;
        auto stream = (*device)->build_output_stream(
            {spec.channels, spec.rate, c.size, 5ms}, ao::SampleFormat::I16,
            [periods = c.periods, channels](ao::SampleBuffer& buffer, const ao::OutputTimestamp&) {
                std::fill_n(static_cast<std::int16_t*>(buffer.data), buffer.len, std::int16_t{0});
                // The buffer's length counts samples over all channels, so it is divided to log
                // frames.
                periods->add(buffer.len / channels);
            },
            [](const ao::StreamError&) {});
        ASSERT_TRUE(stream) << stream.error().text();
        // Moved out of the loop's local variable, which would otherwise destroy the stream at the
        // end of the pass.
        c.stream = std::move(*stream);
        ASSERT_TRUE(c.stream->play());
    }
    for (auto& c : cases) {
        SCOPED_TRACE(ao::debug_text(c.size));
        const auto median = c.periods->median_of(7);
        // Allows a tenth either way: 198 to 242 frames for an expected 220, and 432 to 528 for
        // 480. A median of 0, meaning that too few periods came in time, fails here.
        EXPECT_GE(median, c.period * 9 / 10);
        EXPECT_LE(median, c.period * 11 / 10);
    }
}

// The device is looked up while the sink still exists and used after it is gone. Both building a
// stream and listing ranges must notice this at the time of the call and name the lost device, not
// give a general backend error.
TEST(PulseHost, AStreamOnAMissingSinkIsDeviceNotAvailable) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto device = ao::pulse_host()->default_output_device();
    ASSERT_TRUE(device);
    ASSERT_EQ(daemon.pactl({"unload-module", "module-null-sink"}).status, 0);
    auto stream = (*device)->build_output_stream({2, 44100, {}, 5ms}, ao::SampleFormat::F32,
                                                 [](ao::SampleBuffer&, const ao::OutputTimestamp&) {},
                                                 [](const ao::StreamError&) {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), ao::BuildStreamError::device_not_available());
    EXPECT_EQ((*device)->output_config_ranges().error(), ao::SupportedStreamConfigsError::device_not_available());
}

}  // namespace
