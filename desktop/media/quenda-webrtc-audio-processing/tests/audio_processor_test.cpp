/*
 * Checks the C++ layer over the C interface: prepare_config, which turns a config into a C record
 * plus a linear pre-process gain, and AudioProcessor, which creates the module, checks frame
 * lengths, pads short input, applies that gain and reports failures as error texts. With a default
 * config the module hands audio through, so what the wrapper itself does to the samples shows in
 * the output. A LogCapture is made before the calls whose log lines it checks.
 */
#include <quenda/webrtc_audio_processing/audio_processor.hpp>

#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace quenda::webrtc_audio_processing;
using quenda::log::Level;
constexpr std::string_view kTarget = "quenda_webrtc_audio_processing";

TEST(AudioProcessorConfig, RecordCarriesTheSettingsAndFixedValues) {
    AudioProcessorConfig c;
    c.high_pass_filter_enabled = true;
    c.echo_canceller_enabled = true;
    c.noise_suppression_enabled = true;
    c.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
    // prepare_config copies the value without judging its range. The same -3 makes creation fail
    // once the first gain controller is enabled, as CreationFailure shows.
    c.target_level_dbfs = -3;
    c.compression_gain_db = 9;
    c.gain_controller2_enabled = true;
    c.headroom_db = 6;
    c.max_gain_db = 50;
    c.max_gain_change_db_per_second = 15;
    c.max_output_noise_level_dbfs = -60;
    // A positive gain goes into the record in full, so the pre-process factor stays at 1.
    c.fixed_gain_db = 12;
    const auto p = prepare_config(c);
    const auto& r = p.record;
    EXPECT_EQ(p.pre_process_gain_factor, 1.0F);
    EXPECT_EQ(r.maximum_internal_processing_rate, 48000);
    EXPECT_EQ(r.high_pass_filter_enabled, 1);
    EXPECT_EQ(r.echo_canceller_enabled, 1);
    // Levels are numbered from Low = 0, which makes VeryHigh 3.
    EXPECT_EQ(r.noise_suppression_level, 3);
    EXPECT_EQ(r.gain_controller1_enabled, 0);
    EXPECT_EQ(r.gain_controller1_mode, 1);
    EXPECT_EQ(r.target_level_dbfs, -3);
    EXPECT_EQ(r.compression_gain_db, 9);
    EXPECT_EQ(r.limiter_enabled, 1);
    EXPECT_EQ(r.analog_gain_controller_enabled, 0);
    EXPECT_EQ(r.startup_min_volume, 12);
    EXPECT_EQ(r.clipped_level_min, 70);
    EXPECT_EQ(r.clipped_level_step, 15);
    EXPECT_EQ(r.clipped_ratio_threshold, 0.9F);
    EXPECT_EQ(r.clipped_wait_frames, 300);
    EXPECT_EQ(r.gain_controller2_enabled, 1);
    EXPECT_EQ(r.adaptive_digital_enabled, 1);
    EXPECT_EQ(r.headroom_db, 6.0F);
    EXPECT_EQ(r.max_gain_db, 50.0F);
    EXPECT_EQ(r.fixed_digital_gain_db, 12.0F);
    // The record is 36 four-byte fields without padding. Adding, removing or widening a field
    // changes the layout both sides of the C boundary rely on, and this stops the build until the
    // number is updated too.
    static_assert(sizeof(ApmCConfig) == 36 * 4);
}

TEST(AudioProcessorConfig, NegativeGainsAreMovedOrClamped) {
    quenda::testing::LogCapture logs;
    AudioProcessorConfig c;
    // A negative fixed gain is moved out of the record into the factor: 10^(-6/20) = 0.501187. The
    // record then holds 0, so the attenuation is not applied twice.
    c.fixed_gain_db = -6.0F;
    // A negative initial gain is only clamped to 0; it does not contribute to the factor.
    c.initial_gain_db = -2.5F;
    const auto p = prepare_config(c);
    EXPECT_NEAR(p.pre_process_gain_factor, 0.501187F, 1e-6F);
    EXPECT_EQ(p.record.fixed_digital_gain_db, 0.0F);
    EXPECT_EQ(p.record.initial_gain_db, 0.0F);
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                              "AudioProcessor: fixed_gain_db is negative (-6), setting pre_process_gain_factor to "
                              "0.5011872 and clamping gain to 0.0"));
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "AudioProcessor: initial_gain_db is negative (-2.5), setting to 0.0"));

    // Drops the two warnings of the first call, which would fail the check for an empty log. The
    // second call tests the boundary: exactly 0 is not negative and warns about nothing.
    logs.clear();
    c.fixed_gain_db = 0.0F;
    c.initial_gain_db = 0.0F;
    const auto q = prepare_config(c);
    EXPECT_EQ(q.pre_process_gain_factor, 1.0F);
    EXPECT_TRUE(logs.entries().empty());
}

TEST(AudioProcessor, CreationAndCleanUpAreLogged) {
    quenda::testing::LogCapture logs;
    {
        auto p = AudioProcessor::create({});
        ASSERT_TRUE(p.has_value()) << p.error().message();
        EXPECT_TRUE(logs.contains(Level::Info, kTarget, "WebRTC Audio Processing initialized successfully"));
        auto moved = std::move(*p);
        // The module now belongs to `moved`, and nothing has been released by the move itself.
        EXPECT_FALSE(logs.contains(Level::Debug, kTarget, "Audio processing cleaned up"));
    }
    // Both objects are gone by now, but the emptied one must not log a clean-up, so the count is
    // exactly one.
    EXPECT_EQ(logs.matching("Audio processing cleaned up").size(), 1u);
}

TEST(AudioProcessor, CreationFailure) {
    AudioProcessorConfig c;
    // The first controller has to be on for its target level to reach the module and be refused.
    c.gain_controller1_enabled = true;
    c.target_level_dbfs = -3;  // the module accepts 0 to 31
    auto p = AudioProcessor::create(c);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "Failed to create audio processor");
}

TEST(AudioProcessor, LengthErrors) {
    auto p = AudioProcessor::create({});
    ASSERT_TRUE(p.has_value());
    std::vector<float> out(480);
    // In the last row the empty input is not what is reported: short input is allowed, and it is
    // the output length that fails.
    const struct {
        std::size_t input;
        std::size_t output;
        const char* error;
    } cases[] = {
        {481, 480, "Input length 481 exceeds maximum of 480 samples"},
        {480, 479, "Output buffer must be exactly 480 samples, got 479"},
        {480, 481, "Output buffer must be exactly 480 samples, got 481"},
        {0, 0, "Output buffer must be exactly 480 samples, got 0"},
    };
    for (const auto& c : cases) {
        // The output is filled with a value that differs from the input, so any write before the
        // length check would show.
        std::vector<float> input(c.input, 0.25F), output(c.output, 0.5F);
        auto r = p->process(input, output);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        // Nothing was processed.
        for (float v : output) ASSERT_EQ(v, 0.5F);
    }
}

TEST(AudioProcessor, ShortInputIsZeroPadded) {
    quenda::testing::LogCapture logs;
    auto p = AudioProcessor::create({});
    ASSERT_TRUE(p.has_value());
    // The fill of 9 exposes any output sample left unwritten. Index 99 is the last sample given
    // and 100 the first one padded.
    std::vector<float> input(100, 0.25F), output(480, 9.0F);
    ASSERT_TRUE(p->process(input, output).has_value());
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Input length 100 is less than required 480 samples, zero-padding applied"));
    // With every component off the module hands the frame through.
    EXPECT_FLOAT_EQ(output[99], 0.25F);
    EXPECT_EQ(output[100], 0.0F);
    EXPECT_EQ(output[479], 0.0F);
}

TEST(AudioProcessor, NegativeFixedGainAttenuatesBeforeTheModule) {
    // The factor is applied by the processor itself, whatever the module runs.
    AudioProcessorConfig c;
    c.fixed_gain_db = -15.0F;
    auto p = AudioProcessor::create(c);
    ASSERT_TRUE(p.has_value());
    // -15 dB is 10^(-15/20) = 10^-0.75, about 0.178.
    EXPECT_NEAR(p->pre_process_gain_factor(), std::pow(10.0F, -0.75F), 1e-7F);
    std::vector<float> input(480), output(480);
    // A period of 48 samples gives ten whole periods in the frame.
    for (int i = 0; i < 480; ++i) input[i] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * i / 48.0));
    ASSERT_TRUE(p->process(input, output).has_value());
    // Comparing sample by sample catches a delay or a changed waveform as well as a wrong gain.
    for (int i = 0; i < 480; ++i) ASSERT_NEAR(output[i], input[i] * p->pre_process_gain_factor(), 1e-4F) << i;
}

TEST(AudioProcessor, ModuleFailureIsReportedWithItsCode) {
    auto p = AudioProcessor::create({});
    ASSERT_TRUE(p.has_value());
    // A processor whose module went elsewhere has no handle: the C interface answers -1.
    auto owner = std::move(*p);
    std::vector<float> input(480, 0.25F), output(480);
    // Both lengths are valid, so the call gets past the length checks and fails at the missing
    // handle.
    auto r = p->process(input, output);  // NOLINT(bugprone-use-after-move)
    ASSERT_FALSE(r.has_value());
    // The message nests two texts: the prefix added by process and the text of the
    // AudioProcessorError, which the next test checks alone.
    EXPECT_EQ(r.error().message(), "Audio processing failed: Processing failed with code: -1");
    // The new owner still works, so the failed call on the emptied processor did not touch the
    // module.
    EXPECT_TRUE(owner.process(input, output).has_value());
}

TEST(AudioProcessor, ProcessingFailureText) {
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((AudioProcessorError{AudioProcessorError::Kind::ProcessingFailed, -1}.text()),
              "Processing failed with code: -1");
    EXPECT_EQ((AudioProcessorError{AudioProcessorError::Kind::CreationFailed}.text()), "Failed to create audio processor");
}

TEST(AudioProcessor, NoiseSuppressionLevelNames) {
    EXPECT_EQ(to_string(NoiseSuppressionLevel::Low), "Low");
    EXPECT_EQ(to_string(NoiseSuppressionLevel::Moderate), "Moderate");
    EXPECT_EQ(to_string(NoiseSuppressionLevel::High), "High");
    EXPECT_EQ(to_string(NoiseSuppressionLevel::VeryHigh), "VeryHigh");
}

}  // namespace
