/*
 * Checks thumbnails end to end: files are generated or encoded on the spot, turned into
 * thumbnails, and the JPEG is decoded again to compare its size and colours. Fixtures and
 * temporary directories belong to the single test that creates them. Some tests hand raw samples
 * straight to the sample conversion, which leaves file decoding out of the result. The fitting
 * arithmetic has a table of its own.
 */
#include <turbojpeg.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/encode/encoder.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/thumbnail/thumbnail.hpp>

namespace quenda::thumbnail {
namespace {

using media_testing::MediaFixtures;
using sample::VideoSampleFormat;

// Rows are packed at three bytes a pixel, which the index in at() relies on. Coordinates are not
// range-checked, so they must lie inside the picture.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    std::array<int, 3> at(int x, int y) const {
        const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// The JPEG read back with libjpeg-turbo.
Decoded decode_jpeg(const std::vector<std::uint8_t>& bytes) {
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int subsampling = 0;
    int colorspace = 0;
    // The header comes first because the pixel buffer is sized from it. These are EXPECT checks
    // since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(tjDecompressHeader3(tj, bytes.data(), bytes.size(), &d.width, &d.height, &subsampling, &colorspace), 0);
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    // The 0 after the width is the row pitch and tells the library that rows are packed, matching
    // at().
    EXPECT_EQ(tjDecompress2(tj, bytes.data(), bytes.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    return d;
}

// JPEG is lossy, so even a solid colour may come back slightly off; each channel may differ by the
// tolerance.
void expect_colour(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance = 6) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

Thumbnail thumbnail_ok(const std::filesystem::path& path, double time = 0, std::uint32_t box = 400) {
    const auto r = create_thumbnail({path, time, box, box});
    EXPECT_TRUE(r) << (r ? "" : r.error().detailed());
    // After a failure the empty thumbnail lets the calling test go on and report its size
    // mismatches too.
    return r ? *r : Thumbnail{};
}

TEST(Thumbnail, PicturesAndVideosAreFittedIntoTheBox) {
    MediaFixtures fx;
    struct Case {
        std::filesystem::path path;
        std::uint32_t width, height;
    };
    const auto mp4 = fx.h264("mp4", {.width = 1920, .height = 1080, .fps = 30, .seconds = 0.2}, false);
    const std::vector<Case> cases{
        {fx.image("png", 1920, 1080), 400, 225},
        {fx.image("jpg", 1080, 1920), 225, 400},
        // The platform decoder already delivers 400 × 224 (bounded, then made even).
        {mp4, 400, 224},
        // Small pictures are enlarged.
        {fx.image("png", 200, 100), 400, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        const auto t = thumbnail_ok(c.path);
        EXPECT_EQ(t.format, ThumbnailFormat::Jpeg);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
        // The size is checked twice, in the returned fields and in the JPEG itself, so the two
        // cannot drift apart unnoticed.
        const auto d = decode_jpeg(t.bytes);
        EXPECT_EQ(d.width, static_cast<int>(c.width));
        EXPECT_EQ(d.height, static_cast<int>(c.height));
    }
}

TEST(Thumbnail, TheExtensionDecidesInAnyCase) {
    MediaFixtures fx;
    quenda::testing::TempDir dir;
    std::filesystem::copy_file(fx.image("jpg", 320, 180), dir / "SHOT.JPG");
    EXPECT_TRUE(is_image_path(dir / "SHOT.JPG"));
    // 320 × 180 has the same 16:9 shape as the larger cases, so it is enlarged to 400 × 225.
    EXPECT_EQ(thumbnail_ok(dir / "SHOT.JPG").height, 225u);

    // ".MP4" is video, but not one the platform decoder takes: FFmpeg's frames are 400 × 225.
    std::filesystem::copy_file(fx.h264("mp4", {.width = 1920, .height = 1080, .seconds = 0.2}, false), dir / "CLIP.MP4");
    EXPECT_FALSE(is_image_path(dir / "CLIP.MP4"));
    const auto t = thumbnail_ok(dir / "CLIP.MP4");
    EXPECT_EQ(t.width, 400u);
    EXPECT_EQ(t.height, 225u);
    EXPECT_FALSE(is_image_path(dir / "noextension"));
}

TEST(Thumbnail, TheFrameAtTheRequestedTime) {
    quenda::testing::TempDir dir;
    const auto path = dir / "red_then_blue.mp4";
    {
        encode::EncoderOptions o;
        o.path = path;
        o.video = true;
        o.fragmented = true;  // a key frame every 2 s: seeking lands close to the time
        auto e = encode::create_encoder(o);
        ASSERT_TRUE(e);
        // At 30 frames a second the 120 frames last 4 s: red for the first 2 s, blue after that.
        // The time 3.0 used below lies in the middle of the blue half.
        for (std::int64_t i = 0; i < 120; ++i) {
            const bool red = i < 60;
            ASSERT_TRUE((*e)->send_video_sample(media_testing::solid_video_sample(
                VideoSampleFormat::BGRA, 320, 180, {i, 30}, red ? 220 : 30, 30, red ? 30 : 220)));
        }
        // Finishing, and leaving the block that owns the encoder, come before the file is opened
        // for reading.
        ASSERT_TRUE((*e)->finish());
    }
    // A negative time does not seek, so it must show the same red opening as 0. The point (200,
    // 112) is the centre of a 400 × 225 thumbnail, and the wider tolerance allows for video coding
    // on top of the JPEG.
    for (const double time : {0.0, -1.0}) expect_colour(decode_jpeg(thumbnail_ok(path, time).bytes).at(200, 112), {220, 30, 30}, 12);
    expect_colour(decode_jpeg(thumbnail_ok(path, 3.0).bytes).at(200, 112), {30, 30, 220}, 12);
}

TEST(Thumbnail, BgraAndRgbaSamplesKeepTheirColours) {
    for (const auto format : {VideoSampleFormat::BGRA, VideoSampleFormat::RGBA}) {
        // Red and blue lie far apart, 250 against 10, so swapping those two channels for either
        // format would break the colour check.
        const auto s = media_testing::solid_video_sample(format, 1920, 1080, {0, 30}, 250, 120, 10);
        const auto t = thumbnail_from_sample(s, 400, 400);
        ASSERT_TRUE(t) << t.error().detailed();
        EXPECT_EQ(t->width, 400u);
        EXPECT_EQ(t->height, 225u);
        expect_colour(decode_jpeg(t->bytes).at(100, 100), {250, 120, 10});
    }
    // The format is looked at before the planes, so the message names the format whatever the
    // pixels hold.
    const auto nv12 = media_testing::solid_video_sample(VideoSampleFormat::NV12, 64, 64, {0, 30}, 0, 0, 0);
    const auto t = thumbnail_from_sample(nv12, 400, 400);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "Unsupported format: NV12");
}

TEST(Thumbnail, ResizingKeepsDetailSharp) {
    // A black and white checkerboard of 8-pixel squares, halved: the Lanczos filter keeps
    // 4-pixel squares whose middles are still near black and white.
    std::vector<std::uint8_t> bytes(256 * 256 * 4);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // Squares whose two indices add up to an even number are black, the others white; the
            // top left one is black.
            const std::uint8_t v = ((x / 8 + y / 8) % 2) ? 255 : 0;
            auto* p = &bytes[(static_cast<std::size_t>(y) * 256 + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    // The stride of 1024 is 256 pixels × 4 bytes, so rows carry no padding.
    const auto s = std::make_shared<media_testing::MemoryVideoSample>(VideoSampleFormat::RGBA, 256, 256, 1024,
                                                                      time::Time{0, 30}, std::move(bytes));
    const auto t = thumbnail_from_sample(s, 128, 128);
    ASSERT_TRUE(t);
    const auto d = decode_jpeg(t->bytes);
    // After halving, squares are 4 pixels wide. (9, 9) falls in square (2, 2), an even sum and so
    // black; (13, 9) falls in (3, 2), an odd sum and so white. The tolerance of 40 leaves room for
    // the filter and JPEG to soften the edges.
    expect_colour(d.at(9, 9), {0, 0, 0}, 40);
    expect_colour(d.at(13, 9), {255, 255, 255}, 40);
}

TEST(Thumbnail, MediaWithoutAnEarlyVideoFrameHasNoThumbnail) {
    MediaFixtures fx;
    const auto audio_only = fx.wav({.seconds = 0.5});
    // The offset applies to the second input and delays the video by 2 s. The audio before it
    // fills far more than the ten samples the search looks at, so the video is there but is not
    // reached.
    std::filesystem::path audio_first = fx.make(
        "audio_first.mkv", {"-f", "lavfi", "-i", "sine=duration=3", "-itsoffset", "2", "-f", "lavfi", "-i",
                            "testsrc2=size=64x64:rate=30:duration=1", "-c:a", "aac", "-c:v", "libx264"});
    for (const auto& path : {audio_only, audio_first}) {
        SCOPED_TRACE(path.filename().string());
        const auto r = create_thumbnail({path, 0, 400, 400});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "no video sample found");
    }
}

TEST(Thumbnail, BrokenAndOversizedPicturesAreRefused) {
    MediaFixtures fx;
    quenda::testing::TempDir dir;
    // Both names end in .png, so they take the image route and the failure comes from decoding the
    // picture, not from opening a video.
    EXPECT_FALSE(create_thumbnail({fx.garbage("broken.png"), 0, 400, 400}));
    EXPECT_FALSE(create_thumbnail({dir / "missing.png", 0, 400, 400}));

    // A small PNG whose header claims 20000 × 20000 pixels: refused before anything that
    // size is allocated.
    std::string png;
    {
        std::ifstream in(fx.image("png", 16, 16), std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A PNG starts with an 8-byte signature and a 4-byte chunk length, so the chunk name sits at
    // 12, the width at 16 and the height at 20.
    ASSERT_EQ(png.substr(12, 4), "IHDR");
    for (const int offset : {16, 20}) {
        // Both fields are big-endian: 20000 is 0x4E20, written as 00 00 4E 20.
        png[offset] = 0;
        png[offset + 1] = 0;
        png[offset + 2] = static_cast<char>(20000 >> 8);
        png[offset + 3] = static_cast<char>(20000 & 0xFF);
    }
    const auto huge = dir / "huge.png";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is decoded.
    std::ofstream(huge, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
    EXPECT_FALSE(create_thumbnail({huge, 0, 400, 400}));
}

TEST(Thumbnail, FitTable) {
    struct Case {
        std::uint32_t w, h, box_w, box_h, out_w, out_h;
    };
    // The 100 × 100 row has a box wider than the picture, so the height of 200 limits it. The 3 ×
    // 2 row covers rounding: 400 / 1.5 = 266.67 becomes 267.
    for (const auto& c : std::vector<Case>{{1920, 1080, 400, 400, 400, 225},
                                           {1080, 1920, 400, 400, 225, 400},
                                           {400, 224, 400, 400, 400, 224},
                                           {200, 100, 400, 400, 400, 200},
                                           {100, 100, 400, 200, 200, 200},
                                           {3, 2, 400, 400, 400, 267}}) {
        EXPECT_EQ(fit_size(c.w, c.h, c.box_w, c.box_h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace quenda::thumbnail
