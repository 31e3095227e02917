#pragma once

// A block of interleaved 32-bit float sound that the audio side of the pipeline passes
// around: the range mixer's output and track buffers, the sources' answers and the
// renderer's blocks.

#include <quenda/base/error.hpp>
#include <quenda/render/frame.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/shared_pool/producer.hpp>

#include <cstdint>
#include <span>

namespace quenda::render {

class AudioFrame {
public:
    // `frames` sample frames of silence, Mono or Stereo: a zero-filled pool buffer with a
    // pool (its error passed back as is), else a heap vector.
    static base::Result<AudioFrame> create(std::uint64_t frames, sample::ChannelLayout layout,
                                           shared_pool::ProducerPool* pool);

    AudioFrame(FrameBuffer<float> buffer, std::uint64_t frames, std::uint32_t channels)
        : buffer_(std::move(buffer)), frames_(frames), channels_(channels) {}

    // Counted from the storage: floats / channels.
    [[nodiscard]] std::uint64_t frames() const { return buffer_.as_slice().size() / channels_; }
    [[nodiscard]] std::uint32_t channels() const { return channels_; }
    // Mono or Stereo; any other channel count stops the process.
    [[nodiscard]] sample::ChannelLayout channel_layout() const;

    [[nodiscard]] std::span<const float> samples() const { return buffer_.as_slice(); }
    [[nodiscard]] std::span<float> samples_mut() { return buffer_.as_mut_slice(); }
    [[nodiscard]] const FrameBuffer<float>& buffer() const { return buffer_; }

    // Places the first `count` sample frames of `other` at sample frame `offset`.
    base::Result<void> copy_from(const AudioFrame& other, std::uint64_t offset, std::uint64_t count);
    // Adds `other` float by float; no clipping.
    base::Result<void> add(const AudioFrame& other);

private:
    FrameBuffer<float> buffer_;
    // What the frame was made for; the checks of `add` compare these.
    std::uint64_t frames_;
    std::uint32_t channels_;
};

}  // namespace quenda::render
