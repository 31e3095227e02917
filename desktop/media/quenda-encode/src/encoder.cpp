#include <quenda/encode/encoder.hpp>

#include <quenda/log/log.hpp>

#include "ffmpeg/router.hpp"

namespace quenda::encode {

std::string_view debug_name(AudioCodec codec) { return codec == AudioCodec::Aac ? "Aac" : "Wav"; }

std::int64_t video_bit_rate(std::uint8_t quality_level) {
    switch (quality_level) {
        case 0: return 5'000'000;
        case 1: return 15'000'000;
        default: return 30'000'000;
    }
}

std::int64_t audio_bit_rate(std::uint8_t quality_level) {
    switch (quality_level) {
        case 0: return 50'000;
        case 1: return 100'000;
        default: return 180'000;
    }
}

base::Result<std::unique_ptr<Encoder>> create_encoder(EncoderOptions options) {
    QLOG_INFO("quenda_encode", "Using FFmpegEncoder for file: {}", options.path.string());
    auto encoder = ffmpeg::FFmpegEncoder::create(std::move(options));
    if (!encoder) return base::fail(std::move(encoder.error()));
    return std::unique_ptr<Encoder>(std::move(*encoder));
}

}  // namespace quenda::encode
