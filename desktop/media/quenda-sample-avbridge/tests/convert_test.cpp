/*
 * Checks that converted frames point at the sample's own memory, keep it alive and describe it
 * correctly. Two small in-memory samples stand in for real producers and expose their storage, so
 * that tests can compare addresses and not just contents. The video tests go on to real FFmpeg
 * calls for reference counting and a PNG round trip. The remaining tests cover audio frame counts,
 * channel layouts and the one accepted sample format.
 */
#include <quenda/avbridge/codec.hpp>
#include <quenda/sample_avbridge/convert.hpp>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

namespace {

namespace av = quenda::avbridge;
using namespace quenda::sample;
using namespace quenda::sample_avbridge;
using quenda::time::Time;

// A video sample over byte vectors. Plane i uses stride i, so there must be at least as many
// strides as planes; nothing here checks that.
class MemorySample : public NativeVideoSample {
public:
    MemorySample(std::uint32_t w, std::uint32_t h, VideoSampleFormat f, std::vector<std::vector<std::uint8_t>> planes,
                 std::vector<std::uint32_t> strides)
        : w_(w), h_(h), f_(f), planes_(std::move(planes)), strides_(std::move(strides)) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    // A real time value, yet the converted frame is expected to have no timestamp.
    Time time() const override { return {0, 30}; }
    std::unique_ptr<VideoSampleData> data() const override { return std::make_unique<Data>(*this); }
    const std::vector<std::vector<std::uint8_t>>& bytes() const { return planes_; }

private:
    // Borrows the sample by reference and returns spans into its vectors, so it is valid only
    // while the sample lives. The lifetime test depends on the frame holding both.
    struct Data : VideoSampleData {
        explicit Data(const MemorySample& s) : s(s) {}
        VideoSamplePlanes planes() const override {
            VideoSamplePlanes out{s.f_, {}};
            for (std::size_t i = 0; i < s.planes_.size(); ++i) out.planes.push_back({s.planes_[i], s.strides_[i]});
            return out;
        }
        // The pixels lie in ordinary memory, not in a pool buffer.
        std::optional<SharedSampleData> shared_data() const override { return std::nullopt; }
        const MemorySample& s;
    };
    std::uint32_t w_, h_;
    VideoSampleFormat f_;
    std::vector<std::vector<std::uint8_t>> planes_;
    std::vector<std::uint32_t> strides_;
};

// The stride of 80 is wider than the 64-byte rows, so a conversion that worked out the stride from
// the width would fail. NV12 has a full-height brightness plane of 48 rows and a colour plane of
// 24, and the third slot must stay empty.
TEST(VideoSampleToFrame, Nv12PointsAtTheSamplePlanes) {
    auto s = std::make_shared<MemorySample>(
        64, 48, VideoSampleFormat::NV12,
        std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(80 * 48), std::vector<std::uint8_t>(80 * 24)},
        std::vector<std::uint32_t>{80, 80});
    const auto frame = video_sample_to_av_frame(s);
    EXPECT_EQ(frame.raw_format(), AV_PIX_FMT_NV12);
    EXPECT_EQ(frame.data(0), s->bytes()[0].data());
    EXPECT_EQ(frame.data(1), s->bytes()[1].data());
    EXPECT_EQ(frame.data(2), nullptr);
    EXPECT_EQ(frame.linesize(0), 80);
    EXPECT_EQ(frame.linesize(1), 80);
    EXPECT_EQ(frame.linesize(2), 0);
    EXPECT_EQ(frame.width(), 64u);
    EXPECT_EQ(frame.height(), 48u);
    EXPECT_EQ(frame.pts(), AV_NOPTS_VALUE);
}

TEST(VideoSampleToFrame, TheFrameHoldsTheSampleReadOnly) {
    auto s = std::make_shared<MemorySample>(2, 2, VideoSampleFormat::BGRA,
                                            std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(16, 7)},
                                            std::vector<std::uint32_t>{8});
    // A weak pointer sees when the sample is destroyed without keeping it alive itself.
    std::weak_ptr<MemorySample> watch = s;
    auto frame = video_sample_to_av_frame(s);
    // After this the frame is the sample's only owner.
    s.reset();
    EXPECT_FALSE(watch.expired());
    // FFmpeg must see the frame as not writable, so that code asking for a writable frame makes a
    // copy and leaves the sample untouched.
    EXPECT_EQ(av_frame_is_writable(frame.raw()), 0);
    // A reference shares the pixels instead of copying them.
    AVFrame* ref = av_frame_alloc();
    ASSERT_EQ(av_frame_ref(ref, frame.raw()), 0);
    EXPECT_EQ(ref->data[0], frame.data(0));
    // Drops the first frame. The sample must live on through the second reference and go away only
    // when that one is freed.
    frame = av::VideoFrame();
    EXPECT_FALSE(watch.expired());
    av_frame_free(&ref);
    EXPECT_TRUE(watch.expired());
}

// FFmpeg reads the pixels straight from the sample: an RGBA frame survives a PNG round trip.
TEST(VideoSampleToFrame, EncodesThroughFFmpeg) {
    std::vector<std::uint8_t> rgba(4 * 4 * 4);
    // The 64 values run from 0 to 189 without wrapping, so each byte is different and swapped
    // channels or shifted rows would show.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 3);
    auto s = std::make_shared<MemorySample>(4, 4, VideoSampleFormat::RGBA, std::vector<std::vector<std::uint8_t>>{rgba},
                                            std::vector<std::uint32_t>{16});
    auto frame = video_sample_to_av_frame(s);
    // The conversion leaves the timestamp unset, so the test supplies one before encoding.
    frame.set_pts(0);
    auto ctx = av::CodecContext::new_with_codec(*av::find_encoder(av::CodecId::png()));
    ctx.set_width(4);
    ctx.set_height(4);
    ctx.set_pixel_format(av::PixelFormat::RGBA);
    ctx.set_time_base({1, 30});
    auto enc = std::move(ctx).open();
    ASSERT_TRUE(enc) << enc.error().text();
    ASSERT_TRUE(enc->send_frame(frame));
    av::Packet packet;
    // Expects the packet right after a single frame, with no flush in between.
    ASSERT_TRUE(enc->receive_packet(packet));

    auto dctx = av::CodecContext::new_with_codec(*av::find_decoder(av::CodecId::png()));
    auto dec = std::move(dctx).open_video_decoder();
    ASSERT_TRUE(dec) << dec.error().text();
    ASSERT_TRUE(dec->send_packet(packet));
    av::VideoFrame decoded;
    ASSERT_TRUE(dec->receive_frame(decoded));
    ASSERT_EQ(decoded.format(), av::PixelFormat::RGBA);
    // The decoder may pad its rows, so decoded bytes are found through its own line size, while
    // the source rows are exactly 16 bytes apart. Padding is never compared.
    for (int row = 0; row < 4; ++row)
        for (int b = 0; b < 16; ++b)
            EXPECT_EQ(decoded.data(0)[row * decoded.linesize(0) + b], rgba[static_cast<std::size_t>(row * 16 + b)]);
}

// An audio sample over a float vector at a fixed 48000 Hz. The layout must have at least one
// channel, because the frame count divides by it. Data views point into the vector, so the sample
// has to outlive them.
class FloatSample : public NativeAudioSample {
public:
    FloatSample(std::vector<float> v, ChannelLayout layout) : v_(std::move(v)), layout_(layout) {}
    void prepare() const override {}
    std::uint32_t sample_rate() const override { return 48000; }
    ChannelLayout channel_layout() const override { return layout_; }
    Time time() const override { return {0, 48000}; }
    std::uint64_t frame_count() const override { return v_.size() / layout_.channels(); }
    std::unique_ptr<AudioSampleData> data() const override { return std::make_unique<SliceAudioSampleData>(v_); }
    const float* values() const { return v_.data(); }

private:
    std::vector<float> v_;
    ChannelLayout layout_;
};

// 960 values in two channels make 480 frames, and at 4 bytes each they fill 3840 bytes. Packed
// audio uses a single plane, so the second line size is zero.
TEST(AudioSampleToFrame, StereoBlockOf960Values) {
    auto s = std::make_shared<FloatSample>(std::vector<float>(960, 0.5f), ChannelLayout::stereo());
    const auto frame = audio_sample_to_av_frame(s);
    EXPECT_EQ(frame.samples(), 480);
    EXPECT_EQ(frame.raw_format(), AV_SAMPLE_FMT_FLT);
    EXPECT_EQ(frame.linesize(0), 3840);
    EXPECT_EQ(frame.linesize(1), 0);
    EXPECT_EQ(frame.rate(), 48000u);
    EXPECT_EQ(frame.channel_layout().mask(), AV_CH_LAYOUT_STEREO);
    EXPECT_EQ(reinterpret_cast<const float*>(frame.data(0)), s->values());
    EXPECT_EQ(frame.packed_f32().size(), 960u);
}

// 601 is not a multiple of 6: the frame count rounds down to 100 and the last value belongs to no
// frame.
TEST(AudioSampleToFrame, OtherLayoutDividesByItsCount) {
    auto s = std::make_shared<FloatSample>(std::vector<float>(601), ChannelLayout::other(6));
    const auto frame = audio_sample_to_av_frame(s);
    EXPECT_EQ(frame.samples(), 100);
    EXPECT_EQ(frame.channels(), 6);
}

TEST(ChannelLayoutFromAv, ByChannelCount) {
    EXPECT_EQ(channel_layout_from_av(default_channel_layout(1)).value(), ChannelLayout::mono());
    EXPECT_EQ(channel_layout_from_av(default_channel_layout(2)).value(), ChannelLayout::stereo());
    EXPECT_EQ(channel_layout_from_av(default_channel_layout(6)).value(), ChannelLayout::other(6));
    // A default-constructed layout has no channels, which makes it the failing case.
    const auto none = channel_layout_from_av(av::ChannelLayout());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Unsupported channel layout: 0");
}

TEST(CheckSampleFormat, OnlyPackedFloat) {
    EXPECT_TRUE(check_av_sample_format(av::SampleFormat::packed(av::SampleType::F32)));
    // Each entry breaks the rule in its own way: the right type but planar, packed with another
    // type, and no format at all.
    for (const auto f : {av::SampleFormat::planar(av::SampleType::F32), av::SampleFormat::packed(av::SampleType::I16),
                         av::SampleFormat::packed(av::SampleType::F64), av::SampleFormat::none()}) {
        const auto st = check_av_sample_format(f);
        ASSERT_FALSE(st) << f.debug_name();
        EXPECT_EQ(st.error().message(), "Unsupported format");
    }
}

}  // namespace
