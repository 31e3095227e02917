/*
 * Adapts a decoder, which hands out samples in blocks of its own size, to a reader that asks for a
 * given number of floats. read converts nothing and relies on the rate and channel count set by
 * open_transcription_decoder; values that one call does not use stay in ring_ for the next.
 */
#include "process/main/runtime/helpers/decoder_sample_source.hpp"

#include <variant>

namespace quenda::process::main::runtime::helpers {

namespace {

constexpr std::uint32_t kTranscriptionSampleRate = 16000;

}  // namespace

base::Result<std::unique_ptr<decode::Decoder>> open_transcription_decoder(std::filesystem::path media_path) {
    decode::DecoderOptions options;
    options.path = std::move(media_path);
    options.audio_channels = decode::AudioChannels::mono();
    options.audio_sample_rate = kTranscriptionSampleRate;
    options.backend = decode::DecoderBackend::FFmpeg;
    return decode::open_decoder(std::move(options));
}

base::Result<std::size_t> DecoderSampleSource::read(std::span<float> buffer) {
    std::size_t written = 0;
    while (written < buffer.size()) {
        // A loop, not a single test: a video sample or an empty audio sample leaves the ring
        // empty.
        while (ring_.empty()) {
            auto next = decoder_->read_sample();
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) return written;  // end of stream
            if (const auto* audio = std::get_if<decode::DecodedAudio>(&**next)) {
                audio->sample->prepare();
                const auto data = audio->sample->data();
                const auto values = data->samples();
                ring_.insert(ring_.end(), values.begin(), values.end());
            }
        }
        // For a buffer of 1000 and blocks of 600, the first pass copies 600, the second 400, and
        // 200 stay queued.
        const std::size_t n = std::min(buffer.size() - written, ring_.size());
        std::copy_n(ring_.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(written));
        ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(n));
        written += n;
    }
    return written;
}

}  // namespace quenda::process::main::runtime::helpers
