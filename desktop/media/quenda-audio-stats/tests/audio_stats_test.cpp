#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/audio_stats/audio_stats.hpp>
#include <quenda/encode/encoder.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace quenda::audio_stats {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A mono float WAV holding exactly these values.
std::filesystem::path write_wav(const std::filesystem::path& path, const std::vector<float>& values,
                                std::uint32_t rate) {
    encode::EncoderOptions o;
    o.path = path;
    o.audio = encode::AudioCodec::Wav;
    auto e = encode::create_encoder(o);
    EXPECT_TRUE(e);
    for (std::size_t at = 0; at < values.size(); at += 1000) {
        std::vector<float> part(values.begin() + static_cast<std::ptrdiff_t>(at),
                                values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), at + 1000)));
        EXPECT_TRUE((*e)->send_audio_sample(
            media_testing::audio_sample(std::move(part), 1, rate, {static_cast<std::int64_t>(at), static_cast<std::int32_t>(rate)})));
    }
    EXPECT_TRUE((*e)->finish());
    return path;
}

std::vector<float> square(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i / 24) % 2 == 0 ? 1.0f : -1.0f;
    return v;
}

AudioStats stats_of(const std::filesystem::path& path, std::uint32_t rate = 48000) {
    const auto r = compute_audio_stats({path, rate});
    EXPECT_TRUE(r) << (r ? "" : r.error().detailed());
    return r ? *r : AudioStats{};
}

TEST(AudioStats, AFullScaleSquareWaveIsZeroDecibels) {
    quenda::testing::TempDir dir;
    const auto s = stats_of(write_wav(dir / "square.wav", square(48000), 48000));
    EXPECT_EQ(s.max_peak, 1.0f);
    EXPECT_EQ(s.max_lufs_db, 0.0f);
    EXPECT_EQ(s.overall_lufs_db, 0.0f);
}

TEST(AudioStats, SilenceNeverPassesTheGate) {
    quenda::testing::TempDir dir;
    const auto s = stats_of(write_wav(dir / "silence.wav", std::vector<float>(48000, 0.0f), 48000));
    EXPECT_EQ(s.overall_lufs_db, -kInf);
    EXPECT_EQ(s.max_lufs_db, -200.0f);
    EXPECT_EQ(s.max_peak, 0.0f);
}

TEST(AudioStats, ABlockFarBelowTheRunningLoudnessIsLeftOut) {
    quenda::testing::TempDir dir;
    // Blocks of 1584 values at 48 kHz: loud, very quiet, loud, and a short loud tail.
    std::vector<float> v;
    v.insert(v.end(), 1584, 0.5f);
    v.insert(v.end(), 1584, 0.01f);
    v.insert(v.end(), 1584, -0.5f);
    v.insert(v.end(), 100, 1.0f);
    const auto s = stats_of(write_wav(dir / "gated.wav", v, 48000));
    // Only the loud blocks count: 0.25 mean square over 3168 values, then the tail's 100.
    const float expected = 10.0f * std::log10((0.25f * 3168 + 100) / 3268.0f);
    EXPECT_NEAR(s.overall_lufs_db, expected, 1e-4);
    // The tail is measured with its own count.
    EXPECT_EQ(s.max_lufs_db, 0.0f);
    EXPECT_EQ(s.max_peak, 1.0f);
}

TEST(AudioStats, TheFirstAudibleBlockIsAlwaysAdmitted) {
    quenda::testing::TempDir dir;
    std::vector<float> v(1584, 0.001f);  // -60 dB, above the starting gate of -70
    v.insert(v.end(), 1584, 0.0001f);    // -80 dB
    const auto s = stats_of(write_wav(dir / "quiet.wav", v, 48000));
    EXPECT_NEAR(s.overall_lufs_db, -60.0f, 1e-3);
    EXPECT_NEAR(s.max_lufs_db, -60.0f, 1e-3);
}

TEST(AudioStats, ARateTooLowForABlockReadsNothing) {
    quenda::testing::TempDir dir;
    const auto path = write_wav(dir / "square.wav", square(4800), 48000);
    const auto s = stats_of(path, 30);
    EXPECT_EQ(s, (AudioStats{-kInf, 0.0f, -kInf}));
}

TEST(AudioStats, AFileWithoutAudioHasNoLevels) {
    media_testing::MediaFixtures fx;
    const auto s = stats_of(fx.h264("mp4", {.width = 32, .height = 32, .seconds = 0.5}, false));
    EXPECT_EQ(s, (AudioStats{-kInf, 0.0f, -kInf}));
}

TEST(AudioStats, AFileThatCannotBeOpenedSaysSo) {
    media_testing::MediaFixtures fx;
    const auto r = compute_audio_stats({fx.garbage("noise.wav"), 48000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unable to open decoder");
    EXPECT_FALSE(r.error().causes().empty());
}

TEST(AudioStats, TheSampleStreamSkipsVideoAndEndsWithTheMedia) {
    media_testing::MediaFixtures fx;
    decode::DecoderOptions o;
    // Video and PCM audio, so the audio's length is exact.
    o.path = fx.make("av.mkv", {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=30:duration=0.5", "-f", "lavfi", "-i",
                                "sine=sample_rate=8000:duration=0.5", "-c:v", "libx264", "-c:a", "pcm_s16le"});
    o.backend = decode::DecoderBackend::FFmpeg;
    o.audio_sample_rate = 8000;
    auto d = decode::open_decoder(o);
    ASSERT_TRUE(d);
    DecodedSampleStream stream(**d);
    std::size_t count = 0;
    while (stream.next_sample()) ++count;
    EXPECT_EQ(count, 4000u);
    EXPECT_FALSE(stream.next_sample());
}

TEST(AudioStats, ADecodingErrorHalfwayGivesTheLevelsOfTheFirstHalf) {
    media_testing::MediaFixtures fx;
    const auto mp3 = fx.mp3({.rate = 48000, .channels = 1, .seconds = 2.0});
    std::string bytes;
    {
        std::ifstream in(mp3, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) bytes[i] = static_cast<char>(i * 37);
    const auto broken = fx.dir() / "broken.mp3";
    std::ofstream(broken, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    decode::DecoderOptions o;
    o.path = broken;
    o.streams = decode::DecodeStreams::AudioOnly;
    o.audio_sample_rate = 48000;
    auto d = decode::open_decoder(o);
    ASSERT_TRUE(d);
    DecodedSampleStream stream(**d);
    std::size_t count = 0;
    while (stream.next_sample()) ++count;
    EXPECT_GT(count, 48000u * 6 / 10);
    EXPECT_LT(count, 48000u * 14 / 10);

    const auto s = stats_of(broken);
    EXPECT_NEAR(s.max_peak, 0.125, 0.02);
    EXPECT_NEAR(s.overall_lufs_db, 10 * std::log10(0.125 * 0.125 / 2), 0.5);
}

}  // namespace
}  // namespace quenda::audio_stats
