#include "process/main/runtime/helpers/decoder_sample_source.hpp"

#include <variant>

namespace quenda::process::main::runtime::helpers {

base::Result<std::size_t> DecoderSampleSource::read(std::span<float> buffer) {
    std::size_t written = 0;
    while (written < buffer.size()) {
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
        const std::size_t n = std::min(buffer.size() - written, ring_.size());
        std::copy_n(ring_.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(written));
        ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(n));
        written += n;
    }
    return written;
}

}  // namespace quenda::process::main::runtime::helpers
