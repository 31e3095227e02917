/*
 * Translates the flat C record into what the module can be told, and collects the requests it has
 * no equivalent for. The work is pure: nothing is logged or applied here, and the caller acts on
 * the returned settings and the ignored list. Settings are read from the general pipeline down to
 * the gain controllers, and the order matters at the end, where the second controller may use the
 * module's gain control only if the first left it free. A setting under a disabled component is
 * generally not reported.
 */
#include <quenda/webrtc_audio_processing/module_settings.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace quenda::webrtc_audio_processing {

namespace {

std::string text(bool v) { return v ? "true" : "false"; }
std::string text(std::int32_t v) { return fmt::format("{}", v); }
std::string text(float v) { return fmt::format("{}", v); }

// A decibel value as the module's integer setting, within its accepted range.
int whole_db(float db, int lo, int hi) {
    // Clamping would let a NaN through, and rounding it has no defined result.
    if (std::isnan(db)) return lo;
    // The inner clamp brings infinities and huge values within the range of long before rounding.
    // Halves round away from zero, so with limits 0 and 31, 12.5 gives 13, 40 gives 31 and -3
    // gives 0.
    return static_cast<int>(std::clamp(std::lround(std::clamp(db, -1e6F, 1e6F)), static_cast<long>(lo),
                                       static_cast<long>(hi)));
}

}  // namespace

// Starts from the defaults of ModuleSettings, so whatever the record leaves disabled keeps its
// default, such as a pre-amplifier factor of 1 or a fixed gain of 0 dB.
ModuleSettings apm_config_from_c(const ApmCConfig& c) {
    ModuleSettings s;
    auto ignore = [&s](std::string_view name, std::string value) {
        s.ignored.push_back({std::string(name), std::move(value)});
    };

    // The module processes a 48 kHz stream at 48 kHz and every channel it is given; it has no
    // rate cap and no choice of downmix.
    if (c.maximum_internal_processing_rate != 48000) {
        ignore("pipeline.maximum_internal_processing_rate", text(c.maximum_internal_processing_rate));
    }
    if (c.multi_channel_render != 0) ignore("pipeline.multi_channel_render", text(true));
    if (c.multi_channel_capture != 0) ignore("pipeline.multi_channel_capture", text(true));
    if (c.capture_downmix_uses_first_channel != 0) ignore("pipeline.capture_downmix_method", "first channel");

    if (c.pre_amplifier_enabled != 0) s.pre_amplifier_gain_factor = c.pre_amplifier_gain_factor;

    const bool echo = c.echo_canceller_enabled != 0;
    // Mobile mode counts only when the canceller itself is enabled.
    s.echo_canceller = !echo ? EchoCanceller::Off
                             : (c.echo_canceller_mobile_mode != 0 ? EchoCanceller::Mobile : EchoCanceller::Full);
    // The filter is on when asked for directly or when an enabled echo canceller demands it.
    s.high_pass_filter = c.high_pass_filter_enabled != 0 || (echo && c.echo_canceller_enforce_high_pass != 0);
    if (s.high_pass_filter && c.high_pass_filter_full_band != 0) {
        ignore("high_pass_filter.apply_in_full_band", text(true));
    }
    if (echo && c.echo_canceller_export_linear_output != 0) {
        ignore("echo_canceller.export_linear_aec_output", text(true));
    }

    s.noise_suppression = c.noise_suppression_enabled != 0;
    // Mapped even while suppression is off. A number such as 7 becomes 1, which keeps the later
    // cast to the module's level type in range.
    switch (c.noise_suppression_level) {
        case 0: s.noise_suppression_level = 0; break;
        case 2: s.noise_suppression_level = 2; break;
        case 3: s.noise_suppression_level = 3; break;
        default: s.noise_suppression_level = 1; break;
    }
    if (s.noise_suppression && c.noise_suppression_analyze_linear_aec != 0) {
        ignore("noise_suppression.analyze_linear_aec_output_when_available", text(true));
    }

    // Remembered because it also decides below whether the second controller may claim the gain
    // control.
    const bool gc1 = c.gain_controller1_enabled != 0;
    if (gc1) {
        s.gain_control = true;
        s.gain_control_mode = c.gain_controller1_mode == 1   ? GainControlMode::AdaptiveDigital
                              : c.gain_controller1_mode == 2 ? GainControlMode::FixedDigital
                                                             : GainControlMode::AdaptiveAnalog;
        // Passed as given: the module refuses values outside its ranges, and creation fails.
        s.target_level_dbfs = c.target_level_dbfs;
        s.compression_gain_db = c.compression_gain_db;
        s.limiter = c.limiter_enabled != 0;
        // The analog settings matter only in adaptive analog mode with the analog controller on.
        // Of these, only the startup volume has a counterpart; the clipping values are reported
        // whatever they are, but the digital adaptive switch only when it is off.
        if (s.gain_control_mode == GainControlMode::AdaptiveAnalog && c.analog_gain_controller_enabled != 0) {
            s.analog_gain_controller = true;
            s.startup_min_volume = c.startup_min_volume;
            ignore("gain_controller1.analog_gain_controller.clipped_level_min", text(c.clipped_level_min));
            if (c.digital_adaptive_enabled == 0) {
                ignore("gain_controller1.analog_gain_controller.enable_digital_adaptive", text(false));
            }
            ignore("gain_controller1.analog_gain_controller.clipped_level_step", text(c.clipped_level_step));
            ignore("gain_controller1.analog_gain_controller.clipped_ratio_threshold", text(c.clipped_ratio_threshold));
            ignore("gain_controller1.analog_gain_controller.clipped_wait_frames", text(c.clipped_wait_frames));
        }
    }

    if (c.gain_controller2_enabled != 0) {
        if (c.input_volume_controller_enabled != 0) {
            ignore("gain_controller2.input_volume_controller.enabled", text(true));
        }
        if (c.adaptive_digital_enabled != 0) {
            if (gc1) {
                // The module has one gain controller, and the first-generation settings hold it.
                ignore("gain_controller2.adaptive_digital.enabled", text(true));
            } else {
                // The closest the module offers: its own gain controller in adaptive digital
                // mode, aiming at the headroom below full scale.
                s.gain_control = true;
                s.gain_control_mode = GainControlMode::AdaptiveDigital;
                // A headroom of 5.4 dB becomes a target of 5, meaning 5 dB below full scale.
                // Unlike the first controller's target, it is clamped to 0 to 31, so an extreme
                // headroom does not make creation fail.
                s.target_level_dbfs = whole_db(c.headroom_db, 0, 31);
                // A fixed compression gain, not derived from max_gain_db, which is reported as
                // ignored below.
                s.compression_gain_db = 9;
                s.limiter = true;
                ignore("gain_controller2.adaptive_digital.max_gain_db", text(c.max_gain_db));
                ignore("gain_controller2.adaptive_digital.initial_gain_db", text(c.initial_gain_db));
                ignore("gain_controller2.adaptive_digital.max_gain_change_db_per_second",
                       text(c.max_gain_change_db_per_second));
                ignore("gain_controller2.adaptive_digital.max_output_noise_level_dbfs",
                       text(c.max_output_noise_level_dbfs));
            }
        }
        // Applies with either gain controller or none active, since the program itself adds this
        // gain in front of the module; only gain_controller2_enabled governs it.
        s.fixed_gain_db = c.fixed_digital_gain_db;
    }
    return s;
}

}  // namespace quenda::webrtc_audio_processing
