#pragma once

// How a C configuration record lands on the WebRTC audio processing module this program is
// built with (the 0.3 series, which has the per-component interface): what each component is
// set to, what the program does itself in front of the module (pre-amplifier, fixed gain and
// its limiter), and which requested settings have no counterpart and are ignored.

#include <quenda/webrtc_audio_processing/apm.h>

#include <string>
#include <vector>

namespace quenda::webrtc_audio_processing {

enum class EchoCanceller { Off, Full, Mobile };
enum class GainControlMode { AdaptiveAnalog, AdaptiveDigital, FixedDigital };

struct IgnoredSetting {
    std::string name;   // the setting's name, as in the logs
    std::string value;  // the requested value
    friend bool operator==(const IgnoredSetting&, const IgnoredSetting&) = default;
};

struct ModuleSettings {
    // Applied by the program in front of the module, the fixed gain under a limiter so that the
    // module never sees samples past full scale.
    float pre_amplifier_gain_factor = 1.0F;
    float fixed_gain_db = 0.0F;

    bool high_pass_filter = false;
    EchoCanceller echo_canceller = EchoCanceller::Off;
    bool noise_suppression = false;
    int noise_suppression_level = 1;  // 0 low, 1 moderate, 2 high, 3 very high
    bool gain_control = false;
    GainControlMode gain_control_mode = GainControlMode::AdaptiveDigital;
    int target_level_dbfs = 3;
    int compression_gain_db = 9;
    bool limiter = true;
    bool analog_gain_controller = false;
    int startup_min_volume = 0;

    std::vector<IgnoredSetting> ignored;
};

ModuleSettings apm_config_from_c(const ApmCConfig& config);

}  // namespace quenda::webrtc_audio_processing
