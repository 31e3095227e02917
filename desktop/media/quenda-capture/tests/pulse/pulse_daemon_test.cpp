// The private PulseAudio daemon the microphone tests run against.

#include <gtest/gtest.h>

#include <quenda/testing/pulse_daemon.hpp>

namespace {

TEST(PulseDaemon, OffersTheSineSourceAsDefaultAndTheNullSink) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto info = daemon.pactl({"info"});
    EXPECT_NE(info.out.find("Default Source: sine_input"), std::string::npos) << info.out;
    const auto sources = daemon.pactl({"list", "short", "sources"});
    EXPECT_NE(sources.out.find("sine_input"), std::string::npos) << sources.out;
    EXPECT_NE(sources.out.find("null.monitor"), std::string::npos) << sources.out;
}

}  // namespace

#include <filesystem>

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "pulse/microphone_source.hpp"

namespace {

namespace capture = quenda::capture;

// A home of the test's own, which the sound server's client library must leave as it was.
class TestHome {
public:
    [[nodiscard]] bool untouched() const { return std::filesystem::is_empty(dir_.path()); }

private:
    quenda::testing::TempDir dir_;
    quenda::testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
    quenda::testing::ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
};

TEST(PulseMicrophones, TheSineSourceIsTheDefaultBuiltInMicrophoneAndNoMonitorIsListed) {
    const TestHome home;
    {
        quenda::testing::PulseDaemon daemon;
        ASSERT_TRUE(daemon.ready());
        auto listed = capture::pulse::make_microphone_enumerator()->enumerate();
        ASSERT_TRUE(listed) << listed.error().detailed();
        ASSERT_EQ(listed->size(), 1u);
        const auto& mic = *listed->front();
        EXPECT_EQ(mic.id(), "sine_input");
        EXPECT_TRUE(mic.is_default());
        EXPECT_EQ(mic.transport(), quenda::capture::SourceTransport::BuiltIn);
        EXPECT_TRUE(mic.kind().is<quenda::capture::SourceKind::Microphone>());
    }
    EXPECT_TRUE(home.untouched());
}

// Screens and cameras must stay recordable without a sound server: no microphone, and one
// error line per enumerator however often it asks.
TEST(PulseMicrophones, AnUnreachableServerListsNoneAndLogsOnce) {
    quenda::testing::TempDir dir;
    const std::string missing = "unix:" + (dir.path() / "no-server").string();
    const quenda::testing::ScopedEnv server("PULSE_SERVER", missing.c_str());
    quenda::testing::LogCapture log;
    auto enumerator = capture::pulse::make_microphone_enumerator();
    for (int i = 0; i < 3; ++i) {
        auto listed = enumerator->enumerate();
        ASSERT_TRUE(listed) << listed.error().detailed();
        EXPECT_TRUE(listed->empty());
    }
    EXPECT_EQ(log.matching("Failed to create the audio device enumerator").size(), 1u);
}

TEST(PulseMicrophones, TransportComesFromTheBus) {
    EXPECT_EQ(capture::pulse::transport_of_bus("bluetooth"), quenda::capture::SourceTransport::Bluetooth);
    EXPECT_EQ(capture::pulse::transport_of_bus("usb"), quenda::capture::SourceTransport::USB);
    EXPECT_EQ(capture::pulse::transport_of_bus("pci"), quenda::capture::SourceTransport::BuiltIn);
    EXPECT_EQ(capture::pulse::transport_of_bus(""), quenda::capture::SourceTransport::BuiltIn);
}

}  // namespace
