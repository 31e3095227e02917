/*
 * Decodes an input's best audio stream and resamples it to interleaved 32-bit float at the
 * caller's rate and channel count. Each receive call takes one frame from the codec, drops it if
 * it starts before the wanted position, and otherwise resamples and timestamps it. Times are
 * counted in output samples and run on from the previous sample's end, so rounding in the file's
 * timestamps leaves no small gaps or overlaps. When the codec reports its end, the samples left in
 * the resampler go out as one last piece. After a seek the continuity state must be reset before
 * the next receive.
 */
#include <cmath>
#include <limits>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>

#include "../common.hpp"
#include "ffmpeg.hpp"

namespace quenda::decode::ffmpeg {
namespace {

constexpr const char* kAudioDecodeTarget = "quenda_decode::ffmpeg::audio";
// Counted in output samples: at 48000 Hz, 100 samples are about 2 ms.
constexpr std::int64_t kDriftThreshold = 100;
// The most output samples one frame may be resampled into; a stream whose rates would ask
// for more (an absurd input rate) is refused rather than allocated for.
constexpr double kMaxCapacity = 1 << 24;

const avbridge::SampleFormat kF32 = avbridge::SampleFormat::packed(avbridge::SampleType::F32);

class FFmpegAudioSample : public sample::NativeAudioSample {
public:
    FFmpegAudioSample(time::Time time, avbridge::AudioFrame frame) : time_(time), frame_(std::move(frame)) {}

    // A format mismatch here is a programming error rather than bad input, because receive
    // allocates its output frames as kF32; hence the fatal stop.
    void prepare() const override {
        if (frame_.format() != kF32) base::fatal("Unsupported audio format " + frame_.format().debug_name());
    }
    std::uint32_t sample_rate() const override { return frame_.rate(); }
    sample::ChannelLayout channel_layout() const override {
        return sample::ChannelLayout::from_count(static_cast<std::uint32_t>(std::max(frame_.channels(), 0)));
    }
    time::Time time() const override { return time_; }
    std::uint64_t frame_count() const override { return static_cast<std::uint64_t>(std::max(frame_.samples(), 0)); }
    std::unique_ptr<sample::AudioSampleData> data() const override {
        const auto values = frame_.packed_f32();
        // Counts every channel: 1024 samples in stereo need 2048 floats. Negative counts become 0,
        // and values beyond the wanted number are cut off.
        const std::size_t wanted =
            static_cast<std::size_t>(std::max(frame_.samples(), 0)) * static_cast<std::size_t>(std::max(frame_.channels(), 0));
        if (values.size() < wanted) base::fatal("Audio data is too short");
        return std::make_unique<sample::SliceAudioSampleData>(values.first(wanted));
    }

private:
    time::Time time_;
    avbridge::AudioFrame frame_;
};

}  // namespace

// An input without an audio stream gives an empty optional, which is a success; a stream whose
// decoder or resampler can't be set up is an error.
base::Result<std::optional<FFmpegAudioStreamDecoder>> FFmpegAudioStreamDecoder::create(
    const avbridge::InputContext& input, AudioChannels channels, std::uint32_t sample_rate) {
    const auto stream = input.best_stream(avbridge::MediaType::Audio);
    if (!stream) return std::optional<FFmpegAudioStreamDecoder>{};
    auto unopened = avbridge::CodecContext::decoder_from_stream(*stream);
    if (!unopened) return base::fail(unopened.error().to_error());
    // The limits belong to the unopened context, which the opening call below consumes, so they
    // have to be set first.
    unopened->set_max_samples(detail::kMaxSamples);
    unopened->set_thread_count(1);
    auto codec = std::move(*unopened).open_audio_decoder();
    if (!codec) return base::fail(codec.error().to_error());

    const auto layout = avbridge::ChannelLayout::default_for_channels(channels.channels());
    auto resampler = avbridge::Resampler::create(codec->sample_format(), codec->channel_layout(), codec->sample_rate(),
                                                 kF32, layout, sample_rate);
    if (!resampler) return base::fail(resampler.error().to_error());
    return std::optional<FFmpegAudioStreamDecoder>(
        FFmpegAudioStreamDecoder(stream->index(), std::move(*codec), std::move(*resampler)));
}

base::Result<ReceiveOutcome> FFmpegAudioStreamDecoder::receive(double position) {
    avbridge::AudioFrame frame;
    if (auto st = codec_.receive_frame(frame); !st) {
        if (st.error() == avbridge::ErrorKind::Eof) return drain();
        if (st.error() == avbridge::ErrorKind::Again) return NeedsInput{};
        return base::fail(st.error().to_error());
    }
    const std::int64_t pts = frame.pts();
    if (pts == avbridge::kNoPts) return base::fail("No PTS for audio frame");
    // The stream's time base, which the decoder leaves alone.
    const avbridge::Rational tb = codec_.packet_time_base();
    if (tb.num == 0) return base::fail("No time base for audio frame");
    // A frame that starts before the position is dropped whole, even if it reaches past it, and
    // never enters the resampler or the running time.
    if (position > static_cast<double>(pts) * tb.num / tb.den) return BeforePosition{};

    const std::uint32_t out_rate = resampler_.output_rate();
    const double ratio = static_cast<double>(out_rate) / static_cast<double>(resampler_.input_rate());
    const double samples = static_cast<double>(std::max(frame.samples(), 0));
    // When the rate goes down, the input count is room enough. When it goes up, ten spare samples
    // are added: 1024 samples from 44100 to 48000 Hz give 1114.56 + 10, cut to 1124.
    const double capacity = ratio < 1.0 ? samples : std::trunc(ratio * samples + 10.0);
    // Written as a negated comparison so that NaN is refused too: an input rate of 0 makes the
    // ratio infinite, and infinity times 0 samples is NaN. The check must precede the cast to int
    // below.
    if (!(capacity <= kMaxCapacity))
        return base::fail("Failed to resample audio frame",
                          base::Error("Audio frame of " + std::to_string(frame.samples()) +
                                      " samples would resample to too many samples"));

    avbridge::AudioFrame out(kF32, static_cast<int>(capacity), resampler_.output_layout(), out_rate);
    if (auto st = out.allocate(0); !st) return base::fail("Failed to resample audio frame", st.error().to_error());
    auto delay = resampler_.run(frame, out);
    if (!delay) return base::fail("Failed to resample audio frame", delay.error().to_error());

    // The stream's timestamps are in its own time base, which for most containers is not
    // one over the sample rate.
    // A file may carry any timestamp, so the arithmetic saturates instead of overflowing.
    const std::int64_t t = detail::saturating_sub(
        avbridge::rescale(pts, tb, {1, static_cast<std::int32_t>(out_rate)}, avbridge::Rounding::NearInf),
        resampler_delay_);
    // Updated after t is computed, because t needs the delay from before this frame; the new value
    // serves the next one. If none is reported, the old one stays.
    if (*delay) resampler_delay_ = (*delay)->output;

    // The first frame after creation or a reset has nothing to follow, so it expects its own time
    // and the drift is 0.
    std::int64_t expected = expected_next_pts_.value_or(t);
    const std::int64_t drift = detail::saturating_sub(t, expected);
    // If 48000 is expected, a reported 48100 is still within bounds and the sample starts at
    // 48000; 48101 moves the start to 48101.
    if (drift > kDriftThreshold || drift < -kDriftThreshold) {
        QLOG_WARN(kAudioDecodeTarget,
                  "Audio PTS drift detected: {} samples (threshold: {}). Snapping to reported PTS and restarting "
                  "continuity.",
                  drift, kDriftThreshold);
        expected = t;
    }
    // The sample count has to be read before the frame is moved into the sample below.
    expected_next_pts_ = detail::saturating_add(expected, out.samples());
    const time::Time time{expected, static_cast<std::int32_t>(out_rate)};
    return DecodedSample{DecodedAudio{std::make_shared<FFmpegAudioSample>(time, std::move(out))}};
}

base::Result<ReceiveOutcome> FFmpegAudioStreamDecoder::drain() {
    // A changed rate keeps the last input samples back until the end of the input; without
    // this the stream would end short of its last few output samples. Nothing went in since
    // the start or the last seek when no time is expected.
    if (drained_ || !expected_next_pts_) return EndOfStream{};
    // Set before the flush, so that later calls report the end of the stream whether or not the
    // flush succeeds.
    drained_ = true;
    avbridge::AudioFrame out;
    auto left = resampler_.flush(out);
    if (!left) return base::fail("Failed to resample audio frame", left.error().to_error());
    if (out.samples() <= 0) return EndOfStream{};
    // The leftover samples carry no timestamp of their own; they start where the last delivered
    // sample ended.
    const std::int64_t start = *expected_next_pts_;
    expected_next_pts_ = detail::saturating_add(start, out.samples());
    const time::Time time{start, static_cast<std::int32_t>(resampler_.output_rate())};
    return DecodedSample{DecodedAudio{std::make_shared<FFmpegAudioSample>(time, std::move(out))}};
}

}  // namespace quenda::decode::ffmpeg
