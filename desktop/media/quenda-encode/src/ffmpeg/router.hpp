#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include <quenda/avbridge/format_context.hpp>
#include <quenda/encode/encoder.hpp>

#include "audio.hpp"
#include "video.hpp"

namespace quenda::encode::ffmpeg {

// The most samples one stream holds while the other has not sent its first.
inline constexpr std::size_t kMaxPendingSamples = 600;

// Writes one container through FFmpeg: at most one H.264 stream and one audio stream,
// created once every enabled stream has its first sample.
class FFmpegEncoder : public Encoder {
public:
    static base::Result<std::unique_ptr<FFmpegEncoder>> create(EncoderOptions options);

    base::Status send_video_sample(sample::VideoSampleRef sample) override;
    base::Status send_audio_sample(sample::AudioSampleRef sample) override;
    base::Status finish() override;

    [[nodiscard]] const std::optional<VideoStreamEncoder>& video_stream() const { return video_; }
    [[nodiscard]] const std::optional<AudioStreamEncoder>& audio_stream() const { return audio_; }
    [[nodiscard]] const avbridge::OutputContext& output() const { return output_; }

private:
    FFmpegEncoder(avbridge::OutputContext output, EncoderOptions options)
        : output_(std::move(output)), options_(std::move(options)) {}

    base::Status try_initialize();
    base::Status initialize();

    avbridge::OutputContext output_;
    EncoderOptions options_;
    std::optional<VideoStreamEncoder> video_;
    std::optional<AudioStreamEncoder> audio_;
    std::deque<sample::VideoSampleRef> pending_video_;
    std::deque<sample::AudioSampleRef> pending_audio_;
    // A failed initialisation is final: the output may already hold some of its streams,
    // and a second attempt would add them again.
    std::optional<base::Error> init_error_;
};

}  // namespace quenda::encode::ffmpeg
