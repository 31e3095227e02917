/*
 * Checks the level figures against values worked out by hand, using small media files made for
 * each test. Most tests write a file whose samples are known, run the whole computation through
 * stats_of and compare the three levels; two drive the sample stream directly through count_values
 * to see where it ends. Block boundaries matter throughout: at 48 kHz a block is 1584 values.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/audio_stats/audio_stats.hpp>
#include <quenda/media_testing/fixtures.hpp>

namespace quenda::audio_stats {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();


// Flips sign every 24 values, which is 1 kHz at 48 kHz. Every value squares to 1, so any block,
// whole or partial, has a mean square of exactly 1.
std::vector<float> square(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i / 24) % 2 == 0 ? 1.0f : -1.0f;
    return v;
}

// How many values a DecodedSampleStream gives before it ends.
std::size_t count_values(decode::DecoderOptions options) {
    auto d = decode::open_decoder(std::move(options));
    EXPECT_TRUE(d) << (d ? "" : d.error().detailed());
    if (!d) return 0;
    DecodedSampleStream stream(**d);
    std::size_t count = 0;
    while (stream.next_sample()) ++count;
    // Asks once more after the end, since an ended stream must not start giving values again.
    EXPECT_FALSE(stream.next_sample());
    return count;
}

AudioStats stats_of(const std::filesystem::path& path, std::uint32_t rate = 48000) {
    const auto r = compute_audio_stats({path, rate});
    EXPECT_TRUE(r) << (r ? "" : r.error().detailed());
    // On failure the zeroed levels only let the test carry on; the expectation above has already
    // marked it failed.
    return r ? *r : AudioStats{};
}

TEST(AudioStats, AFullScaleSquareWaveIsZeroDecibels) {
    media_testing::MediaFixtures fx;
    const auto s = stats_of(fx.float_wav("square.wav", square(48000), 48000));
    EXPECT_EQ(s.max_peak, 1.0f);
    EXPECT_EQ(s.max_lufs_db, 0.0f);
    EXPECT_EQ(s.overall_lufs_db, 0.0f);
}

TEST(AudioStats, SilenceNeverPassesTheGate) {
    media_testing::MediaFixtures fx;
    const auto s = stats_of(fx.float_wav("silence.wav", std::vector<float>(48000, 0.0f), 48000));
    EXPECT_EQ(s.overall_lufs_db, -kInf);
    // Zero energy is clamped to 1e-20, hence -200 dB. This maximum takes in blocks the gate
    // refuses, while the overall level stays at minus infinity.
    EXPECT_EQ(s.max_lufs_db, -200.0f);
    EXPECT_EQ(s.max_peak, 0.0f);
}

TEST(AudioStats, ABlockFarBelowTheRunningLoudnessIsLeftOut) {
    media_testing::MediaFixtures fx;
    // Blocks of 1584 values at 48 kHz: loud, very quiet, loud, and a short loud tail.
    std::vector<float> v;
    v.insert(v.end(), 1584, 0.5f);
    v.insert(v.end(), 1584, 0.01f);
    v.insert(v.end(), 1584, -0.5f);
    v.insert(v.end(), 100, 1.0f);
    const auto s = stats_of(fx.float_wav("gated.wav", v, 48000));
    // Only the loud blocks count: 0.25 mean square over 3168 values, then the tail's 100.
    const float expected = 10.0f * std::log10((0.25f * 3168 + 100) / 3268.0f);
    EXPECT_NEAR(s.overall_lufs_db, expected, 1e-4);
    // The tail is measured with its own count.
    EXPECT_EQ(s.max_lufs_db, 0.0f);
    EXPECT_EQ(s.max_peak, 1.0f);
}

TEST(AudioStats, TheFirstAudibleBlockIsAlwaysAdmitted) {
    media_testing::MediaFixtures fx;
    std::vector<float> v(1584, 0.001f);  // -60 dB, above the starting gate of -70
    // The first block brings the overall level to -60, so the gate is still -70 and this one stays
    // out.
    v.insert(v.end(), 1584, 0.0001f);    // -80 dB
    const auto s = stats_of(fx.float_wav("quiet.wav", v, 48000));
    EXPECT_NEAR(s.overall_lufs_db, -60.0f, 1e-3);
    EXPECT_NEAR(s.max_lufs_db, -60.0f, 1e-3);
}

TEST(AudioStats, ARateTooLowForABlockReadsNothing) {
    media_testing::MediaFixtures fx;
    const auto path = fx.float_wav("square.wav", square(4800), 48000);
    const auto s = stats_of(path, 30);
    // 30 × 0.033 is 0.99, which truncates to a block length of 0, so the starting levels come back
    // although the file holds a full-scale wave.
    EXPECT_EQ(s, (AudioStats{-kInf, 0.0f, -kInf}));
}

TEST(AudioStats, AFileWithoutAudioHasNoLevels) {
    media_testing::MediaFixtures fx;
    const auto s = stats_of(fx.h264("mp4", {.width = 32, .height = 32, .seconds = 0.5}, false));
    // No value arrives, so the pass stops before any level is updated; silence would have given a
    // maximum of -200 instead.
    EXPECT_EQ(s, (AudioStats{-kInf, 0.0f, -kInf}));
}

TEST(AudioStats, AFileThatCannotBeOpenedSaysSo) {
    media_testing::MediaFixtures fx;
    const auto r = compute_audio_stats({fx.garbage("noise.wav"), 48000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unable to open decoder");
    // The decoder's own error must survive as a cause beneath the general message.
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
    // Half a second at 8000 Hz is 4000 values; a video sample ending the stream early would make
    // the count fall short.
    EXPECT_EQ(count_values(o), 4000u);
}

TEST(AudioStats, ADecodingErrorHalfwayGivesTheLevelsOfTheFirstHalf) {
    media_testing::MediaFixtures fx;
    const auto mp3 = fx.mp3({.rate = 48000, .channels = 1, .seconds = 2.0});
    std::string bytes;
    {
        std::ifstream in(mp3, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Overwrites 3000 bytes from the middle on, which needs a file of at least 6000 bytes to stay
    // in range.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) bytes[i] = static_cast<char>(i * 37);
    const auto broken = fx.dir() / "broken.mp3";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the decoder opens it.
    std::ofstream(broken, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    decode::DecoderOptions o;
    o.path = broken;
    o.streams = decode::DecodeStreams::AudioOnly;
    o.audio_sample_rate = 48000;
    const std::size_t count = count_values(o);
    // The intact file would give 96000 values. The bounds, 28800 and 67200, bracket the halfway
    // point loosely, as the exact stopping place depends on the decoder.
    EXPECT_GT(count, 48000u * 6 / 10);
    EXPECT_LT(count, 48000u * 14 / 10);

    const auto s = stats_of(broken);
    EXPECT_NEAR(s.max_peak, 0.125, 0.02);
    // A sine's mean square is half its squared amplitude: 0.125² / 2 is about 0.0078, or -21.1 dB.
    EXPECT_NEAR(s.overall_lufs_db, 10 * std::log10(0.125 * 0.125 / 2), 0.5);
}

}  // namespace
}  // namespace quenda::audio_stats
