/*
 * Measures loudness and peak in a single streaming pass, without holding the whole file. The
 * decoder's audio is flattened into single values, which are summed into fixed-length blocks; each
 * block updates the peak and the loudest level, and joins the overall level only if it passes a
 * gate derived from the overall level so far. The result therefore depends on block order.
 */
#include <quenda/audio_stats/audio_stats.hpp>

#include <cmath>
#include <limits>
#include <variant>

namespace quenda::audio_stats {
namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The count a float stands for: truncated, 0 below zero, the largest count above it.
std::uint64_t saturating_count(float v) {
    if (std::isnan(v) || v <= 0) return 0;
    // The literal rounds to 2^64 as a float, and converting a value that large to 64 bits is
    // undefined, so it is caught before the cast.
    if (v >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

float block_loudness_db(float sum_of_squares, std::uint64_t count) {
    // fmaxf leaves out a value that is not a number, as the figures here must.
    return 10.0f * std::log10(std::fmax(sum_of_squares / static_cast<float>(count), 1e-20f));
}

// The gate sits 10 dB under the running level but not below -70, which is also its value while the
// overall level is still minus infinity.
float loudness_gate_db(float overall_db) { return std::fmax(overall_db - 10.0f, -70.0f); }

std::optional<float> DecodedSampleStream::next_sample() {
    if (read_ == buffer_.size()) {
        buffer_.clear();
        read_ = 0;
        // An ended stream stays ended, even if the decoder could read on past an error.
        if (ended_) return std::nullopt;
        while (true) {
            auto next = decoder_.read_sample();
            if (!next || !*next) {
                ended_ = true;
                return std::nullopt;
            }
            if (const auto* audio = std::get_if<decode::DecodedAudio>(&**next)) {
                const auto values = audio->sample->data()->samples();
                buffer_.assign(values.begin(), values.end());
                break;
            }
        }
        // An audio sample without values ends the stream as well, so the index below always finds
        // an element.
        if (buffer_.empty()) {
            ended_ = true;
            return std::nullopt;
        }
    }
    return buffer_[read_++];
}

base::Result<AudioStats> compute_audio_stats(const AudioStatsRequest& request) {
    decode::DecoderOptions options;
    options.path = request.path;
    options.audio_sample_rate = request.sample_rate;
    options.audio_channels = decode::AudioChannels::mono();
    options.streams = decode::DecodeStreams::AudioOnly;
    options.read_watch = request.read_watch;
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) return base::fail("unable to open decoder", std::move(decoder.error()));

    const std::uint64_t block_length = saturating_count(static_cast<float>(request.sample_rate) * 0.033f);
    AudioStats stats{kNegativeInfinity, 0.0f, kNegativeInfinity};
    // Reached when a block would be shorter than one value: 30 Hz gives 0.99, truncated to 0. The
    // loop below would otherwise stop at once with nothing read.
    if (block_length == 0) return stats;

    DecodedSampleStream stream(**decoder);
    float gated_sum = 0;
    std::uint64_t gated_count = 0;
    while (true) {
        std::uint64_t n = 0;
        float sum = 0;
        float peak = 0;
        bool ended = false;
        while (n < block_length) {
            const auto v = stream.next_sample();
            if (!v) {
                ended = true;
                break;
            }
            sum += *v * *v;
            // A NaN fails this comparison and so never becomes the peak. It does turn the block's
            // sum into NaN, which block_loudness_db reports as -200 dB, and the gate then keeps
            // that sum out of gated_sum.
            if (std::fabs(*v) > peak) peak = std::fabs(*v);
            ++n;
        }
        // Media that ends exactly on a block boundary leaves one empty pass, which must not lower
        // max_lufs_db from minus infinity to -200.
        if (n == 0) break;

        const float loudness = block_loudness_db(sum, n);
        // The gate uses the overall level from before this block. After a block at -6 dB it stands
        // at -16, so a block at -40 is left out; blocks already admitted are not judged again.
        if (loudness > loudness_gate_db(stats.overall_lufs_db)) {
            gated_sum += sum;
            gated_count += n;
        }
        if (gated_count > 0) stats.overall_lufs_db = block_loudness_db(gated_sum, gated_count);
        stats.max_peak = std::fmax(stats.max_peak, peak);
        stats.max_lufs_db = std::fmax(stats.max_lufs_db, loudness);
        if (ended) break;
    }
    return stats;
}

}  // namespace quenda::audio_stats
