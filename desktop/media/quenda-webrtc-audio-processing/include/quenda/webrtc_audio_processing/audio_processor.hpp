#pragma once

#include <quenda/base/error.hpp>
#include <quenda/webrtc_audio_processing/apm.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quenda::webrtc_audio_processing {

enum class NoiseSuppressionLevel : std::int32_t { Low = 0, Moderate = 1, High = 2, VeryHigh = 3 };

// "Low", "Moderate", "High", "VeryHigh".
std::string_view to_string(NoiseSuppressionLevel level);

struct AudioProcessorConfig {
    bool pre_amplifier_enabled = false;
    float pre_amplifier_gain_factor = 1.0F;
    bool high_pass_filter_enabled = false;
    bool high_pass_filter_full_band = false;
    bool echo_canceller_enabled = false;
    bool echo_canceller_mobile_mode = false;
    bool noise_suppression_enabled = false;
    NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::Low;
    bool gain_controller1_enabled = false;  // always in adaptive digital mode
    std::int32_t target_level_dbfs = 0;
    std::int32_t compression_gain_db = 0;
    bool gain_controller2_enabled = false;
    bool input_volume_controller_enabled = false;
    float headroom_db = 0.0F;
    float max_gain_db = 0.0F;
    float initial_gain_db = 0.0F;  // negative values become 0
    float max_gain_change_db_per_second = 0.0F;
    float max_output_noise_level_dbfs = 0.0F;
    float fixed_gain_db = 0.0F;  // negative values are applied in front of the module instead
};

struct AudioProcessorError {
    enum class Kind { CreationFailed, ProcessingFailed };
    Kind kind;
    std::int32_t code = 0;  // the module's result code, for ProcessingFailed

    // "Failed to create audio processor", "Processing failed with code: {}".
    std::string text() const;
    // For log lines: "CreationFailed", or "ProcessingFailed(" and the code ")".
    std::string debug_text() const;
};

// The C record a configuration becomes, and the factor applied to every input sample before
// the module (1.0 unless the fixed gain is negative). Logs the adjustments it makes.
struct PreparedConfig {
    ApmCConfig record;
    float pre_process_gain_factor = 1.0F;
};
PreparedConfig prepare_config(const AudioProcessorConfig& config);

// Runs 10 ms frames of 48 kHz mono audio through the WebRTC module. Used by one thread at a
// time; the module keeps its adaptive state from frame to frame.
class AudioProcessor {
public:
    static constexpr std::size_t kFrameSamples = 480;

    static base::Result<AudioProcessor> create(const AudioProcessorConfig& config);

    AudioProcessor(AudioProcessor&& other) noexcept;
    AudioProcessor& operator=(AudioProcessor&& other) noexcept;
    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;
    ~AudioProcessor();

    // Input: at most 480 samples (fewer are zero-padded); output: exactly 480 samples.
    base::Status process(std::span<const float> input, std::span<float> output);

    float pre_process_gain_factor() const { return pre_process_gain_factor_; }

private:
    AudioProcessor(ApmHandle* handle, float factor) : handle_(handle), pre_process_gain_factor_(factor) {}

    ApmHandle* handle_ = nullptr;
    float pre_process_gain_factor_ = 1.0F;
};

}  // namespace quenda::webrtc_audio_processing
