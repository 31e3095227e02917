// The C interface over the WebRTC audio processing module (0.3 series). Everything the module
// might throw stays inside these functions.

#include <quenda/webrtc_audio_processing/apm.h>
#include <quenda/webrtc_audio_processing/module_settings.hpp>

#include <quenda/log/log.hpp>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wap = quenda::webrtc_audio_processing;

namespace {

constexpr std::string_view kTarget = "quenda_webrtc_audio_processing";
// How fast the limiter in front of the module lets go after a peak.
constexpr double kLimiterReleaseSeconds = 0.08;

// Each ignored setting is worth one line per process, not one per module.
void log_ignored_once(const std::vector<wap::IgnoredSetting>& ignored) {
    // Both statics are shared by every module in the process, so the lock covers creation from
    // several threads. The set is keyed by name alone: the same setting with another value later
    // is not logged again.
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard lock(mutex);
    for (const auto& setting : ignored) {
        if (logged.insert(setting.name).second) {
            QLOG_INFO(kTarget, "{} = {} has no counterpart in WebRTC audio processing 0.3; ignored", setting.name,
                      setting.value);
        }
    }
}

// Turns a module result code into a yes or no and logs a refusal with the setting's name, so that
// configure can chain calls and stop at the first failure.
bool accepted(int code, std::string_view what) {
    if (code == webrtc::AudioProcessing::kNoError) return true;
    QLOG_WARN(kTarget, "WebRTC audio processing refused {}: error {}", what, code);
    return false;
}

// Carries the settings over to the module's components. The first refusal ends it and leaves the
// module half configured, so the caller has to discard the module on false. Apart from the
// high-pass filter, which is set either way, a component that is off is not touched and stays as
// the module created it.
bool configure(webrtc::AudioProcessing& apm, const wap::ModuleSettings& s) {
    if (!accepted(apm.high_pass_filter()->Enable(s.high_pass_filter), "the high-pass filter")) return false;
    switch (s.echo_canceller) {
        case wap::EchoCanceller::Off: break;
        case wap::EchoCanceller::Full:
            if (!accepted(apm.echo_cancellation()->Enable(true), "the echo canceller")) return false;
            break;
        case wap::EchoCanceller::Mobile:
            if (!accepted(apm.echo_control_mobile()->Enable(true), "the mobile echo canceller")) return false;
            break;
    }
    if (s.noise_suppression) {
        auto* ns = apm.noise_suppression();
        // The cast relies on the level being 0 to 3 in the module's own order, which
        // apm_config_from_c ensures by mapping other numbers to 1.
        if (!accepted(ns->set_level(static_cast<webrtc::NoiseSuppression::Level>(s.noise_suppression_level)),
                      "the noise suppression level") ||
            !accepted(ns->Enable(true), "noise suppression")) {
            return false;
        }
    }
    if (s.gain_control) {
        auto* gc = apm.gain_control();
        const auto mode = s.gain_control_mode == wap::GainControlMode::AdaptiveDigital ? webrtc::GainControl::kAdaptiveDigital
                          : s.gain_control_mode == wap::GainControlMode::FixedDigital  ? webrtc::GainControl::kFixedDigital
                                                                                        : webrtc::GainControl::kAdaptiveAnalog;
        // Enable comes last so that the controller starts with its mode, target and gain already
        // in place. The chain short-circuits, so nothing after a refused setting is attempted.
        if (!accepted(gc->set_mode(mode), "the gain control mode") ||
            !accepted(gc->set_target_level_dbfs(s.target_level_dbfs), "the target level") ||
            !accepted(gc->set_compression_gain_db(s.compression_gain_db), "the compression gain") ||
            !accepted(gc->enable_limiter(s.limiter), "the limiter setting") ||
            !accepted(gc->Enable(true), "gain control")) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The state behind the opaque C pointer: the module it owns, plus what the gain stage in front of
// it needs. The envelope and buffers change with every amplified frame, so one handle must not
// process two frames at once.
struct ApmHandle {
    std::unique_ptr<webrtc::AudioProcessing> module;
    bool echo_canceller = false;
    // Linear factor combining the pre-amplifier and the fixed gain; exactly 1 bypasses amplify.
    float input_gain = 1.0F;
    // Kept between frames so that the limiter's release runs on smoothly across a frame boundary
    // instead of restarting every 10 ms.
    float envelope = 0.0F;
    std::vector<float> scratch;
    std::vector<const float*> channels;

    // Applies the pre-amplifier and the fixed gain to a copy of the input, under a peak limiter
    // with instant attack: the envelope never falls below the current peak, so no sample leaves
    // the full-scale range. Returns the channel pointers of the copy.
    const float* const* amplify(const float* const* src, std::size_t channel_count, std::size_t frames, int rate) {
        // Channels lie one after another in the buffer, so sample i of channel ch is at ch *
        // frames + i. The pointers are rebuilt on each call because resizing may move the storage.
        scratch.resize(channel_count * frames);
        channels.resize(channel_count);
        for (std::size_t ch = 0; ch < channel_count; ++ch) channels[ch] = scratch.data() + ch * frames;
        // Decay per sample: at 48000 Hz this is exp(-1/3840), about 0.99974, so after 3840
        // samples, or 0.08 s, the envelope has fallen to about 37 percent.
        const float release = static_cast<float>(std::exp(-1.0 / (kLimiterReleaseSeconds * rate)));
        for (std::size_t i = 0; i < frames; ++i) {
            // The peak is taken over all channels at this instant, and one gain is then applied to
            // them all, which keeps the balance between channels.
            float peak = 0.0F;
            for (std::size_t ch = 0; ch < channel_count; ++ch) {
                const float v = src[ch][i] * input_gain;
                scratch[ch * frames + i] = v;
                peak = std::fmax(peak, std::fabs(v));
            }
            // With a gain of 2, a sample of 0.8 becomes 1.6, lifts the envelope to 1.6 and is
            // scaled by 0.625 to 1.0. A following 0.4 becomes 0.8 and is still scaled by nearly
            // 0.625, to about 0.5, until the envelope decays to 1.
            envelope = std::fmax(peak, envelope * release);
            if (envelope > 1.0F) {
                const float g = 1.0F / envelope;
                for (std::size_t ch = 0; ch < channel_count; ++ch) scratch[ch * frames + i] *= g;
            }
        }
        return channels.data();
    }
};

extern "C" ApmHandle* apm_create(const ApmCConfig* config) {
    if (config == nullptr) return nullptr;
    try {
        const auto settings = wap::apm_config_from_c(*config);
        log_ignored_once(settings.ignored);

        // Decibels become an amplitude factor: a pre-amplifier of 2 with a fixed gain of 6 dB
        // gives 2 * 1.995, about 3.99.
        const float input_gain = settings.pre_amplifier_gain_factor * std::pow(10.0F, settings.fixed_gain_db / 20.0F);
        if (!std::isfinite(input_gain)) {
            QLOG_WARN(kTarget, "WebRTC audio processing refused an input gain of {}", input_gain);
            return nullptr;
        }

        webrtc::Config extra;
        // The experimental controller takes the gain control over whenever it is on, so it
        // stands exactly for the analog controller.
        extra.Set<webrtc::ExperimentalAgc>(
            new webrtc::ExperimentalAgc(settings.analog_gain_controller, settings.startup_min_volume));
        std::unique_ptr<webrtc::AudioProcessing> module(webrtc::AudioProcessing::Create(extra));
        if (!module) return nullptr;
        if (!configure(*module, settings)) return nullptr;

        auto handle = std::make_unique<ApmHandle>();
        handle->module = std::move(module);
        handle->echo_canceller = settings.echo_canceller != wap::EchoCanceller::Off;
        handle->input_gain = input_gain;
        // Ownership passes to the caller only here. Until then smart pointers hold the module and
        // the handle, so an early return or an exception frees both.
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" int32_t apm_process_stream(ApmHandle* handle, const float* const* src, const ApmStreamConfig* input_config,
                                      float* const* dest, const ApmStreamConfig* output_config) {
    if (handle == nullptr || src == nullptr || input_config == nullptr || dest == nullptr || output_config == nullptr) {
        return -1;
    }
    try {
        const webrtc::StreamConfig input(input_config->sample_rate_hz, input_config->num_channels);
        const webrtc::StreamConfig output(output_config->sample_rate_hz, output_config->num_channels);
        const float* const* source = src;
        // A gain of 1 hands the caller's samples to the module as they are, without a copy and
        // without the limiter. A channel count or rate of zero or less also skips amplify, which
        // sizes its buffer and release from them.
        if (handle->input_gain != 1.0F && input_config->num_channels > 0 && input_config->sample_rate_hz > 0) {
            source = handle->amplify(src, static_cast<std::size_t>(input_config->num_channels), input.num_frames(),
                                     input_config->sample_rate_hz);
        }
        // The echo canceller insists on a delay for every frame; there is no far end here.
        if (handle->echo_canceller) handle->module->set_stream_delay_ms(0);
        return handle->module->ProcessStream(source, input, output, dest);
    } catch (...) {
        return -1;
    }
}

// Deleting the handle also destroys the module through its unique pointer.
extern "C" void apm_destroy(ApmHandle* handle) { delete handle; }
