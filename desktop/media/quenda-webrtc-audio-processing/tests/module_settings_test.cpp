/*
 * Checks apm_config_from_c, which translates the C record into the settings the module understands
 * and lists in `ignored`, by dotted name and value text, those it cannot honour. One test follows
 * a complete record through; the other is a table whose cases each edit a fresh copy of that
 * record and check the outcome. The shared record has echo cancellation, noise suppression and the
 * second gain controller on, so a case must switch off whatever would blur its result.
 */
#include <quenda/webrtc_audio_processing/audio_processor.hpp>
#include <quenda/webrtc_audio_processing/module_settings.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quenda::webrtc_audio_processing;

// The record the voice enhancement filter hands over for a +12 dB source.
ApmCConfig voice_record() {
    AudioProcessorConfig c;
    c.high_pass_filter_enabled = true;
    c.echo_canceller_enabled = true;
    c.noise_suppression_enabled = true;
    c.noise_suppression_level = NoiseSuppressionLevel::High;
    // Outside the module's range of 0 to 31, but harmless here: the first gain controller stays
    // off, and the target is then taken from headroom_db.
    c.target_level_dbfs = -3;
    c.compression_gain_db = 9;
    c.gain_controller2_enabled = true;
    c.headroom_db = 6;
    c.max_gain_db = 50;
    c.max_gain_change_db_per_second = 15;
    c.max_output_noise_level_dbfs = -60;
    // Being positive, the gain stays whole in the record, and nothing is lost by dropping the
    // pre-process factor in the return below.
    c.fixed_gain_db = 12;
    return prepare_config(c).record;
}

std::vector<std::string> names(const ModuleSettings& s) {
    std::vector<std::string> out;
    // Keeps the order of the list, so comparisons against it fix the order of the entries as well
    // as their names.
    for (const auto& i : s.ignored) out.push_back(i.name);
    return out;
}

TEST(ModuleSettings, VoiceEnhancementRecord) {
    const auto s = apm_config_from_c(voice_record());
    EXPECT_TRUE(s.high_pass_filter);
    EXPECT_EQ(s.echo_canceller, EchoCanceller::Full);
    EXPECT_TRUE(s.noise_suppression);
    EXPECT_EQ(s.noise_suppression_level, 2);
    // The second-generation adaptive stage becomes the module's gain control in adaptive digital
    // mode, aiming 6 dB below full scale.
    EXPECT_TRUE(s.gain_control);
    EXPECT_EQ(s.gain_control_mode, GainControlMode::AdaptiveDigital);
    // This is headroom_db = 6, not the record's target of -3. The module counts the target as
    // positive decibels below full scale.
    EXPECT_EQ(s.target_level_dbfs, 6);
    EXPECT_EQ(s.compression_gain_db, 9);
    EXPECT_TRUE(s.limiter);
    EXPECT_FALSE(s.analog_gain_controller);
    // The fixed gain is carried apart from the gain control, so both stages of the second
    // controller survive the translation.
    EXPECT_EQ(s.fixed_gain_db, 12.0F);
    EXPECT_EQ(s.pre_amplifier_gain_factor, 1.0F);
    // headroom_db is missing from the list because it became the target. initial_gain_db is listed
    // although voice_record never sets it, so an entry does not mean that the caller chose a
    // value.
    EXPECT_EQ(names(s), (std::vector<std::string>{
                            "gain_controller2.adaptive_digital.max_gain_db",
                            "gain_controller2.adaptive_digital.initial_gain_db",
                            "gain_controller2.adaptive_digital.max_gain_change_db_per_second",
                            "gain_controller2.adaptive_digital.max_output_noise_level_dbfs",
                        }));
    // The float 50.0 is written without a decimal part.
    EXPECT_EQ(s.ignored[0].value, "50");
}

TEST(ModuleSettings, FieldMappings) {
    // `edit` changes one aspect of the voice record, `check` looks at the translated settings, and
    // `name` labels a failure through SCOPED_TRACE.
    struct Case {
        const char* name;
        std::function<void(ApmCConfig&)> edit;
        std::function<void(const ModuleSettings&)> check;
    };
    // Out-of-range values are treated in two ways: an unknown noise suppression level such as 7
    // falls back to moderate (1) instead of the nearest level, while a headroom of 40 is clamped
    // to 31, the largest target the module takes.
    const Case cases[] = {
        {"mobile mode picks the mobile echo canceller", [](ApmCConfig& r) { r.echo_canceller_mobile_mode = 1; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.echo_canceller, EchoCanceller::Mobile); }},
        {"echo canceller off", [](ApmCConfig& r) { r.echo_canceller_enabled = 0; r.echo_canceller_mobile_mode = 1; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.echo_canceller, EchoCanceller::Off); }},
        {"level 7 is moderate", [](ApmCConfig& r) { r.noise_suppression_level = 7; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.noise_suppression_level, 1); }},
        {"level 0 is low", [](ApmCConfig& r) { r.noise_suppression_level = 0; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.noise_suppression_level, 0); }},
        {"level 3 is very high", [](ApmCConfig& r) { r.noise_suppression_level = 3; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.noise_suppression_level, 3); }},
        {"echo canceller enforces the high-pass filter",
         [](ApmCConfig& r) { r.high_pass_filter_enabled = 0; r.echo_canceller_enforce_high_pass = 1; },
         [](const ModuleSettings& s) { EXPECT_TRUE(s.high_pass_filter); }},
        {"enforcing needs the echo canceller",
         [](ApmCConfig& r) { r.high_pass_filter_enabled = 0; r.echo_canceller_enabled = 0; r.echo_canceller_enforce_high_pass = 1; },
         [](const ModuleSettings& s) { EXPECT_FALSE(s.high_pass_filter); }},
        {"gain controller 2 off: no fixed gain, no gain control", [](ApmCConfig& r) { r.gain_controller2_enabled = 0; },
         [](const ModuleSettings& s) {
             // The record still holds 12 dB; the disabled controller makes it count as 0.
             EXPECT_EQ(s.fixed_gain_db, 0.0F);
             EXPECT_FALSE(s.gain_control);
             // The adaptive stage's fields are reported only while that stage is in use, so
             // switching its controller off empties the list.
             EXPECT_TRUE(s.ignored.empty());
         }},
        {"first controller wins over the adaptive stage",
         [](ApmCConfig& r) {
             // The module has a single gain control, so only one controller can fill it. The
             // target must then be the 5 set here, not the headroom of 6 still in the record.
             r.gain_controller1_enabled = 1;
             r.gain_controller1_mode = 2;
             r.target_level_dbfs = 5;
             r.compression_gain_db = 20;
             r.limiter_enabled = 0;
         },
         [](const ModuleSettings& s) {
             EXPECT_EQ(s.gain_control_mode, GainControlMode::FixedDigital);
             EXPECT_EQ(s.target_level_dbfs, 5);
             EXPECT_EQ(s.compression_gain_db, 20);
             EXPECT_FALSE(s.limiter);
             // The adaptive stage is reported as one entry for the whole stage, in place of the
             // four entries for its separate fields.
             EXPECT_EQ(names(s), std::vector<std::string>{"gain_controller2.adaptive_digital.enabled"});
         }},
        {"modes other than 1 and 2 are adaptive analog",
         [](ApmCConfig& r) { r.gain_controller1_enabled = 1; r.gain_controller1_mode = 9; r.analog_gain_controller_enabled = 1; },
         [](const ModuleSettings& s) {
             // Mode 9 is not a known mode; it ends up as adaptive analog just as 0 does.
             EXPECT_EQ(s.gain_control_mode, GainControlMode::AdaptiveAnalog);
             EXPECT_TRUE(s.analog_gain_controller);
             // Not set by the edit: 12 is what prepare_config puts into the record.
             EXPECT_EQ(s.startup_min_volume, 12);
         }},
        {"headroom beyond the module's range", [](ApmCConfig& r) { r.headroom_db = 40; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.target_level_dbfs, 31); }},
        {"pre-amplifier", [](ApmCConfig& r) { r.pre_amplifier_enabled = 1; r.pre_amplifier_gain_factor = 2.5F; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.pre_amplifier_gain_factor, 2.5F); }},
        {"pre-amplifier factor without the pre-amplifier", [](ApmCConfig& r) { r.pre_amplifier_gain_factor = 2.5F; },
         [](const ModuleSettings& s) { EXPECT_EQ(s.pre_amplifier_gain_factor, 1.0F); }},
        {"rate cap, channel and downmix settings have no counterpart",
         [](ApmCConfig& r) {
             // The base record's 48000 produces no entry, as the voice record test shows; a lower
             // cap does.
             r.maximum_internal_processing_rate = 32000;
             r.multi_channel_capture = 1;
             r.capture_downmix_uses_first_channel = 1;
             // Keeps the four adaptive-stage entries out of the list, so the comparison covers
             // only the settings edited here.
             r.gain_controller2_enabled = 0;
         },
         [](const ModuleSettings& s) {
             EXPECT_EQ(names(s), (std::vector<std::string>{"pipeline.maximum_internal_processing_rate",
                                                           "pipeline.multi_channel_capture",
                                                           "pipeline.capture_downmix_method"}));
             EXPECT_EQ(s.ignored[0].value, "32000");
         }},
        {"full-band high-pass filter has no counterpart",
         [](ApmCConfig& r) { r.high_pass_filter_full_band = 1; r.gain_controller2_enabled = 0; },
         [](const ModuleSettings& s) {
             EXPECT_EQ(names(s), std::vector<std::string>{"high_pass_filter.apply_in_full_band"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so the edits of one case cannot leak into the next and the
        // order of the table does not matter.
        auto record = voice_record();
        c.edit(record);
        c.check(apm_config_from_c(record));
    }
}

}  // namespace
