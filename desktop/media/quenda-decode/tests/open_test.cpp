#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/log_capture.hpp>

#include "helpers.hpp"

namespace {

using namespace quenda::decode;
using namespace quenda::decode::testing;
using quenda::media_testing::MediaFixtures;
using quenda::testing::LogCapture;

std::string chosen(const LogCapture& log) {
    if (!log.matching("Using MediaFoundationDecoder for asset: ").empty()) return "MediaFoundation";
    if (!log.matching("Using FFmpegDecoder for asset: ").empty()) return "FFmpeg";
    return "none";
}

TEST(OpenDecoder, BackendRule) {
    MediaFixtures fx;
    const auto source = fx.h264("mp4", {.seconds = 0.5});
    struct Case {
        const char* name;
        DecoderBackend backend;
        DecodeStreams streams;
        const char* expected;
    };
    const Case cases[] = {
        {"a.mp4", DecoderBackend::Auto, DecodeStreams::Both, "MediaFoundation"},
        {"a.mov", DecoderBackend::Auto, DecodeStreams::VideoOnly, "MediaFoundation"},
        {"a.MP4", DecoderBackend::Auto, DecodeStreams::Both, "FFmpeg"},
        {"a.mkv", DecoderBackend::Auto, DecodeStreams::Both, "FFmpeg"},
        {"noext", DecoderBackend::Auto, DecodeStreams::Both, "FFmpeg"},
        {"b.mov", DecoderBackend::Auto, DecodeStreams::AudioOnly, "FFmpeg"},
        {"c.mp4", DecoderBackend::FFmpeg, DecodeStreams::Both, "FFmpeg"},
        {"d.mkv", DecoderBackend::MediaFoundation, DecodeStreams::AudioOnly, "MediaFoundation"},
    };
    for (const auto& c : cases) {
        const auto path = fx.dir() / c.name;
        if (!std::filesystem::exists(path)) std::filesystem::copy_file(source, path);
        LogCapture log;
        auto d = open_decoder(make_options(path, c.backend, c.streams));
        EXPECT_TRUE(d) << c.name;
        EXPECT_EQ(chosen(log), c.expected) << c.name;
    }
}

// Auto with both streams on an MP4 gives video only: the platform decoder has no audio.
TEST(OpenDecoder, AutoOnMp4GivesVideoOnly) {
    MediaFixtures fx;
    auto d = open_ok(make_options(fx.h264("mp4", {.seconds = 0.5})));
    ASSERT_TRUE(d);
    const auto all = read_all(*d);
    EXPECT_EQ(videos(all).size(), 15u);
    EXPECT_TRUE(audios(all).empty());
}

TEST(OpenDecoder, NoFallbackToTheOtherDecoder) {
    MediaFixtures fx;
    auto d = open_decoder(make_options(fx.wav(), DecoderBackend::MediaFoundation));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Failed to get native video dimensions");
}

TEST(OpenDecoder, MissingFile) {
    MediaFixtures fx;
    LogCapture log;
    auto ff = open_decoder(make_options(fx.dir() / "missing.mkv"));
    ASSERT_FALSE(ff);
    EXPECT_EQ(ff.error().message(), "Input file does not exist");
    EXPECT_TRUE(log.entries().empty()) << "nothing is logged before the check";
    auto mf = open_decoder(make_options(fx.dir() / "missing.mp4"));
    ASSERT_FALSE(mf);
    EXPECT_EQ(mf.error().message(), "Failed to create source reader");
}

TEST(OpenDecoder, GarbageAndTruncatedFilesFailCleanly) {
    MediaFixtures fx;
    for (const auto backend : {DecoderBackend::FFmpeg, DecoderBackend::MediaFoundation}) {
        EXPECT_FALSE(open_decoder(make_options(fx.garbage("noise.mp4"), backend)));
        EXPECT_FALSE(open_decoder(make_options(fx.truncated(fx.h264("mp4"), 0.6), backend)));
        // A stream cut in the middle opens and reads what is there, then ends or fails.
        auto cut = open_decoder(make_options(fx.truncated(fx.h264("mkv", {.seconds = 2}), 0.5), backend));
        ASSERT_TRUE(cut) << cut.error().detailed();
        std::size_t read = 0;
        while (read < 1000) {
            auto s = (*cut)->read_sample();
            if (!s || !*s) break;
            ++read;
        }
        EXPECT_GT(read, 0u);
        EXPECT_LT(read, 1000u);
    }
}

TEST(DownscaleRule, Sizes) {
    struct Case {
        std::uint32_t w, h;
        std::optional<std::uint32_t> max;
        std::uint32_t ew, eh;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 1280, 720}, {1280, 720, 1280, 1280, 720}, {640, 360, 1280, 640, 360},
        {1920, 1080, 1000, 1000, 562}, {1080, 1920, 1000, 562, 1000}, {1921, 1081, 4096, 1921, 1081},
        {3840, 2160, 1920, 1920, 1080}, {1920, 1080, std::nullopt, 1920, 1080},
        // The longer side is the bound exactly, though 1920 / (1920 / 400) is 399.99997 in
        // 32-bit floats.
        {1920, 1080, 400, 400, 225}, {1080, 1920, 400, 225, 400}, {0, 0, 400, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downscaled_size(c.w, c.h, c.max), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
}

TEST(ProbeMedia, StreamsAndDuration) {
    MediaFixtures fx;
    const auto wav = probe_media(fx.wav({.seconds = 1.5}));
    ASSERT_TRUE(wav);
    EXPECT_FALSE(wav->has_video);
    EXPECT_TRUE(wav->has_audio);
    EXPECT_DOUBLE_EQ(wav->duration, 1.5);
    const auto mp4 = probe_media(fx.h264("mp4"));
    ASSERT_TRUE(mp4);
    EXPECT_TRUE(mp4->has_video && mp4->has_audio);
    EXPECT_NEAR(mp4->duration, 2.0, 0.05);
    const auto still = probe_media(fx.image("png", 64, 48));
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->has_video);
    EXPECT_FALSE(still->has_audio);
    // Written to a pipe, the container never learns its duration.
    const auto piped = fx.make("piped.mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:duration=1", "-c:v", "libx264",
                                             "-preset", "ultrafast", "-f", "matroska", "-live", "1"});
    const auto p = probe_media(piped);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->duration, 0.0);
    EXPECT_FALSE(probe_media(fx.dir() / "missing.wav"));
    EXPECT_EQ(probe_duration(fx.wav({.seconds = 1.5})).value(), 1.5);
}

}  // namespace

namespace {

// A PNG whose header claims 16000 × 16000 pixels (a 768 MB picture) over a few bytes of data.
std::filesystem::path lying_png(MediaFixtures& fx) {
    const auto source = fx.image("png", 64, 48);
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(16, 16000);
    put32(20, 16000);
    // The header's CRC covers the chunk type and data (bytes 12 to 28).
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    const auto out = fx.dir() / "lying.png";
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(OpenDecoder, AbsurdSizesAreRefusedWithoutAllocatingForThem) {
    MediaFixtures fx;
    const auto path = lying_png(fx);
    const long before = peak_rss_kib();
    for (const auto backend : {DecoderBackend::FFmpeg, DecoderBackend::MediaFoundation}) {
        auto d = open_decoder(make_options(path, backend));
        if (d) {
            const auto s = (*d)->read_sample();
            EXPECT_TRUE(!s || !*s) << "no picture comes out";
        }
    }
    EXPECT_LT(peak_rss_kib() - before, 200 * 1024) << "no allocation for the stated size";
}

}  // namespace
