// Microphone configurations and sessions; the sessions record from a private daemon's 440 Hz
// sine source (one daemon for the whole suite, and two for a restart of the server).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/capture/test_cameras.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/held_hang_ups.hpp>
#include <quenda/testing/pulse_daemon.hpp>

#include "pulse/microphone_session.hpp"
#include "pulse/microphone_source.hpp"

namespace {

namespace capture = quenda::capture;
namespace rt = quenda::rt;
namespace shared_pool = quenda::shared_pool;
using capture::pulse::SupportedConfig;

TEST(MicrophoneConfigs, BestSupportedConfig) {
    struct Case {
        std::vector<SupportedConfig> offered;
        SupportedConfig best;
    };
    const std::vector<Case> cases = {
        {{{2, 44100}, {1, 48000}}, {1, 48000}},  // the rate ranks before the channel count
        {{{1, 16000}, {1, 96000}, {2, 96000}, {2, 16000}}, {2, 96000}},
        {{{1, 44100}, {2, 44100}, {2, 96000}}, {2, 44100}},
        {{{1, 22050}}, {1, 22050}},
    };
    for (const auto& c : cases) {
        const capture::pulse::MicrophoneSource mic("m", "M", false, std::nullopt, c.offered);
        auto best = mic.best_supported_config();
        ASSERT_TRUE(best) << best.error().detailed();
        EXPECT_EQ(*best, c.best) << capture::pulse::config_text(*best);
    }
    const capture::pulse::MicrophoneSource none("m", "M", false, std::nullopt, {});
    auto best = none.best_supported_config();
    ASSERT_FALSE(best);
    EXPECT_EQ(best.error().message(), "No supported configs found");
}

TEST(MicrophoneConfigs, TheProbeOffersTheSourceRateWithItsChannelsAndFewer) {
    struct Case {
        std::uint32_t rate;
        std::uint8_t channels;
        std::vector<SupportedConfig> offered;
    };
    const std::vector<Case> cases = {
        {48000, 1, {{1, 48000}}},
        {44100, 2, {{1, 44100}, {2, 44100}}},
        {96000, 6, {{1, 96000}, {2, 96000}}},
        {8000, 1, {{1, 48000}}},  // off the grid: the server converts to 48000
        {48000, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture::pulse::probe_configs(c.rate, c.channels), c.offered) << c.rate << " " << int(c.channels);
    }
    EXPECT_EQ(capture::pulse::config_text({2, 48000}), "SupportedConfig { channels: 2, sample_rate: 48000 }");
}

// Sessions of the server's microphones and what they send.
class MicrophoneSessionRig : public ::testing::Test {
protected:
    static capture::SourceRef microphone(const std::string& id) {
        auto listed = capture::pulse::make_microphone_enumerator()->enumerate();
        EXPECT_TRUE(listed) << listed.error().detailed();
        if (!listed) return nullptr;
        for (const auto& s : *listed) {
            if (s->id() == id) return s;
        }
        ADD_FAILURE() << "no microphone " << id;
        return nullptr;
    }

    capture::SessionList<capture::MicrophoneSession> create(capture::SourceRef source) {
        capture::CaptureConfiguration c;
        c.microphones.push_back({std::move(source), false});
        auto [samples_tx, samples_rx] = rt::broadcast::channel<capture::CaptureSamplePacket>(512);
        auto [errors_tx, errors_rx] = rt::broadcast::channel<capture::CaptureErrorPacket>(8);
        samples.emplace(std::move(samples_rx));
        errors.emplace(std::move(errors_rx));
        auto sessions = capture::pulse::create_microphone_sessions(c, std::move(samples_tx), std::move(errors_tx), pool);
        EXPECT_TRUE(sessions) << sessions.error().detailed();
        return sessions ? std::move(*sessions) : capture::SessionList<capture::MicrophoneSession>();
    }

    // The error packets a session sent before its thread ended (its senders go last).
    std::vector<capture::CaptureErrorPacket> errors_until_end() {
        std::vector<capture::CaptureErrorPacket> out;
        for (;;) {
            auto packet = errors->blocking_recv();
            if (!packet) {
                EXPECT_TRUE(packet.error().is_closed());
                return out;
            }
            out.push_back(std::move(*packet));
        }
    }

    // The first `wanted` values a started session of a mono microphone sends, fewer when it
    // ends before.
    std::vector<float> recorded(std::size_t wanted) {
        std::vector<float> values;
        const bool came = quenda::testing::eventually([&] {
            while (values.size() < wanted) {
                auto packet = samples->try_recv();
                if (!packet && packet.error().is_empty()) return false;
                if (!packet && packet.error().is_closed()) return true;
                if (!packet) continue;  // lagged: the values after the gap follow
                const auto data = std::get<quenda::sample::AudioSampleRef>(packet->sample)->data()->samples();
                values.insert(values.end(), data.begin(), data.end());
            }
            return true;
        });
        EXPECT_TRUE(came) << "neither " << wanted << " recorded values nor the session's end came";
        if (values.size() > wanted) values.resize(wanted);
        return values;
    }

    std::shared_ptr<shared_pool::ProducerPool> pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturemic" + std::to_string(::getpid())});
    std::optional<rt::broadcast::Receiver<capture::CaptureSamplePacket>> samples;
    std::optional<rt::broadcast::Receiver<capture::CaptureErrorPacket>> errors;
};

// Sessions recording from one daemon for the whole suite.
class MicrophoneSessions : public MicrophoneSessionRig {
protected:
    static void SetUpTestSuite() { daemon = new quenda::testing::PulseDaemon; }
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(daemon->ready()); }

    // The latency the daemon configured for a source ("configured N usec"), in nanoseconds.
    static std::int64_t configured_latency_ns(const std::string& name) {
        const auto listed = daemon->pactl({"list", "sources"});
        const auto at = listed.out.find("Name: " + name);
        const auto configured = listed.out.find("configured ", at);
        if (at == std::string::npos || configured == std::string::npos) {
            ADD_FAILURE() << listed.out;
            return 0;
        }
        return std::stoll(listed.out.substr(configured + 11)) * 1000;
    }

    static quenda::testing::PulseDaemon* daemon;
};

quenda::testing::PulseDaemon* MicrophoneSessions::daemon = nullptr;

TEST_F(MicrophoneSessions, TheSineSourceIsRecordedAs48000HzFloat) {
    auto sessions = create(microphone("sine_input"));
    ASSERT_EQ(sessions.size(), 1u);
    // The test's sine source is no real device: it renders up to its fixed latency ahead and
    // reports that much latency, so its packets may seem that much older.
    const auto source_latency_ns = configured_latency_ns("sine_input");
    ASSERT_TRUE(sessions[0]->start());
    std::vector<float> values;
    std::optional<quenda::time::Time> previous;
    constexpr std::size_t kWanted = 24'000;  // half a second
    while (values.size() < kWanted) {
        auto packet = samples->blocking_recv();
        ASSERT_TRUE(packet);
        const auto arrival = quenda::time::Time::now();
        ASSERT_TRUE(arrival);
        const auto& sample = std::get<quenda::sample::AudioSampleRef>(packet->sample);
        EXPECT_EQ(packet->source->id(), "sine_input");
        EXPECT_EQ(sample->sample_rate(), 48000u);
        EXPECT_EQ(sample->channel_layout(), quenda::sample::ChannelLayout::mono());
        const auto time = sample->time();
        EXPECT_EQ(time.timescale, quenda::time::Time::kNanosTimescale);
        EXPECT_LE(time.value, arrival->value);
        EXPECT_LT(arrival->value - time.value, 500'000'000 + source_latency_ns);
        if (previous) {
            EXPECT_GT(time.value, previous->value);
        }
        previous = time;
        const auto data = sample->data()->samples();
        EXPECT_EQ(data.size(), sample->frame_count());
        values.insert(values.end(), data.begin(), data.end());
    }
    sessions.clear();  // dropping a session stops it
    samples.reset();
    EXPECT_TRUE(errors_until_end().empty());

    // Upward zero crossings over whole periods give the frequency.
    std::optional<std::size_t> first;
    std::size_t last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i - 1] < 0 && values[i] >= 0) {
            if (!first) first = i;
            else ++crossings;
            last = i;
        }
    }
    ASSERT_TRUE(first);
    ASSERT_GT(crossings, 100u);
    const double frequency = 48000.0 * double(crossings) / double(last - *first);
    EXPECT_NEAR(frequency, 440.0, 4.4);
}

TEST_F(MicrophoneSessions, AStopBeforeTheStartEndsWithoutAnError) {
    auto sessions = create(microphone("sine_input"));
    ASSERT_EQ(sessions.size(), 1u);
    sessions[0]->stop();
    EXPECT_TRUE(errors_until_end().empty());
    // The thread has ended: a start cannot be delivered any more.
    auto started = sessions[0]->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "sending on a closed channel");
}

TEST_F(MicrophoneSessions, AMicrophoneWithoutConfigurationsEndsItsSession) {
    auto sessions = create(std::make_shared<capture::pulse::MicrophoneSource>(
        "sine_input", "Sine", true, quenda::capture::SourceTransport::BuiltIn, std::vector<SupportedConfig>{}));
    ASSERT_EQ(sessions.size(), 1u);
    const auto errors = errors_until_end();
    ASSERT_EQ(errors.size(), 1u);
    const auto& error = errors[0].error->to_error();
    EXPECT_EQ(error.message(), "Failed to get the best supported configuration for the microphone source");
    EXPECT_EQ(error.causes(), std::vector<std::string>{"No supported configs found"});
}

TEST_F(MicrophoneSessions, AMissingSourceIsNotAvailable) {
    auto sessions = create(std::make_shared<capture::pulse::MicrophoneSource>(
        "no_such_source", "Gone", false, quenda::capture::SourceTransport::BuiltIn,
        std::vector<SupportedConfig>{{1, 48000}}));
    ASSERT_EQ(sessions.size(), 1u);
    const auto errors = errors_until_end();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error->to_error().message(), "Device not available");
}

TEST_F(MicrophoneSessions, UnloadingTheSourceMidSessionGivesOneErrorPacket) {
    const auto loaded = daemon->pactl({"load-module", "module-sine-source", "source_name=second_sine", "rate=48000",
                                       "frequency=880"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    std::string module = loaded.out;
    while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
    auto sessions = create(microphone("second_sine"));
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(sessions[0]->start());
    ASSERT_TRUE(samples->blocking_recv());
    const auto unloaded = daemon->pactl({"unload-module", module});
    ASSERT_EQ(unloaded.status, 0) << unloaded.err;
    samples.reset();
    const auto errors = errors_until_end();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source->id(), "second_sine");
    EXPECT_NE(errors[0].error->to_error().message().find("Device invalidated"), std::string::npos)
        << errors[0].error->to_error().detailed();
}

// A session started after the server restarted, with the process's connection made before the
// restart: behind a proxy that holds the old server's hang-up back, the session is handed that
// connection as a good one, and records from the new server all the same.
using MicrophoneSessionsAfterARestart = MicrophoneSessionRig;

TEST_F(MicrophoneSessionsAfterARestart, TheNextCaptureRecordsFromTheNewServer) {
    quenda::testing::RestartedPulse pulse;
    ASSERT_TRUE(pulse.ready());
    const auto source = microphone("sine_input");
    ASSERT_TRUE(source);
    constexpr std::size_t kWanted = 4800;  // a tenth of a second
    {
        auto sessions = create(source);
        ASSERT_EQ(sessions.size(), 1u);
        ASSERT_TRUE(sessions[0]->start());
        ASSERT_EQ(recorded(kWanted).size(), kWanted) << "the first server's capture ended early";
    }
    samples.reset();
    EXPECT_TRUE(errors_until_end().empty());
    // A lookup answered after the capture: the stream's end has reached the server before the
    // server goes, not after, when writing it would already show the connection dead.
    ASSERT_TRUE(microphone("sine_input"));

    // The restart: the server goes, and a new one answers at its address.
    pulse.restart();
    ASSERT_TRUE(pulse.ready());

    auto sessions = create(source);
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(sessions[0]->start());
    const auto values = recorded(kWanted);
    sessions.clear();
    samples.reset();
    const auto failed = errors_until_end();
    for (const auto& packet : failed) ADD_FAILURE() << packet.error->to_error().detailed();
    ASSERT_EQ(values.size(), kWanted);
    // The sine, not silence.
    float loudest = 0;
    for (const float v : values) loudest = std::max(loudest, std::abs(v));
    EXPECT_GT(loudest, 0.1f);
}

TEST(MicrophoneSessionsCreation, ASourceOfAnotherKindIsRefused) {
    auto pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturemicdown" + std::to_string(::getpid())});
    capture::CaptureConfiguration c;
    c.microphones.push_back({capture::testing::synthetic_camera("cam", "Cam", {{"NV12", 640, 480, 30}}), false});
    auto [samples_tx, samples_rx] = rt::broadcast::channel<capture::CaptureSamplePacket>(4);
    auto [errors_tx, errors_rx] = rt::broadcast::channel<capture::CaptureErrorPacket>(4);
    auto sessions = capture::pulse::create_microphone_sessions(c, samples_tx, errors_tx, pool);
    ASSERT_FALSE(sessions);
    EXPECT_EQ(sessions.error().message(), "Failed to downcast source to NativeMicrophoneSource");
}

}  // namespace
