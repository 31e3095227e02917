/*
 * Checks the FFmpeg decoder backend end to end: each test has the fixtures produce a small media
 * file, opens it with chosen options, reads samples and compares them with what ffprobe, the
 * ffmpeg program or plain arithmetic gives. Video tests cover times, pixels, sizes and seeking;
 * audio tests cover continuous times, timestamp jumps and resampling. The rest cover missing
 * streams, diagnostics, shared memory and sample lifetime. Where logs matter, a capture is started
 * just before the step whose messages count, and its place decides what is seen.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include <quenda/base/number_format.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/log_capture.hpp>

#include "helpers.hpp"

namespace {

using namespace quenda::decode;
using namespace quenda::decode::testing;
using quenda::log::Level;
using quenda::media_testing::MediaFixtures;
using quenda::sample::VideoSampleFormat;
using quenda::testing::LogCapture;

DecoderOptions ffmpeg_options(const std::filesystem::path& path, DecodeStreams streams = DecodeStreams::Both) {
    return make_options(path, DecoderBackend::FFmpeg, streams);
}

// The file is made by a function, so it is produced inside the loop under the case's trace name.
struct VideoCase {
    std::string name;
    std::function<std::filesystem::path(MediaFixtures&)> make;
};

// Every container and codec: RGBA frames of the stream's size at the times ffprobe reads.
TEST(FFmpegDecoder, VideoFramesAtTheirTimesInRgba) {
    MediaFixtures fx;
    const quenda::media_testing::VideoSpec spec{.width = 160, .height = 120, .fps = 25, .seconds = 1.0, .gop = 10};
    const std::vector<VideoCase> cases{
        {"h264 mp4", [&](MediaFixtures& f) { return f.h264("mp4", spec); }},
        {"h264 mov", [&](MediaFixtures& f) { return f.h264("mov", spec); }},
        {"h264 mkv", [&](MediaFixtures& f) { return f.h264("mkv", spec); }},
        {"vp9 webm", [&](MediaFixtures& f) { return f.vp9_opus("webm", spec); }},
        {"vp9 mkv", [&](MediaFixtures& f) { return f.vp9_opus("mkv", spec); }},
        {"png", [&](MediaFixtures& f) { return f.image("png", 160, 120); }},
        {"jpeg", [&](MediaFixtures& f) { return f.image("jpg", 160, 120); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = c.make(fx);
        // The expected times come from ffprobe reading the same file, so container rounding
        // appears on both sides.
        const auto expected_times = quenda::media_testing::probe_video_frame_times(path);
        // Times are kept in the stream's own time base (1/15360 for H.264 in MP4).
        const auto time_base = quenda::media_testing::probe_stream_entry(path, "v", "time_base");
        auto d = open_ok(ffmpeg_options(path, DecodeStreams::VideoOnly));
        ASSERT_TRUE(d);
        const auto frames = videos(read_all(*d));
        // Has to stop the test on a mismatch, since the loop below indexes expected_times by
        // frame.
        ASSERT_EQ(frames.size(), expected_times.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->width(), 160u);
            EXPECT_EQ(frames[i]->height(), 120u);
            EXPECT_NEAR(frames[i]->time().as_seconds(), expected_times[i], 1e-6) << i;
            // Besides the seconds, the time base itself must survive; the comparison is on
            // ffprobe's text, such as 1/15360.
            EXPECT_EQ("1/" + std::to_string(frames[i]->time().timescale), time_base);
            const auto planes = frames[i]->data()->planes();
            EXPECT_EQ(planes.format, VideoSampleFormat::RGBA);
            ASSERT_EQ(planes.planes.size(), 1u);
            // Rows may carry padding, so the pitch is only bounded from below by 640 bytes, while
            // the plane's size must be exactly pitch times height.
            EXPECT_GE(planes.planes[0].bytes_per_row, 160u * 4);
            EXPECT_EQ(planes.planes[0].data.size(), planes.planes[0].bytes_per_row * 120u);
        }
        EXPECT_FALSE(*d->read_sample()) << "nothing after the end";
    }
}

// The pixels are those the ffmpeg CLI makes of the same picture.
TEST(FFmpegDecoder, PixelsMatchTheReferenceConversion) {
    MediaFixtures fx;
    const auto png = fx.image("png", 64, 48);
    // The reference is raw RGBA on standard output without row padding: 64 * 48 * 4 = 12288 bytes.
    const auto ref = quenda::testing::run_child({quenda::media_testing::find_program("ffmpeg"), "-v", "error", "-i",
                                                 png.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    ASSERT_EQ(ref.status, 0);
    ASSERT_EQ(ref.out.size(), 64u * 48 * 4);
    auto d = open_ok(ffmpeg_options(png));
    ASSERT_TRUE(d);
    const auto s = read_one(*d);
    ASSERT_TRUE(s);
    const auto planes = std::get<DecodedVideo>(*s).sample->data()->planes();
    const auto& plane = planes.planes[0];
    // Compared row by row because the decoder's rows may be longer than the reference's 256 bytes;
    // a single comparison of the whole plane would run into padding.
    for (std::uint32_t row = 0; row < 48; ++row)
        ASSERT_EQ(std::memcmp(plane.data.data() + row * plane.bytes_per_row, ref.out.data() + row * 64 * 4, 64 * 4), 0)
            << "row " << row;
}

// The limit applies to the longer side and the ratio is kept. 1080 * 1000 / 1920 is 562.5 and
// gives 562; 241 * 100 / 321 is about 75.1 and gives 75, which stays odd. Pictures already within
// the limit are not enlarged, as with 640 by 360 under 1280.
TEST(FFmpegDecoder, DownscalesByTheRuleAndKeepsOddSizes) {
    MediaFixtures fx;
    struct Case {
        std::filesystem::path path;
        std::optional<std::uint32_t> max;
        std::uint32_t w, h;
    };
    const Case cases[] = {
        {fx.h264("mkv", {.width = 1920, .height = 1080, .seconds = 0.1}, false), 1000, 1000, 562},
        {fx.h264("mkv", {.width = 1920, .height = 1080, .seconds = 0.1}, false), 1280, 1280, 720},
        {fx.h264("mkv", {.width = 640, .height = 360, .seconds = 0.1}, false), 1280, 640, 360},
        {fx.image("png", 321, 241), 4096, 321, 241},
        {fx.image("png", 321, 241), 100, 100, 75},
    };
    for (const auto& c : cases) {
        auto options = ffmpeg_options(c.path, DecodeStreams::VideoOnly);
        options.video.max_dimension = c.max;
        auto d = open_ok(options);
        ASSERT_TRUE(d);
        // One frame is enough, as only the output size is under test.
        const auto s = read_one(*d);
        ASSERT_TRUE(s);
        const auto& v = std::get<DecodedVideo>(*s).sample;
        EXPECT_EQ(v->width(), c.w) << c.path;
        EXPECT_EQ(v->height(), c.h) << c.path;
    }
}

// After a seek the first frame is the picture shown at the time: the last frame at or before
// it (decoded from the key frame before it), then the frames after it in order.
TEST(FFmpegDecoder, SeekStartsAtTheFrameShownAtTheTime) {
    MediaFixtures fx;
    // 30 frames a second for 4 seconds make 120 frames. With key frames about a second apart, most
    // targets lie well inside a group and need decoding from an earlier key frame.
    const auto path = fx.h264("mkv", {.width = 160, .height = 120, .fps = 30, .seconds = 4.0, .gop = 30});
    auto d = open_ok(ffmpeg_options(path, DecodeStreams::VideoOnly));
    ASSERT_TRUE(d);
    const auto times = quenda::media_testing::probe_video_frame_times(path);
    ASSERT_EQ(times.size(), 120u);
    // On frames, between two frames (the stream's times are whole milliseconds), and past the
    // last frame: that frame stays the picture shown there, once, and then the end.
    for (const double target : {times[75], 1.0, times[96], 0.0, times[117], times[75] + 0.01, times[31] + 0.02,
                                times[119] + 0.01, 10.0}) {
        ASSERT_TRUE(d->seek(target));
        // Searches from the back for the last frame at or before the target. The distance to rend
        // minus one is its forward index: for times[75] that is 76 - 1 = 75, and for 10.0 it is
        // 120 - 1 = 119.
        const auto at_or_before = std::find_if(times.rbegin(), times.rend(), [&](double t) { return t <= target; });
        const std::size_t first = at_or_before == times.rend() ? 0 : times.rend() - at_or_before - 1;
        const auto read = videos(read_all(*d, 3));
        // Near the end fewer than three frames remain: from index 117 there are three, from 119
        // only one.
        ASSERT_EQ(read.size(), std::min<std::size_t>(3, times.size() - first)) << "seek to " << target;
        for (std::size_t i = 0; i < read.size(); ++i)
            EXPECT_NEAR(read[i]->time().as_seconds(), times[first + i], 1e-6) << "seek to " << target << ", frame " << i;
    }
}

TEST(FFmpegDecoder, NegativeSeekWarnsAndStartsAtZero) {
    MediaFixtures fx;
    auto d = open_ok(ffmpeg_options(fx.h264("mkv", {.seconds = 1.0}, false)));
    ASSERT_TRUE(d);
    // Moves away from the start first; otherwise a seek that did nothing would also give a frame
    // at zero.
    read_all(*d, 10);
    LogCapture log;
    // The negative position is reported as a warning, and the seek itself still succeeds.
    ASSERT_TRUE(d->seek(-1.5));
    EXPECT_TRUE(log.contains(Level::Warn, "quenda_decode::ffmpeg", "Time must be >= 0 for avbr decoding, but received -1.5"));
    const auto s = read_one(*d);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::get<DecodedVideo>(*s).sample->time().value, 0);
}

// One second gives 30 video frames and about 44100 audio frames. The audio tolerance of 2048
// leaves room for samples the codec adds at the start and end.
TEST(FFmpegDecoder, BothStreamsThenNothing) {
    MediaFixtures fx;
    auto d = open_ok(ffmpeg_options(fx.h264("mkv", {.seconds = 1.0})));
    ASSERT_TRUE(d);
    const auto all = read_all(*d);
    EXPECT_EQ(videos(all).size(), 30u);
    std::uint64_t audio_frames = 0;
    for (const auto& a : audios(all)) audio_frames += a->frame_count();
    EXPECT_NEAR(static_cast<double>(audio_frames), 44100.0, 2048.0);
    // The end must be stable: further reads keep returning nothing instead of an error or an old
    // sample.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(*d->read_sample());
}

struct AudioCase {
    std::string name;
    std::function<std::filesystem::path(MediaFixtures&)> make;
};

// Each audio sample starts where the previous one ended, at the stream's own times: also
// for containers whose time base is not one over the sample rate.
TEST(FFmpegDecoder, AudioTimesAreContinuousAndRight) {
    MediaFixtures fx;
    const quenda::media_testing::AudioSpec two_seconds{.rate = 44100, .channels = 2, .seconds = 2.0};
    const quenda::media_testing::VideoSpec small{.width = 64, .height = 48, .seconds = 2.0};
    const std::vector<AudioCase> cases{
        {"aac mkv", [&](MediaFixtures& f) { return f.h264("mkv", small, true, two_seconds); }},
        {"aac mp4", [&](MediaFixtures& f) { return f.h264("mp4", small, true, two_seconds); }},
        {"opus webm", [&](MediaFixtures& f) { return f.vp9_opus("webm", small, two_seconds); }},
        {"opus mkv", [&](MediaFixtures& f) { return f.vp9_opus("mkv", small, two_seconds); }},
        {"mp3", [&](MediaFixtures& f) { return f.mp3(two_seconds); }},
        {"wav", [&](MediaFixtures& f) { return f.wav(two_seconds); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = c.make(fx);
        LogCapture log;
        auto options = ffmpeg_options(path, DecodeStreams::AudioOnly);
        options.audio_channels = AudioChannels::stereo();
        // A fixed output rate makes sample times whole numbers of 1/48000 second, so they can be
        // compared exactly.
        options.audio_sample_rate = 48000;
        auto d = open_ok(options);
        ASSERT_TRUE(d);
        const auto samples = audios(read_all(*d));
        ASSERT_GT(samples.size(), 10u);
        // Continuity is counted from the first sample's own time, as codec delay may move the
        // start slightly; 2048 frames are about 43 milliseconds.
        std::int64_t next = samples[0]->time().value;
        EXPECT_LE(std::llabs(next), 2048) << "starts near zero";
        for (const auto& s : samples) {
            s->prepare();
            EXPECT_EQ(s->time().timescale, 48000);
            // Exact equality is intended. In a millisecond time base, a time taken from each
            // packet could be off by up to 24 frames at 48000, so it would not meet the previous
            // sample's end.
            EXPECT_EQ(s->time().value, next);
            EXPECT_EQ(s->sample_rate(), 48000u);
            EXPECT_EQ(s->channel_layout(), quenda::sample::ChannelLayout::stereo());
            // Stereo samples are interleaved, so there are two values per frame, while next
            // advances by frames.
            EXPECT_EQ(s->data()->samples().size(), s->frame_count() * 2);
            next += static_cast<std::int64_t>(s->frame_count());
        }
        EXPECT_NEAR(static_cast<double>(next) / 48000, 2.0, 0.06) << "ends at the stream's end";
        // The rounding of container timestamps must stay below the drift threshold; a warning here
        // would mean ordinary files are taken for broken ones.
        EXPECT_TRUE(log.matching("Audio PTS drift detected").empty());

        // After a seek the times come from the stream's timestamps again.
        ASSERT_TRUE(d->seek(1.0));
        // The first sample after the seek may not begin before the requested time and must begin
        // within a tenth of a second of it. The 1e-9 only absorbs floating-point error.
        const auto s = read_one(*d);
        ASSERT_TRUE(s);
        const auto& a = std::get<DecodedAudio>(*s).sample;
        EXPECT_GE(a->time().as_seconds(), 1.0 - 1e-9);
        EXPECT_LT(a->time().as_seconds(), 1.1);
    }
}

TEST(FFmpegDecoder, JumpInAudioTimestampsSnapsWithOneWarning) {
    MediaFixtures fx;
    // One second of tone, then its timestamps move one second on: a one-second hole.
    const auto path = fx.make("gap.mkv", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                                          "-af", "asetpts='if(gte(T,1),PTS+SR,PTS)'", "-c:a", "pcm_s16le"});
    LogCapture log;
    auto options = ffmpeg_options(path, DecodeStreams::AudioOnly);
    // The output rate equals the tone's rate, so the one-second hole shows up as a drift of 48000
    // frames.
    options.audio_sample_rate = 48000;
    auto d = open_ok(options);
    ASSERT_TRUE(d);
    // Everything is read before the log is examined, since the warning appears only when decoding
    // reaches the hole. Two seconds of tone plus the hole put the end at 3.0 seconds.
    const auto samples = audios(read_all(*d));
    const auto warnings = log.matching("Audio PTS drift detected: ");
    // Exactly one warning: after snapping, later samples are measured from the new position and no
    // longer count as drifting.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, Level::Warn);
    EXPECT_EQ(warnings[0].target, "quenda_decode::ffmpeg::audio");
    EXPECT_NE(warnings[0].text.find("(threshold: 100). Snapping to reported PTS and restarting continuity."),
              std::string::npos);
    // Parses the number directly after the prefix; stoll stops at the first character that is not
    // part of it.
    const auto drift = std::stoll(warnings[0].text.substr(std::strlen("Audio PTS drift detected: ")));
    EXPECT_NEAR(static_cast<double>(drift), 48000.0, 100.0);
    // Samples after the hole continue from the new timestamps.
    EXPECT_NEAR(samples.back()->time().as_seconds() + static_cast<double>(samples.back()->frame_count()) / 48000, 3.0, 0.05);
}

// Timestamps near the end of the 64-bit range (a damaged or hostile file) are decoded like
// any other jump: one warning, no overflow in the time arithmetic.
TEST(FFmpegDecoder, AudioTimestampsAtTheEndOfTheRange) {
    MediaFixtures fx;
    const auto tone = fx.make("tone.mkv", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                                           "-c:a", "pcm_s16le"});
    // Copies the packets unchanged and moves only the timestamps, from the tenth packet on, by
    // 8000000000000000000, which is close to the 64-bit limit of about 9.22 * 10^18. The commas
    // are escaped because ffmpeg would otherwise read them as separators between bitstream
    // filters.
    const auto path = fx.make("far.mkv", {"-i", tone.string(), "-c", "copy", "-bsf:a",
                                          "setts=ts=if(gte(N\\,10)\\,TS+8000000000000000000\\,TS)"});
    LogCapture log;
    auto options = ffmpeg_options(path, DecodeStreams::AudioOnly);
    // Resampling keeps a delay, which is subtracted from the far timestamps.
    options.audio_sample_rate = 44100;
    auto d = open_ok(options);
    ASSERT_TRUE(d);
    // The jump may change times but not lose audio: one second still gives about 44100 frames
    // after resampling.
    std::uint64_t frames = 0;
    for (const auto& s : audios(read_all(*d))) frames += s->frame_count();
    EXPECT_NEAR(static_cast<double>(frames), 44100.0, 1024.0);
    EXPECT_FALSE(log.matching("Audio PTS drift detected: ").empty());
}

// A changed rate holds the input's last samples back; the end of the stream hands them out,
// so one second of audio is one second at the output rate (within one sample), its times
// still continuous.
TEST(FFmpegDecoder, ResampledAudioKeepsItsEnd) {
    struct Case {
        std::uint32_t in_rate;
        std::uint32_t out_rate;
        AudioChannels channels;
    };
    // The first case lowers the rate and mixes to mono, the second raises the rate, and the third
    // keeps it, so that flushing at the end is also tried where no rate change holds samples back.
    const std::vector<Case> cases{
        {48000, 16000, AudioChannels::mono()},
        {44100, 48000, AudioChannels::stereo()},
        {48000, 48000, AudioChannels::stereo()},
    };
    MediaFixtures fx;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " to " + std::to_string(c.out_rate));
        auto options = ffmpeg_options(fx.wav({.rate = c.in_rate, .channels = 2, .seconds = 1.0}), DecodeStreams::AudioOnly);
        options.audio_channels = c.channels;
        options.audio_sample_rate = c.out_rate;
        auto d = open_ok(options);
        ASSERT_TRUE(d);
        const auto samples = audios(read_all(*d));
        ASSERT_FALSE(samples.empty());
        std::int64_t next = samples[0]->time().value;
        for (const auto& s : samples) {
            EXPECT_EQ(s->time().value, next);
            // The flush at the end must not hand out an empty sample.
            EXPECT_GT(s->frame_count(), 0u);
            next += static_cast<std::int64_t>(s->frame_count());
        }
        // Measured from the first sample's time, so only the length counts: 44100 input frames
        // must become 48000, give or take one.
        EXPECT_NEAR(static_cast<double>(next - samples[0]->time().value), static_cast<double>(c.out_rate), 1.0);
        // Reads once more after the held-back samples came out, to show that the flush happens
        // only once.
        auto after = d->read_sample();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after) << "the end stays the end";
    }
}

// A count given as custom is reported as other(6) rather than as a named layout, with six
// interleaved values per frame. Half a second at 16000 gives 8000 frames.
TEST(FFmpegDecoder, CustomChannelCount) {
    MediaFixtures fx;
    auto options = ffmpeg_options(fx.wav({.rate = 48000, .channels = 2, .seconds = 0.5}), DecodeStreams::AudioOnly);
    options.audio_channels = AudioChannels::custom(6);
    options.audio_sample_rate = 16000;
    auto d = open_ok(options);
    ASSERT_TRUE(d);
    const auto samples = audios(read_all(*d));
    ASSERT_FALSE(samples.empty());
    std::uint64_t frames = 0;
    for (const auto& s : samples) {
        EXPECT_EQ(s->channel_layout(), quenda::sample::ChannelLayout::other(6));
        EXPECT_EQ(s->data()->samples().size(), s->frame_count() * 6);
        frames += s->frame_count();
    }
    EXPECT_NEAR(static_cast<double>(frames), 8000.0, 64.0);
}

// Asking for audio from a file that has only video is not an error: opening succeeds and the first
// read is already the end.
TEST(FFmpegDecoder, StreamsThatAreMissingAreSimplyAbsent) {
    MediaFixtures fx;
    auto d = open_ok(ffmpeg_options(fx.h264("mkv", {.seconds = 0.5}, false), DecodeStreams::AudioOnly));
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d->read_sample());
}

TEST(FFmpegDecoder, OnlyRgbaIsProduced) {
    MediaFixtures fx;
    auto options = ffmpeg_options(fx.h264("mkv", {.seconds = 0.5}, false));
    // Neither listed format is RGBA, so opening itself must fail, before any frame is read.
    options.video.formats = {VideoSampleFormat::BGRA, VideoSampleFormat::NV12};
    const auto d = open_decoder(options);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Unsupported video format. Avbridge decoder only supports RGBA");
    // The same format list is kept and only the path changes, so success shows that the check
    // depends on a video stream being present.
    options.path = fx.wav();
    EXPECT_TRUE(open_decoder(options)) << "no video stream, no check";
}

TEST(FFmpegDecoder, Diagnostics) {
    MediaFixtures fx;
    const auto path = fx.vp9_opus("webm", {.width = 64, .height = 48, .seconds = 0.5});
    auto d = open_ok(ffmpeg_options(path));
    ASSERT_TRUE(d);
    // Started after opening, so that messages logged while opening do not enter the comparison.
    LogCapture log;
    d->log_diagnostics();
    const std::vector<quenda::testing::CapturedLog> expected{
        {Level::Info, "quenda_decode::ffmpeg", "Decoder diagnostics:"},
        {Level::Info, "quenda_decode::ffmpeg", " - Input file: \"" + path.string() + "\""},
        {Level::Info, "quenda_decode::ffmpeg", " - Duration: " + quenda::base::format_debug_float(d->duration().value()) + " seconds"},
        {Level::Info, "quenda_decode::ffmpeg::video", " - Video diagnostics:"},
        {Level::Info, "quenda_decode::ffmpeg::video", "  - Stream index: 0"},
        {Level::Info, "quenda_decode::ffmpeg::audio", " - Audio diagnostics:"},
        {Level::Info, "quenda_decode::ffmpeg::audio", "  - Stream index: 1"},
    };
    // Compares the whole list, so an extra line, a missing line or another order fails the test.
    EXPECT_EQ(log.entries(), expected);
}

TEST(FFmpegDecoder, ContainerWithoutDuration) {
    MediaFixtures fx;
    // Matroska written in live mode states no duration in its header. The source runs at its
    // default 25 frames a second, hence 25 frames below.
    const auto piped = fx.make("piped.mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=1", "-c:v", "libx264",
                                             "-preset", "ultrafast", "-f", "matroska", "-live", "1"});
    auto d = open_ok(ffmpeg_options(piped));
    ASSERT_TRUE(d);
    // An unknown duration is reported as zero, and zero must not be taken as a limit: the frames
    // are still all read.
    EXPECT_EQ(d->duration().value(), 0.0);
    LogCapture log;
    d->log_diagnostics();
    EXPECT_TRUE(log.contains(Level::Info, "quenda_decode::ffmpeg", " - Duration: 0.0 seconds"));
    EXPECT_EQ(videos(read_all(*d)).size(), 25u);
}

TEST(FFmpegDecoder, SharedPoolGetsEveryFrame) {
    MediaFixtures fx;
    // Declared first so that it is destroyed last, after the pool and the decoder that work within
    // its scope.
    quenda::shared_pool::testing::PoolScope where;
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create({.scope = where.scope()});
    auto options = ffmpeg_options(fx.h264("mkv", {.width = 64, .height = 48, .seconds = 0.5}, false));
    options.shared_pool = pool;
    auto d = open_ok(options);
    ASSERT_TRUE(d);
    const auto frames = videos(read_all(*d));
    ASSERT_EQ(frames.size(), 15u);
    // Half a second at 30 frames a second is 15 frames, each with an allocation of its own; all
    // are still held in frames at this point.
    EXPECT_EQ(pool->allocations(), 15u);
    const auto shared = frames[3]->data()->shared_data();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->format, VideoSampleFormat::RGBA);
    ASSERT_EQ(shared->planes.size(), 1u);
    // The described size covers whole rows including padding, so it follows from the pitch and not
    // from 64 * 4.
    EXPECT_EQ(shared->planes[0].size, shared->planes[0].bytes_per_row * 48);
}

TEST(FFmpegDecoder, SamplesOutliveTheDecoder) {
    MediaFixtures fx;
    auto d = open_ok(ffmpeg_options(fx.h264("mkv", {.width = 64, .height = 48, .seconds = 0.2})));
    ASSERT_TRUE(d);
    const auto all = read_all(*d);
    // Destroys the decoder while the samples are still held; everything read below must come from
    // memory the samples keep themselves.
    d.reset();
    const auto v = videos(all);
    ASSERT_FALSE(v.empty());
    const auto planes = v.back()->data()->planes();
    // Byte 3 is the alpha of the first RGBA pixel, which is 255 for an opaque picture, so the
    // check reads real content and not just a size.
    EXPECT_EQ(planes.planes[0].data[3], 255);
    const auto a = audios(all);
    ASSERT_FALSE(a.empty());
    EXPECT_FALSE(a.back()->data()->samples().empty());
}

}  // namespace
