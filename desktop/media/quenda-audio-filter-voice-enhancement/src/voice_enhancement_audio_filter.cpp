/*
 * Derives the processing settings from a measured loudness and runs mono audio through them one
 * chunk at a time. The settings are computed once, while the filter is being created, so enabling
 * or disabling it later only chooses a path in read and leaves them as they are. Both paths pull
 * through the same chunked reader, so switching between them keeps the stream position and the
 * frames still buffered.
 */
#include <quenda/audio_filter_voice_enhancement/voice_enhancement_audio_filter.hpp>

#include <quenda/log/log.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace quenda::audio_filter_voice_enhancement {

namespace {

constexpr std::string_view kTarget = "quenda_audio_filter_voice_enhancement";
using webrtc_audio_processing::AudioProcessorConfig;
using webrtc_audio_processing::NoiseSuppressionLevel;

}  // namespace

AudioProcessorConfig voice_enhancement_rule(std::optional<float> loudness) {
    AudioProcessorConfig c;
    c.pre_amplifier_enabled = false;
    c.pre_amplifier_gain_factor = 1.0F;
    c.high_pass_filter_enabled = true;
    c.high_pass_filter_full_band = false;
    c.echo_canceller_enabled = true;
    c.echo_canceller_mobile_mode = false;
    c.noise_suppression_enabled = true;
    c.noise_suppression_level = NoiseSuppressionLevel::Low;
    c.gain_controller1_enabled = false;
    c.target_level_dbfs = -3;
    c.compression_gain_db = 9;
    c.gain_controller2_enabled = true;
    c.input_volume_controller_enabled = false;
    c.headroom_db = 6.0F;
    c.max_gain_db = 50.0F;
    c.initial_gain_db = 0.0F;
    c.max_gain_change_db_per_second = 15.0F;
    c.max_output_noise_level_dbfs = -60.0F;
    c.fixed_gain_db = 0.0F;

    // A loudness that is not a number says nothing about the source; it is treated as unknown
    // rather than turned into a gain the module cannot use.
    if (!loudness || std::isnan(*loudness)) return c;

    const float lufs = *loudness;
    // The gain is the distance to the target, so quiet speech is raised and loud speech lowered:
    // -30 LUFS gives -18 - (-30) = 12 dB. The clamp also makes an infinite loudness finite, with
    // minus infinity giving 40 dB. It would not catch a NaN, which has to be turned away before
    // this line.
    const float gain = std::clamp(kTargetLoudnessLufs - lufs, kMinGainDb, kMaxGainDb);
    // The comparisons are strict and run from the highest threshold down, so the order of the
    // branches matters: 15.5 dB would also pass the two tests below.
    if (gain > 15.0F) {
        c.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
    } else if (gain > 10.0F) {
        c.noise_suppression_level = NoiseSuppressionLevel::High;
    } else if (gain > 5.0F) {
        c.noise_suppression_level = NoiseSuppressionLevel::Moderate;
    } else {
        // At 5 dB or less, which includes every attenuation, suppression is switched off, unlike
        // the unknown-loudness case, which keeps it on at Low.
        c.noise_suppression_enabled = false;
        c.noise_suppression_level = NoiseSuppressionLevel::Low;
    }
    c.fixed_gain_db = gain;
    return c;
}

AudioProcessorConfig voice_enhancement_config(std::optional<float> loudness) {
    AudioProcessorConfig c = voice_enhancement_rule(loudness);
    // Repeats the rule's own test for a usable loudness, so the line appears only when a gain was
    // derived from it.
    if (loudness && !std::isnan(*loudness)) {
        QLOG_INFO(kTarget,
                  "Voice enhancement: original_lufs_db={:.2f}, gain_db={:.2f}, noise_suppression_enabled={}, "
                  "noise_suppression_level={}",
                  *loudness, c.fixed_gain_db, c.noise_suppression_enabled,
                  webrtc_audio_processing::to_string(c.noise_suppression_level));
    }
    return c;
}

base::Result<std::shared_ptr<VoiceEnhancementAudioFilter>> VoiceEnhancementAudioFilter::create(
    audio_filter::AudioGraphNodePtr inner, std::optional<float> loudness) {
    auto processor = webrtc_audio_processing::AudioProcessor::create(voice_enhancement_config(loudness));
    if (!processor) return std::unexpected(std::move(processor.error()));
    // make_shared constructs the object from outside the class, so the constructor has to be
    // public.
    return std::make_shared<VoiceEnhancementAudioFilter>(std::move(*processor), std::move(inner));
}

VoiceEnhancementAudioFilter::VoiceEnhancementAudioFilter(webrtc_audio_processing::AudioProcessor processor,
                                                         audio_filter::AudioGraphNodePtr inner)
    : processor_(std::move(processor)), reader_(std::move(inner)) {}

base::Status VoiceEnhancementAudioFilter::seek(std::uint64_t position) { return reader_.seek(position); }

audio_filter::ReadResult VoiceEnhancementAudioFilter::read(std::size_t channels, std::span<float> buffer) {
    if (!enabled_ || channels != 1) {
        if (enabled_) {
            QLOG_WARN(kTarget, "VoiceEnhancementAudioFilter only supports mono audio, skipping voice enhancement");
        }
        return reader_.read(kChunkFrames, channels, buffer);
    }
    auto result = reader_.read(kChunkFrames, 1, buffer);
    if (!result) return result;
    const auto* data = std::get_if<audio_filter::AudioData>(&*result);
    // The end of the stream carries no samples, so the processor is not run for it.
    if (data == nullptr) return result;

    // The processor is handed full 480-frame arrays, so a short last chunk is padded with zeros:
    // 200 frames are followed by 280 zeros. Only the first n results are copied back, which leaves
    // the caller's buffer beyond them untouched.
    std::array<float, kChunkFrames> input{};
    std::array<float, kChunkFrames> output{};
    const std::size_t n = std::min(data->frames, kChunkFrames);
    std::copy_n(buffer.begin(), n, input.begin());
    // On failure the buffer still holds the unprocessed samples, and the reader has already moved
    // past this chunk, so the next read continues with the one after it.
    if (auto processed = processor_.process(input, output); !processed) {
        return std::unexpected(std::move(processed.error()));
    }
    std::copy_n(output.begin(), n, buffer.begin());
    return result;
}

}  // namespace quenda::audio_filter_voice_enhancement
