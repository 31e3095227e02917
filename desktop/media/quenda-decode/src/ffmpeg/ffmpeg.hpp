#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/resampler.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/decode/decoder.hpp>

namespace quenda::decode::ffmpeg {

struct BeforePosition {};
struct EndOfStream {};
struct NeedsInput {};
using ReceiveOutcome = std::variant<DecodedSample, BeforePosition, EndOfStream, NeedsInput>;

class FFmpegVideoStreamDecoder {
public:
    // Nothing when the input has no video stream with a decoder.
    static base::Result<std::optional<FFmpegVideoStreamDecoder>> create(
        const avbridge::InputContext& input, const VideoDecodeOptions& options,
        std::shared_ptr<shared_pool::ProducerPool> pool);

    // After a seek the first frame is the one shown at the position: the last frame at or
    // before it, else the first after it; later frames follow in order.
    base::Result<ReceiveOutcome> receive(double position);
    avbridge::CodecContext& codec() { return codec_; }
    // Flushes the codec and forgets frames kept back from before the flush.
    void flush();
    // A frame waits behind the one handed out at the seek position; `receive` gives it
    // without touching the codec.
    [[nodiscard]] bool has_pending() const { return pending_.has_value(); }
    [[nodiscard]] int stream_index() const { return stream_index_; }

private:
    base::Result<ReceiveOutcome> deliver(avbridge::VideoFrame frame);

    FFmpegVideoStreamDecoder(int index, avbridge::CodecContext codec, avbridge::Scaler scaler,
                             std::shared_ptr<shared_pool::ProducerPool> pool)
        : stream_index_(index), codec_(std::move(codec)), scaler_(std::move(scaler)), pool_(std::move(pool)) {}

    int stream_index_;
    avbridge::CodecContext codec_;
    avbridge::Scaler scaler_;
    std::shared_ptr<shared_pool::ProducerPool> pool_;
    // The latest frame before the position since the last seek.
    std::optional<avbridge::VideoFrame> held_;
    // A frame after the position, handed out behind the held one.
    std::optional<avbridge::VideoFrame> pending_;
};

class FFmpegAudioStreamDecoder {
public:
    static base::Result<std::optional<FFmpegAudioStreamDecoder>> create(const avbridge::InputContext& input,
                                                                       AudioChannels channels,
                                                                       std::uint32_t sample_rate);

    base::Result<ReceiveOutcome> receive(double position);
    avbridge::CodecContext& codec() { return codec_; }
    [[nodiscard]] int stream_index() const { return stream_index_; }
    // After a seek the times start afresh from the stream's own timestamps.
    void reset_continuity() {
        expected_next_pts_.reset();
        resampler_delay_ = 0;
        drained_ = false;
    }

private:
    FFmpegAudioStreamDecoder(int index, avbridge::CodecContext codec, avbridge::Resampler resampler)
        : stream_index_(index), codec_(std::move(codec)), resampler_(std::move(resampler)) {}

    // The end of the stream: the samples the resampler still holds, once.
    base::Result<ReceiveOutcome> drain();

    std::optional<std::int64_t> expected_next_pts_;
    bool drained_ = false;
    int stream_index_;
    avbridge::CodecContext codec_;
    avbridge::Resampler resampler_;
    std::int64_t resampler_delay_ = 0;
};

class FFmpegDecoder : public Decoder {
public:
    static base::Result<std::unique_ptr<Decoder>> open(DecoderOptions options);

    base::Status seek(double position) override;
    base::Result<std::optional<DecodedSample>> read_sample() override;
    [[nodiscard]] base::Result<double> duration() const override { return duration_; }
    void log_diagnostics() const override;

private:
    FFmpegDecoder(avbridge::InputContext input, std::optional<FFmpegVideoStreamDecoder> video,
                  std::optional<FFmpegAudioStreamDecoder> audio, std::filesystem::path path, double duration)
        : input_(std::move(input)),
          video_(std::move(video)),
          audio_(std::move(audio)),
          path_(std::move(path)),
          duration_(duration) {}

    // One receive step: a sample, "read more", or the end of the media.
    struct Continue {};
    struct End {};
    using Step = std::variant<DecodedSample, Continue, End>;
    base::Result<Step> receive(bool video_first);

    avbridge::InputContext input_;
    std::optional<FFmpegVideoStreamDecoder> video_;
    std::optional<FFmpegAudioStreamDecoder> audio_;
    std::filesystem::path path_;
    double duration_;
    double position_ = 0;
};

}  // namespace quenda::decode::ffmpeg
