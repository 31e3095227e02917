#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/base/quoted.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/encode/encoder.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/muxer/muxer.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "../src/mux_with.hpp"

namespace quenda::muxer {
namespace {

using media_testing::MediaFixtures;
using media_testing::probe_stream_entry;
using media_testing::probe_video_frame_times;

constexpr const char* kNotInitialized =
    "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.";


// Every audio value of a file as the FFmpeg decoder gives it in stereo at 48 kHz.
std::vector<float> decode_audio(const std::filesystem::path& path) {
    decode::DecoderOptions o;
    o.path = path;
    o.streams = decode::DecodeStreams::AudioOnly;
    o.audio_channels = decode::AudioChannels::stereo();
    o.audio_sample_rate = 48000;
    auto d = decode::open_decoder(o);
    EXPECT_TRUE(d) << (d ? "" : d.error().detailed());
    std::vector<float> out;
    while (d) {
        auto s = (*d)->read_sample();
        if (!s || !*s) break;
        const auto values = std::get<decode::DecodedAudio>(**s).sample->data()->samples();
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double{v[i]} * v[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// The real encoder, with the order and times of what it was sent written down.
class RecordingEncoder : public encode::Encoder {
public:
    struct Call {
        char kind;
        double time;
    };
    RecordingEncoder(std::unique_ptr<encode::Encoder> inner, std::vector<Call>& calls)
        : inner_(std::move(inner)), calls_(calls) {}
    base::Status send_video_sample(sample::VideoSampleRef s) override {
        calls_.push_back({'v', s->time().as_seconds()});
        return inner_->send_video_sample(std::move(s));
    }
    base::Status send_audio_sample(sample::AudioSampleRef s) override {
        calls_.push_back({'a', s->time().as_seconds()});
        return inner_->send_audio_sample(std::move(s));
    }
    base::Status finish() override { return inner_->finish(); }

private:
    std::unique_ptr<encode::Encoder> inner_;
    std::vector<Call>& calls_;
};

class Muxer : public ::testing::Test {
protected:
    std::filesystem::path video_file(double seconds = 2.0) {
        return fx.h264("mp4", {.width = 96, .height = 64, .fps = 30, .seconds = seconds}, false);
    }
    // Half a second of silence, then a tone.
    std::filesystem::path late_tone() {
        return fx.make("late_tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.5",
                                         "-af", "adelay=500,volume=0.5", "-ac", "1", "-c:a", "pcm_s16le"});
    }
    MuxOptions options(std::string output, std::optional<MuxInput> audio, std::optional<MuxInput> video) {
        MuxOptions o;
        o.output_path = dir / output;
        o.audio = std::move(audio);
        o.video = std::move(video);
        return o;
    }

    MediaFixtures fx;
    quenda::testing::TempDir dir;
};

TEST_F(Muxer, AudioAloneBecomesAFloatWav) {
    const auto input = fx.wav({.rate = 48000, .channels = 1, .seconds = 1.0});
    auto o = options("audio.wav", MuxInput{input, 0}, std::nullopt);
    const auto st = mux(o);
    ASSERT_TRUE(st) << st.error().detailed();
    EXPECT_EQ(media_testing::probe_format_entry(o.output_path, "format_name"), "wav");
    EXPECT_EQ(probe_stream_entry(o.output_path, "a", "codec_name,sample_rate,channels"), "pcm_f32le,48000,2");
    // Nothing was lost or changed on the way.
    EXPECT_EQ(decode_audio(o.output_path), decode_audio(input));
}

TEST_F(Muxer, VideoAloneBecomesOneH264Stream) {
    quenda::testing::LogCapture log;
    auto o = options("video.mp4", std::nullopt, MuxInput{video_file(), 0});
    const auto st = mux(o);
    ASSERT_TRUE(st) << st.error().detailed();
    EXPECT_EQ(media_testing::ffprobe({"-show_entries", "format=nb_streams", "-of", "csv=p=0", o.output_path.string()}),
              "1\n");
    EXPECT_EQ(probe_stream_entry(o.output_path, "v", "codec_name,width,height"), "h264,96,64");
    const auto frames = probe_video_frame_times(o.output_path);
    ASSERT_EQ(frames.size(), 60u);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_NEAR(frames[i], static_cast<double>(i) / 30, 1e-3);
    for (const char* line : {"Loading video decoder for path ", "Creating encoder for path ",
                             "Starting muxing for output path "})
        EXPECT_EQ(log.matching(line).size(), 1u) << line;
}

// A container that states no duration (a live stream's) says nothing of where its input ends:
// the picture showing at the offset still opens the clip.
TEST_F(Muxer, AVideoWhoseContainerStatesNoLengthKeepsItsFirstFrame) {
    const auto live = fx.make("live.mkv", {"-f", "lavfi", "-i", "color=c=red:s=64x48:r=25", "-frames:v", "5",
                                           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "matroska", "-live", "1"});
    ASSERT_EQ(probe_stream_entry(live, "v", "duration"), "N/A");
    for (const double offset : {0.0, 0.01}) {
        SCOPED_TRACE(offset);
        auto o = options("from_live.mp4", std::nullopt, MuxInput{live, offset});
        const auto st = mux(o);
        ASSERT_TRUE(st) << st.error().detailed();
        EXPECT_EQ(probe_video_frame_times(o.output_path).size(), 5u);
    }
}

// A video whose source's duration is given (a recording's media) ends its picture there after
// its offset, whether the file states its last frame longer or shorter; frames from then on are
// no part of the clip. A duration not after the offset, or none, leaves the file's own length.
TEST_F(Muxer, AVideoEndsWhereItsSourcesDurationSays) {
    const auto video = video_file(2.0);
    struct Case {
        double offset;
        std::optional<double> duration;
        double end;
        std::size_t frames;
    };
    const std::vector<Case> cases{
        {0, 1.5, 1.5, 45}, {0.5, 1.5, 1.0, 30},     {0, 2.5, 2.5, 60},
        {0, std::nullopt, 2.0, 60}, {0.5, 0.3, 1.5, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", duration " + std::to_string(c.duration.value_or(-1)));
        auto o = options("ended.mp4", std::nullopt, MuxInput{video, c.offset, c.duration});
        const auto st = mux(o);
        ASSERT_TRUE(st) << st.error().detailed();
        EXPECT_NEAR(std::stod(probe_stream_entry(o.output_path, "v", "duration")), c.end, 1e-3);
        EXPECT_EQ(probe_video_frame_times(o.output_path).size(), c.frames);
    }
}

TEST_F(Muxer, EachInputStartsAtItsOwnOffset) {
    std::vector<RecordingEncoder::Call> calls;
    auto o = options("joined.mp4", MuxInput{late_tone(), 0.5}, MuxInput{video_file(), 0});
    const auto st = detail::mux_with(o, [&](encode::EncoderOptions eo) -> base::Result<std::unique_ptr<encode::Encoder>> {
        EXPECT_EQ(eo.audio, encode::AudioCodec::Aac);
        EXPECT_TRUE(eo.video);
        EXPECT_FALSE(eo.fragmented);
        EXPECT_EQ(eo.quality_level, 2);
        auto e = encode::create_encoder(std::move(eo));
        if (!e) return base::fail(std::move(e.error()));
        return std::unique_ptr<encode::Encoder>(new RecordingEncoder(std::move(*e), calls));
    });
    ASSERT_TRUE(st) << st.error().detailed();

    // The input's blocks of 2048 frames start at 0.469 s and 0.512 s: the one that begins
    // before the offset is cut there, so the sound starts at time 0 with the next one right
    // after it.
    std::vector<double> audio_times;
    for (const auto& c : calls)
        if (c.kind == 'a') audio_times.push_back(c.time);
    ASSERT_GE(audio_times.size(), 2u);
    EXPECT_EQ(audio_times[0], 0.0);
    EXPECT_NEAR(audio_times[1], 24576.0 / 48000 - 0.5, 1e-9);
    // Sent in time order, the video first.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().kind, 'v');
    EXPECT_EQ(calls.front().time, 0.0);

    // The tone that began at 0.5 s in its file begins the output: no silence before it.
    EXPECT_NEAR(std::stod(probe_stream_entry(o.output_path, "v", "start_time")), 0.0, 1e-9);
    const auto audio = decode_audio(o.output_path);
    ASSERT_GT(audio.size(), 2u * 48000);
    const auto input = decode_audio(late_tone());
    const double tone = rms(input, 2 * 28800, 2 * 43200);
    EXPECT_LT(rms(input, 2 * 4800, 2 * 19200), tone / 100);
    EXPECT_NEAR(rms(audio, 2 * 1200, 2 * 12000), tone, tone * 0.1);
}

TEST_F(Muxer, EqualTimesSendTheVideoFirstAndTimesNeverGoBack) {
    std::vector<RecordingEncoder::Call> calls;
    auto o = options("order.mp4", MuxInput{fx.wav({.rate = 48000, .channels = 1, .seconds = 2.0}), 0},
                     MuxInput{video_file(), 0});
    const auto st = detail::mux_with(o, [&](encode::EncoderOptions eo) -> base::Result<std::unique_ptr<encode::Encoder>> {
        auto e = encode::create_encoder(std::move(eo));
        if (!e) return base::fail(std::move(e.error()));
        return std::unique_ptr<encode::Encoder>(new RecordingEncoder(std::move(*e), calls));
    });
    ASSERT_TRUE(st) << st.error().detailed();
    // Both inputs begin at time 0.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, 'v');
    EXPECT_EQ(calls[1].kind, 'a');
    EXPECT_EQ(calls[1].time, 0.0);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].time, calls[i - 1].time) << i;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.kind == 'v'; }), 60);
}

TEST_F(Muxer, ProgressIsReportedAndAGoneReceiverStopsTheMuxing) {
    quenda::testing::LogCapture log;
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<float> values;
    auto o = options("progress.mp4", std::nullopt, MuxInput{video_file(), 0});
    o.clock = [&] { return now += std::chrono::milliseconds(500); };
    o.progress = [&](float v) -> base::Status {
        values.push_back(v);
        if (values.size() == 3) return base::fail("channel closed");
        return {};
    };
    const auto st = mux(o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "channel closed");
    // One value per sample sent, each the sent time over the two seconds of video.
    ASSERT_EQ(values.size(), 3u);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], static_cast<double>(i) / 30 / 2.0, 1e-6);
    EXPECT_TRUE(log.contains(quenda::log::Level::Info, "quenda_muxer", "Progress with muxing: 1.67% (0.03s / 2.00s)"));
}

TEST_F(Muxer, OffsetsAreChecked) {
    const auto video = video_file();
    {
        const auto st = mux(options("negative.mp4", MuxInput{fx.wav(), -0.1}, MuxInput{video, 0}));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "Start offset must be non-negative");
    }
    {
        // An offset past the end yields nothing; the audio stream then never starts.
        auto now = std::chrono::steady_clock::time_point{};
        std::vector<float> values;
        auto o = options("beyond.mp4", MuxInput{fx.wav({.seconds = 1.0}), 100}, MuxInput{video, 0});
        o.clock = [&] { return now += std::chrono::seconds(1); };
        o.progress = [&](float v) -> base::Status {
            values.push_back(v);
            return {};
        };
        const auto st = mux(o);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), kNotInitialized);
        // The negative audio length did not count: the video's two seconds are the whole.
        ASSERT_EQ(values.size(), 60u);
        EXPECT_FLOAT_EQ(values.back(), static_cast<float>(59.0 / 30 / 2.0));
    }
    {
        const auto st = mux(options("nothing.mp4", std::nullopt, std::nullopt));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "At least one of audio or video must be enabled");
    }
}

TEST_F(Muxer, AnAudioInputWithoutAudioDoesNotHoldTheWholeVideo) {
    // The audio input is a video recording: its decoder delivers no audio at all.
    const auto video = fx.h264("mp4", {.width = 32, .height = 32, .fps = 30, .seconds = 21}, false);
    const auto st = mux(options("held.mp4", MuxInput{video, 0}, MuxInput{video, 0}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to initialize encoder: no sample arrived for the other stream");
}

// A failure names the file and what was being done to it, and keeps the error it came from
// as its cause.
TEST_F(Muxer, FailuresNameTheFileAndTheOperationAndKeepTheirCause) {
    const auto wav = fx.wav({.rate = 48000, .channels = 1, .seconds = 0.2});
    const auto absent_wav = dir / "absent.wav";
    const auto absent_mp4 = dir / "absent.mp4";
    struct Case {
        const char* name;
        MuxOptions options;
        std::string message;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"absent audio input", options("a.wav", MuxInput{absent_wav, 0}, std::nullopt),
         "Failed to open audio input " + base::quoted_path(absent_wav), "Input file does not exist"},
        {"absent video input", options("v.mp4", std::nullopt, MuxInput{absent_mp4, 0}),
         "Failed to open video input " + base::quoted_path(absent_mp4), "Failed to create source reader"},
        {"output in a missing folder", options("missing/out.wav", MuxInput{wav, 0}, std::nullopt),
         "Failed to create output file " + base::quoted_path(dir / "missing" / "out.wav"),
         "AvbridgeError(os error 2 (NotFound: No such file or directory):2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto st = mux(c.options);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
        ASSERT_FALSE(st.error().causes().empty());
        EXPECT_EQ(st.error().causes().front(), c.cause);
        EXPECT_EQ(st.error().detailed().rfind(c.message + "\n\nCaused by:\n    ", 0), 0u) << st.error().detailed();
        EXPECT_NE(st.error().detailed().find(c.cause), std::string::npos) << st.error().detailed();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace quenda::muxer
