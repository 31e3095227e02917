/*
 * Converts each sample's start time to a position in frames, adds its distance from the end of the
 * sample before to a running drift, and acts once that sum is more than 200 frames off. A positive
 * sum puts a generated ramp in front of the sample; a negative one replaces the sample with a copy
 * shortened at the front. Each decision rests on the sample remembered last, so the samples of a
 * stream have to come in order through the same padder.
 */
#include "audio_padder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <quenda/log/log.hpp>

namespace quenda::encode::shared {
namespace {

constexpr const char* kTarget = "quenda_encode::shared::audio_padder";

using time::Int128;

// The remainder of a negative number is negative or zero, so its sign is flipped for each digit:
// -37 gives 7, then 3, then the minus sign, and the reversal turns that into "-37".
std::string int128_text(Int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // Digits of the magnitude, taken from the negative side so the smallest value works too.
    std::string digits;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        digits.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The channel count the sample's layout states.
std::uint64_t channels_of(const sample::NativeAudioSample& s) { return s.channel_layout().channels(); }

// Clamps where a plain cast would wrap: a negative count becomes 0, not a huge one.
std::uint64_t saturating_u64(Int128 v) {
    if (v <= 0) return 0;
    if (v > static_cast<Int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// Fails as well when the view holds less than one frame, whatever frame count the sample states.
base::Result<std::vector<float>> first_frame_values(const sample::NativeAudioSample& s) {
    const std::uint64_t c = channels_of(s);
    const auto data = s.data();
    const auto values = data->samples();
    if (s.frame_count() == 0 || values.size() < c)
        return base::fail("audio sample has no samples, can't get first sample values");
    return std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(c));
}

base::Result<std::vector<float>> last_frame_values(const sample::NativeAudioSample& s) {
    const std::uint64_t c = channels_of(s);
    const auto data = s.data();
    const auto values = data->samples();
    const std::uint64_t frames = s.frame_count();
    if (frames == 0 || values.size() < c) return base::fail("audio sample has no samples, can't get last sample values");
    // The view may hold fewer values than the frame count states; the last whole frame counts.
    const std::uint64_t start = std::min<std::uint64_t>((frames - 1) * c, values.size() - c);
    // With two channels, 4 frames stated and only 6 values held, start is min(6, 4) = 4, so the
    // last two held values are returned.
    return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(start),
                              values.begin() + static_cast<std::ptrdiff_t>(start + c));
}

// Takes the time and frame count of the sample as it arrived, even when a cropped copy goes out;
// the cropped frames are accounted for in drift_ instead.
void AudioPadder::remember(std::vector<float> last, const sample::NativeAudioSample& s) {
    last_values_ = std::move(last);
    previous_time_ = s.time();
    previous_frames_ = s.frame_count();
}

std::vector<sample::AudioSampleRef> AudioPadder::process(sample::AudioSampleRef s) {
    const time::Time t = s->time();
    const std::uint64_t frames = s->frame_count();
    const std::uint64_t channels = channels_of(*s);
    // Outside the padder's arithmetic: no frames to take values from, or no timescale or
    // rate to place the sample with. Such a sample passes unchanged and leaves the state
    // alone.
    if (frames == 0 || channels == 0 || t.timescale == 0 || s->sample_rate() == 0) return {std::move(s)};
    auto last = last_frame_values(*s);
    if (!last) return {std::move(s)};

    // The first sample, and the first after the channel count changed, only start the count.
    if (!last_values_ || last_values_->size() != channels) {
        // Drift gathered earlier is kept; only the sample to compare with is replaced.
        remember(std::move(*last), *s);
        return {std::move(s)};
    }

    const Int128 rate = s->sample_rate();
    // What the padder makes states the bare channel count.
    const auto layout = sample::ChannelLayout::from_count(static_cast<std::uint32_t>(channels));
    // A start of 10 at timescale 1000 is 10 * 48000 / 1000 = frame 480. The product is formed in
    // 128 bits because a large 64-bit time multiplied by the rate can exceed 64 bits.
    const Int128 start = static_cast<Int128>(t.value) * rate / t.timescale;
    // The remembered timescale cannot be zero here, since remember runs only past the guard above.
    const Int128 previous_end =
        static_cast<Int128>(previous_time_.value) * rate / previous_time_.timescale + previous_frames_;
    drift_ += start - previous_end;

    if (drift_ > kThreshold) {
        auto first = first_frame_values(*s);
        if (!first) return {std::move(s)};
        const std::uint64_t n = saturating_u64(drift_);
        std::vector<float> values;
        values.reserve(n * channels);
        for (std::uint64_t i = 0; i < n; ++i) {
            // f goes from 0 to (n - 1) / n: the ramp starts on the last remembered value and stops
            // one step short of the new sample's first value, which follows by itself.
            const float f = static_cast<float>(i) / static_cast<float>(n);
            for (std::uint64_t c = 0; c < channels; ++c)
                values.push_back((*last_values_)[c] + ((*first)[c] - (*last_values_)[c]) * f);
        }
        // Halfway between the two start values: 480 and 1440 give 960.
        const std::int64_t value = static_cast<std::int64_t>((static_cast<Int128>(previous_time_.value) + t.value) / 2);
        auto padding = std::make_shared<sample::MemoryAudioSample>(std::move(values), layout, s->sample_rate(),
                                                                   time::Time{value, t.timescale});
        QLOG_WARN(kTarget, "Drift detected in audio stream {}, padding with {} samples ({}s)", int128_text(drift_), n,
                  static_cast<float>(n) / static_cast<float>(s->sample_rate()));
        remember(std::move(*last), *s);
        drift_ = 0;
        return {std::move(padding), std::move(s)};
    }

    if (drift_ < -kThreshold) {
        // At most half of the sample goes, so a drift of -480 on 480 frames crops 240. A single
        // frame gives k = 0 and passes unchanged, though the warning is still logged.
        const std::uint64_t k = std::min<std::uint64_t>(frames / 2, saturating_u64(-drift_));
        sample::AudioSampleRef out = s;
        if (k > 0) {
            const auto data = s->data();
            const auto src = data->samples();
            // Only whole frames the view really holds are copied.
            const std::uint64_t held = std::min<std::uint64_t>(frames, src.size() / channels);
            const std::uint64_t kept = held > k ? held - k : 0;
            // Taking the smaller of k and held keeps the range valid when the view holds no more
            // than k frames; the result is then empty.
            std::vector<float> values(src.begin() + static_cast<std::ptrdiff_t>(std::min(k, held) * channels),
                                      src.begin() + static_cast<std::ptrdiff_t>(held * channels));
            // The fade mixes the m frames just before the cut into the first m kept ones, starting
            // fully on the removed sound and moving towards the kept sound.
            const std::uint64_t m = std::min(kept, k);
            for (std::uint64_t i = 0; i < m; ++i) {
                const float a = static_cast<float>(i) / static_cast<float>(m);
                for (std::uint64_t c = 0; c < channels; ++c) {
                    const float removed = src[(k - m + i) * channels + c];
                    values[i * channels + c] = values[i * channels + c] * a + removed * (1.0f - a);
                }
            }
            const Int128 ts = t.timescale;
            // Rounds up to whole ticks: 241 frames at 48000 Hz and timescale 1000 are 5.02 ticks
            // and become 6.
            const Int128 shift = (static_cast<Int128>(k) * ts + rate - 1) / rate;
            out = std::make_shared<sample::MemoryAudioSample>(
                std::move(values), layout, s->sample_rate(),
                time::Time{static_cast<std::int64_t>(t.value + shift), t.timescale});
        }
        QLOG_WARN(kTarget, "Drift detected in audio stream {}, cropping with {} samples ({}s)", int128_text(drift_), k,
                  static_cast<float>(k) / static_cast<float>(s->sample_rate()));
        // An empty crop has no last frame, so the values of the uncropped sample stand in.
        auto out_last = last_frame_values(*out);
        remember(out_last ? std::move(*out_last) : std::move(*last), *s);
        // What could not be cropped is carried on: -300 with 240 frames removed leaves -60 for
        // later samples.
        drift_ += k;
        return {std::move(out)};
    }

    remember(std::move(*last), *s);
    return {std::move(s)};
}

}  // namespace quenda::encode::shared
