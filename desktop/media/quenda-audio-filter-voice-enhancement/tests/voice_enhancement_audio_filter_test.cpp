/*
 * Checks the loudness rule on its own and the filter on top of an in-memory source. The rule is
 * compared field by field through the logging entry point, and once through prepare_config to see
 * where a negative gain ends up. The filter's pass-through paths are compared sample by sample.
 * For processed audio the tests ask only for finite, bounded and changed values, so they do not
 * depend on the module's exact output.
 */
#include <quenda/audio_filter_testing/memory_source.hpp>
#include <quenda/audio_filter_voice_enhancement/voice_enhancement_audio_filter.hpp>

#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using namespace quenda::audio_filter_voice_enhancement;
using quenda::audio_filter::AudioData;
using quenda::audio_filter::EndOfStream;
using quenda::audio_filter_testing::MemorySource;
using quenda::audio_filter_testing::ramp;
using quenda::audio_filter_testing::sine;
using quenda::log::Level;
using quenda::webrtc_audio_processing::NoiseSuppressionLevel;
using quenda::webrtc_audio_processing::prepare_config;

constexpr std::string_view kTarget = "quenda_audio_filter_voice_enhancement";

TEST(VoiceEnhancementConfig, GainRule) {
    // The loudness values and their differences from -18 are exact in a float, so -18 - (-33.5) is
    // 15.5 without rounding and the gains can be compared with plain equality. The rows with -200
    // and 60 would give 182 and -78 dB without the clamp.
    const struct {
        std::optional<float> loudness;
        float gain_db;
        bool noise_suppression;
        NoiseSuppressionLevel level;
    } cases[] = {
        {-30.0F, 12.0F, true, NoiseSuppressionLevel::High},
        {-18.0F, 0.0F, false, NoiseSuppressionLevel::Low},
        {-3.0F, -15.0F, false, NoiseSuppressionLevel::Low},
        {-200.0F, 40.0F, true, NoiseSuppressionLevel::VeryHigh},
        {60.0F, -40.0F, false, NoiseSuppressionLevel::Low},
        {-std::numeric_limits<float>::infinity(), 40.0F, true, NoiseSuppressionLevel::VeryHigh},
        // Exactly on a threshold selects the level below it.
        {-33.0F, 15.0F, true, NoiseSuppressionLevel::High},
        {-28.0F, 10.0F, true, NoiseSuppressionLevel::Moderate},
        {-23.0F, 5.0F, false, NoiseSuppressionLevel::Low},
        {-33.5F, 15.5F, true, NoiseSuppressionLevel::VeryHigh},
        {-23.5F, 5.5F, true, NoiseSuppressionLevel::Moderate},
        {std::nullopt, 0.0F, true, NoiseSuppressionLevel::Low},
        {std::numeric_limits<float>::quiet_NaN(), 0.0F, true, NoiseSuppressionLevel::Low},
    };
    for (const auto& c : cases) {
        // Names the failing row by its loudness; a missing value has nothing to convert and is
        // shown as "none".
        SCOPED_TRACE(c.loudness ? std::to_string(*c.loudness) : "none");
        const auto config = voice_enhancement_config(c.loudness);
        // This also works for the NaN row, because the expected gain there is 0 and not NaN, which
        // would compare unequal to itself.
        EXPECT_EQ(config.fixed_gain_db, c.gain_db);
        EXPECT_EQ(config.noise_suppression_enabled, c.noise_suppression);
        EXPECT_EQ(config.noise_suppression_level, c.level);
    }
}

TEST(VoiceEnhancementConfig, FixedSettings) {
    // One pass takes the early return for an unknown loudness and the other goes through the gain
    // steps, so a setting changed on just one of the two paths is noticed. The fixed gain and the
    // noise suppression are left out because they depend on the loudness.
    for (auto loudness : {std::optional<float>{}, std::optional<float>{-30.0F}}) {
        const auto c = voice_enhancement_config(loudness);
        EXPECT_FALSE(c.pre_amplifier_enabled);
        EXPECT_EQ(c.pre_amplifier_gain_factor, 1.0F);
        EXPECT_TRUE(c.high_pass_filter_enabled);
        EXPECT_FALSE(c.high_pass_filter_full_band);
        EXPECT_TRUE(c.echo_canceller_enabled);
        EXPECT_FALSE(c.echo_canceller_mobile_mode);
        EXPECT_FALSE(c.gain_controller1_enabled);
        EXPECT_EQ(c.target_level_dbfs, -3);
        EXPECT_EQ(c.compression_gain_db, 9);
        EXPECT_TRUE(c.gain_controller2_enabled);
        EXPECT_FALSE(c.input_volume_controller_enabled);
        EXPECT_EQ(c.headroom_db, 6.0F);
        EXPECT_EQ(c.max_gain_db, 50.0F);
        EXPECT_EQ(c.initial_gain_db, 0.0F);
        EXPECT_EQ(c.max_gain_change_db_per_second, 15.0F);
        EXPECT_EQ(c.max_output_noise_level_dbfs, -60.0F);
    }
}

TEST(VoiceEnhancementConfig, LoudnessIsLogged) {
    quenda::testing::LogCapture logs;
    voice_enhancement_config(-30.0F);
    EXPECT_TRUE(logs.contains(Level::Info, kTarget,
                              "Voice enhancement: original_lufs_db=-30.00, gain_db=12.00, "
                              "noise_suppression_enabled=true, noise_suppression_level=High"));
    // Without this the line from the first call would still be there and the check for no lines
    // would fail.
    logs.clear();
    voice_enhancement_config(std::nullopt);
    EXPECT_TRUE(logs.matching("Voice enhancement:").empty());
}

TEST(VoiceEnhancementConfig, LoudSourceIsAttenuatedInFrontOfTheModule) {
    // A loudness of -3 LUFS gives -15 dB, which as an amplitude factor is 10^(-15/20), about
    // 0.178. The whole attenuation is expected in the pre-process factor and none in the fixed
    // digital gain, so it is not applied twice.
    const auto prepared = prepare_config(voice_enhancement_config(-3.0F));
    EXPECT_NEAR(prepared.pre_process_gain_factor, std::pow(10.0F, -15.0F / 20.0F), 1e-7F);
    EXPECT_EQ(prepared.record.fixed_digital_gain_db, 0.0F);
}

// The filter comes back disabled, so a test that wants processing has to enable it. The check is
// an EXPECT because the ASSERT macros can only be used in functions that return void.
std::shared_ptr<VoiceEnhancementAudioFilter> make_filter(std::shared_ptr<MemorySource> source,
                                                         std::optional<float> loudness = std::nullopt) {
    auto filter = VoiceEnhancementAudioFilter::create(std::move(source), loudness);
    EXPECT_TRUE(filter.has_value()) << filter.error().message();
    return *filter;
}

TEST(VoiceEnhancementAudioFilter, DisabledPassesThroughInChunks) {
    const auto samples = ramp(1000, 0.0001F);
    auto source = std::make_shared<MemorySource>(samples, 1, 4096);
    auto filter = make_filter(source);
    EXPECT_FALSE(filter->enabled());
    // The buffer has room for 2048 frames, yet each read stops at 480: the chunk size limits a
    // read, not the space offered.
    std::vector<float> buffer(2048);
    const AudioData expected[] = {{0, 480}, {480, 480}, {960, 40}};
    for (const auto& want : expected) {
        auto r = filter->read(1, buffer);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(std::get<AudioData>(*r), want);
        for (std::size_t i = 0; i < want.frames; ++i) ASSERT_EQ(buffer[i], samples[want.position + i]);
    }
    // The chunk of 40 frames was still reported as data; the end is reported by the read after it.
    auto end = filter->read(1, buffer);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(*end));
}

TEST(VoiceEnhancementAudioFilter, StereoIsLeftAloneWithAWarningOnEveryRead) {
    const auto samples = ramp(2 * 1000, 0.0001F);
    auto source = std::make_shared<MemorySource>(samples, 2, 4096);
    // With -30 LUFS the rule asks for 12 dB of gain, so audio that did go through the processor
    // would hardly match the source sample for sample.
    auto filter = make_filter(source, -30.0F);
    filter->set_enabled(true);
    quenda::testing::LogCapture logs;
    // Exactly one chunk of 480 stereo frames; one sample less and the reader would refuse the
    // request.
    std::vector<float> buffer(960);
    for (int i = 0; i < 2; ++i) {
        auto r = filter->read(2, buffer);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(std::get<AudioData>(*r), (AudioData{480u * i, 480}));
        for (std::size_t k = 0; k < 960; ++k) ASSERT_EQ(buffer[k], samples[960 * i + k]);
    }
    EXPECT_EQ(logs.matching("VoiceEnhancementAudioFilter only supports mono audio, skipping voice enhancement").size(), 2u);
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                              "VoiceEnhancementAudioFilter only supports mono audio, skipping voice enhancement"));
}

TEST(VoiceEnhancementAudioFilter, EnabledMonoIsProcessedAndTheShortLastChunkKeepsItsLength) {
    // 10 chunks and a last one of 200 frames.
    const auto samples = sine(4800 + 200, 220.0, 0.05F);
    auto source = std::make_shared<MemorySource>(samples, 1, 4096);
    auto filter = make_filter(source, -30.0F);
    filter->set_enabled(true);
    // The value 7 lies outside the range of ±1 checked below, so a slot that a read failed to
    // write would show up.
    std::vector<float> buffer(1024, 7.0F);
    bool changed = false;
    for (int i = 0; i < 10; ++i) {
        auto r = filter->read(1, buffer);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(std::get<AudioData>(*r), (AudioData{480u * i, 480}));
        for (std::size_t k = 0; k < 480; ++k) {
            ASSERT_TRUE(std::isfinite(buffer[k]));
            ASSERT_LE(std::fabs(buffer[k]), 1.0F);
            // One differing sample in any of the ten chunks is enough, since single samples may
            // come out equal to their input.
            changed = changed || buffer[k] != samples[480 * i + k];
        }
    }
    EXPECT_TRUE(changed);
    // Filled again so that samples left from the tenth chunk cannot pass for something the last
    // read wrote.
    std::fill(buffer.begin(), buffer.end(), 7.0F);
    auto last = filter->read(1, buffer);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(std::get<AudioData>(*last), (AudioData{4800, 200}));
    // Index 199 is the last frame of the short chunk and must have been written. From index 200 on
    // the 7s must survive, which shows that the zero padding used for processing does not reach
    // the caller.
    EXPECT_NE(buffer[199], 7.0F);
    for (std::size_t k = 200; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], 7.0F) << k;
}

TEST(VoiceEnhancementAudioFilter, ReaderErrorsAreReturned) {
    auto source = std::make_shared<MemorySource>(ramp(1000), 1);
    auto filter = make_filter(source);
    // Enabled, so that both errors below take the processing path and not the plain pass-through.
    filter->set_enabled(true);
    // One sample short of a chunk: the read is refused as a whole and not cut down to 479 frames.
    std::vector<float> small(479);
    auto r = filter->read(1, small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Buffer is too small. Requested 480 samples, but buffer only has size 479");

    source->fail_next_read("source gone");
    // Now large enough, so the request gets past the size check and reaches the source, whose own
    // error is the one expected.
    std::vector<float> buffer(480);
    r = filter->read(1, buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "source gone");
    // Still usable.
    EXPECT_TRUE(filter->read(1, buffer).has_value());
}

TEST(VoiceEnhancementAudioFilter, SeekMovesTheReader) {
    auto source = std::make_shared<MemorySource>(ramp(3000), 1);
    auto filter = make_filter(source);
    std::vector<float> buffer(480);
    // This read ends at frame 480, so the position 2000 expected below can come only from the
    // seek.
    ASSERT_TRUE(filter->read(1, buffer).has_value());
    ASSERT_TRUE(filter->seek(2000).has_value());
    auto r = filter->read(1, buffer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<AudioData>(*r), (AudioData{2000, 480}));
}

}  // namespace
