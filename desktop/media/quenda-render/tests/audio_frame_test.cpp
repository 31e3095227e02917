// Audio frames: allocation, the copy and add checks in their order, and pool-backed frames.

#include <quenda/render/audio_frame.hpp>
#include <quenda/shared_pool/pool_testing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenda::render {
namespace {

using sample::ChannelLayout;

// Builds a heap-backed frame from interleaved samples. The frame count is the number of floats
// divided by the channels, so `channels` must not be 0 and should divide the length evenly: six
// floats in two channels make three frames.
AudioFrame frame_of(std::vector<float> values, std::uint32_t channels) {
    const auto frames = values.size() / channels;
    return AudioFrame(FrameBuffer<float>(FrameBuffer<float>::Heap{{values.begin(), values.end()}}), frames, channels);
}

std::vector<float> values(const AudioFrame& f) { return {f.samples().begin(), f.samples().end()}; }

// Three frames of two channels take 3 * 2 = 6 floats. Without a pool the samples live on the heap,
// and they start at zero.
TEST(AudioFrame, AStereoFrameOfThreeSampleFramesHoldsSixZeroFloats) {
    auto f = AudioFrame::create(3, ChannelLayout::stereo(), nullptr);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(values(*f), std::vector<float>(6, 0.0F));
    EXPECT_EQ(f->frames(), 3U);
    EXPECT_EQ(f->channels(), 2U);
    EXPECT_EQ(f->channel_layout(), ChannelLayout::stereo());
}

// Offset and count are in frames, not floats. With two channels, offset 1 starts at float 2 and a
// count of 2 copies four floats, so 5 and 6 stay behind in the source.
TEST(AudioFrame, CopyPlacesTheSourceAtAFrameOffset) {
    auto into = frame_of({0, 0, 0, 0, 0, 0, 0, 0}, 2);
    const auto from = frame_of({1, 2, 3, 4, 5, 6}, 2);
    ASSERT_TRUE(into.copy_from(from, 1, 2).has_value());
    EXPECT_EQ(values(into), (std::vector<float>{0, 0, 1, 2, 3, 4, 0, 0}));
}

TEST(AudioFrame, CopyChecksChannelsThenDestinationThenSourceAndWritesNothingOnFailure) {
    struct Case {
        std::vector<float> from;
        std::uint32_t from_channels;
        std::uint64_t offset;
        std::uint64_t count;
        std::string error;
    };
    // The destination has four stereo frames. Offset 5 fails even with a count of 0, since it lies
    // past the end; 3 + 2 = 5 is one frame too many; 0 + 3 fits the destination but not the
    // two-frame source. In that last message the first number is the requested count and the
    // second the source's length.
    const std::vector<Case> cases{
        // The channel check comes first even where the lengths would not fit.
        {{1, 2}, 1, 9, 9, "Cannot copy audio frames with different channel counts"},
        {{1, 2, 3, 4}, 2, 5, 0, "Cannot copy audio frame that exceeds the destination frame"},
        {{1, 2, 3, 4}, 2, 3, 2, "Cannot copy audio frame that exceeds the destination frame"},
        {{1, 2, 3, 4}, 2, 0, 3, "Cannot copy audio frame that exceeds the source frame: self 3 - other: 2"},
    };
    for (const auto& c : cases) {
        // Every case gets a new destination filled with 9, so a single overwritten float would
        // show up in the final comparison.
        auto into = frame_of({9, 9, 9, 9, 9, 9, 9, 9}, 2);
        const auto r = into.copy_from(frame_of(c.from, c.from_channels), c.offset, c.count);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(values(into), std::vector<float>(8, 9.0F));
    }
    // An offset equal to the length is still allowed when nothing is copied: 2 + 0 does not exceed
    // two frames.
    auto into = frame_of({9, 9}, 1);
    EXPECT_TRUE(into.copy_from(frame_of({1}, 1), 2, 0).has_value());
    EXPECT_EQ(values(into), (std::vector<float>{9, 9}));
}

// 1.0 + 1.0 stays 2.0 instead of being cut to 1.0. The inputs are sums of powers of two, so the
// results are exact in a float and can be compared for equality.
TEST(AudioFrame, AddSumsWithoutClippingAndChecksChannelsBeforeLength) {
    auto a = frame_of({1.0F, -0.5F}, 1);
    ASSERT_TRUE(a.add(frame_of({1.0F, 0.25F}, 1)).has_value());
    EXPECT_EQ(values(a), (std::vector<float>{2.0F, -0.25F}));
    ASSERT_TRUE(a.add(frame_of({0.0F, 0.0F}, 1)).has_value());
    EXPECT_EQ(values(a), (std::vector<float>{2.0F, -0.25F}));

    // This frame differs in both ways, two channels against one and three frames against two, so
    // the message shows which check runs first. The next one differs only in length.
    const auto both = a.add(frame_of({1, 2, 3, 4, 5, 6}, 2));
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().message(), "Cannot add audio frames with different channel counts. Self 1 other 2");
    const auto length = a.add(frame_of({1, 2, 3}, 1));
    ASSERT_FALSE(length.has_value());
    EXPECT_EQ(length.error().message(), "Cannot add audio frames with different sample counts. Self 2 other 3");
    // Neither failed add changed a sample.
    EXPECT_EQ(values(a), (std::vector<float>{2.0F, -0.25F}));
}

TEST(AudioFrame, PoolFramesAreZeroedAndAZeroLengthFrameGetsThePoolsError) {
    // Declared before the pool so that it outlives it: locals are destroyed in reverse order.
    shared_pool::testing::PoolScope where;
    auto pool = shared_pool::SharedMemoryProducerPool::create({.reuse_delay_ms = 0, .scope = where.scope()});
    {
        // A reused buffer keeps its old bytes: the new frame must still be silent.
        auto dirty = pool->allocate(16);
        ASSERT_TRUE(dirty.has_value());
        // Sixteen bytes are exactly four mono floats, the size of the frame created below, and no
        // delay is set before reuse. The inner block ends the hold on the buffer, so the pool may
        // hand the same one out again. A frame that trusted the pool for zeroed memory would then
        // contain these bytes.
        std::ranges::fill((*dirty)->bytes_mut(), std::uint8_t{0x7F});
    }
    auto f = AudioFrame::create(4, ChannelLayout::mono(), pool.get());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(values(*f), std::vector<float>(4, 0.0F));
    ASSERT_NE(f->buffer().shared_ref(), nullptr);
    EXPECT_EQ(f->buffer().shared_ref()->size, 16U);

    // A frame of no samples needs a buffer of 0 bytes, which the pool refuses, and its error is
    // passed on unchanged. The heap has no such limit, so the same length gives a valid empty
    // frame there. Callers that may ask for empty frames have to expect both outcomes.
    const auto empty = AudioFrame::create(0, ChannelLayout::mono(), pool.get());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "Size must be greater than 0");
    auto heap = AudioFrame::create(0, ChannelLayout::stereo(), nullptr);
    ASSERT_TRUE(heap.has_value());
    EXPECT_TRUE(heap->samples().empty());
}

}  // namespace
}  // namespace quenda::render
