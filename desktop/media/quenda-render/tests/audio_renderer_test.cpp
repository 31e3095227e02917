// The audio renderer: block sizes up to the timeline's end, forward jumps, seeks, retried
// blocks, and blocks in pool buffers.

#include <quenda/render/audio_renderer.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace quenda::render {
namespace {

using quenda::log::Level;

constexpr std::string_view kTarget = "quenda_render::audio";

// The default configuration is mono and has no pool. On failure this records an error and returns
// null.
std::unique_ptr<AudioRenderer> renderer(AudioRendererConfig config = {}) {
    auto made = AudioRenderer::create(std::move(config));
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
}

TEST(AudioRenderer, OnlyMono) {
    AudioRendererConfig config;
    config.layout = sample::ChannelLayout::stereo();
    const auto made = AudioRenderer::create(std::move(config));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "AudioRenderer only supports mono audio at the moment");
}

// 46 * 1024 = 47104, which leaves 896 of the 48000 frames for the last block: it is shortened to
// the timeline's end instead of being padded.
TEST(AudioRenderer, ASecondIsFortySixFullBlocksAndOneOf896Frames) {
    auto r = renderer();
    const Timeline timeline;
    std::vector<std::uint64_t> sizes;
    std::int64_t next = 0;
    for (;;) {
        auto block = r->render(timeline, 1.0, std::nullopt);
        ASSERT_TRUE(block.has_value());
        // A null block inside a successful result marks the end of the timeline; an error is a
        // different outcome. The call after the loop checks that the end stays the end.
        if (!*block) break;
        // Each block must start at the sum of the sizes before it, so the blocks join without a
        // gap.
        EXPECT_EQ((*block)->time(), (time::Time{next, 48000}));
        EXPECT_EQ((*block)->sample_rate(), 48000U);
        next += static_cast<std::int64_t>((*block)->frame_count());
        sizes.push_back((*block)->frame_count());
    }
    std::vector<std::uint64_t> expected(46, 1024);
    expected.push_back(896);
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(*r->render(timeline, 1.0, std::nullopt), nullptr);
}

TEST(AudioRenderer, JumpsForwardToARequestedTimeButNeverBack) {
    quenda::testing::LogCapture log;
    auto r = renderer();
    const Timeline timeline;
    // The position is 0 and the request is for 0.5 s, so the renderer moves to 0.5 * 48000 = 24000
    // before rendering, with a warning.
    const auto block = r->render(timeline, 2.0, 0.5);
    ASSERT_TRUE(block.has_value() && *block);
    EXPECT_EQ((*block)->time().value, 24000);
    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Requested audio samples after time 0.5, but current time is 0. Jumping"));
    // 0.1 s is frame 4800, behind the current position, so the request is ignored and the next
    // block follows the last: 24000 + 1024 = 25024. Going back takes an explicit seek.
    const auto after = r->render(timeline, 2.0, 0.1);
    ASSERT_TRUE(after.has_value() && *after);
    EXPECT_EQ((*after)->time().value, 25024);

    // A negative time is not an error: it is logged and the position becomes 0.
    r->seek(-1.0);
    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Time must be >= 0 for audio decoding, but received -1"));
    EXPECT_EQ(r->position(), 0U);
}

TEST(AudioRenderer, AFailedBlockIsTriedAgainAtTheSamePosition) {
    auto r = renderer();
    Timeline timeline;
    AudioSegment missing;
    missing.path = "/nowhere/missing.wav";
    missing.segment_end_time = 1.0;
    timeline.audio.push_back(AudioTrack{"a", {missing}});
    // Starts away from 0 so that a position reset by the failure would differ from one that is
    // kept: 0.25 * 48000 = 12000.
    r->seek(0.25);
    // The position moves only after a block succeeds, so the second attempt covers the same frames
    // and a temporary failure would not lose any sound.
    for (int i = 0; i < 2; ++i) {
        const auto failed = r->render(timeline, 1.0, std::nullopt);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "Failed to render audio frame");
        EXPECT_EQ(r->position(), 12000U);
    }
}

TEST(AudioRenderer, BlocksFromAPoolNameTheirBuffer) {
    shared_pool::testing::PoolScope where;
    AudioRendererConfig config;
    config.pool = shared_pool::SharedMemoryProducerPool::create({.scope = where.scope()});
    auto r = renderer(std::move(config));
    const auto block = r->render(Timeline{}, 1.0, std::nullopt);
    ASSERT_TRUE(block.has_value() && *block) << (block ? "" : block.error().message());
    const auto data = (*block)->data();
    ASSERT_NE(data->shared_buffer(), nullptr);
    // 1024 mono floats of four bytes each fill 4096 bytes.
    EXPECT_EQ(data->shared_buffer()->shared_ref().size, 4096U);
    EXPECT_EQ(data->samples().size(), 1024U);

    // The temporary renderer is gone after this statement, and the block is still read below, so a
    // block does not depend on its renderer staying alive.
    const auto heap = renderer()->render(Timeline{}, 1.0, std::nullopt);
    ASSERT_TRUE(heap.has_value() && *heap);
    EXPECT_EQ((*heap)->data()->shared_buffer(), nullptr);
}

}  // namespace
}  // namespace quenda::render
