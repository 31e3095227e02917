#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/log_capture.hpp>

#include "helpers.hpp"

namespace {

using namespace quenda::decode;
using namespace quenda::decode::testing;
using quenda::log::Level;
using quenda::media_testing::MediaFixtures;
using quenda::sample::VideoSampleFormat;
using quenda::testing::LogCapture;

constexpr const char* kTarget = "quenda_decode::mediafoundation";

DecoderOptions platform(const std::filesystem::path& path) {
    return make_options(path, DecoderBackend::MediaFoundation);
}

VideoSampleFormat format_of(const quenda::sample::VideoSampleRef& s) { return s->data()->planes().format; }

TEST(PlatformDecoder, Nv12FramesWithTimesIn100Nanoseconds) {
    MediaFixtures fx;
    const auto path = fx.h264("mp4", {.width = 160, .height = 120, .fps = 30, .seconds = 1.0});
    const auto times = quenda::media_testing::probe_video_frame_times(path);
    auto d = open_ok(platform(path));
    ASSERT_TRUE(d);
    const auto all = read_all(*d);
    EXPECT_TRUE(audios(all).empty()) << "video only";
    const auto frames = videos(all);
    ASSERT_EQ(frames.size(), times.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->time().timescale, 10'000'000);
        // ffprobe prints microseconds.
        EXPECT_NEAR(static_cast<double>(frames[i]->time().value), times[i] * 1e7, 10.0) << i;
        EXPECT_EQ(frames[i]->width(), 160u);
        EXPECT_EQ(frames[i]->height(), 120u);
        const auto planes = frames[i]->data()->planes();
        EXPECT_EQ(planes.format, VideoSampleFormat::NV12);
        ASSERT_EQ(planes.planes.size(), 2u);
        const auto pitch = planes.planes[0].bytes_per_row;
        EXPECT_GE(pitch, 160u);
        EXPECT_EQ(planes.planes[0].data.size(), pitch * 120u);
        EXPECT_EQ(planes.planes[1].data.size(), pitch * 60u);
        EXPECT_EQ(frames[i]->data()->shared_data(), std::nullopt);
    }
    EXPECT_FALSE(*d->read_sample());
}

TEST(PlatformDecoder, Nv12IsPreferredWhateverTheOrder) {
    MediaFixtures fx;
    const auto path = fx.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false);
    struct Case {
        std::vector<VideoSampleFormat> formats;
        VideoSampleFormat expected;
    };
    const Case cases[] = {
        {{VideoSampleFormat::BGRA, VideoSampleFormat::NV12}, VideoSampleFormat::NV12},
        {{VideoSampleFormat::RGBA, VideoSampleFormat::BGRA}, VideoSampleFormat::BGRA},
        {{VideoSampleFormat::BGRA}, VideoSampleFormat::BGRA},
    };
    for (const auto& c : cases) {
        auto options = platform(path);
        options.video.formats = c.formats;
        auto d = open_ok(options);
        ASSERT_TRUE(d);
        const auto s = read_one(*d);
        ASSERT_TRUE(s);
        const auto& v = std::get<DecodedVideo>(*s).sample;
        EXPECT_EQ(format_of(v), c.expected);
        if (c.expected == VideoSampleFormat::BGRA) {
            const auto planes = v->data()->planes();
            ASSERT_EQ(planes.planes.size(), 1u);
            EXPECT_EQ(planes.planes[0].data.size(), planes.planes[0].bytes_per_row * 48u);
            EXPECT_EQ(planes.planes[0].data[3], 255) << "opaque alpha";
        }
    }
}

TEST(PlatformDecoder, RgbaAloneIsNoSupportedFormat) {
    MediaFixtures fx;
    auto options = platform(fx.h264("mp4", {.seconds = 0.2}, false));
    options.video.formats = {VideoSampleFormat::RGBA};
    const auto d = open_decoder(options);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().chain(), (std::vector<std::string>{"Failed to configure format", "No supported format found"}));
}

TEST(PlatformDecoder, TargetSizesAreEvenOnlyWithMaxDimension) {
    MediaFixtures fx;
    // Odd-sized video in a MOV (PNG frames carry any size).
    const auto odd = fx.make("odd.mov", {"-f", "lavfi", "-i", "testsrc=size=321x241:rate=10:duration=0.3", "-c:v", "png"});
    {
        LogCapture log;
        auto options = platform(odd);
        options.video.max_dimension = 4096;
        auto d = open_ok(options);
        ASSERT_TRUE(d);
        EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Resized width is odd (321), adjusting to even number: 320"));
        EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Resized height is odd (241), adjusting to even number: 240"));
        EXPECT_TRUE(log.contains(Level::Info, kTarget, "-> Native video dimensions: 321x241"));
        EXPECT_TRUE(log.contains(Level::Info, kTarget, "Trying to configure format: NV12, resize_to: Some((320, 240))"));
        EXPECT_TRUE(
            log.contains(Level::Info, kTarget, "-> Successfully configured format: NV12, resize_to: Some((320, 240))"));
        const auto s = read_one(*d);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::get<DecodedVideo>(*s).sample->width(), 320u);
        EXPECT_EQ(std::get<DecodedVideo>(*s).sample->height(), 240u);
    }
    {
        LogCapture log;
        auto d = open_ok(platform(odd));
        ASSERT_TRUE(d);
        EXPECT_TRUE(log.matching("is odd").empty());
        EXPECT_TRUE(log.contains(Level::Info, kTarget, "Trying to configure format: NV12, resize_to: None"));
        const auto frames = videos(read_all(*d));
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0]->width(), 321u);
        EXPECT_EQ(frames[0]->height(), 241u);
        const auto planes = frames[0]->data()->planes();
        EXPECT_EQ(planes.planes[1].data.size(), planes.planes[1].bytes_per_row * 121u) << "the last chroma row too";
    }
    {
        auto options = platform(fx.h264("mov", {.width = 640, .height = 360, .seconds = 0.1}, false));
        options.video.max_dimension = 320;
        auto d = open_ok(options);
        ASSERT_TRUE(d);
        const auto s = read_one(*d);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::get<DecodedVideo>(*s).sample->width(), 320u);
        EXPECT_EQ(std::get<DecodedVideo>(*s).sample->height(), 180u);
    }
}

// Seeking moves the reader only: the next frame is the key frame it restarts from, with
// its own time, nothing dropped up to the position.
TEST(PlatformDecoder, SeekRestartsAtTheKeyFrameWithoutDropping) {
    MediaFixtures fx;
    const auto path = fx.h264("mp4", {.width = 160, .height = 120, .fps = 30, .seconds = 4.0, .gop = 30}, false);
    const auto keys = quenda::media_testing::probe_key_frame_times(path);
    ASSERT_EQ(keys.size(), 4u);
    auto d = open_ok(platform(path));
    ASSERT_TRUE(d);
    for (const double target : {2.5, 1.0, 3.9, 0.2}) {
        ASSERT_TRUE(d->seek(target));
        const auto s = read_one(*d);
        ASSERT_TRUE(s);
        const double got = std::get<DecodedVideo>(*s).sample->time().as_seconds();
        const double key = *std::prev(std::ranges::upper_bound(keys, target + 1e-9));
        EXPECT_NEAR(got, key, 1e-6) << "seek to " << target;
        const auto next = read_one(*d);
        ASSERT_TRUE(next);
        EXPECT_NEAR(std::get<DecodedVideo>(*next).sample->time().as_seconds(), key + 1.0 / 30, 1e-6);
    }
}

TEST(PlatformDecoder, NoVideoStream) {
    MediaFixtures fx;
    const auto d = open_decoder(platform(fx.wav()));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Failed to get native video dimensions");
    EXPECT_EQ(d.error().chain().at(1), "Failed to get native media type");
}

TEST(PlatformDecoder, DurationFallsBackToTheSoftwareProbe) {
    MediaFixtures fx;
    const auto piped = fx.make("piped.mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=1", "-c:v", "libx264",
                                             "-preset", "ultrafast", "-f", "matroska", "-live", "1"});
    LogCapture log;
    auto d = open_ok(platform(piped));
    ASSERT_TRUE(d);
    EXPECT_EQ(log.matching("Failed to get duration from media source, falling back to software probe: ").size(), 1u);
    EXPECT_TRUE(log.contains(Level::Info, kTarget, "-> Duration: 0"));
    EXPECT_EQ(d->duration().value(), 0.0);

    auto known = open_ok(platform(fx.h264("mp4", {.seconds = 2.0}, false)));
    ASSERT_TRUE(known);
    EXPECT_DOUBLE_EQ(known->duration().value(), 2.0);
    LogCapture diag;
    known->log_diagnostics();
    EXPECT_EQ(diag.entries(), (std::vector<quenda::testing::CapturedLog>{
                                  {Level::Info, kTarget, "MediaFoundation Decoder Diagnostics:"},
                                  {Level::Info, kTarget, "Duration: 2 seconds"}}));
}

TEST(PlatformDecoder, FramesGoStraightIntoTheSharedPool) {
    MediaFixtures fx;
    quenda::shared_pool::testing::PoolScope where;
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create({.scope = where.scope()});
    auto options = platform(fx.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false));
    options.shared_pool = pool;
    auto d = open_ok(options);
    ASSERT_TRUE(d);
    const auto frames = videos(read_all(*d));
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(pool->allocations(), 6u);
    const auto shared = frames[0]->data()->shared_data();
    ASSERT_TRUE(shared);
    const auto pitch = shared->planes[0].bytes_per_row;
    EXPECT_EQ(shared->format, VideoSampleFormat::NV12);
    EXPECT_EQ(shared->planes, (std::vector<quenda::sample::VideoSamplePacketSharedDataPlane>{
                                  {0, pitch * 48, pitch}, {pitch * 48, pitch * 24, pitch}}));
    EXPECT_EQ(shared->shared_ref.size, pitch * 72u);
}

TEST(PlatformDecoder, PoolFailureIsTheReadError) {
    MediaFixtures fx;
    // A scope holding ":" makes every allocation fail.
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create({.scope = "bad:scope"});
    auto options = platform(fx.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false));
    options.shared_pool = pool;
    auto d = open_ok(options);
    ASSERT_TRUE(d);
    const auto s = d->read_sample();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Scope cannot contain ':'");
}

}  // namespace
