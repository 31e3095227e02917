// The decoded source's lookup: the classification rules on a hand-made buffer, and whole
// lookups through a real decode worker over a 30 fps H.264 file whose seeks are recorded.

#include "recording_decoder.hpp"

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/render/decoded_video_source.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenda::render {
namespace {

using quenda::log::Level;
using testing::counting;
using testing::options_for;
using testing::Reads;

constexpr std::string_view kDecodedVideoTarget = "quenda_render::video::pipeline::source::video";

sample::VideoSampleRef sample_at(double seconds) {
    return media_testing::solid_video_sample(sample::VideoSampleFormat::BGRA, 2, 2,
                                             time::Time{std::llround(seconds * 1e6), 1000000}, 0, 0, 0);
}

std::deque<sample::VideoSampleRef> buffer(const std::vector<double>& times) {
    std::deque<sample::VideoSampleRef> out;
    for (double t : times) out.push_back(sample_at(t));
    return out;
}

TEST(ClassifySampleTime, FollowsTheBufferRules) {
    enum class Kind { Found, Lagging, Ahead };
    struct Case {
        std::vector<double> times;
        bool ended;
        double time;
        Kind kind;
        double sample;
        double by;
    };
    const std::vector<Case> cases{
        {{1.0, 1.1, 1.2}, false, 1.15, Kind::Found, 1.1, 0},
        // A sample's own time gives that sample, wherever it lies in the buffer, within half a
        // microsecond either side; just beyond that the time lies between two samples.
        {{1.0, 1.1, 1.2}, false, 1.1, Kind::Found, 1.1, 0},
        {{1.0, 1.1, 1.2}, false, 1.1 + 4e-7, Kind::Found, 1.1, 0},
        {{1.0, 1.1, 1.2}, false, 1.1 - 4e-7, Kind::Found, 1.1, 0},
        {{1.0, 1.1, 1.2}, false, 1.1 - 6e-7, Kind::Found, 1.0, 0},
        {{1.0, 1.1, 1.2}, false, 1.0, Kind::Found, 1.0, 0},
        {{1.0, 1.1, 1.2}, false, 1.00005, Kind::Found, 1.0, 0},
        {{1.0, 1.1, 1.2}, false, 1.2, Kind::Found, 1.2, 0},
        {{1.0, 1.1, 1.2}, false, 1.2 - 4e-7, Kind::Found, 1.2, 0},
        {{1.0, 1.1, 1.2}, false, 1.2 + 6e-7, Kind::Lagging, 1.2, 6e-7},
        {{1.0, 1.1, 1.2}, false, 1.24, Kind::Lagging, 1.2, 0.04},
        {{1.0, 1.1, 1.2}, false, 1.3, Kind::Lagging, 1.2, 0.1},
        {{9.8, 9.9}, true, 12.0, Kind::Found, 9.9, 0},
        {{0.00004, 0.1}, false, 0.0, Kind::Found, 0.00004, 0},
        {{0.8, 0.9}, false, 0.5, Kind::Ahead, 0.8, 0.3},
    };
    for (const auto& c : cases) {
        const auto lookup = classify_sample_time(buffer(c.times), c.ended, c.time);
        ASSERT_TRUE(lookup.has_value()) << c.time;
        sample::VideoSampleRef got;
        double by = 0;
        if (const auto* f = std::get_if<SampleLookup::Found>(&lookup->value)) {
            EXPECT_EQ(c.kind, Kind::Found) << c.time;
            got = f->sample;
        } else if (const auto* l = std::get_if<SampleLookup::Lagging>(&lookup->value)) {
            EXPECT_EQ(c.kind, Kind::Lagging) << c.time;
            got = l->sample;
            by = l->by;
        } else {
            const auto& a = std::get<SampleLookup::Ahead>(lookup->value);
            EXPECT_EQ(c.kind, Kind::Ahead) << c.time;
            got = a.sample;
            by = a.by;
        }
        EXPECT_NEAR(sample_seconds(*got), c.sample, 1e-9) << c.time;
        EXPECT_NEAR(by, c.by, 1e-9) << c.time;
    }
    // Inside the buffer some pair always brackets a number, so only NaN and an empty buffer fail.
    for (const auto& [times, time] : std::vector<std::pair<std::vector<double>, double>>{
             {{1.0, 1.1}, std::numeric_limits<double>::quiet_NaN()}, {{}, 1.0}}) {
        const auto failed = classify_sample_time(buffer(times), false, time);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "Unable to find sample at or before requested time");
    }
}

class DecodedSourceTest : public ::testing::Test {
protected:
    DecodedVideoSource start(const std::filesystem::path& file) {
        auto worker = DecodeWorker::start(options_for(file), counting(reads));
        EXPECT_TRUE(worker.has_value());
        return DecodedVideoSource(std::move(worker->thread), std::move(worker->requests));
    }

    static double lookup(DecodedVideoSource& source, double time) {
        auto got = rt::block_on(source.sample_at(time));
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().detailed());
        return got ? sample_seconds(**got) : -1;
    }

    media_testing::MediaFixtures media;
    std::shared_ptr<Reads> reads = std::make_shared<Reads>();
};

TEST_F(DecodedSourceTest, SeeksOnceThenReadsOnFrameByFrame) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 7.0}, false);
    auto source = start(file);
    EXPECT_NEAR(lookup(source, 3.0), 3.0, 1e-6);
    EXPECT_EQ(reads->seeks(), std::vector<double>{3.0});
    EXPECT_GT(sample_seconds(*source.samples().back()), 3.0);
    // Between frames the frame before; on a frame (a frame index over the rate, as the
    // renderer asks) that very frame.
    for (int k = 1; k <= 8; ++k) EXPECT_NEAR(lookup(source, 3.0 + (k + 0.5) / 30), 3.0 + k / 30.0, 1e-6) << k;
    for (int k = 9; k <= 15; ++k) EXPECT_NEAR(lookup(source, (90 + k) / 30.0), 3.0 + k / 30.0, 1e-6) << k;
    EXPECT_EQ(reads->seeks(), std::vector<double>{3.0});
    EXPECT_EQ(source.samples().size(), kDecodedSampleBuffer);

    // 0.04 s past the newest frame reads on; 2 s past seeks.
    const double newest = sample_seconds(*source.samples().back());
    EXPECT_NEAR(lookup(source, newest + 0.04), newest + 1.0 / 30, 1e-6);
    EXPECT_EQ(reads->seeks().size(), 1U);
    // On a frame: after the seek the decoder starts at that very frame.
    EXPECT_NEAR(lookup(source, newest + 2.0), newest + 2.0, 1e-6);
    EXPECT_EQ(reads->seeks(), (std::vector<double>{3.0, newest + 2.0}));
    // Before the buffer: a seek back.
    EXPECT_NEAR(lookup(source, 1.0), 1.0, 1e-6);
    EXPECT_EQ(reads->seeks().size(), 3U);
}

// A clip starting, or a seek landing, between two frames: one seek brings the frame shown at
// that time (the one before it), without a second seek, a warning or a dump; so does a jump
// far past the buffer and one back before it.
TEST_F(DecodedSourceTest, ATimeBetweenFramesAfterASeekGivesTheFrameBeforeIt) {
    quenda::testing::LogCapture log;
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 4.0}, false);
    auto source = start(file);
    const double between = 1.0 + 0.5 / 30;
    EXPECT_NEAR(lookup(source, between), 1.0, 1e-6);
    EXPECT_EQ(reads->seeks(), std::vector<double>{between});
    EXPECT_NEAR(lookup(source, 3.0 + 0.5 / 30), 3.0, 1e-6);
    EXPECT_NEAR(lookup(source, 0.5 + 0.5 / 30), 0.5, 1e-6);
    EXPECT_EQ(reads->seeks().size(), 3U);
    // Past the last frame (119/30) after a seek: that frame, held at the end.
    EXPECT_NEAR(lookup(source, 3.99), 119.0 / 30, 1e-6);
    EXPECT_TRUE(source.ended());
    EXPECT_EQ(reads->seeks().size(), 4U);
    EXPECT_TRUE(log.matching("Unable to get frame").empty());
    EXPECT_TRUE(log.matching("Dumping information").empty());
}

TEST_F(DecodedSourceTest, TheEleventhPushDropsTheOldestWithATraceLine) {
    quenda::testing::LogCapture log;
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 1.0}, false);
    auto source = start(file);
    // Between frames k and k + 1: each lookup reads on to frame k + 1.
    for (int k = 0; k <= 9; ++k) lookup(source, (k + 0.5) / 30.0);
    // Frames 0 … 10 were pushed: eleven, so the first went.
    ASSERT_EQ(source.samples().size(), 10U);
    EXPECT_NEAR(sample_seconds(*source.samples().front()), 1.0 / 30, 1e-6);
    const auto dropped = log.matching("Dropped video sample");
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].text, "Dropped video sample in renderer source due to buffer overflow. Frame time: Some(0.0)");
    EXPECT_EQ(dropped[0].level, Level::Trace);
}

TEST_F(DecodedSourceTest, AfterTheEndTheLastFrameIsHeldWithoutAskingTheWorker) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 1.0}, false);
    auto source = start(file);
    // Reading on from 0.9 to 0.98 meets the end behind the last frame (29/30).
    EXPECT_NEAR(lookup(source, 0.9), 0.9, 1e-6);
    EXPECT_FALSE(source.ended());
    EXPECT_NEAR(lookup(source, 0.98), 29.0 / 30, 1e-6);
    EXPECT_TRUE(source.ended());
    const auto seeks = reads->seeks();
    const auto read = reads->count();
    EXPECT_NEAR(lookup(source, 12.0), 29.0 / 30, 1e-6);
    EXPECT_EQ(reads->seeks(), seeks);
    EXPECT_EQ(reads->count(), read);
}

TEST_F(DecodedSourceTest, NegativeAndNaNTimesSeekToZero) {
    quenda::testing::LogCapture log;
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 1.0}, false);
    auto source = start(file);
    EXPECT_NEAR(lookup(source, -1.0), 0.0, 1e-9);
    EXPECT_TRUE(log.contains(Level::Warn, kDecodedVideoTarget, "Time must be >= 0 for video source, but received -1"));
    // From further on, a negative time seeks back to the start, not before it.
    EXPECT_NEAR(lookup(source, 0.6), 0.6, 1e-6);
    EXPECT_NEAR(lookup(source, -2.0), 0.0, 1e-9);
    EXPECT_TRUE(log.contains(Level::Warn, kDecodedVideoTarget, "Time must be >= 0 for video source, but received -2"));
    EXPECT_EQ(reads->seeks(), (std::vector<double>{0.0, 0.6, 0.0}));
    // NaN seeks to 0 too, reads to the end (no frame lies after NaN) and finds nothing.
    auto nan = start(file);
    const auto got = rt::block_on(nan.sample_at(std::numeric_limits<double>::quiet_NaN()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"Unable to find sample at or before requested time for frame_at",
                                                             "Unable to find sample at or before requested time"}));
    EXPECT_EQ(reads->seeks(), (std::vector<double>{0.0, 0.6, 0.0, 0.0}));
}

TEST_F(DecodedSourceTest, AnUnopenableFileFailsTheFirstLookupWithARequestChain) {
    auto source = start(media.garbage("broken.mp4"));
    const auto got = rt::block_on(source.sample_at(0.5));
    ASSERT_FALSE(got.has_value());
    const auto& chain = got.error().chain();
    const std::vector<std::string> seek_failed{"Failed to seek to time 0.5", "Decode worker seek request error",
                                               "channel closed"};
    const std::vector<std::string> read_failed{"Failed to read video sample when loading frames until the specified time",
                                               "Failed to read video sample", "channel closed"};
    const std::vector<std::string> send_failed{"Failed to read video sample when loading frames until the specified time",
                                               "Failed to read video sample", "Decode worker read sample request error",
                                               "channel closed"};
    EXPECT_TRUE(chain == seek_failed || chain == read_failed || chain == send_failed) << got.error().detailed();
    // Later lookups fail the same way until the source is collected.
    EXPECT_FALSE(rt::block_on(source.sample_at(0.5)).has_value());
}

}  // namespace
}  // namespace quenda::render
