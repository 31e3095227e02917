/*
 * Keeps one block of inner audio and cuts the requested chunks out of it. A read first serves what
 * is left of the current block, then asks the inner node for more until the chunk is full, the
 * stream ends or an error occurs. The block's position plus its consumed count is the frame index
 * of the next frame to hand out, as long as block_valid_ is set. A successful seek drops the block
 * and the remembered end.
 */
#include <quenda/audio_filter/chunked_audio_reader.hpp>

#include <quenda/log/log.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace quenda::audio_filter {

namespace {
constexpr std::string_view kTarget = "quenda_audio_filter::buffer";
}

ChunkedAudioReader::ChunkedAudioReader(AudioGraphNodePtr inner) : inner_(std::move(inner)) {}

ReadResult ChunkedAudioReader::read(std::size_t chunk_frames, std::size_t channels, std::span<float> buffer) {
    if (chunk_frames * channels > buffer.size()) {
        return base::fail(fmt::format("Buffer is too small. Requested {} samples, but buffer only has size {}",
                                      chunk_frames, buffer.size()));
    }
    // Once the end was seen the inner node is not asked again until a seek succeeds.
    if (ended_) return EndOfStream{};

    std::uint64_t written = 0;
    std::optional<std::uint64_t> start;

    // A block read for fewer channels than this read asks for holds fewer frames of this width
    // than it reported; only those are served, so that no read goes past the block.
    const std::uint64_t block_frames =
        channels == 0 ? block_.frames : std::min<std::uint64_t>(block_.frames, kBlockSamples / channels);
    if (block_valid_ && block_frames > block_.consumed) {
        const std::uint64_t available = block_frames - block_.consumed;
        start = block_.position + block_.consumed;
        const auto from = block_.samples.begin() + static_cast<std::ptrdiff_t>(block_.consumed * channels);
        if (available >= chunk_frames) {
            std::copy_n(from, chunk_frames * channels, buffer.begin());
            // Only the counter moves: a mono block of 4096 frames serves eight chunks of 480 and
            // leaves 256 frames for the start of the ninth.
            block_.consumed += chunk_frames;
            return AudioData{*start, chunk_frames};
        }
        std::copy_n(from, available * channels, buffer.begin());
        written = available;
        block_.consumed = block_.frames;
    }

    while (written < chunk_frames) {
        // The inner node writes straight into the block; until it answers, the block holds nothing.
        block_valid_ = false;
        block_.samples.fill(0.0F);
        auto result = inner_->read(channels, block_.samples);
        // Frames already copied for this chunk are given up with it. The block was marked invalid
        // before the inner read, so they are not served again.
        if (!result) return std::unexpected(std::move(result.error()));
        if (std::holds_alternative<EndOfStream>(*result)) {
            ended_ = true;
            // The short chunk goes out first, and the next call reports the end through ended_. A
            // nonzero written count implies that start is set.
            if (written > 0) return AudioData{*start, written};
            return EndOfStream{};
        }
        const auto data = std::get<AudioData>(*result);
        // A larger count would make the copies below run past the block. Dividing the block size
        // avoids a product that could overflow.
        if (channels > 0 && data.frames > kBlockSamples / channels) {
            return base::fail(fmt::format("Audio node returned {} frames, more than fit in a buffer of {} samples",
                                          data.frames, kBlockSamples));
        }
        // A gap is only logged. The chunk is still filled and reported as one run from its first
        // frame.
        if (start && *start + written != data.position) {
            QLOG_WARN(kTarget, "Buffered audio is not contiguous. Expected {} but got {}", *start + written,
                      data.position);
        }
        block_.position = data.position;
        block_.frames = data.frames;
        block_.consumed = 0;
        block_valid_ = true;

        if (!start) start = data.position;
        const std::uint64_t needed = chunk_frames - written;
        const auto to = buffer.begin() + static_cast<std::ptrdiff_t>(written * channels);
        if (data.frames >= needed) {
            std::copy_n(block_.samples.begin(), needed * channels, to);
            block_.consumed = needed;
            return AudioData{*start, chunk_frames};
        }
        std::copy_n(block_.samples.begin(), data.frames * channels, to);
        block_.consumed = data.frames;
        written += data.frames;
    }
    // Only reached for a chunk of zero frames.
    return AudioData{start.value_or(0), static_cast<std::size_t>(written)};
}

base::Status ChunkedAudioReader::seek(std::uint64_t position) {
    auto result = inner_->seek(position);
    // Returning before the flags are cleared keeps the buffered frames and the remembered end as
    // they were when the inner seek fails.
    if (!result) return result;
    block_valid_ = false;
    ended_ = false;
    return {};
}

}  // namespace quenda::audio_filter
