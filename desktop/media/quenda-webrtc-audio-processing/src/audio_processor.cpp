/*
 * Feeds fixed-size frames of mono audio to the C interface and turns its null handles and result
 * codes into error results. A configuration is first flattened into the C record by
 * prepare_config, and create builds the module from that record. Each call to process then works
 * on a local copy of the input, padded and attenuated as needed, before the module writes to the
 * output. The handle has a single owner at a time, and a moved-from processor holds null.
 */
#include <quenda/webrtc_audio_processing/audio_processor.hpp>

#include <quenda/log/log.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace quenda::webrtc_audio_processing {

namespace {

constexpr std::string_view kTarget = "quenda_webrtc_audio_processing";
constexpr std::int32_t kSampleRate = 48000;

std::int32_t flag(bool v) { return v ? 1 : 0; }

}  // namespace

std::string_view to_string(NoiseSuppressionLevel level) {
    switch (level) {
        case NoiseSuppressionLevel::Low: return "Low";
        case NoiseSuppressionLevel::Moderate: return "Moderate";
        case NoiseSuppressionLevel::High: return "High";
        case NoiseSuppressionLevel::VeryHigh: return "VeryHigh";
    }
    // Reached only by a number outside the enum; apm_config_from_c also treats an unknown level as
    // moderate.
    return "Moderate";
}

std::string AudioProcessorError::text() const {
    switch (kind) {
        case Kind::CreationFailed: return "Failed to create audio processor";
        case Kind::ProcessingFailed: return fmt::format("Processing failed with code: {}", code);
    }
    return {};
}

std::string AudioProcessorError::debug_text() const {
    return kind == Kind::CreationFailed ? "CreationFailed" : fmt::format("ProcessingFailed({})", code);
}

// Fills the whole record: fields the configuration offers are copied, the others get fixed values.
// The two negative gains are corrected at the end, in the record only, so the log lines can still
// quote the requested values.
PreparedConfig prepare_config(const AudioProcessorConfig& c) {
    PreparedConfig p{};
    auto& r = p.record;
    // 48000 is the one rate that apm_config_from_c does not report as ignored.
    r.maximum_internal_processing_rate = kSampleRate;
    r.multi_channel_render = 0;
    r.multi_channel_capture = 0;
    r.capture_downmix_uses_first_channel = 0;
    r.pre_amplifier_enabled = flag(c.pre_amplifier_enabled);
    r.pre_amplifier_gain_factor = c.pre_amplifier_gain_factor;
    r.high_pass_filter_enabled = flag(c.high_pass_filter_enabled);
    r.high_pass_filter_full_band = flag(c.high_pass_filter_full_band);
    r.echo_canceller_enabled = flag(c.echo_canceller_enabled);
    r.echo_canceller_mobile_mode = flag(c.echo_canceller_mobile_mode);
    r.echo_canceller_enforce_high_pass = 0;
    r.echo_canceller_export_linear_output = 0;
    r.noise_suppression_enabled = flag(c.noise_suppression_enabled);
    r.noise_suppression_level = static_cast<std::int32_t>(c.noise_suppression_level);
    r.noise_suppression_analyze_linear_aec = 0;
    r.gain_controller1_enabled = flag(c.gain_controller1_enabled);
    // Mode 1 is adaptive digital. The analog and clipping fields below are read only in adaptive
    // analog mode, so here they have no effect.
    r.gain_controller1_mode = 1;
    r.target_level_dbfs = c.target_level_dbfs;
    r.compression_gain_db = c.compression_gain_db;
    r.limiter_enabled = 1;
    r.analog_gain_controller_enabled = 0;
    r.startup_min_volume = 12;
    r.clipped_level_min = 70;
    r.digital_adaptive_enabled = 0;
    r.clipped_level_step = 15;
    r.clipped_ratio_threshold = 0.9F;
    r.clipped_wait_frames = 300;
    r.gain_controller2_enabled = flag(c.gain_controller2_enabled);
    r.input_volume_controller_enabled = flag(c.input_volume_controller_enabled);
    // Takes effect only when gain_controller2_enabled is set as well.
    r.adaptive_digital_enabled = 1;
    r.headroom_db = c.headroom_db;
    r.max_gain_db = c.max_gain_db;
    r.initial_gain_db = c.initial_gain_db;
    r.max_gain_change_db_per_second = c.max_gain_change_db_per_second;
    r.max_output_noise_level_dbfs = c.max_output_noise_level_dbfs;
    r.fixed_digital_gain_db = c.fixed_gain_db;

    p.pre_process_gain_factor = 1.0F;
    // The module's fixed gain only amplifies; an attenuation is applied before the module.
    if (c.fixed_gain_db < 0.0F) {
        // An amplitude ratio: -6 dB gives about 0.501 and -20 dB gives 0.1. It depends on the
        // fixed gain alone, whether or not the second gain controller is enabled.
        p.pre_process_gain_factor = std::pow(10.0F, c.fixed_gain_db / 20.0F);
        r.fixed_digital_gain_db = 0.0F;
        QLOG_WARN(kTarget,
                  "AudioProcessor: fixed_gain_db is negative ({}), setting pre_process_gain_factor to {} and clamping "
                  "gain to 0.0",
                  c.fixed_gain_db, p.pre_process_gain_factor);
    }
    if (c.initial_gain_db < 0.0F) {
        r.initial_gain_db = 0.0F;
        QLOG_WARN(kTarget, "AudioProcessor: initial_gain_db is negative ({}), setting to 0.0", c.initial_gain_db);
    }
    return p;
}

// The handle goes straight into the private constructor, so from then on the destructor releases
// it. The C interface reports failure only as null, hence the general error text.
base::Result<AudioProcessor> AudioProcessor::create(const AudioProcessorConfig& config) {
    const auto prepared = prepare_config(config);
    ApmHandle* handle = apm_create(&prepared.record);
    if (handle == nullptr) {
        return base::fail(AudioProcessorError{AudioProcessorError::Kind::CreationFailed}.text());
    }
    QLOG_INFO(kTarget, "WebRTC Audio Processing initialized successfully");
    return AudioProcessor(handle, prepared.pre_process_gain_factor);
}

// Nulling the source's handle leaves its destructor nothing to release, so the module is destroyed
// once.
AudioProcessor::AudioProcessor(AudioProcessor&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), pre_process_gain_factor_(other.pre_process_gain_factor_) {}

AudioProcessor& AudioProcessor::operator=(AudioProcessor&& other) noexcept {
    // Without this check a self-assignment would destroy the very module it is about to keep.
    if (this != &other) {
        if (handle_ != nullptr) apm_destroy(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        pre_process_gain_factor_ = other.pre_process_gain_factor_;
    }
    return *this;
}

AudioProcessor::~AudioProcessor() {
    if (handle_ == nullptr) return;
    apm_destroy(handle_);
    QLOG_DEBUG(kTarget, "Audio processing cleaned up");
}

// Both lengths are checked before any sample is touched, so a rejected call leaves the output and
// the module's adaptive state unchanged. On a moved-from processor the handle is null and the call
// fails with code -1.
base::Status AudioProcessor::process(std::span<const float> input, std::span<float> output) {
    if (input.size() > kFrameSamples) {
        return base::fail(fmt::format("Input length {} exceeds maximum of {} samples", input.size(), kFrameSamples));
    }
    if (output.size() != kFrameSamples) {
        return base::fail(fmt::format("Output buffer must be exactly {} samples, got {}", kFrameSamples, output.size()));
    }
    // The zero initialization is the padding: 300 input samples leave 180 zeros at the end, and an
    // empty input is processed as a frame of silence.
    std::array<float, kFrameSamples> frame{};
    std::copy(input.begin(), input.end(), frame.begin());
    if (input.size() < kFrameSamples) {
        QLOG_WARN(kTarget, "Input length {} is less than required {} samples, zero-padding applied", input.size(),
                  kFrameSamples);
    }
    // Scales the copy, as the caller's input is const.
    if (pre_process_gain_factor_ != 1.0F) {
        for (auto& s : frame) s *= pre_process_gain_factor_;
    }
    const float* src[1] = {frame.data()};
    float* dest[1] = {output.data()};
    // The module takes 10 ms at this rate, 48000 / 100 = 480 samples, so the rate and
    // kFrameSamples have to change together.
    const ApmStreamConfig stream{kSampleRate, 1};
    const auto code = apm_process_stream(handle_, src, &stream, dest, &stream);
    if (code != 0) {
        const AudioProcessorError error{AudioProcessorError::Kind::ProcessingFailed, code};
        return base::fail("Audio processing failed: " + error.text());
    }
    return {};
}

}  // namespace quenda::webrtc_audio_processing
