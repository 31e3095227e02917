/*
 * Drives the C interface of the audio processing module directly. Tests start from a record with
 * every component off, switch on the one under test, create a handle and push 480-sample mono
 * frames through it. Results are judged by the return code, 0 for success, or by the peak
 * magnitude of the output. Handles sit in a unique_ptr, so an ASSERT that leaves a test early
 * still destroys them.
 */
#include <quenda/webrtc_audio_processing/apm.h>
#include <quenda/webrtc_audio_processing/audio_processor.hpp>

#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace quenda::webrtc_audio_processing;

struct HandleDeleter {
    void operator()(ApmHandle* h) const { apm_destroy(h); }
};
using Handle = std::unique_ptr<ApmHandle, HandleDeleter>;

// Everything off: the module hands the input through.
ApmCConfig plain_record() {
    // Only the record is kept. The pre-process gain factor that prepare_config also yields has no
    // place in the C record, so gains tested here are the module's own.
    AudioProcessorConfig c;
    return prepare_config(c).record;
}

// At 48000 samples per second a 10 ms frame is 480 samples, the length of the buffers in these
// tests. Using it for both input and output rules out resampling and channel mixing.
constexpr ApmStreamConfig kMono48k{48000, 1};

// Runs `frames` frames of a 440 Hz sine of the given amplitude; returns the result code of the
// first failing frame (or 0) and the largest output magnitude of the last frame.
std::pair<int, float> run_sine(ApmHandle* h, int frames, float amplitude) {
    std::vector<float> in(480), out(480);
    float peak = 0;
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < 480; ++i) {
            // The sample index runs on across frames. A frame holds 4.4 periods of 440 Hz, so
            // restarting at i = 0 each time would put a jump at every frame border and disturb the
            // measured peak.
            in[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (f * 480 + i) / 48000.0));
        }
        const float* src[1] = {in.data()};
        float* dst[1] = {out.data()};
        const int r = apm_process_stream(h, src, &kMono48k, dst, &kMono48k);
        if (r != 0) return {r, 0.0F};
        // Reset for each frame, so early frames in which a component is still settling do not
        // count.
        peak = 0;
        for (float v : out) peak = std::max(peak, std::fabs(v));
    }
    return {0, peak};
}

TEST(ApmC, NullArguments) {
    EXPECT_EQ(apm_create(nullptr), nullptr);
    // There is no result to check: the test only has to get past this call.
    apm_destroy(nullptr);

    const auto record = plain_record();
    Handle h(apm_create(&record));
    ASSERT_NE(h, nullptr);
    std::vector<float> in(480), out(480);
    const float* src[1] = {in.data()};
    float* dst[1] = {out.data()};
    // Each call nulls one argument and keeps the rest valid, so each check is exercised alone. The
    // last call has nothing missing and must succeed, which also shows that the refused calls left
    // the handle usable.
    EXPECT_EQ(apm_process_stream(nullptr, src, &kMono48k, dst, &kMono48k), -1);
    EXPECT_EQ(apm_process_stream(h.get(), nullptr, &kMono48k, dst, &kMono48k), -1);
    EXPECT_EQ(apm_process_stream(h.get(), src, nullptr, dst, &kMono48k), -1);
    EXPECT_EQ(apm_process_stream(h.get(), src, &kMono48k, nullptr, &kMono48k), -1);
    EXPECT_EQ(apm_process_stream(h.get(), src, &kMono48k, dst, nullptr), -1);
    EXPECT_EQ(apm_process_stream(h.get(), src, &kMono48k, dst, &kMono48k), 0);
}

TEST(ApmC, SettingsTheModuleRefusesFailCreation) {
    auto record = plain_record();
    record.gain_controller1_enabled = 1;
    record.target_level_dbfs = -3;
    EXPECT_EQ(apm_create(&record), nullptr);

    // The target is now in range, which leaves 91 dB as the only reason for refusal. The same
    // record with 90 dB is accepted below, pinning the upper limit.
    record.target_level_dbfs = 3;
    record.compression_gain_db = 91;
    EXPECT_EQ(apm_create(&record), nullptr);

    record.compression_gain_db = 90;
    Handle h(apm_create(&record));
    EXPECT_NE(h, nullptr);
}

TEST(ApmC, EchoCancellerRunsWithoutAFarEnd) {
    // Only apm_process_stream is called, never anything that supplies played-back audio. Both
    // variants must accept that for 50 frames, half a second.
    for (int mobile : {0, 1}) {
        SCOPED_TRACE(mobile);
        auto record = plain_record();
        record.echo_canceller_enabled = 1;
        record.echo_canceller_mobile_mode = mobile;
        Handle h(apm_create(&record));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(run_sine(h.get(), 50, 0.1F).first, 0);
    }
}

TEST(ApmC, ModuleFailureCodeIsReturned) {
    // Adaptive analog control needs the device's volume each frame, which this interface never
    // gives: the module refuses to process.
    auto record = plain_record();
    record.gain_controller1_enabled = 1;
    record.gain_controller1_mode = 0;
    // Both values are in range, so creation succeeds and the failure can only come from
    // processing.
    record.target_level_dbfs = 3;
    record.compression_gain_db = 9;
    Handle h(apm_create(&record));
    ASSERT_NE(h, nullptr);
    // The module's own code comes through unchanged, distinct from the -1 that the interface gives
    // for null arguments.
    EXPECT_EQ(run_sine(h.get(), 1, 0.1F).first, -11);

    // A format with zero channels. The test asks for some failure and leaves the exact code open.
    const ApmStreamConfig bad{48000, 0};
    std::vector<float> in(480), out(480);
    const float* src[1] = {in.data()};
    float* dst[1] = {out.data()};
    const auto plain = plain_record();
    Handle p(apm_create(&plain));
    EXPECT_NE(apm_process_stream(p.get(), src, &bad, dst, &bad), 0);
}

TEST(ApmC, FixedGainIsExactBelowFullScaleAndLimitedAbove) {
    auto record = plain_record();
    record.gain_controller2_enabled = 1;
    record.adaptive_digital_enabled = 0;
    // 40 dB is a factor of 100, so the quiet sine of 0.001 must peak at 0.1, far below the
    // limiter's reach.
    record.fixed_digital_gain_db = 40.0F;

    Handle quiet(apm_create(&record));
    ASSERT_NE(quiet, nullptr);
    const auto [rq, peak_quiet] = run_sine(quiet.get(), 20, 0.001F);
    ASSERT_EQ(rq, 0);
    EXPECT_NEAR(peak_quiet, 0.1F, 0.002F);

    // A fresh handle keeps state from the quiet run out of this one. Here 0.9 times 100 would be
    // 90, far above full scale.
    Handle loud(apm_create(&record));
    ASSERT_NE(loud, nullptr);
    std::vector<float> in(480), out(480);
    // Unlike run_sine, this maximum covers all 100 frames, so a single overshoot while the limiter
    // is still reacting fails the test.
    float largest = 0;
    for (int f = 0; f < 100; ++f) {
        for (int i = 0; i < 480; ++i) {
            in[i] = 0.9F * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (f * 480 + i) / 48000.0));
        }
        const float* src[1] = {in.data()};
        float* dst[1] = {out.data()};
        ASSERT_EQ(apm_process_stream(loud.get(), src, &kMono48k, dst, &kMono48k), 0);
        for (float v : out) largest = std::max(largest, std::fabs(v));
    }
    EXPECT_LE(largest, 1.0F);
    // The lower bound tells limiting apart from muting or from turning the signal down too far.
    EXPECT_GT(largest, 0.9F);
}

TEST(ApmC, PreAmplifierScalesTheInput) {
    auto record = plain_record();
    record.pre_amplifier_enabled = 1;
    // A linear factor, not decibels: 0.1 in gives 0.2 out.
    record.pre_amplifier_gain_factor = 2.0F;
    Handle h(apm_create(&record));
    ASSERT_NE(h, nullptr);
    const auto [r, peak] = run_sine(h.get(), 5, 0.1F);
    ASSERT_EQ(r, 0);
    EXPECT_NEAR(peak, 0.2F, 0.002F);
}

TEST(ApmC, IgnoredSettingIsLoggedOnce) {
    quenda::testing::LogCapture logs;
    auto record = plain_record();
    record.multi_channel_render = 1;
    Handle a(apm_create(&record));
    // The second handle has the same setting but must add no line of its own.
    Handle b(apm_create(&record));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto lines = logs.matching("pipeline.multi_channel_render");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, quenda::log::Level::Info);
    EXPECT_EQ(lines[0].target, "quenda_webrtc_audio_processing");
    EXPECT_EQ(lines[0].text, "pipeline.multi_channel_render = true has no counterpart in WebRTC audio processing 0.3; ignored");
}

}  // namespace
