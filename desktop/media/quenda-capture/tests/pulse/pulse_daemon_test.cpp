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
