/*
 * Reduces a file's audio to a low and a high byte for each stretch of sound. When normalizing, a
 * separate pass over the file finds the peak first, then the decoder is opened to draw the points.
 * Samples are pulled one at a time and only the extremes of the current window are kept, so memory
 * grows with the points and not with the audio.
 */
#include <quenda/waveform/waveform.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quenda/audio_stats/audio_stats.hpp>
#include <quenda/decode/decoder.hpp>

namespace quenda::waveform {
namespace {

constexpr std::uint32_t kRate = 16000;

std::uint64_t saturating_count(float v) {
    if (std::isnan(v) || v <= 0) return 0;
    // The literal rounds to 2^64 as a float, and casting that or more to 64 bits is undefined. A
    // point rate of 0 gives infinity and ends here.
    if (v >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint8_t to_byte(float y) {
    const float b = (y + 1.0f) * 127.5f;
    if (std::isnan(b) || b <= 0) return 0;
    if (b >= 255) return 255;
    return static_cast<std::uint8_t>(b);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> generate_waveform(const WaveformRequest& request) {
    float scale = 1.0f;
    if (request.normalize) {
        auto stats = audio_stats::compute_audio_stats({request.path, kRate});
        if (!stats) return base::fail(std::move(stats.error()));
        // Silence has a peak of 0 and keeps the factor 1, avoiding a division by zero.
        if (stats->max_peak > 0) scale = 1.0f / stats->max_peak;
    }

    decode::DecoderOptions options;
    options.path = request.path;
    options.audio_sample_rate = kRate;
    options.audio_channels = decode::AudioChannels::mono();
    options.streams = decode::DecodeStreams::AudioOnly;
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) return base::fail("unable to open decoder", std::move(decoder.error()));

    const std::uint64_t window = saturating_count(static_cast<float>(kRate) / request.pps);
    audio_stats::DecodedSampleStream stream(**decoder);
    std::vector<std::uint8_t> out;
    while (true) {
        constexpr float kStartLow = std::numeric_limits<float>::max();
        constexpr float kStartHigh = -std::numeric_limits<float>::max();
        float lo = kStartLow;
        float hi = kStartHigh;
        std::uint64_t n = 0;
        while (n < window) {
            auto v = stream.next_sample();
            if (!v) break;
            if (request.normalize) *v = std::clamp(*v * scale, -1.0f, 1.0f);
            ++n;
            // fminf and fmaxf keep the other value when one is not a number.
            lo = std::fmin(lo, *v);
            hi = std::fmax(hi, *v);
        }
        // Untouched start values mean the audio ended exactly on a boundary or the window is 0
        // long, which would otherwise loop forever.
        if (lo == kStartLow && hi == kStartHigh) break;
        // Extremes of -0.2 and 0.2 become -0.488 and 0.488, stored as 65 and 189.
        const float y_lo = std::pow(lo + 1.0f, 3.0f) - 1.0f;
        const float y_hi = 1.0f - std::pow(1.0f - hi, 3.0f);
        out.push_back(to_byte(y_lo));
        out.push_back(to_byte(y_hi));
        if (n < window) break;
    }
    return out;
}

}  // namespace quenda::waveform
