#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/decode/decoder.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "helpers.hpp"

namespace quenda::encode {
namespace {

using namespace quenda::encode::testing;
using media_testing::moving_video_sample;
using media_testing::probe_stream_entry;
using media_testing::probe_video_frame_times;
using quenda::log::Level;
using sample::VideoSampleFormat;

constexpr const char* kTarget = "quenda_encode::ffmpeg::video";

std::vector<double> ticks_of(const std::vector<double>& seconds) {
    std::vector<double> out;
    for (const double s : seconds) out.push_back(std::round(s * 120));
    return out;
}

TEST(VideoStream, Nv12FramesGoToTheCodecAsTheyAre) {
    quenda::testing::TempDir dir;
    quenda::testing::LogCapture log;
    const auto path = dir / "camera.mp4";
    auto e = ffmpeg_encoder(options(path, true, std::nullopt));
    ASSERT_TRUE(e);
    for (std::int64_t i = 0; i < 30; ++i)
        QUENDA_ASSERT_OK(e->send_video_sample(moving_video_sample(VideoSampleFormat::NV12, 320, 240, {i, 30}, static_cast<int>(i))));

    // The encoder's own clock is 1/120 s, whatever the samples' timescale.
    const auto& video = e->video_stream();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec().time_base(), (avbridge::Rational{1, 120}));
    EXPECT_EQ(video->codec().pixel_format(), avbridge::PixelFormat::NV12);
    EXPECT_EQ(video->codec().bit_rate(), 30'000'000);
    QUENDA_ASSERT_OK(e->finish());

    EXPECT_TRUE(log.matching("explicit conversion").empty());
    EXPECT_TRUE(log.matching("adjusted width").empty());
    EXPECT_EQ(probe_stream_entry(path, "v", "codec_name,width,height"), "h264,320,240");
    // Samples 1/30 s apart land 4 ticks of 1/120 s apart.
    std::vector<double> expected;
    for (int i = 0; i < 30; ++i) expected.push_back(4.0 * i);
    EXPECT_EQ(ticks_of(probe_video_frame_times(path)), expected);
}

// An export's stream counts its own frames: time base 1/rate (or a multiple the container
// picks), the rate stated, every frame exactly one period after the one before, also where
// the rate does not divide 120; the colours described in the container and the stream.
TEST(VideoStream, AConstantRateStreamKeepsExactFrameTimesAndStatesItsRate) {
    quenda::testing::TempDir dir;
    for (const std::uint32_t rate : {24U, 25U, 30U, 50U, 60U}) {
        SCOPED_TRACE(rate);
        const auto path = dir / ("export-" + std::to_string(rate) + ".mp4");
        auto o = options(path, true, std::nullopt);
        o.frame_rate = rate;
        auto e = ffmpeg_encoder(std::move(o));
        ASSERT_TRUE(e);
        const auto count = static_cast<std::int64_t>(rate);
        for (std::int64_t i = 0; i < count; ++i)
            QUENDA_ASSERT_OK(e->send_video_sample(moving_video_sample(VideoSampleFormat::BGRA, 64, 48,
                                                                      {i, static_cast<std::int32_t>(rate)},
                                                                      static_cast<int>(i))));
        EXPECT_EQ(e->video_stream()->codec().time_base(), (avbridge::Rational{1, static_cast<int>(rate)}));
        QUENDA_ASSERT_OK(e->finish());

        const std::string stated = std::to_string(rate) + "/1";
        EXPECT_EQ(probe_stream_entry(path, "v", "r_frame_rate"), stated);
        EXPECT_EQ(probe_stream_entry(path, "v", "avg_frame_rate"), stated);
        // Frame i at i/rate s exactly: its stamp in the stream's time base N/D is i*D/(N*rate).
        const std::string base = probe_stream_entry(path, "v", "time_base");
        const std::int64_t num = std::stoll(base.substr(0, base.find('/')));
        const std::int64_t den = std::stoll(base.substr(base.find('/') + 1));
        ASSERT_EQ(den % (num * rate), 0) << base;
        std::istringstream stamps(media_testing::ffprobe(
            {"-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "csv=p=0", path.string()}));
        std::int64_t i = 0;
        for (std::string line; std::getline(stamps, line);) {
            // ffprobe's csv may end an entry with a comma and put blank lines between frames.
            while (!line.empty() && line.back() == ',') line.pop_back();
            if (line.empty()) continue;
            EXPECT_EQ(std::stoll(line), i * den / (num * rate)) << "frame " << i;
            ++i;
        }
        EXPECT_EQ(i, count);
        EXPECT_EQ(probe_stream_entry(path, "v", "color_space,color_range,color_primaries,color_transfer"),
                  "tv,smpte170m,smpte170m,smpte170m");
    }
}

TEST(VideoStream, AnOddSizedBgraFrameIsScaledToTheNextEvenSize) {
    quenda::testing::TempDir dir;
    quenda::testing::LogCapture log;
    const auto path = dir / "window.mov";
    auto e = ffmpeg_encoder(options(path, true, std::nullopt));
    ASSERT_TRUE(e);
    for (std::int64_t i = 0; i < 5; ++i)
        QUENDA_ASSERT_OK(e->send_video_sample(media_testing::solid_video_sample(VideoSampleFormat::BGRA, 1281, 721,
                                                                                 {i, 30}, 200, 40, 40)));
    EXPECT_EQ(e->video_stream()->codec().pixel_format(), avbridge::PixelFormat::YUV420P);
    QUENDA_ASSERT_OK(e->finish());

    const std::vector<std::string> expected{
        "using adjusted width and height for window, this might result in artifacts",
        "Encoding requires explicit conversion, this will require more resources:",
        " - width and height are different from the encoder's (1281x721) vs target (1282x722)",
        " - pixel format is different from the encoder's (source=BGRA, target=YUV420P)",
    };
    std::vector<std::string> warnings;
    for (const auto& entry : log.entries())
        if (entry.level == Level::Warn && entry.target == kTarget) warnings.push_back(entry.text);
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(media_testing::probe_format_entry(path, "format_name"), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(probe_stream_entry(path, "v", "codec_name,width,height"), "h264,1282,722");

    // Decoded back, the picture is still the colour it was given.
    decode::DecoderOptions o;
    o.path = path;
    o.backend = decode::DecoderBackend::FFmpeg;
    o.video.formats = {VideoSampleFormat::RGBA};
    auto d = decode::open_decoder(o);
    ASSERT_TRUE(d) << d.error().detailed();
    auto first = (*d)->read_sample();
    ASSERT_TRUE(first && *first);
    const auto& frame = std::get<decode::DecodedVideo>(**first).sample;
    const auto planes = frame->data()->planes();
    const std::uint8_t* middle = planes.planes[0].data.data() + 361 * planes.planes[0].bytes_per_row + 640 * 4;
    EXPECT_NEAR(middle[0], 200, 6);
    EXPECT_NEAR(middle[1], 40, 6);
    EXPECT_NEAR(middle[2], 40, 6);
}

TEST(VideoStream, LateOrRepeatedFramesAreMovedOnceThenDropped) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> times;  // in 1/30 s
        std::vector<double> ticks;        // written presentation times, 1/120 s
        std::uint64_t compensated;
        std::uint64_t skipped;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases{
        {"repeated time", {0, 1, 1, 1, 2}, {0, 4, 5, 8}, 1, 1,
         {"PTS is not monotonic, compensating (received 4, setting 5) (original 1 timebase Rational(1/30))"}},
        {"back by seconds", {0, 30, 60, 0, 1, 61, 62}, {0, 120, 240, 241, 244, 248}, 1, 1,
         {"PTS is not monotonic, compensating (received 0, setting 241) (original 0 timebase Rational(1/30))"}},
        {"in order", {0, 1, 2, 3}, {0, 4, 8, 12}, 0, 0, {}},
    };
    quenda::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda::testing::LogCapture log;
        const auto path = dir / (std::string(c.name) + ".mp4");
        auto e = ffmpeg_encoder(options(path, true, std::nullopt));
        ASSERT_TRUE(e);
        int index = 0;
        for (const auto t : c.times)
            QUENDA_ASSERT_OK(e->send_video_sample(moving_video_sample(VideoSampleFormat::NV12, 64, 64, {t, 30}, index++)));
        EXPECT_EQ(e->video_stream()->total_frames(), c.times.size());
        EXPECT_EQ(e->video_stream()->compensated_frames(), c.compensated);
        EXPECT_EQ(e->video_stream()->skipped_frames(), c.skipped);
        QUENDA_ASSERT_OK(e->finish());
        EXPECT_EQ(ticks_of(probe_video_frame_times(path)), c.ticks);
        std::vector<std::string> warnings;
        for (const auto& entry : log.matching("PTS is not monotonic")) warnings.push_back(entry.text);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(VideoStream, TheQualityLevelChoosesTheBitRate) {
    // Noise cannot be compressed, so each file spends what its level allows.
    std::vector<sample::VideoSampleRef> frames;
    for (std::int64_t i = 0; i < 60; ++i)
        frames.push_back(media_testing::noise_video_sample(VideoSampleFormat::NV12, 640, 360, {i, 30},
                                                           static_cast<std::uint32_t>(i)));
    quenda::testing::TempDir dir;
    std::vector<double> measured;
    for (const std::uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        const auto path = dir / ("q" + std::to_string(level) + ".mp4");
        auto e = ffmpeg_encoder(options(path, true, std::nullopt, false, level));
        ASSERT_TRUE(e);
        for (const auto& f : frames) QUENDA_ASSERT_OK(e->send_video_sample(f));
        EXPECT_EQ(e->video_stream()->codec().bit_rate(), video_bit_rate(level));
        QUENDA_ASSERT_OK(e->finish());
        measured.push_back(std::stod(probe_stream_entry(path, "v", "bit_rate")));
    }
    EXPECT_EQ(video_bit_rate(0), 5'000'000);
    EXPECT_EQ(video_bit_rate(1), 15'000'000);
    EXPECT_EQ(video_bit_rate(2), 30'000'000);
    // Two seconds are too short for the rate control to settle on its target, but each level
    // lands well above the one below it.
    EXPECT_GT(measured[1], 1.5 * measured[0]);
    EXPECT_GT(measured[2], 1.5 * measured[1]);
    EXPECT_GT(measured[0], 2'500'000);
    EXPECT_LT(measured[2], 60'000'000);
}

TEST(VideoStream, AFragmentedRecordingSpendsTheBitRateOfItsLevel) {
    // Noise at 30 frames per second: the encoder has no frame rate of its own to go by, only
    // the frames' times, and the file must still come out at the level's rate.
    quenda::testing::TempDir dir;
    const auto path = dir / "screen.mp4";
    auto e = create_encoder(options(path, true, std::nullopt, true, 2));
    ASSERT_TRUE(e);
    for (std::int64_t i = 0; i < 60; ++i)
        QUENDA_ASSERT_OK((*e)->send_video_sample(media_testing::noise_video_sample(
            VideoSampleFormat::NV12, 640, 360, {i, 30}, static_cast<std::uint32_t>(i))));
    QUENDA_ASSERT_OK((*e)->finish());
    ASSERT_TRUE(has_box(path, "moof"));
    const double measured = std::stod(probe_stream_entry(path, "v", "bit_rate"));
    EXPECT_GT(measured, 0.7 * 30'000'000);
    EXPECT_LT(measured, 1.5 * 30'000'000);
}

TEST(VideoStream, AFragmentedRecordingHasAKeyFrameAtLeastEveryTwoSeconds) {
    quenda::testing::TempDir dir;
    for (const bool fragmented : {true, false}) {
        SCOPED_TRACE(fragmented);
        const auto path = dir / (fragmented ? "frag.mp4" : "plain.mp4");
        auto e = create_encoder(options(path, true, std::nullopt, fragmented));
        ASSERT_TRUE(e);
        // 30 frames per second for 3 s, then a still screen: one frame every 1.5 s.
        std::vector<std::int64_t> times;
        for (std::int64_t i = 0; i < 90; ++i) times.push_back(i);
        for (std::int64_t t = 135; t <= 315; t += 45) times.push_back(t);
        for (const auto t : times)
            QUENDA_ASSERT_OK((*e)->send_video_sample(moving_video_sample(VideoSampleFormat::NV12, 128, 96, {t, 30}, static_cast<int>(t))));
        QUENDA_ASSERT_OK((*e)->finish());
        EXPECT_EQ(has_box(path, "moof"), fragmented);
        EXPECT_EQ(probe_video_frame_times(path).size(), times.size());
        if (fragmented)
            EXPECT_EQ(media_testing::probe_key_frame_times(path), (std::vector<double>{0, 2, 4.5, 7.5, 10.5}));
        else
            EXPECT_EQ(media_testing::probe_key_frame_times(path), (std::vector<double>{0}));
    }
}

// A recording of a screen that changed for half a second, stayed still for two, changed once
// more and was repeated at the stop: with the newest frame's length given, the file ends that
// long after its last frame, whatever the gap before it; every earlier frame lasts until the
// next, the still one too. Without it, the last frame lasts as long as the gap before it.
TEST(VideoStream, ARecordingsLastFrameLastsTheLengthGivenAndEveryOtherUntilTheNext) {
    quenda::testing::TempDir dir;
    struct Case {
        std::optional<double> last_frame_length;
        double end;
    };
    constexpr double kStop = 3.25;
    for (const Case& c : {Case{std::nullopt, kStop + 0.65}, Case{1.0 / 60, kStop + 1.0 / 60},
                          Case{1.0 / 30, kStop + 1.0 / 30}}) {
        SCOPED_TRACE(c.last_frame_length.value_or(0));
        const auto path = dir / ("recording-" + std::to_string(c.last_frame_length.value_or(0)) + ".mp4");
        auto o = options(path, true, std::nullopt, true);
        o.last_frame_length = c.last_frame_length;
        auto e = create_encoder(std::move(o));
        ASSERT_TRUE(e);
        std::vector<double> times;
        for (int i = 0; i < 30; ++i) times.push_back(i / 60.0);
        times.push_back(2.6);
        times.push_back(kStop);
        for (std::size_t i = 0; i < times.size(); ++i) {
            const time::Time at{static_cast<std::int64_t>(std::llround(times[i] * 1e9)), time::Time::kNanosTimescale};
            QUENDA_ASSERT_OK((*e)->send_video_sample(
                moving_video_sample(VideoSampleFormat::NV12, 64, 48, at, static_cast<int>(i % 30))));
        }
        QUENDA_ASSERT_OK((*e)->finish());

        EXPECT_TRUE(has_box(path, "moof"));
        EXPECT_NEAR(std::stod(probe_stream_entry(path, "v", "duration")), c.end, 1e-3);
        EXPECT_NEAR(std::stod(media_testing::probe_format_entry(path, "duration")), c.end, 1e-3);
        // The frames' lengths as the fragments state them.
        const auto lengths = media_testing::fragment_sample_durations(path);
        ASSERT_EQ(lengths.size(), times.size());
        for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
            EXPECT_NEAR(lengths[i], times[i + 1] - times[i], 1e-3) << "frame " << i;
        EXPECT_NEAR(lengths.back(), c.end - kStop, 1e-3);
    }
}

TEST(VideoStream, AFrameOfAnotherSizeThanTheStreamIsRefused) {
    quenda::testing::TempDir dir;
    auto e = create_encoder(options(dir / "resized.mp4", true, std::nullopt));
    ASSERT_TRUE(e);
    QUENDA_ASSERT_OK((*e)->send_video_sample(moving_video_sample(VideoSampleFormat::NV12, 64, 64, {0, 30}, 0)));
    const auto st = (*e)->send_video_sample(moving_video_sample(VideoSampleFormat::NV12, 32, 32, {1, 30}, 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Could not convert pixel format for encoding");
    EXPECT_EQ(st.error().causes(), std::vector<std::string>{avbridge::Error(avbridge::ErrorKind::InputChanged).text()});
}

}  // namespace
}  // namespace quenda::encode
