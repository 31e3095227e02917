/*
 * Runs the reader over sources with known sample values and checks positions, lengths and contents
 * of the chunks. In most tests a sample's value is its index in the stream, so the buffer itself
 * tells where each frame came from. The source's read counter shows whether a chunk came from the
 * kept block or from a new inner read. Gaps, failed reads, failed seeks and a change of channel
 * count between reads are each provoked on purpose.
 */
#include <quenda/audio_filter/chunked_audio_reader.hpp>
#include <quenda/audio_filter_testing/memory_source.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using quenda::audio_filter::AudioData;
using quenda::audio_filter::ChunkedAudioReader;
using quenda::audio_filter::EndOfStream;
using quenda::audio_filter::ReadOutcome;
using quenda::audio_filter_testing::MemorySource;
using quenda::audio_filter_testing::ramp;
using quenda::log::Level;

// Unwraps a read that should have delivered data. Anything else is recorded as a failure and
// answered with zero frames at position 0, so the test goes on to its own comparison and std::get
// is not called on the wrong alternative.
AudioData data_of(const quenda::audio_filter::ReadResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r || !std::holds_alternative<AudioData>(*r)) {
        ADD_FAILURE() << "expected data";
        return {};
    }
    return std::get<AudioData>(*r);
}

TEST(ChunkedAudioReader, ChunksAreExactUntilTheShortLastOne) {
    struct Case {
        std::size_t channels;
        std::size_t total_frames;
        std::size_t inner_block_frames;
        std::size_t chunk_frames;
        std::vector<AudioData> expected;
    };
    // In the row with blocks of 7 frames, 69 inner reads give 483 frames, so the first chunk
    // leaves 3 behind for the second. With two channels a block of 4096 samples holds at most 2048
    // frames, whatever the source could hand out. The row with 960 frames divides evenly and has
    // no short chunk, and the empty stream ends on its first read.
    const Case cases[] = {
        // The inner node hands out everything at once, in small pieces, or in odd sizes.
        {1, 1000, 4096, 480, {{0, 480}, {480, 480}, {960, 40}}},
        {1, 1000, 7, 480, {{0, 480}, {480, 480}, {960, 40}}},
        {1, 1000, 333, 480, {{0, 480}, {480, 480}, {960, 40}}},
        {1, 960, 1024, 480, {{0, 480}, {480, 480}}},
        {2, 1000, 4096, 480, {{0, 480}, {480, 480}, {960, 40}}},
        {1, 5000, 4096, 1024, {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 1024}, {4096, 904}}},
        {2, 3000, 4096, 1024, {{0, 1024}, {1024, 1024}, {2048, 952}}},
        {1, 0, 1024, 480, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.total_frames << " frames in blocks of "
                                        << c.inner_block_frames << ", chunks of " << c.chunk_frames);
        const auto samples = ramp(c.total_frames * c.channels);
        auto source = std::make_shared<MemorySource>(samples, c.channels, c.inner_block_frames);
        ChunkedAudioReader reader(source);
        // Exactly the size of one chunk, the smallest buffer the reader accepts.
        std::vector<float> buffer(c.chunk_frames * c.channels);
        for (const auto& want : c.expected) {
            const auto got = data_of(reader.read(c.chunk_frames, c.channels, buffer));
            ASSERT_EQ(got, want);
            const std::vector<float> expected_samples(samples.begin() + static_cast<long>(want.position * c.channels),
                                                      samples.begin() +
                                                          static_cast<long>((want.position + want.frames) * c.channels));
            EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.begin() + static_cast<long>(want.frames * c.channels)),
                      expected_samples);
        }
        // The end may be met while the short last chunk is being filled or only in this read, so
        // the count is taken after it.
        const int reads_at_end = [&] {
            auto r = reader.read(c.chunk_frames, c.channels, buffer);
            EXPECT_TRUE(r && std::holds_alternative<EndOfStream>(*r));
            return source->reads();
        }();
        // Once ended, the inner node is left alone.
        for (int i = 0; i < 3; ++i) {
            auto r = reader.read(c.chunk_frames, c.channels, buffer);
            EXPECT_TRUE(r && std::holds_alternative<EndOfStream>(*r));
        }
        EXPECT_EQ(source->reads(), reads_at_end);
    }
}

TEST(ChunkedAudioReader, SmallBufferIsRefusedWithoutTouchingTheStream) {
    auto source = std::make_shared<MemorySource>(ramp(2000), 2);
    ChunkedAudioReader reader(source);
    // One sample short of the 480 × 2 = 960 that the chunk needs.
    std::vector<float> buffer(959);
    auto r = reader.read(480, 2, buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Buffer is too small. Requested 480 samples, but buffer only has size 959");
    EXPECT_EQ(source->reads(), 0);

    buffer.resize(960);
    // Starting at frame 0 shows that the refused read consumed nothing.
    EXPECT_EQ(data_of(reader.read(480, 2, buffer)), (AudioData{0, 480}));
}

TEST(ChunkedAudioReader, GapBetweenInnerBlocksIsLoggedAndServedAsItComes) {
    const auto samples = ramp(10000);
    auto source = std::make_shared<MemorySource>(samples, 1, 4096);
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(480);
    // Eight chunks use up 3840 of the 4096 frames in the first block, so the next chunk has to
    // cross into a second one.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(data_of(reader.read(480, 1, buffer)).position, 480u * i);

    // The capture starts here because only the read across the gap is of interest.
    quenda::testing::LogCapture logs;
    source->jump_before_next_read(5000);
    // 256 frames are left of the first block (3840..4095); the rest comes from frame 5000 on.
    EXPECT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{3840, 480}));
    EXPECT_EQ(buffer[0], 3840.0F);
    EXPECT_EQ(buffer[255], 4095.0F);
    EXPECT_EQ(buffer[256], 5000.0F);
    // The chunk needs 480 - 256 = 224 frames from the new block, which are frames 5000 to 5223.
    EXPECT_EQ(buffer[479], 5223.0F);
    EXPECT_TRUE(logs.contains(Level::Warn, "quenda_audio_filter::buffer",
                              "Buffered audio is not contiguous. Expected 4096 but got 5000"));
    // The next chunk continues inside the new block.
    EXPECT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{5224, 480}));
}

TEST(ChunkedAudioReader, SeekAfterTheEndReadsAgain) {
    auto source = std::make_shared<MemorySource>(ramp(1000), 1);
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(480);
    // Reads until the end is reported, which leaves the reader in the state where it no longer
    // asks the source.
    while (true) {
        auto r = reader.read(480, 1, buffer);
        ASSERT_TRUE(r.has_value());
        if (std::holds_alternative<EndOfStream>(*r)) break;
    }
    ASSERT_TRUE(reader.seek(0).has_value());
    const int before = source->reads();
    EXPECT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{0, 480}));
    // One more inner read shows that the seek cleared the remembered end and that the samples come
    // from the source again.
    EXPECT_EQ(source->reads(), before + 1);
    EXPECT_EQ(buffer[479], 479.0F);
}

TEST(ChunkedAudioReader, SeekDropsTheBufferedBlock) {
    auto source = std::make_shared<MemorySource>(ramp(3000), 1, 4096);
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(480);
    // The first inner read brings in all 3000 frames, so 480 to 2999 are waiting in the block. If
    // the seek did not drop them, the next chunk would start at 480 and not at 2000.
    ASSERT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{0, 480}));
    ASSERT_TRUE(reader.seek(2000).has_value());
    EXPECT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{2000, 480}));
    EXPECT_EQ(buffer[0], 2000.0F);
}

TEST(ChunkedAudioReader, FailedSeekKeepsThePartlyConsumedBlock) {
    auto source = std::make_shared<MemorySource>(ramp(3000), 1, 4096);
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(480);
    ASSERT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{0, 480}));
    source->fail_next_seek("seek went wrong");
    auto s = reader.seek(0);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "seek went wrong");
    // Taken after the failed seek, so an unchanged count below proves that the chunk came out of
    // the kept block.
    const int before = source->reads();
    EXPECT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{480, 480}));
    EXPECT_EQ(buffer[0], 480.0F);
    EXPECT_EQ(source->reads(), before);
}

TEST(ChunkedAudioReader, InnerErrorLosesThePartChunkAndTheNextReadStartsAfresh) {
    // Blocks of 300 frames are smaller than a chunk, so the first chunk takes one whole block and
    // 180 frames of the second.
    auto source = std::make_shared<MemorySource>(ramp(3000), 1, 300);
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(480);
    ASSERT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{0, 480}));  // 0..299 and 300..479 of 300..599
    // The rest of the block (480..599) is handed out, then the inner read fails.
    source->fail_next_read("decoder broke");
    auto r = reader.read(480, 1, buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "decoder broke");
    // Frames 480..599 are lost with the failed chunk; the reader asks the inner node again.
    EXPECT_EQ(data_of(reader.read(480, 1, buffer)), (AudioData{600, 480}));
    EXPECT_EQ(buffer[0], 600.0F);
}

}  // namespace

// A node that serves a mono block first, then answers in whatever channel count it is asked for.
class ChannelAgnosticSource : public quenda::audio_filter::AudioGraphNode {
public:
    quenda::base::Status seek(std::uint64_t position) override {
        position_ = position;
        return {};
    }
    quenda::audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override {
        // Fills the whole buffer it is offered: 4096 samples make 4096 mono frames or 2048 stereo
        // ones. The division needs at least one channel.
        const std::size_t frames = buffer.size() / channels;
        // The value is the sample's index in the stream at the requested width, so in stereo frame
        // 4096 starts with 4096 × 2 = 8192.
        for (std::size_t i = 0; i < frames * channels; ++i) buffer[i] = static_cast<float>(position_ * channels + i);
        const auto start = position_;
        // Positions count frames and not samples, so the next read continues where this one
        // stopped even if the channel count changes.
        position_ += frames;
        return AudioData{start, frames};
    }

private:
    std::uint64_t position_ = 0;
};

TEST(ChunkedAudioReader, MoreChannelsThanTheBufferedBlockWasReadWithStayInsideTheBlock) {
    auto reader = std::make_unique<ChunkedAudioReader>(std::make_shared<ChannelAgnosticSource>());
    std::vector<float> buffer(2 * 480);
    // A full mono block of 4096 frames, 3840 of them handed out.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(data_of(reader->read(480, 1, buffer)).position, 480u * i);
    // Read as stereo, the block holds only 2048 frames, all of them already behind the reader:
    // the chunk comes from a fresh inner read.
    EXPECT_EQ(data_of(reader->read(480, 2, buffer)), (AudioData{4096, 480}));
    EXPECT_EQ(buffer[0], 8192.0F);
    EXPECT_EQ(buffer[959], 8192.0F + 959.0F);

    // Part of a mono block left, read as stereo: the chunk takes what the block holds as stereo
    // frames and goes on with the next inner read.
    auto second = std::make_unique<ChunkedAudioReader>(std::make_shared<ChannelAgnosticSource>());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(second->read(480, 1, buffer).has_value());  // 1920 of 4096 consumed
    // As stereo the block holds 2048 frames, and 1920 count as consumed, so it still gives 128
    // frames, or 256 samples starting at index 3840. The other 352 frames come from a fresh inner
    // read, while the position stays that of the first frame.
    const auto mixed = data_of(second->read(480, 2, buffer));
    EXPECT_EQ(mixed, (AudioData{1920, 480}));
    EXPECT_EQ(buffer[0], 3840.0F);          // sample 3840 of the mono block
    EXPECT_EQ(buffer[2 * 128 - 1], 4095.0F);  // the block's last sample
}
