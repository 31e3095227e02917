/*
 * Creates, copies and mixes blocks of interleaved float audio, where one frame holds one sample
 * per channel. Sizes and offsets arrive in frames and are scaled by the channel count fixed at
 * creation. copy_from and add compare shapes before they write, so a call that fails leaves the
 * destination as it was.
 */
#include <quenda/base/fatal.hpp>
#include <quenda/render/audio_frame.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace quenda::render {

namespace {

// Only Mono and Stereo are made here; the layout's value is the channel count minus one.
std::uint32_t layout_shift(const sample::ChannelLayout& layout) {
    switch (layout.kind) {
        case sample::ChannelLayout::Kind::Mono: return 0;
        case sample::ChannelLayout::Kind::Stereo: return 1;
        case sample::ChannelLayout::Kind::Other: break;
    }
    // Reached for Kind::Other whatever its count, so callers must turn such layouts away before
    // create.
    base::fatal("Unsupported channel count");
}

}  // namespace

base::Result<AudioFrame> AudioFrame::create(std::uint64_t frames, sample::ChannelLayout layout,
                                            shared_pool::ProducerPool* pool) {
    const auto shift = layout_shift(layout);
    // Shifting multiplies by the channel count: 480 stereo frames give 480 << 1 = 960 floats. This
    // matches the shift + 1 stored below only because the shift is 0 or 1.
    auto buffer = FrameBuffer<float>::allocate(static_cast<std::size_t>(frames << shift), pool);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    // Pool buffers come back with whatever their last holder wrote.
    if (pool != nullptr) std::ranges::fill(buffer->as_mut_slice(), 0.0F);
    return AudioFrame(std::move(*buffer), frames, shift + 1);
}

sample::ChannelLayout AudioFrame::channel_layout() const {
    if (channels_ == 1) return sample::ChannelLayout::mono();
    if (channels_ == 2) return sample::ChannelLayout::stereo();
    base::fatal("Unsupported channel count");
}

base::Result<void> AudioFrame::copy_from(const AudioFrame& other, std::uint64_t offset, std::uint64_t count) {
    if (other.channels_ != channels_) return base::fail("Cannot copy audio frames with different channel counts");
    const auto own = frames();
    // Testing offset first keeps own - offset from wrapping, and subtracting avoids an overflow in
    // offset + count. With 100 frames and offset 90, a count of 20 fails because only 10 remain.
    if (offset > own || count > own - offset) {
        return base::fail("Cannot copy audio frame that exceeds the destination frame");
    }
    if (count > other.frames()) {
        return base::fail(fmt::format("Cannot copy audio frame that exceeds the source frame: self {} - other: {}",
                                      count, other.frames()));
    }
    // Reads from the start of the source; offset applies to the destination alone. In stereo,
    // offset 10 and count 5 write floats 20 to 29.
    const auto from = other.samples().first(count * channels_);
    std::ranges::copy(from, samples_mut().subspan(offset * channels_).begin());
    return {};
}

base::Result<void> AudioFrame::add(const AudioFrame& other) {
    if (other.channels_ != channels_) {
        return base::fail(fmt::format("Cannot add audio frames with different channel counts. Self {} other {}",
                                      channels_, other.channels_));
    }
    if (other.frames_ != frames_) {
        return base::fail(fmt::format("Cannot add audio frames with different sample counts. Self {} other {}",
                                      frames_, other.frames_));
    }
    auto into = samples_mut();
    const auto from = other.samples();
    // The fields agree, so the storages do too unless one was built by hand.
    const auto n = std::min(into.size(), from.size());
    // Sums are not clamped, so 0.8 + 0.5 is stored as 1.3 and the level has to be handled
    // elsewhere.
    for (std::size_t i = 0; i < n; ++i) into[i] += from[i];
    return {};
}

}  // namespace quenda::render
