#include <cmath>
#include <filesystem>
#include <limits>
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
using media_testing::audio_sample;
using media_testing::probe_stream_entry;
using media_testing::sine_values;

// Every value the FFmpeg decoder gives for the file, interleaved.
std::vector<float> decode_all(const std::filesystem::path& path, std::uint32_t channels, std::uint32_t rate) {
    decode::DecoderOptions o;
    o.path = path;
    o.streams = decode::DecodeStreams::AudioOnly;
    o.audio_channels = channels == 2 ? decode::AudioChannels::stereo() : decode::AudioChannels::mono();
    o.audio_sample_rate = rate;
    auto d = decode::open_decoder(o);
    EXPECT_TRUE(d) << (d ? "" : d.error().detailed());
    std::vector<float> out;
    if (!d) return out;
    while (true) {
        auto s = (*d)->read_sample();
        EXPECT_TRUE(s) << (s ? "" : s.error().detailed());
        if (!s || !*s) break;
        const auto& a = std::get<decode::DecodedAudio>(**s).sample;
        const auto values = a->data()->samples();
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

TEST(AudioStream, AStereoWavHoldsExactlyTheValuesItWasGiven) {
    quenda::testing::TempDir dir;
    const auto path = dir / "mic.wav";
    auto e = ffmpeg_encoder(options(path, false, AudioCodec::Wav, true));
    ASSERT_TRUE(e);
    std::vector<float> sent;
    for (std::uint64_t i = 0; i < 100; ++i) {
        auto values = sine_values(i * 480, 480, 2, 48000, 440, 0.8f);
        // Channels that differ, so a swap would show.
        for (std::size_t k = 1; k < values.size(); k += 2) values[k] *= -0.5f;
        sent.insert(sent.end(), values.begin(), values.end());
        QUENDA_ASSERT_OK(e->send_audio_sample(audio_sample(std::move(values), 2, 48000, {static_cast<std::int64_t>(i * 480), 48000})));
    }
    const auto& audio = e->audio_stream();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->codec().sample_format(), avbridge::SampleFormat::packed(avbridge::SampleType::F32));
    EXPECT_EQ(audio->packet_time_base(), (avbridge::Rational{1, 48000}));
    QUENDA_ASSERT_OK(e->finish());

    EXPECT_EQ(probe_stream_entry(path, "a", "codec_name,sample_rate,channels,time_base"), "pcm_f32le,48000,2,1/48000");
    EXPECT_EQ(decode_all(path, 2, 48000), sent);
}

TEST(AudioStream, AacIsCutIntoFramesOfTheCodecsSizeAndFinishedAtTheEnd) {
    quenda::testing::TempDir dir;
    const auto path = dir / "export.mp4";
    auto e = ffmpeg_encoder(options(path, false, AudioCodec::Aac));
    ASSERT_TRUE(e);
    // One second in samples of 480 frames: 46 full AAC frames and a part of one.
    for (std::uint64_t i = 0; i < 100; ++i)
        QUENDA_ASSERT_OK(e->send_audio_sample(
            audio_sample(sine_values(i * 480, 480, 2, 48000, 440, 0.5f), 2, 48000, {static_cast<std::int64_t>(i * 480), 48000})));
    EXPECT_EQ(e->audio_stream()->codec().frame_size(), 1024);
    EXPECT_EQ(e->audio_stream()->codec().bit_rate(), 180'000);
    QUENDA_ASSERT_OK(e->finish());

    EXPECT_EQ(probe_stream_entry(path, "a", "codec_name,sample_rate,channels"), "aac,48000,2");
    EXPECT_NEAR(std::stod(probe_stream_entry(path, "a", "duration")), 1.0, 0.025);
    const auto packets = media_testing::ffprobe(
        {"-select_streams", "a:0", "-show_entries", "packet=duration", "-of", "csv=p=0", path.string()});
    std::size_t count = 0;
    std::size_t full = 0;
    for (std::size_t at = 0; at < packets.size();) {
        const auto end = packets.find('\n', at);
        const auto line = packets.substr(at, end - at);
        if (!line.empty()) ++count;
        if (line.rfind("1024", 0) == 0) ++full;
        at = end == std::string::npos ? packets.size() : end + 1;
    }
    // 48000 frames after the encoder's 1024 frames of priming: 47 full frames and the rest.
    EXPECT_EQ(count, 48u) << packets;
    EXPECT_EQ(full, 47u) << packets;

    // Decoded back, it is the tone it was: a 0.5 sine has an RMS of 0.354.
    const auto values = decode_all(path, 2, 48000);
    ASSERT_GT(values.size(), 48000u);
    double sum = 0;
    for (std::size_t i = 9600; i < 86400; ++i) sum += double{values[i]} * values[i];
    EXPECT_NEAR(std::sqrt(sum / (86400 - 9600)), 0.5 / std::sqrt(2.0), 0.02);
}

// A block whose time does not increase goes after the end of the one before, never one tick
// after its start.
TEST(AudioStream, ASampleWithTheSameTimeGoesAfterTheOneBeforeNotDropped) {
    quenda::testing::TempDir dir;
    quenda::testing::LogCapture log;
    const auto path = dir / "repeat.wav";
    auto e = create_encoder(options(path, false, AudioCodec::Wav));
    ASSERT_TRUE(e);
    // Too small an overlap for the drift padder to crop: the encoder itself must keep order.
    QUENDA_ASSERT_OK((*e)->send_audio_sample(audio_sample(std::vector<float>(100, 0.25f), 1, 48000, {0, 48000})));
    QUENDA_ASSERT_OK((*e)->send_audio_sample(audio_sample(std::vector<float>(100, 0.5f), 1, 48000, {0, 48000})));
    QUENDA_ASSERT_OK((*e)->finish());
    EXPECT_TRUE(log.contains(quenda::log::Level::Warn, "quenda_encode::ffmpeg::audio", "PTS is not monotonic, fixing it 0 -> 100"));
    const auto values = decode_all(path, 1, 48000);
    ASSERT_EQ(values.size(), 200u);
    EXPECT_EQ(values[99], 0.25f);
    EXPECT_EQ(values[100], 0.5f);
}

// Sound that begins before the first picture (25 ms of it, in blocks of 1098 frames as a
// microphone gives them) is cut at the picture's time: the first block lies wholly before and
// goes, the second loses its first 101 frames, and the sound then runs on without overlap.
// Mended to one tick apart instead, the overlapping frames made the container refuse packets.
TEST(AudioStream, SoundBeforeThePictureIsCutAndNeverOverlaps) {
    quenda::testing::TempDir dir;
    quenda::testing::LogCapture log;
    const auto path = dir / "late_picture.mp4";
    auto e = create_encoder(options(path, true, AudioCodec::Aac));
    ASSERT_TRUE(e);
    constexpr std::int64_t kPicture = 1200;
    constexpr std::int64_t kBlock = 1098;
    constexpr std::int64_t kBlocks = 40;
    for (std::int64_t i = 0; i < 10; ++i)
        QUENDA_ASSERT_OK((*e)->send_video_sample(media_testing::solid_video_sample(
            sample::VideoSampleFormat::NV12, 64, 48, {kPicture + i * 4800, 48000}, 200, 20, 20)));
    for (std::int64_t i = 0; i < kBlocks; ++i)
        QUENDA_ASSERT_OK((*e)->send_audio_sample(audio_sample(
            sine_values(static_cast<std::uint64_t>(i * kBlock), kBlock, 1, 48000, 440, 0.5f), 1, 48000, {i * kBlock, 48000})));
    QUENDA_ASSERT_OK((*e)->finish());
    EXPECT_TRUE(log.matching("PTS is not monotonic").empty());
    EXPECT_NEAR(std::stod(probe_stream_entry(path, "a", "start_time")), 0.0, 1e-9);
    EXPECT_NEAR(std::stod(probe_stream_entry(path, "a", "duration")), (kBlocks * kBlock - kPicture) / 48000.0, 1e-3);
    std::int64_t end = std::numeric_limits<std::int64_t>::min();
    for (const auto& [pts, duration] : media_testing::probe_packet_spans(path, "a")) {
        EXPECT_GE(pts, end) << "a packet overlaps the one before";
        end = pts + duration;
    }
}

TEST(AudioStream, AGapInTheSamplesIsFilledInTheFile) {
    quenda::testing::TempDir dir;
    const auto path = dir / "gap.wav";
    auto e = create_encoder(options(path, false, AudioCodec::Wav));
    ASSERT_TRUE(e);
    for (const std::int64_t at : {0, 480, 1440, 1920})
        QUENDA_ASSERT_OK((*e)->send_audio_sample(audio_sample(std::vector<float>(480, 0.5f), 1, 48000, {at, 48000})));
    QUENDA_ASSERT_OK((*e)->finish());
    // The missing 10 ms is there, so what follows keeps its place against the clock.
    EXPECT_EQ(decode_all(path, 1, 48000), std::vector<float>(2400, 0.5f));
}

}  // namespace
}  // namespace quenda::encode
