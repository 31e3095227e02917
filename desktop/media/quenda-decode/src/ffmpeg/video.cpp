/*
 * Decodes an input's best video stream and converts its frames to RGBA, shrunk to the caller's
 * largest dimension if one is set. After a seek, decoded frames before the position are passed
 * over while the latest is held, since it may turn out to be the picture shown there. Frames are
 * converted only when delivered, so those passed over cost no scaling. With a pool, the converted
 * picture is also turned into a shared sample before it goes out.
 */
#include <algorithm>
#include <utility>

#include <quenda/avbridge/rational.hpp>
#include <quenda/log/log.hpp>

#include "../common.hpp"
#include "ffmpeg.hpp"

namespace quenda::decode::ffmpeg {
namespace {

// An RGBA frame converted by this decoder; the frame is released with the last reference.
class FFmpegVideoSample : public sample::NativeVideoSample {
public:
    FFmpegVideoSample(time::Time time, avbridge::VideoFrame frame) : time_(time), frame_(std::move(frame)) {}

    std::uint32_t width() const override { return frame_.width(); }
    std::uint32_t height() const override { return frame_.height(); }
    time::Time time() const override { return time_; }
    // The returned data refers to this sample's frame, so the sample must outlive it.
    std::unique_ptr<sample::VideoSampleData> data() const override { return std::make_unique<Data>(frame_); }

private:
    class Data : public sample::VideoSampleData {
    public:
        explicit Data(const avbridge::VideoFrame& frame) : frame_(frame) {}
        sample::VideoSamplePlanes planes() const override {
            // A row may carry padding, so the length comes from the stride and not the width: a
            // stride of 448 bytes over 50 rows gives 22400 bytes. A negative line size becomes 0
            // and yields an empty plane.
            const auto stride = static_cast<std::uint32_t>(std::max(frame_.linesize(0), 0));
            const std::size_t length = static_cast<std::size_t>(stride) * frame_.height();
            return {sample::VideoSampleFormat::RGBA, {{{frame_.data(0), length}, stride}}};
        }
        std::optional<sample::SharedSampleData> shared_data() const override { return std::nullopt; }

    private:
        const avbridge::VideoFrame& frame_;
    };

    time::Time time_;
    avbridge::VideoFrame frame_;
};

bool accepts_rgba(const VideoDecodeOptions& options) {
    return std::ranges::find(options.formats, sample::VideoSampleFormat::RGBA) != options.formats.end();
}

}  // namespace

// The stream is looked for before the formats are checked, so an input without video succeeds with
// an empty optional even if the caller doesn't accept RGBA.
base::Result<std::optional<FFmpegVideoStreamDecoder>> FFmpegVideoStreamDecoder::create(
    const avbridge::InputContext& input, const VideoDecodeOptions& options,
    std::shared_ptr<shared_pool::ProducerPool> pool) {
    const auto stream = input.best_stream(avbridge::MediaType::Video);
    if (!stream) return std::optional<FFmpegVideoStreamDecoder>{};
    if (!accepts_rgba(options)) return base::fail("Unsupported video format. Avbridge decoder only supports RGBA");

    auto unopened = avbridge::CodecContext::decoder_from_stream(*stream);
    if (!unopened) return base::fail(unopened.error().to_error());
    unopened->set_max_pixels(detail::kMaxPixels);
    // One decoding thread: the caller's.
    unopened->set_thread_count(1);
    auto codec = std::move(*unopened).open_video_decoder();
    if (!codec) return base::fail(codec.error().to_error());

    // Size and pixel format are both changed by the one scaler, whose input side is fixed here to
    // what the opened codec reports.
    const auto [width, height] = downscaled_size(codec->width(), codec->height(), options.max_dimension);
    auto scaler = avbridge::Scaler::create(codec->pixel_format(), codec->width(), codec->height(),
                                           avbridge::PixelFormat::RGBA, width, height, avbridge::ScaleFlags::Bilinear);
    if (!scaler) return base::fail(scaler.error().to_error());
    return std::optional<FFmpegVideoStreamDecoder>(
        FFmpegVideoStreamDecoder(stream->index(), std::move(*codec), std::move(*scaler), std::move(pool)));
}

// With a position of 1.0 s and frames at 0.96 and 1.04, the first is held, then delivered when the
// second arrives, and the second waits as pending. With frames at 0.96 and 1.0, the held one is
// discarded and the exact match is delivered.
base::Result<ReceiveOutcome> FFmpegVideoStreamDecoder::receive(double position) {
    // The exchange leaves the optional empty; a plain move would leave it engaged, and has_pending
    // would stay true.
    if (pending_) return deliver(std::exchange(pending_, std::nullopt).value());
    avbridge::VideoFrame frame;
    if (auto st = codec_.receive_frame(frame); !st) {
        if (st.error() == avbridge::ErrorKind::Eof) {
            // Every frame lay before the position: the last one is still the picture shown there.
            if (held_) return deliver(std::exchange(held_, std::nullopt).value());
            return EndOfStream{};
        }
        if (st.error() == avbridge::ErrorKind::Again) return NeedsInput{};
        return base::fail(st.error().to_error());
    }
    const std::int64_t pts = frame.pts();
    // Checked before a frame can be held or pending, so delivery can use the timestamp without
    // testing it again.
    if (pts == avbridge::kNoPts) return base::fail("No PTS for video frame");
    // The stream's time base: a decoder may rewrite the context's own one (H.264 sets it
    // from the stream's timing information).
    const avbridge::Rational tb = codec_.packet_time_base();
    if (tb.num == 0) return base::fail("No time base for video frame");
    // A pts of 45000 in a time base of 1/90000 is 0.5 seconds.
    const double seconds = static_cast<double>(pts) * tb.num / tb.den;
    if (position > seconds) {
        // Kept unconverted: it is the picture at the position if the next frame lies after it.
        held_ = std::move(frame);
        return BeforePosition{};
    }
    if (held_ && seconds > position) {
        pending_ = std::move(frame);
        return deliver(std::exchange(held_, std::nullopt).value());
    }
    // The frame lies exactly at the position, or nothing was held; an older picture is no longer
    // wanted.
    held_.reset();
    return deliver(std::move(frame));
}

base::Result<ReceiveOutcome> FFmpegVideoStreamDecoder::deliver(avbridge::VideoFrame frame) {
    const avbridge::Rational tb = codec_.packet_time_base();
    avbridge::VideoFrame converted;
    // Set for each frame before the conversion, because the colour tags come with the frame and
    // the scaler keeps its settings between runs.
    if (auto st = detail::follow_frame_colours(scaler_, frame); !st) return base::fail(st.error().to_error());
    if (auto st = scaler_.run(frame, converted); !st) return base::fail(st.error().to_error());
    // Kept as a fraction, so no rounding enters: a pts of 3 in a time base of 1001/30000 becomes
    // 3003/30000.
    const time::Time t{detail::saturating_mul(frame.pts(), tb.num), tb.den};
    sample::VideoSampleRef out = std::make_shared<FFmpegVideoSample>(t, std::move(converted));
    if (pool_) {
        auto shared = sample::into_shared_video_sample(std::move(out), *pool_);
        if (!shared) return base::fail(std::move(shared.error()));
        out = std::move(*shared);
    }
    return DecodedSample{DecodedVideo{std::move(out)}};
}

// A pending frame left over from before a seek would be handed out first, without any comparison
// with the new position, and a held one could pass for the picture there.
void FFmpegVideoStreamDecoder::flush() {
    codec_.flush();
    held_.reset();
    pending_.reset();
}

}  // namespace quenda::decode::ffmpeg
