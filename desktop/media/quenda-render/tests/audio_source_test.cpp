// Audio sources: range requests served from the cache of graph reads, the pre-roll seek,
// out-of-order frames, and the manager's idle collection on a manual clock.

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/render/audio_source.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace quenda::render {
namespace {

using namespace std::chrono_literals;
using quenda::log::Level;

// A graph of a mono ramp (sample k holds k) read in blocks (480 frames unless set); it
// records its seeks and reads and can repeat a block start once.
struct Script {
    // Shared between a test and the graph it gives away: the source owns the graph, so this is how
    // the test sets its behaviour and sees the calls made to it. The numbers of seeks and reads
    // tell a cache hit from a miss.
    std::vector<std::uint64_t> seeks;
    int reads = 0;
    std::int64_t length = 48000;
    std::int64_t block = 480;
    bool repeat_second_block = false;
};

// Each sample equals its own position, so a wrong, missing or repeated frame shows in the values
// themselves. A float holds integers of this size exactly, which allows comparing for equality.
class RampGraph : public AudioSourceGraph {
public:
    explicit RampGraph(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    base::Status seek(std::uint64_t position, const AudioFilters&) override {
        script_->seeks.push_back(position);
        position_ = static_cast<std::int64_t>(position);
        // The count restarts with the seek, so it is the second block after each seek that gets
        // the wrong start.
        blocks_ = 0;
        return {};
    }
    audio_filter::ReadResult read(std::span<float> buffer) override {
        // Reads that only find the end count too, so an unchanged number means that the graph was
        // not asked at all.
        ++script_->reads;
        if (position_ >= script_->length) return audio_filter::EndOfStream{};
        // The last block is cut at the length. The buffer is not checked, so it must hold at least
        // `block` floats.
        const auto frames = std::min<std::int64_t>(script_->block, script_->length - position_);
        for (std::int64_t i = 0; i < frames; ++i) buffer[i] = static_cast<float>(position_ + i);
        const auto at = position_;
        // The repeated block reports the start of the block before it.
        const bool repeat = script_->repeat_second_block && ++blocks_ == 2;
        // The position moves on as usual even for a repeated block. With blocks of 480, the second
        // one holds samples 480 to 959 but reports 0 as its start, and the third is right again at
        // 960.
        position_ += frames;
        return audio_filter::AudioData{static_cast<std::uint64_t>(repeat ? at - frames : at),
                                       static_cast<std::size_t>(frames)};
    }
    [[nodiscard]] std::size_t channels() const override { return 1; }

private:
    std::shared_ptr<Script> script_;
    std::int64_t position_ = 0;
    int blocks_ = 0;
};

time::Time frame_time(std::int64_t frame) { return {frame, 48000}; }

// The samples expected for the frames from `from` up to but not including `to`.
std::vector<float> ramp(std::int64_t from, std::int64_t to) {
    std::vector<float> out;
    for (auto k = from; k < to; ++k) out.push_back(static_cast<float>(k));
    return out;
}

std::vector<float> samples_of(const AudioFrame& f) { return {f.samples().begin(), f.samples().end()}; }

// The order of the members matters: `source` is built from `script`, and members are initialised
// in the order they are declared.
struct RampSource {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    AudioSource source{std::make_unique<RampGraph>(script), 48000, sample::ChannelLayout::mono()};
};

TEST(AudioSource, ConsecutiveRangesReadTheGraphOnce) {
    RampSource r;
    // Blocks of the renderer's size: the first request reads on to the block after the
    // range, which holds all of the second.
    r.script->block = 1024;
    // Reading stops only with a block past the requested range, so this call caches [0, 1024) and
    // [1024, 2048). The second range then needs neither a read nor a seek.
    const auto first = r.source.frames_in_range(frame_time(0), frame_time(1024), {});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(samples_of(*first), ramp(0, 1024));
    const auto reads = r.script->reads;
    const auto second = r.source.frames_in_range(frame_time(1024), frame_time(2048), {});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(samples_of(*second), ramp(1024, 2048));
    EXPECT_EQ(r.script->seeks, std::vector<std::uint64_t>{0});
    EXPECT_EQ(r.script->reads, reads);
}

TEST(AudioSource, AMissSeeksTwoThousandFramesEarly) {
    // The seek goes to the start less 2000 frames but not below 0: 1500 gives 0 and 2001 gives 1.
    // A new source for each case makes sure the cache is empty.
    for (const auto& [start, seek] : std::vector<std::pair<std::int64_t, std::uint64_t>>{{1500, 0}, {2001, 1}}) {
        RampSource r;
        const auto got = r.source.frames_in_range(frame_time(start), frame_time(start + 100), {});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(r.script->seeks, std::vector<std::uint64_t>{seek});
    }
}

TEST(AudioSource, AnEmptyRangeIsAnEmptyFrameButStillFillsTheCache) {
    RampSource r;
    // An empty range still seeks, to 3000 - 2000 = 1000. From there the blocks start at 1000,
    // 1480, 1960, 2440 and 2920, and the last of these runs to 3400, so it covers the later range
    // up to 3100.
    const auto empty = r.source.frames_in_range(frame_time(3000), frame_time(3000), {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->frames(), 0U);
    EXPECT_TRUE(empty->samples().empty());
    EXPECT_EQ(r.script->seeks, std::vector<std::uint64_t>{1000});
    // The reads went on past 3000, so the range there comes from the cache.
    const auto reads = r.script->reads;
    const auto got = r.source.frames_in_range(frame_time(3000), frame_time(3100), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(samples_of(*got), ramp(3000, 3100));
    EXPECT_EQ(r.script->reads, reads);
    EXPECT_EQ(r.script->seeks.size(), 1U);
}

TEST(AudioSource, ACachedFrameEndingAtTheStartAddsNothing) {
    RampSource r;
    ASSERT_TRUE(r.source.frames_in_range(frame_time(0), frame_time(480), {}).has_value());
    // Blocks [0, 480) and [480, 960) are cached; the first ends where the range starts.
    const auto reads = r.script->reads;
    // The block ending at 480 touches the range without overlapping it, so it must add no samples.
    // The values have to start at 480, from the second block.
    const auto got = r.source.frames_in_range(frame_time(480), frame_time(600), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(samples_of(*got), ramp(480, 600));
    EXPECT_EQ(r.script->reads, reads);
}

TEST(AudioSource, ABackwardRangeFailsAndLeavesTheCache) {
    RampSource r;
    ASSERT_TRUE(r.source.frames_in_range(frame_time(0), frame_time(1024), {}).has_value());
    // The range is refused before the cache or the graph is touched. The next request therefore
    // still finds frames 500 to 900 from the first one, without a read or a second seek.
    const auto bad = r.source.frames_in_range(frame_time(100), frame_time(50), {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Invalid range: end < start");
    const auto reads = r.script->reads;
    ASSERT_TRUE(r.source.frames_in_range(frame_time(500), frame_time(900), {}).has_value());
    EXPECT_EQ(r.script->reads, reads);
    EXPECT_EQ(r.script->seeks.size(), 1U);
}

TEST(AudioSource, OtherSettingsSeekAgainAndTheEndLeavesSilence) {
    RampSource r;
    r.script->length = 1000;
    // The graph ends at frame 1000, so 100 real samples are followed by 100 zeros. The frame keeps
    // the requested length; reaching the end is not an error.
    const auto tail = r.source.frames_in_range(frame_time(900), frame_time(1100), {});
    ASSERT_TRUE(tail.has_value());
    auto expected = ramp(900, 1000);
    expected.resize(200, 0.0F);
    EXPECT_EQ(samples_of(*tail), expected);
    // Past the end: what the cache holds is used without reading again; what it does not
    // hold seeks again.
    const auto reads = r.script->reads;
    const auto held = r.source.frames_in_range(frame_time(950), frame_time(1050), {});
    ASSERT_TRUE(held.has_value());
    expected = ramp(950, 1000);
    expected.resize(100, 0.0F);
    EXPECT_EQ(samples_of(*held), expected);
    EXPECT_EQ(r.script->reads, reads);
    EXPECT_EQ(r.script->seeks.size(), 1U);
    // Nothing cached reaches 2500, so this seeks to 500, reads to the end without finding the
    // range and returns silence. A range far past the end costs a seek, while one that overlaps
    // cached samples does not.
    const auto beyond = r.source.frames_in_range(frame_time(2500), frame_time(2600), {});
    ASSERT_TRUE(beyond.has_value());
    EXPECT_EQ(samples_of(*beyond), std::vector<float>(100, 0.0F));
    EXPECT_EQ(r.script->seeks, (std::vector<std::uint64_t>{0, 500}));
    AudioFilters louder;
    // The range lies within what was read after the seek to 500, so the third seek comes from the
    // changed volume: samples made with other filter settings cannot be used again.
    louder.volume = 2.0F;
    ASSERT_TRUE(r.source.frames_in_range(frame_time(900), frame_time(1000), louder).has_value());
    EXPECT_EQ(r.script->seeks.size(), 3U);
}

TEST(AudioSource, AFrameOutOfOrderIsSkippedWithAWarning) {
    quenda::testing::LogCapture log;
    RampSource r;
    r.script->repeat_second_block = true;
    // The second block reports 0, the same start as the first, which is enough to count as out of
    // order.
    const auto got = r.source.frames_in_range(frame_time(0), frame_time(1200), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(log.contains(Level::Warn, "quenda_render::audio::pipeline::source::audio",
                             "Frame out of order. Last frame time: 0, new frame time: 0"));
    // The skipped block's samples are missing: the next block's part of the range moves up
    // behind the first block and the end stays silent.
    auto expected = ramp(0, 480);
    const auto after = ramp(960, 1200);
    expected.insert(expected.end(), after.begin(), after.end());
    // 480 samples of the first block and 240 of the third make 720, and the remaining 480 up to
    // the requested 1200 are zeros. What follows a skipped block therefore plays early instead of
    // leaving a gap in its place.
    expected.resize(1200, 0.0F);
    EXPECT_EQ(samples_of(*got), expected);
}

TEST(AudioSourceManager, SharesOpensOnDemandAndFreesIdleSources) {
    quenda::testing::LogCapture log;
    media_testing::MediaFixtures media;
    // Time moves only through `advance`, so the idle limit can be tested to the millisecond
    // without waiting.
    rt::ManualClock clock;
    AudioSourceManager manager({.clock = clock});
    EXPECT_TRUE(manager.silence()->is_silence());
    const auto missing = media.dir() / "missing.wav";
    // Asking twice shows that a failed open leaves no entry behind that a later request would take
    // for a source.
    EXPECT_FALSE(manager.source_for(missing, std::nullopt).has_value());
    EXPECT_FALSE(manager.source_for(missing, std::nullopt).has_value());

    const auto wav = media.wav({.rate = 48000, .channels = 1, .seconds = 0.5});
    const auto first = manager.source_for(wav, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().detailed();
    const auto range = (*first)->frames_in_range(frame_time(4800), frame_time(5824), {});
    ASSERT_TRUE(range.has_value()) << range.error().detailed();
    // Any sample above 0.1 shows that the range holds real sound from the file and not the zeros
    // used to fill up a range.
    EXPECT_GT(*std::ranges::max_element(range->samples()), 0.1F);

    // Idle for exactly 30 s is still within the limit, so the same source comes back. After a
    // further 30.001 s without use the next request gets a different one, and the freed source is
    // logged with its path.
    clock.advance(30s);
    EXPECT_EQ(*manager.source_for(wav, std::nullopt), *first);
    clock.advance(30001ms);
    EXPECT_NE(*manager.source_for(wav, std::nullopt), *first);
    EXPECT_TRUE(log.contains(Level::Info, "quenda_render::audio::pipeline::source::manager",
                             "[AudioSourceManager GC] Freed source after timeout: \"" + wav.string() + "\""));
}

}  // namespace
}  // namespace quenda::render
