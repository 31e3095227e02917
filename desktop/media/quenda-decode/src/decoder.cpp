/*
 * Chooses which decoder opens a media file, reads basic facts from a container without decoding
 * it, and works out reduced picture sizes. An explicit backend choice is final; the automatic one
 * looks at the wanted streams first and the file extension second. The two probe functions open
 * the input themselves and share one duration rule.
 */
#include <quenda/decode/decoder.hpp>

#include <algorithm>

#include <quenda/avbridge/format_context.hpp>

#include "common.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "mediafoundation/mediafoundation.hpp"

namespace quenda::decode {

base::Result<std::unique_ptr<Decoder>> open_decoder(DecoderOptions options) {
    switch (options.backend) {
        case DecoderBackend::FFmpeg: return ffmpeg::FFmpegDecoder::open(std::move(options));
        case DecoderBackend::MediaFoundation:
            return mediafoundation::open_media_foundation_decoder(std::move(options));
        case DecoderBackend::Auto: break;
    }
    // The platform decoder gives no audio.
    if (options.streams == DecodeStreams::AudioOnly) return ffmpeg::FFmpegDecoder::open(std::move(options));
    // The extension keeps its dot and letter case, so just these two exact spellings go to the
    // platform decoder.
    const std::string ext = options.path.extension().string();
    if (ext == ".mp4" || ext == ".mov") return mediafoundation::open_media_foundation_decoder(std::move(options));
    return ffmpeg::FFmpegDecoder::open(std::move(options));
}

namespace {
// The container counts in microseconds, so 2500000 becomes 2.5 seconds; an unknown duration
// becomes 0, which callers can't tell from an empty file.
double container_duration(const avbridge::InputContext& input) {
    const auto d = input.duration();
    return d == avbridge::kNoPts ? 0.0 : static_cast<double>(d) / 1'000'000.0;
}
}  // namespace

base::Result<MediaProbe> probe_media(const std::filesystem::path& path, ReadWatch watch) {
    auto input = avbridge::open_input(path, std::move(watch));
    if (!input) return base::fail(input.error().to_error());
    return MediaProbe{container_duration(*input), input->best_stream(avbridge::MediaType::Video).has_value(),
                      input->best_stream(avbridge::MediaType::Audio).has_value()};
}

base::Result<double> probe_duration(const std::filesystem::path& path) {
    auto input = avbridge::open_input(path);
    if (!input) return base::fail(input.error().to_error());
    return container_duration(*input);
}

std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::optional<std::uint32_t> max_dimension) {
    if (!max_dimension) return {width, height};
    const std::uint32_t longer = std::max(width, height);
    if (longer <= *max_dimension) return {width, height};
    // Exact arithmetic: the longer side becomes the bound itself. (Dividing by the ratio in
    // 32-bit floats makes 1920 into 399.99997 for a bound of 400, one pixel short.)
    const auto scaled = [&](std::uint32_t side) {
        // The product is formed in 64 bits, since side times bound can exceed 32. For 1920x1080
        // and a bound of 400, the sides become 400 and 1080 * 400 / 1920 = 225.
        return static_cast<std::uint32_t>(std::uint64_t{side} * *max_dimension / longer);
    };
    return {scaled(width), scaled(height)};
}

}  // namespace quenda::decode
