// The platform decoder's contract on a machine without Media Foundation: the same steps,
// texts and samples, with libavcodec decoding and libswscale doing the conversion and
// downscaling that the platform's video processor does.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/base/number_format.hpp>
#include <quenda/base/spare_buffers.hpp>
#include <quenda/log/log.hpp>

#include "../common.hpp"
#include "mediafoundation.hpp"

namespace quenda::decode::mediafoundation {
namespace {

// Opens a video file through the avbridge wrappers, settles on NV12 or BGRA output at an optional
// target size, and hands out one converted frame per read with its time in 100-nanosecond units.
// Opening fixes the stream, codec, output type and duration; after that a read feeds packets to
// the codec until a frame comes out, and the scaler writes it into rows padded to 64 bytes. The
// destination comes from the producer pool when one was given, otherwise from spare buffers that
// finished samples give back. Samples refer to that spare store only weakly, so they do not keep
// it alive.
constexpr const char* kTarget = "quenda_decode::mediafoundation";
// Sample times are in 100-nanosecond units.
constexpr std::int32_t kTimescale = 10'000'000;

using sample::VideoSampleFormat;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Log text only: a 1280 by 720 target prints as Some((1280, 720)), an absent one as None.
std::string size_text(const std::optional<Size>& size) {
    if (!size) return "None";
    return "Some((" + std::to_string(size->first) + ", " + std::to_string(size->second) + "))";
}

// Whatever is not NV12 becomes BGRA; configure_format tries just these two, so no other value
// arrives here.
avbridge::PixelFormat av_format(VideoSampleFormat f) {
    return f == VideoSampleFormat::NV12 ? avbridge::PixelFormat::NV12 : avbridge::PixelFormat::BGRA;
}

// The row pitch the frame is laid out with: 64-byte aligned rows of the first plane.
std::uint32_t row_pitch(VideoSampleFormat f, std::uint32_t width) {
    // The product is taken in 64 bits so that a wide BGRA row cannot wrap before it is rounded. A
    // width of 100 is 100 bytes in NV12, giving a pitch of 128, and 400 bytes in BGRA, giving 448.
    const std::uint64_t row = f == VideoSampleFormat::NV12 ? width : std::uint64_t{width} * 4;
    return static_cast<std::uint32_t>((row + 63) / 64 * 64);
}

// Rows of NV12's interleaved chroma plane: half the luma rows, rounded up for odd heights.
std::uint32_t chroma_rows(std::uint32_t height) { return (height + 1) / 2; }

// The buffers of this decoder's samples that are gone, kept for the next frames (a spare one
// holds an earlier frame of the same layout, its row padding still zero).
constexpr std::size_t kSpareFrames = 4;
using base::SpareBuffers;

// One converted frame. Its bytes live in one place: in shared_ when the decoder has a pool,
// otherwise in owned_, with the other left empty. For NV12 the chroma rows follow the luma rows
// directly in the same buffer and use the same pitch.
class MediaFoundationVideoSample : public sample::NativeVideoSample {
public:
    MediaFoundationVideoSample(std::vector<std::uint8_t> owned, std::weak_ptr<SpareBuffers> spares,
                               std::unique_ptr<shared_pool::SharedBuffer> shared, time::Time time, std::uint32_t width,
                               std::uint32_t height, std::uint32_t bytes_per_row, VideoSampleFormat format)
        : owned_(std::move(owned)),
          spares_(std::move(spares)),
          shared_(std::move(shared)),
          time_(time),
          width_(width),
          height_(height),
          bytes_per_row_(bytes_per_row),
          format_(format) {}
    MediaFoundationVideoSample(const MediaFoundationVideoSample&) = delete;
    MediaFoundationVideoSample& operator=(const MediaFoundationVideoSample&) = delete;
    // Returns the private buffer for a later frame. A sample backed by the pool has an empty
    // owned_ and leaves early; if the decoder is already gone the lock fails and the vector frees
    // itself as usual.
    ~MediaFoundationVideoSample() override {
        if (owned_.empty()) return;
        if (const auto spares = spares_.lock()) spares->give_back(std::move(owned_));
    }

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    time::Time time() const override { return time_; }
    // The returned view keeps a reference to this sample, not a copy or a share of it, so the
    // sample must outlive the view.
    std::unique_ptr<sample::VideoSampleData> data() const override { return std::make_unique<Data>(*this); }

private:
    std::span<const std::uint8_t> bytes() const {
        if (shared_) return shared_->bytes();
        return owned_;
    }
    std::uint32_t luma_size() const { return bytes_per_row_ * height_; }

    class Data : public sample::VideoSampleData {
    public:
        explicit Data(const MediaFoundationVideoSample& s) : s_(s) {}
        sample::VideoSamplePlanes planes() const override {
            const auto all = s_.bytes();
            if (s_.format_ == VideoSampleFormat::NV12) {
                // Splits the buffer where luma ends; the clamp keeps first and subspan within the
                // span. At 1280 by 720 the luma plane takes 921600 bytes and the remaining 460800
                // are chroma.
                const std::size_t y = std::min<std::size_t>(s_.luma_size(), all.size());
                return {VideoSampleFormat::NV12, {{all.first(y), s_.bytes_per_row_}, {all.subspan(y), s_.bytes_per_row_}}};
            }
            return {VideoSampleFormat::BGRA, {{all, s_.bytes_per_row_}}};
        }
        // Describes the planes as offset, size and pitch inside the shared buffer, for a reader
        // that maps it by its reference. A sample in private memory has nothing to share and gives
        // nullopt.
        std::optional<sample::SharedSampleData> shared_data() const override {
            if (!s_.shared_) return std::nullopt;
            sample::SharedSampleData out{s_.format_, s_.shared_->shared_ref(), {}};
            const auto total = static_cast<std::uint32_t>(s_.shared_->bytes().size());
            if (s_.format_ == VideoSampleFormat::NV12) {
                const std::uint32_t y = s_.luma_size();
                out.planes = {{0, y, s_.bytes_per_row_}, {y, total - y, s_.bytes_per_row_}};
            } else {
                out.planes = {{0, total, s_.bytes_per_row_}};
            }
            return out;
        }

    private:
        const MediaFoundationVideoSample& s_;
    };

    std::vector<std::uint8_t> owned_;
    std::weak_ptr<SpareBuffers> spares_;
    std::unique_ptr<shared_pool::SharedBuffer> shared_;
    time::Time time_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t bytes_per_row_;
    VideoSampleFormat format_;
};

// The configured output: format, optional target size, and the converter that makes it.
struct OutputType {
    VideoSampleFormat format;
    // Empty means that the output takes the size of the frames, including when that changes in
    // mid-stream.
    std::optional<Size> resize_to;
    avbridge::Scaler scaler;
};

// Pulls frames on demand: read_sample asks next_frame for a decoded picture and passes it to
// convert. The codec, the demuxer position and the scaler all change as it reads, and nothing here
// locks them, so calls must not overlap.
class MediaFoundationDecoder : public Decoder {
public:
    MediaFoundationDecoder(avbridge::InputContext input, int stream_index, avbridge::CodecContext codec,
                           OutputType output, std::shared_ptr<shared_pool::ProducerPool> pool, double duration)
        : input_(std::move(input)),
          stream_index_(stream_index),
          codec_(std::move(codec)),
          output_(std::move(output)),
          pool_(std::move(pool)),
          duration_(duration) {}

    base::Status seek(double position) override {
        // For 1.5 seconds this gives 15000000 ticks, then 1500000 microseconds for the demuxer.
        // The conversion saturates, so a huge position does not overflow the integer.
        const std::int64_t ticks = detail::saturating_i64(position * kTimescale);
        const std::int64_t target = ticks / 10;  // 100 ns to microseconds
        // The upper bound equals the target, so the demuxer may land on an earlier key frame but
        // not on a later one. On failure the codec and eof_sent_ are left as they were.
        if (auto st = input_.seek(std::numeric_limits<std::int64_t>::min(), target, target); !st)
            return base::fail("Failed to seek", st.error().to_error());
        // The reader restarts its decoder at the new position; frames from there on come out
        // with their own times, none dropped.
        codec_.flush();
        // Without this reset, a seek after the end would find the flushed codec asking for input
        // and next_frame would report the end again.
        eof_sent_ = false;
        return {};
    }

    // Three outcomes: an error, an empty optional at the end of the stream, or one video sample.
    base::Result<std::optional<DecodedSample>> read_sample() override {
        auto frame = next_frame();
        if (!frame) return base::fail("Failed to read sample", std::move(frame.error()));
        if (!*frame) return std::optional<DecodedSample>{};
        auto sample = convert(**frame);
        if (!sample) return base::fail(std::move(sample.error()));
        return std::optional<DecodedSample>(DecodedVideo{std::move(*sample)});
    }

    base::Result<double> duration() const override { return duration_; }

    void log_diagnostics() const override {
        QLOG_INFO(kTarget, "MediaFoundation Decoder Diagnostics:");
        QLOG_INFO(kTarget, "Duration: {} seconds", base::format_plain_shortest(duration_));
    }

private:
    // The next decoded frame of the video stream, or nothing at its end.
    base::Result<std::optional<avbridge::VideoFrame>> next_frame() {
        // Frames are drained before another packet is fed, because a packet may yield none, one or
        // several. Each pass either returns, skips a foreign packet, or gives the codec something
        // new to work on.
        while (true) {
            avbridge::VideoFrame frame;
            const auto received = codec_.receive_frame(frame);
            if (received) return std::optional<avbridge::VideoFrame>(std::move(frame));
            if (received.error() == avbridge::ErrorKind::Eof) return std::optional<avbridge::VideoFrame>{};
            if (received.error() != avbridge::ErrorKind::Again) return base::fail(received.error().to_error());
            // Nothing more can be fed after the end marker, so a codec that still asks for input
            // counts as finished.
            if (eof_sent_) return std::optional<avbridge::VideoFrame>{};

            auto next = input_.read_packet();
            if (!next) return base::fail(next.error().to_error());
            if (!*next) {
                // Eof here means that the codec has already been told to drain, which is no
                // failure. The loop then goes on to collect the frames it still holds.
                if (auto st = codec_.send_eof_packet(); !st && st.error() != avbridge::ErrorKind::Eof)
                    return base::fail(st.error().to_error());
                eof_sent_ = true;
                continue;
            }
            // The demuxer returns packets of all streams interleaved; audio and other tracks are
            // dropped here.
            if ((*next)->packet.stream_index() != stream_index_) continue;
            // Reached only after receive_frame has asked for input, so the codec has room for this
            // packet.
            if (auto st = codec_.send_packet((*next)->packet); !st) return base::fail(st.error().to_error());
        }
    }

    base::Result<sample::VideoSampleRef> convert(const avbridge::VideoFrame& frame) {
        // The stream may change its size or format; the output type follows, as the
        // reader's current media type does.
        auto& s = output_.scaler;
        // Compares with what the scaler was built for, so it is rebuilt only on a change. This
        // also covers a first frame that differs from what the codec stated at opening.
        if (frame.format() != s.input_format() || frame.width() != s.input_width() ||
            frame.height() != s.input_height()) {
            const Size out = output_.resize_to.value_or(Size{frame.width(), frame.height()});
            auto scaler = avbridge::Scaler::create(frame.format(), frame.width(), frame.height(),
                                                   av_format(output_.format), out.first, out.second,
                                                   avbridge::ScaleFlags::Bilinear);
            if (!scaler) return base::fail("Failed to get current media type", scaler.error().to_error());
            // s refers to output_.scaler, so the sizes read below already belong to the new
            // scaler.
            output_.scaler = std::move(*scaler);
        }
        const std::uint32_t width = s.output_width();
        const std::uint32_t height = s.output_height();
        const VideoSampleFormat format = output_.format;
        const std::uint32_t pitch = row_pitch(format, width);
        const std::uint64_t luma = std::uint64_t{pitch} * height;
        // Computed in 64 bits. An NV12 picture of 101 by 75 has a pitch of 128, 9600 bytes of luma
        // and 38 chroma rows of 128, together 14464.
        const std::uint64_t length = format == VideoSampleFormat::NV12 ? luma + std::uint64_t{pitch} * chroma_rows(height)
                                                                       : luma;

        std::vector<std::uint8_t> owned;
        std::unique_ptr<shared_pool::SharedBuffer> shared;
        std::uint8_t* dst = nullptr;
        // Fills exactly one of owned and shared; the sample's destructor and bytes() tell the two
        // cases apart by that.
        if (pool_) {
            auto buffer = shared_pool::producer_pool_allocate(*pool_, length);
            if (!buffer) return base::fail(std::move(buffer.error()));
            shared = std::move(*buffer);
            dst = shared->bytes_mut().data();
        } else {
            owned = spares_->take(static_cast<std::size_t>(length));
            dst = owned.data();
        }

        // This frame only points at the destination, so the scaler writes straight into the
        // sample's memory without a further copy.
        avbridge::VideoFrame target(av_format(format), width, height);
        target.set_plane(0, dst, static_cast<int>(pitch));
        if (format == VideoSampleFormat::NV12) target.set_plane(1, dst + luma, static_cast<int>(pitch));
        // Into RGB by the picture's own colour description; NV12 comes out as BT.601 in limited
        // range whatever the file holds (the program's own YUV, which its views and its
        // encoder read), converted only when the file's is another.
        if (auto st = detail::follow_frame_colours(s, frame); !st) return base::fail(st.error().to_error());
        // Must follow the colour setup, which is repeated for each frame because the scaler may
        // have just been replaced and frames may differ in their description.
        if (auto st = s.run(frame, target); !st) return base::fail(st.error().to_error());

        std::int64_t pts = frame.pts();
        // Falls back from the frame's own time to the decoder's estimate, and to zero when neither
        // exists.
        if (pts == avbridge::kNoPts) pts = frame.best_effort_timestamp();
        if (pts == avbridge::kNoPts) pts = 0;
        // A pts of 512 in a 1/15360 time base becomes 333333, one thirtieth of a second.
        const std::int64_t value = avbridge::rescale(pts, codec_.packet_time_base(), {1, kTimescale});
        return std::make_shared<MediaFoundationVideoSample>(std::move(owned), spares_, std::move(shared),
                                                            time::Time{value, kTimescale}, width, height, pitch,
                                                            format);
    }

    avbridge::InputContext input_;
    int stream_index_;
    avbridge::CodecContext codec_;
    OutputType output_;
    std::shared_ptr<shared_pool::ProducerPool> pool_;
    double duration_;
    bool eof_sent_ = false;
    // The decoder holds the lasting reference and samples hold weak ones, so the spare buffers go
    // when the decoder goes.
    std::shared_ptr<SpareBuffers> spares_ = std::make_shared<SpareBuffers>(kSpareFrames);
};

bool accepts(const VideoDecodeOptions& options, VideoSampleFormat f) {
    return std::ranges::find(options.formats, f) != options.formats.end();
}

// A format counts as configured when a scaler can be built from the codec's stated format and
// size; no frame is decoded for this.
base::Result<OutputType> try_format(const avbridge::CodecContext& codec, VideoSampleFormat format,
                                    const std::optional<Size>& resize_to) {
    QLOG_INFO(kTarget, "Trying to configure format: {}, resize_to: {}", sample::format_name(format),
              size_text(resize_to));
    const Size out = resize_to.value_or(Size{codec.width(), codec.height()});
    auto scaler = avbridge::Scaler::create(codec.pixel_format(), codec.width(), codec.height(), av_format(format),
                                           out.first, out.second, avbridge::ScaleFlags::Bilinear);
    if (!scaler) return base::fail("Failed to set current media type", scaler.error().to_error());
    QLOG_INFO(kTarget, "-> Successfully configured format: {}, resize_to: {}", sample::format_name(format),
              size_text(resize_to));
    return OutputType{format, resize_to, std::move(*scaler)};
}

// Takes the first attempt that works: NV12 before BGRA at the target size, then both again at
// native size. If options list only BGRA, just the BGRA attempts run.
base::Result<OutputType> configure_format(const avbridge::CodecContext& codec, const VideoDecodeOptions& options,
                                          const std::optional<Size>& target) {
    struct Attempt {
        VideoSampleFormat format;
        bool resized;
        const char* failure;
    };
    std::vector<Attempt> attempts{{VideoSampleFormat::NV12, true, "-> Failed to configure NV12 format: "},
                                  {VideoSampleFormat::BGRA, true, "-> Failed to configure BGRA format: "}};
    // Without a target the first two attempts already use the native size, so repeating them would
    // gain nothing.
    if (target) {
        attempts.push_back({VideoSampleFormat::NV12, false, "-> Failed to configure NV12 format without resizing: "});
        attempts.push_back({VideoSampleFormat::BGRA, false, "-> Failed to configure BGRA format without resizing: "});
    }
    for (const auto& a : attempts) {
        // Formats the caller did not list are passed over without a log line; if none is left, the
        // error below is the only result.
        if (!accepts(options, a.format)) continue;
        auto type = try_format(codec, a.format, a.resized ? target : std::nullopt);
        if (type) return type;
        QLOG_WARN(kTarget, "{}{}", a.failure, type.error().detailed());
    }
    return base::fail("No supported format found");
}

}  // namespace

base::Result<std::unique_ptr<Decoder>> open_media_foundation_decoder(DecoderOptions options) {
    QLOG_INFO(kTarget, "Using MediaFoundationDecoder for asset: {}", options.path.string());

    auto input = avbridge::open_input(options.path);
    if (!input) return base::fail("Failed to create source reader", input.error().to_error());

    const auto stream = input->best_stream(avbridge::MediaType::Video);
    if (!stream)
        return base::fail("Failed to get native video dimensions",
                          base::Error("Failed to get native media type",
                                      avbridge::Error(avbridge::ErrorKind::StreamNotFound).to_error()));
    auto unopened = avbridge::CodecContext::decoder_from_stream(*stream);
    if (!unopened) return base::fail("Failed to configure format", unopened.error().to_error());
    unopened->set_max_pixels(detail::kMaxPixels);
    // The platform decodes on its own threads.
    unopened->set_thread_count(0);
    auto codec = std::move(*unopened).open_video_decoder();
    if (!codec) return base::fail("Failed to configure format", codec.error().to_error());

    const std::uint32_t width = codec->width();
    const std::uint32_t height = codec->height();
    // A zero size is refused before the downscaling and scaler steps use it.
    if (width == 0 || height == 0)
        return base::fail("Failed to get native video dimensions",
                          base::Error("Failed to get frame size from native media type"));
    QLOG_INFO(kTarget, "-> Native video dimensions: {}x{}", width, height);

    std::optional<Size> target;
    if (options.video.max_dimension) {
        auto [w, h] = downscaled_size(width, height, options.video.max_dimension);
        // NV12 chroma covers two by two pixels, so the target is brought down to even numbers, for
        // example 1001 to 1000. The format is not chosen yet, so this applies to BGRA as well.
        // Without max_dimension no target is set and an odd native size stays.
        if (w % 2 != 0) {
            QLOG_WARN(kTarget, "Resized width is odd ({}), adjusting to even number: {}", w, w - 1);
            --w;
        }
        if (h % 2 != 0) {
            QLOG_WARN(kTarget, "Resized height is odd ({}), adjusting to even number: {}", h, h - 1);
            --h;
        }
        target = Size{w, h};
    }

    auto output = configure_format(*codec, options.video, target);
    if (!output) return base::fail("Failed to configure format", std::move(output.error()));

    double duration = 0;
    if (const auto d = input->duration(); d != avbridge::kNoPts) {
        // The container's duration is in microseconds: 2500000 becomes 25000000 ticks and then 2.5
        // seconds.
        duration = static_cast<double>(avbridge::rescale(d, {1, 1'000'000}, {1, kTimescale})) / kTimescale;
    } else {
        QLOG_WARN(kTarget, "Failed to get duration from media source, falling back to software probe: {}",
                  "the container states no duration");
        auto probed = probe_duration(options.path);
        if (!probed) return base::fail("Failed to get duration from software probe", std::move(probed.error()));
        duration = *probed;
    }
    QLOG_INFO(kTarget, "-> Duration: {}", base::format_plain_shortest(duration));

    // Read before input is moved into the decoder, so the stream is not used afterwards.
    const int index = stream->index();
    return std::unique_ptr<Decoder>(new MediaFoundationDecoder(std::move(*input), index, std::move(*codec),
                                                               std::move(*output), std::move(options.shared_pool),
                                                               duration));
}

}  // namespace quenda::decode::mediafoundation
