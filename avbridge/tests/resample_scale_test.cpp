/*
 * Checks the audio resampler and the picture scaler end to end by running them on small synthetic
 * frames whose result can be worked out by hand. Helpers build constant audio, flat pictures and
 * single-colour YUV frames. The tests create a converter for fixed input and output settings, run
 * it, and look at both the returned result and the output frame. An output frame that starts empty
 * is allocated by the run, and a filled one must already fit. Threaded scaling has no hand-made
 * expectation: the output of a one-thread scaler is its reference.
 */
#include <quenda/avbridge/resampler.hpp>
#include <quenda/avbridge/scaler.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace av = quenda::avbridge;

const av::SampleFormat kPackedF32 = av::SampleFormat::packed(av::SampleType::F32);

// Channel c holds per_channel[c] in every sample, interleaved at s * channels + c, so per_channel
// needs at least as many values as there are channels. A constant signal makes the expected output
// easy to state. The helpers use EXPECT because ASSERT returns without a value and so compiles
// only in void functions.
av::AudioFrame constant_frame(int samples, int channels, std::uint32_t rate, const std::vector<float>& per_channel) {
    av::AudioFrame f(kPackedF32, samples, av::ChannelLayout::default_for_channels(static_cast<std::uint32_t>(channels)), rate);
    EXPECT_TRUE(f.allocate());
    auto* v = reinterpret_cast<float*>(f.data(0));
    for (int s = 0; s < samples; ++s)
        for (int c = 0; c < channels; ++c) v[s * channels + c] = per_channel[static_cast<std::size_t>(c)];
    return f;
}

TEST(AvbridgeResampler, SameSettingsReportNoDelay) {
    const auto mono = av::ChannelLayout::default_for_channels(1);
    auto r = av::Resampler::create(kPackedF32, mono, 48000, kPackedF32, mono, 48000);
    ASSERT_TRUE(r) << r.error().text();
    const auto in = constant_frame(480, 1, 48000, {0.5f});
    av::AudioFrame out;
    const auto delay = r->run(in, out);
    ASSERT_TRUE(delay) << delay.error().text();
    // The result wraps an optional: the assertion above tests that the call worked, and this one
    // that nothing was held back. With equal settings all 480 samples must come out at once.
    EXPECT_FALSE(*delay);
    EXPECT_EQ(out.samples(), 480);
    EXPECT_EQ(out.packed_f32()[479], 0.5f);
}

TEST(AvbridgeResampler, BufferedAudioIsReportedInFourUnits) {
    const auto stereo = av::ChannelLayout::default_for_channels(2);
    auto r = av::Resampler::create(kPackedF32, stereo, 48000, av::SampleFormat::planar(av::SampleType::I16), stereo, 44100);
    ASSERT_TRUE(r);
    const auto in = constant_frame(1024, 2, 48000, {0.1f, -0.1f});
    av::AudioFrame out;
    const auto delay = r->run(in, out);
    ASSERT_TRUE(delay);
    // One star unwraps the result and gives the optional delay. It has to be filled here, because
    // the double dereference below reads it.
    ASSERT_TRUE(*delay);
    const auto& d = **delay;
    EXPECT_GT(d.input, 0);
    // The same buffered time in each unit (seconds and milliseconds truncated).
    EXPECT_EQ(d.seconds, 0);
    // Integer division drops the fraction: 100 buffered input samples would be 2 ms, not 2.08.
    EXPECT_EQ(d.milliseconds, d.input * 1000 / 48000);
    // The same time counted at the output rate, give or take one sample: 100 input samples are
    // 91.875 output samples, so both 91 and 92 pass.
    EXPECT_NEAR(static_cast<double>(d.output), static_cast<double>(d.input) * 44100 / 48000, 1.0);
    EXPECT_EQ(out.format(), av::SampleFormat::planar(av::SampleType::I16));
}

// Lowering the rate keeps the input's last samples back; flushing at the end hands them out,
// so 4800 samples at 48 kHz come out as exactly 1600 at 16 kHz.
TEST(AvbridgeResampler, FlushHandsOutWhatIsBuffered) {
    const auto mono = av::ChannelLayout::default_for_channels(1);
    auto r = av::Resampler::create(kPackedF32, mono, 48000, kPackedF32, mono, 16000);
    ASSERT_TRUE(r) << r.error().text();
    int total = 0;
    for (int i = 0; i < 5; ++i) {
        const auto in = constant_frame(960, 1, 48000, {0.25f});
        // There is room for 960 samples, though 960 at 48 kHz make only about 320 at 16 kHz. The
        // total below therefore relies on run lowering samples() to the number it wrote.
        av::AudioFrame out(kPackedF32, 960, mono, 16000);
        ASSERT_TRUE(out.allocate());
        const auto delay = r->run(in, out);
        ASSERT_TRUE(delay) << delay.error().text();
        total += out.samples();
    }
    // Strictly less, or nothing would be buffered and the flush below would prove nothing.
    ASSERT_LT(total, 1600);
    av::AudioFrame tail;
    const auto left = r->flush(tail);
    ASSERT_TRUE(left) << left.error().text();
    EXPECT_EQ(total + tail.samples(), 1600);
    EXPECT_EQ(tail.rate(), 16000u);
    // The last sample sits where the input stops, so it gets a looser tolerance than a sample from
    // the middle of a constant signal would need.
    EXPECT_NEAR(tail.packed_f32()[static_cast<std::size_t>(tail.samples() - 1)], 0.25f, 0.05f);
}

TEST(AvbridgeResampler, MatrixMixesSixChannelsIntoTwo) {
    const auto six = av::ChannelLayout::default_for_channels(6);
    const auto stereo = av::ChannelLayout::default_for_channels(2);
    // One row per output channel and one column per input channel; the 6 is the row length. The
    // left output takes inputs 0, 2 and 4, the right one inputs 1, 3 and 5.
    av::ResamplerMatrix matrix{{0.5, 0.0, 0.25, 0.0, 0.125, 0.0,  //
                                0.0, 0.5, 0.0, 0.25, 0.0, 0.125},
                               6};
    auto r = av::Resampler::create_with_matrix(kPackedF32, six, 48000, kPackedF32, stereo, 48000, matrix);
    ASSERT_TRUE(r) << r.error().text();
    const std::vector<float> in_values{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const auto in = constant_frame(256, 6, 48000, in_values);
    av::AudioFrame out;
    ASSERT_TRUE(r->run(in, out));
    const auto v = out.packed_f32();
    ASSERT_EQ(v.size(), 512u);
    // Stereo output is interleaved, so indices 200 and 201 are left and right of frame 100. Left
    // is 0.05 + 0.075 + 0.0625 = 0.1875, and right is 0.1 + 0.1 + 0.075 = 0.275.
    EXPECT_NEAR(v[200], 0.5 * 0.1 + 0.25 * 0.3 + 0.125 * 0.5, 1e-6);
    EXPECT_NEAR(v[201], 0.5 * 0.2 + 0.25 * 0.4 + 0.125 * 0.6, 1e-6);
}

// Fills whole rows, padding included, with 128. The loop ends at the first plane without data, so
// RGBA stops after one plane and NV12 after two. Planes after the first get half the rows, which
// fits 4:2:0 with the even heights used here.
av::VideoFrame picture(av::PixelFormat format, std::uint32_t w, std::uint32_t h) {
    av::VideoFrame f(format, w, h);
    EXPECT_TRUE(f.allocate());
    for (int p = 0; p < 3 && f.data(p); ++p) std::memset(f.data(p), 128, static_cast<std::size_t>(f.linesize(p)) * (h / (p ? 2 : 1)));
    return f;
}

TEST(AvbridgeScaler, AllocatesAnEmptyOutputFrame) {
    auto s = av::Scaler::create(av::PixelFormat::YUV420P, 64, 48, av::PixelFormat::RGBA, 32, 24,
                                av::ScaleFlags::Bilinear);
    ASSERT_TRUE(s);
    const auto in = picture(av::PixelFormat::YUV420P, 64, 48);
    av::VideoFrame out;
    ASSERT_TRUE(s->run(in, out));
    EXPECT_EQ(out.format(), av::PixelFormat::RGBA);
    EXPECT_EQ(out.width(), 32u);
    EXPECT_EQ(out.height(), 24u);
    // Rows may be padded, so the line size is only bounded from below.
    EXPECT_GE(out.linesize(0), 32 * 4);
    // Byte 3 is the alpha of the first pixel. The YUV input carries none, so the scaler has to
    // supply it.
    EXPECT_EQ(out.data(0)[3], 255) << "opaque alpha";
}

TEST(AvbridgeScaler, RefusesAnotherInputAndLeavesTheOutputAlone) {
    auto s = av::Scaler::create(av::PixelFormat::YUV420P, 1920, 1080, av::PixelFormat::RGBA, 1920, 1080,
                                av::ScaleFlags::Bilinear);
    ASSERT_TRUE(s);
    const auto small = picture(av::PixelFormat::YUV420P, 1280, 720);
    av::VideoFrame out;
    EXPECT_EQ(s->run(small, out).error(), av::ErrorKind::InputChanged);
    // Still empty after the refusal: the input must be checked before the output frame is
    // allocated.
    EXPECT_TRUE(out.is_empty());
    const auto other_format = picture(av::PixelFormat::NV12, 1920, 1080);
    EXPECT_EQ(s->run(other_format, out).error(), av::ErrorKind::InputChanged);
    // This frame has the right size but neither format nor buffers, so it must be refused on its
    // description, before any pixel is read.
    av::VideoFrame no_format;
    no_format.set_width(1920);
    no_format.set_height(1080);
    EXPECT_EQ(s->run(no_format, out).error(), av::ErrorKind::InputChanged);
}

TEST(AvbridgeScaler, ReusedOutputOfTheWrongSizeIsOutputChanged) {
    auto s = av::Scaler::create(av::PixelFormat::YUV420P, 64, 48, av::PixelFormat::RGBA, 64, 48, av::ScaleFlags::Point);
    ASSERT_TRUE(s);
    const auto in = picture(av::PixelFormat::YUV420P, 64, 48);
    // Only the width differs, and the input matches the scaler, so the error can come from nothing
    // but the output. Unlike an empty frame, a filled one is not reallocated to fit.
    auto wrong = picture(av::PixelFormat::RGBA, 32, 48);
    EXPECT_EQ(s->run(in, wrong).error(), av::ErrorKind::OutputChanged);
    auto right = picture(av::PixelFormat::RGBA, 64, 48);
    EXPECT_TRUE(s->run(in, right));
}

TEST(AvbridgeScaler, UnconvertibleFormatIsInvalidData) {
    // Unknown FFmpeg formats come in as None; hardware surfaces cannot be converted here.
    for (const auto format : {av::PixelFormat::None, av::PixelFormat::VAAPI, av::PixelFormat::DRM_PRIME}) {
        // The refusal comes from create, so no scaler exists that could fail later in run.
        const auto s = av::Scaler::create(format, 64, 48, av::PixelFormat::RGBA, 64, 48, av::ScaleFlags::Bilinear);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), av::ErrorKind::InvalidData);
    }
    constexpr auto kBilinear = av::ScaleFlags::Bilinear;
    EXPECT_FALSE(av::Scaler::create(av::PixelFormat::RGBA, 64, 48, av::PixelFormat::None, 64, 48, kBilinear));
    EXPECT_FALSE(av::Scaler::create(av::PixelFormat::RGBA, 0, 48, av::PixelFormat::RGBA, 64, 48, kBilinear));
}

// Every byte of the picture's rows (padding excluded), plane by plane, for 4:2:0 or packed output.
std::vector<std::uint8_t> rows_of(const av::VideoFrame& f) {
    const bool planar = f.format() == av::PixelFormat::YUV420P;
    std::vector<std::uint8_t> bytes;
    for (int p = 0; p < (planar ? 3 : 1); ++p) {
        // Bytes per row: chroma planes have half the width, rounded up, so a width of 1282 gives
        // 641. Packed output is taken to have four bytes per pixel.
        const std::uint32_t w = planar ? (p ? (f.width() + 1) / 2 : f.width()) : f.width() * 4;
        const std::uint32_t h = planar && p ? (f.height() + 1) / 2 : f.height();
        for (std::uint32_t y = 0; y < h; ++y) {
            // Steps by line size but copies only w bytes. Padding content is not part of the
            // picture and could differ between two equal pictures.
            const auto* row = f.data(p) + static_cast<std::ptrdiff_t>(y) * f.linesize(p);
            bytes.insert(bytes.end(), row, row + w);
        }
    }
    return bytes;
}

struct ThreadedCase {
    std::uint32_t in_width, in_height, out_width, out_height;
    av::ScaleFlags flags;
    int threads;
};

TEST(AvbridgeScaler, BandsOfRowsOnThreadsGiveTheSamePictureAsOneThread) {
    // In 4:2:0 one chroma row serves two picture rows, so pairs of rows are the smallest unit to
    // share out. 362 rows are 181 pairs, which five bands cannot split evenly, and 6 rows are only
    // 3 pairs for 16 threads.
    const ThreadedCase cases[] = {
        {1920, 1080, 1920, 1080, av::ScaleFlags::Point, 0},    // what the H.264 encoder asks for
        {642, 362, 642, 362, av::ScaleFlags::Point, 5},        // bands that do not divide the rows
        {1281, 721, 1282, 722, av::ScaleFlags::Point, 0},      // an odd size raised to even
        {640, 360, 320, 180, av::ScaleFlags::Bilinear, 3},     // scaled: bands read across their edges
        {66, 6, 66, 6, av::ScaleFlags::Point, 16},             // more threads than pairs of rows
    };
    // A fixed seed gives the same pictures on each run, so a failure can be repeated. Random
    // pixels make a misplaced or skipped row visible, which a flat picture would hide.
    std::mt19937 random(47);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_width << "x" << c.in_height << " threads " << c.threads);
        av::VideoFrame in(av::PixelFormat::BGRA, c.in_width, c.in_height);
        ASSERT_TRUE(in.allocate());
        for (std::uint32_t y = 0; y < c.in_height; ++y)
            for (std::uint32_t x = 0; x < c.in_width * 4; ++x)
                in.data(0)[static_cast<std::ptrdiff_t>(y) * in.linesize(0) + x] = static_cast<std::uint8_t>(random());
        auto one = av::Scaler::create(av::PixelFormat::BGRA, c.in_width, c.in_height, av::PixelFormat::YUV420P,
                                      c.out_width, c.out_height, c.flags);
        auto many = av::Scaler::create(av::PixelFormat::BGRA, c.in_width, c.in_height, av::PixelFormat::YUV420P,
                                       c.out_width, c.out_height, c.flags, c.threads);
        ASSERT_TRUE(one);
        ASSERT_TRUE(many);
        // Both start empty and are allocated by the first run; the second run then writes into the
        // same buffers.
        av::VideoFrame expected;
        av::VideoFrame converted;
        ASSERT_TRUE(one->run(in, expected));
        ASSERT_TRUE(many->run(in, converted));
        EXPECT_EQ(converted.width(), c.out_width);
        EXPECT_EQ(converted.height(), c.out_height);
        EXPECT_EQ(rows_of(converted), rows_of(expected));
        // A second frame into the same output frame.
        for (std::uint32_t x = 0; x < c.in_width * 4; ++x) in.data(0)[x] = static_cast<std::uint8_t>(random());
        // Only the first input row has changed, so the top of the picture shows whether the second
        // run really converted again.
        ASSERT_TRUE(one->run(in, expected));
        ASSERT_TRUE(many->run(in, converted));
        EXPECT_EQ(rows_of(converted), rows_of(expected));
    }
}

TEST(AvbridgeScaler, ThreadedScalerRefusesWhatOneThreadRefuses) {
    auto s = av::Scaler::create(av::PixelFormat::BGRA, 64, 48, av::PixelFormat::YUV420P, 64, 48, av::ScaleFlags::Point, 4);
    ASSERT_TRUE(s);
    // Only the width is wrong. The checks must come before the work is split, with the same error
    // kinds as without threads.
    av::VideoFrame other_size(av::PixelFormat::BGRA, 32, 48);
    ASSERT_TRUE(other_size.allocate());
    av::VideoFrame out;
    EXPECT_EQ(s->run(other_size, out).error(), av::ErrorKind::InputChanged);
    EXPECT_TRUE(out.is_empty());
    av::VideoFrame in(av::PixelFormat::BGRA, 64, 48);
    ASSERT_TRUE(in.allocate());
    auto wrong = picture(av::PixelFormat::YUV420P, 32, 48);
    EXPECT_EQ(s->run(in, wrong).error(), av::ErrorKind::OutputChanged);
    EXPECT_FALSE(av::Scaler::create(av::PixelFormat::None, 64, 48, av::PixelFormat::YUV420P, 64, 48,
                                    av::ScaleFlags::Point, 4));
}

}  // namespace

namespace {

// A 4:2:0 picture of one colour.
av::VideoFrame yuv_picture(av::PixelFormat format, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // The size is fixed at 64 by 48, so chroma is 32 by 24; the loops and row counts below depend
    // on it.
    av::VideoFrame f(format, 64, 48);
    EXPECT_TRUE(f.allocate());
    std::memset(f.data(0), y, static_cast<std::size_t>(f.linesize(0)) * 48);
    if (format == av::PixelFormat::NV12) {
        for (int row = 0; row < 24; ++row)
            for (int x = 0; x < 32; ++x) {
                // NV12 keeps both chroma values in plane 1, U before V for each pair of columns,
                // so the two cannot be set with one memset.
                f.data(1)[row * f.linesize(1) + 2 * x] = u;
                f.data(1)[row * f.linesize(1) + 2 * x + 1] = v;
            }
    } else {
        std::memset(f.data(1), u, static_cast<std::size_t>(f.linesize(1)) * 24);
        std::memset(f.data(2), v, static_cast<std::size_t>(f.linesize(2)) * 24);
    }
    return f;
}

}  // namespace

TEST(AvbridgeColor, TheMatrixIsTheTaggedOneElseTheCommonRuleBySize) {
    struct Case {
        int matrix;
        std::uint32_t height;
        av::YuvMatrix expected;
    };
    constexpr int kUnspecified = 2, kBt709 = 1, kBt470bg = 5, kSmpte170m = 6, kBt2020 = 9;
    // Without a tag the height decides, with the switch between 719 and 720. A tag wins over the
    // height: BT.709 stays BT.709 at 480 rows, and SMPTE 170M stays BT.601 at 1080.
    for (const Case c : {Case{kUnspecified, 480, av::YuvMatrix::Bt601}, Case{kUnspecified, 719, av::YuvMatrix::Bt601},
                         Case{kUnspecified, 720, av::YuvMatrix::Bt709}, Case{kUnspecified, 2160, av::YuvMatrix::Bt709},
                         Case{kBt709, 480, av::YuvMatrix::Bt709}, Case{kSmpte170m, 1080, av::YuvMatrix::Bt601},
                         Case{kBt470bg, 1080, av::YuvMatrix::Bt601}, Case{kBt2020, 480, av::YuvMatrix::Bt2020}}) {
        av::ColorDescription d;
        d.matrix = c.matrix;
        EXPECT_EQ(av::yuv_matrix(d, c.height), c.expected) << c.matrix << " at " << c.height;
    }
    EXPECT_EQ(av::ColorDescription::bt601_limited(), (av::ColorDescription{kSmpte170m, 1, kSmpte170m, kSmpte170m}));
}

// Pure red as BT.709 and as BT.601 (limited range) codes it: each reads as red only with its own
// matrix; into NV12 the BT.709 picture becomes BT.601's values.
TEST(AvbridgeScaler, TheYuvInputIsReadWithTheMatrixItIsSetTo) {
    auto to_rgba = av::Scaler::create(av::PixelFormat::YUV420P, 64, 48, av::PixelFormat::RGBA, 64, 48,
                                      av::ScaleFlags::Point);
    ASSERT_TRUE(to_rgba);
    const auto bt709_red = yuv_picture(av::PixelFormat::YUV420P, 63, 102, 240);
    const auto bt601_red = yuv_picture(av::PixelFormat::YUV420P, 81, 90, 240);
    // Captures the scaler by reference, so each call uses the matrix set last. It returns red,
    // green and blue of the top left pixel, which is enough for a one-colour picture.
    const auto red_of = [&](const av::VideoFrame& in) {
        av::VideoFrame out;
        EXPECT_TRUE(to_rgba->run(in, out));
        return std::vector<int>{out.data(0)[0], out.data(0)[1], out.data(0)[2]};
    };
    // Eight-bit YUV cannot hit pure red exactly, so each channel may be off by up to 3.
    const auto near = [](const std::vector<int>& rgb, const std::vector<int>& expected) {
        for (std::size_t k = 0; k < 3; ++k)
            if (std::abs(rgb[k] - expected[k]) > 3) return false;
        return true;
    };
    EXPECT_TRUE(near(red_of(bt601_red), {255, 0, 0}));
    // With BT.601's factors the BT.709 values give a red of about 1.164 * 47 + 1.596 * 112 = 233,
    // well outside the tolerance.
    EXPECT_FALSE(near(red_of(bt709_red), {255, 0, 0})) << "read as BT.601 by default";
    ASSERT_TRUE(to_rgba->set_yuv_input(av::YuvMatrix::Bt709, false));
    EXPECT_TRUE(near(red_of(bt709_red), {255, 0, 0}));
    // Switching back on the same scaler shows that the setting can be changed between runs and
    // leaves nothing behind.
    ASSERT_TRUE(to_rgba->set_yuv_input(av::YuvMatrix::Bt601, false));
    EXPECT_TRUE(near(red_of(bt601_red), {255, 0, 0}));

    auto to_nv12 = av::Scaler::create(av::PixelFormat::YUV420P, 64, 48, av::PixelFormat::NV12, 64, 48,
                                      av::ScaleFlags::Point);
    ASSERT_TRUE(to_nv12);
    // Only the input side is set to BT.709; the output is still expected in BT.601.
    ASSERT_TRUE(to_nv12->set_yuv_input(av::YuvMatrix::Bt709, false));
    av::VideoFrame nv12;
    ASSERT_TRUE(to_nv12->run(bt709_red, nv12));
    // Luma goes from 63 to 81 and U from 102 to 90, while V stays at 240. Copying the planes
    // across, tempting with equal size and subsampling, would fail here.
    EXPECT_NEAR(nv12.data(0)[0], 81, 2);
    EXPECT_NEAR(nv12.data(1)[0], 90, 2);
    EXPECT_NEAR(nv12.data(1)[1], 240, 2);
}
