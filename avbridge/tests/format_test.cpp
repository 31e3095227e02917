/*
 * Checks the value types that mirror FFmpeg's: pixel and sample formats, media types, codec ids,
 * channel layouts and dictionaries. Most tests convert to FFmpeg's number and back, and look at
 * what happens to values that have no counterpart. The channel layout tests also deal with memory,
 * since custom layouts own an allocated map that has to be copied and released properly. The
 * dictionary test covers replacing, looking up and listing entries.
 */
#include <quenda/avbridge/channel_layout.hpp>
#include <quenda/avbridge/dictionary.hpp>
#include <quenda/avbridge/format.hpp>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

namespace {

namespace av = quenda::avbridge;
namespace pf = quenda::avbridge::pixel_format;
using av::PixelFormat;

TEST(AvbridgePixelFormat, NamedFormatsMapToTheirSymbols) {
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::RGBA), AV_PIX_FMT_RGBA);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::BGRA), AV_PIX_FMT_BGRA);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::NV12), AV_PIX_FMT_NV12);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::None), AV_PIX_FMT_NONE);
    // FFmpeg's name 0RGB starts with a digit, which no C++ enumerator can, so the member is spelt
    // with a Z.
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::ZRGB), AV_PIX_FMT_0RGB);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::DRM_PRIME), AV_PIX_FMT_DRM_PRIME);
    EXPECT_EQ(pf::from_ffmpeg(AV_PIX_FMT_RGBA), PixelFormat::RGBA);
    EXPECT_EQ(pf::from_ffmpeg(AV_PIX_FMT_BGRA), PixelFormat::BGRA);
    EXPECT_EQ(pf::from_ffmpeg(AV_PIX_FMT_YUV420P), PixelFormat::YUV420P);
    EXPECT_EQ(pf::from_ffmpeg(AV_PIX_FMT_NONE), PixelFormat::None);
}

TEST(AvbridgePixelFormat, AliasesShareTheLittleEndianValueAndAreNeverProduced) {
    // The alias names a 32-bit word, and on a little-endian machine the bytes of that word lie in
    // memory as B, G, R, A.
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::RGB32), AV_PIX_FMT_BGRA);
    // The way back yields BGRA, not the alias, so code that compares formats after a round trip
    // has to expect the plain member.
    EXPECT_EQ(pf::from_ffmpeg(pf::to_ffmpeg(PixelFormat::RGB32)), PixelFormat::BGRA);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::RGB32_1), AV_PIX_FMT_ABGR);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::BGR32), AV_PIX_FMT_RGBA);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::BGR32_1), AV_PIX_FMT_ARGB);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::ZRGB32), AV_PIX_FMT_BGR0);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::ZBGR32), AV_PIX_FMT_RGB0);
    // Aliases of formats wider than 8 bits stand for the little-endian variant in the same way.
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::GRAY16), AV_PIX_FMT_GRAY16LE);
    EXPECT_EQ(pf::from_ffmpeg(AV_PIX_FMT_GRAY16LE), PixelFormat::GRAY16LE);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::YUV420P10), AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::AYUV64), AV_PIX_FMT_AYUV64LE);
}

TEST(AvbridgePixelFormat, ValuesWithoutMemberGiveNone) {
    // VAAPI converts out but its value is not read back.
    EXPECT_EQ(pf::to_ffmpeg(PixelFormat::VAAPI), AV_PIX_FMT_VAAPI);
    // Besides real formats without a readable member, the list holds numbers outside FFmpeg's
    // range on both sides, which have to give None as well.
    const int no_member[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_D3D11VA_VLD, AV_PIX_FMT_CUDA,   AV_PIX_FMT_XVMC,
                             AV_PIX_FMT_GRAY12BE, AV_PIX_FMT_GRAY12LE, AV_PIX_FMT_D3D11, AV_PIX_FMT_OPENCL,
                             AV_PIX_FMT_P416LE, AV_PIX_FMT_NB, 100000, -2};
    for (const int v : no_member) EXPECT_EQ(pf::from_ffmpeg(v), PixelFormat::None) << v;
}

TEST(AvbridgePixelFormat, EveryFFmpegValueMapsToItsMemberOrNone) {
    int named = 0;
    // Starts at -1 so that FFmpeg's own "none" is covered too.
    for (int v = -1; v < AV_PIX_FMT_NB; ++v) {
        const PixelFormat m = pf::from_ffmpeg(v);
        if (m == PixelFormat::None) continue;
        ++named;
        // A number that produced a member has to come back from that member unchanged, which rules
        // out two numbers sharing one member.
        EXPECT_EQ(pf::to_ffmpeg(m), v) << pf::name(m);
    }
    // 230 members less 55 aliases, None and VAAPI.
    EXPECT_EQ(named, 173);
}

TEST(AvbridgePixelFormat, Names) {
    EXPECT_EQ(pf::name(PixelFormat::None), "None");
    EXPECT_EQ(pf::name(PixelFormat::MonoWhite), "MonoWhite");
    EXPECT_EQ(pf::name(PixelFormat::NV12), "NV12");
    EXPECT_EQ(pf::name(PixelFormat::DRM_PRIME), "DRM_PRIME");
}

TEST(AvbridgeSampleFormat, TableAndNames) {
    struct Case {
        av::SampleFormat format;
        int value;
        const char* debug;
    };
    const Case cases[] = {
        {av::SampleFormat::none(), AV_SAMPLE_FMT_NONE, "None"},
        {av::SampleFormat::packed(av::SampleType::U8), AV_SAMPLE_FMT_U8, "U8(Packed)"},
        {av::SampleFormat::planar(av::SampleType::I16), AV_SAMPLE_FMT_S16P, "I16(Planar)"},
        {av::SampleFormat::packed(av::SampleType::I64), AV_SAMPLE_FMT_S64, "I64(Packed)"},
        {av::SampleFormat::packed(av::SampleType::F32), AV_SAMPLE_FMT_FLT, "F32(Packed)"},
        {av::SampleFormat::planar(av::SampleType::F32), AV_SAMPLE_FMT_FLTP, "F32(Planar)"},
        {av::SampleFormat::planar(av::SampleType::F64), AV_SAMPLE_FMT_DBLP, "F64(Planar)"},
    };
    // Each row is checked from format to number, from number to format, and for its debug text.
    for (const auto& c : cases) {
        EXPECT_EQ(c.format.to_ffmpeg(), c.value) << c.debug;
        EXPECT_EQ(av::SampleFormat::from_ffmpeg(c.value), c.format) << c.debug;
        EXPECT_EQ(c.format.debug_name(), c.debug);
    }
    // FFmpeg's own short name, which filter arguments use, differs from the debug text
    // "F32(Packed)".
    EXPECT_EQ(av::SampleFormat::packed(av::SampleType::F32).ffmpeg_name(), "flt");
    // An unknown number becomes none() and is not kept.
    EXPECT_EQ(av::SampleFormat::from_ffmpeg(12345), av::SampleFormat::none());
}

TEST(AvbridgeMediaType, PositionMinusOne) {
    // The number is the member's position less one, so Unknown at position 0 gives -1 and
    // Attachment at position 5 gives 4.
    EXPECT_EQ(av::media_type::to_ffmpeg(av::MediaType::Unknown), -1);
    EXPECT_EQ(av::media_type::to_ffmpeg(av::MediaType::Video), 0);
    EXPECT_EQ(av::media_type::to_ffmpeg(av::MediaType::Attachment), 4);
    EXPECT_EQ(av::media_type::from_ffmpeg(1), av::MediaType::Audio);
    // 9 lies past the last media type and is turned into Unknown before any cast.
    EXPECT_EQ(av::media_type::from_ffmpeg(9), av::MediaType::Unknown);
}

TEST(AvbridgeCodecId, IdentityAlsoForUnnamedValues) {
    // Codec ids are carried as plain numbers, so one without a name survives the round trip,
    // unlike an unknown sample or pixel format.
    EXPECT_EQ(av::CodecId::from_ffmpeg(987654).to_ffmpeg(), 987654);
    EXPECT_EQ(av::CodecId::h264().to_ffmpeg(), AV_CODEC_ID_H264);
    EXPECT_EQ(av::CodecId::h264().name(), "h264");
}

TEST(AvbridgeChannelLayout, DefaultsForCounts) {
    const auto stereo = av::ChannelLayout::default_for_channels(2);
    EXPECT_EQ(stereo.order(), av::ChannelOrder::Native);
    EXPECT_EQ(stereo.mask(), AV_CH_LAYOUT_STEREO);
    EXPECT_EQ(stereo.describe().value(), "stereo");
    const auto mono = av::ChannelLayout::default_for_channels(1);
    EXPECT_EQ(mono.mask(), AV_CH_LAYOUT_MONO);
    EXPECT_EQ(mono.describe().value(), "mono");
    // The default for six channels is the layout FFmpeg calls 5.1.
    EXPECT_EQ(av::ChannelLayout::default_for_channels(6).describe().value(), "5.1");
    // No default for 9 channels: an unspecified layout of that many.
    const auto nine = av::ChannelLayout::default_for_channels(9);
    EXPECT_EQ(nine.order(), av::ChannelOrder::Unspecified);
    // The count is kept even though the layout does not say which channels they are.
    EXPECT_EQ(nine.channels(), 9);
}

AVChannelLayout custom_layout(int channels) {
    // Builds a custom layout whose map comes from FFmpeg's allocator, because
    // av_channel_layout_uninit() frees it with the matching call. The caller owns the result and
    // has to release it that way.
    AVChannelLayout raw{};
    raw.order = AV_CHANNEL_ORDER_CUSTOM;
    raw.nb_channels = channels;
    raw.u.map = static_cast<AVChannelCustom*>(av_calloc(static_cast<std::size_t>(channels), sizeof(AVChannelCustom)));
    // Reverse order, so FFmpeg cannot name it and spells every channel out.
    for (int i = 0; i < channels; ++i) raw.u.map[i].id = static_cast<AVChannel>(channels - 1 - i);
    // For 4 channels the ids are 3, 2, 1, 0.
    return raw;
}

TEST(AvbridgeChannelLayout, LongDescriptionsComeOutWhole) {
    AVChannelLayout raw = custom_layout(16);
    char expected[1024] = {};
    // FFmpeg writes the reference text itself into a buffer with ample room. The length check that
    // follows makes sure the text is long enough for the comparison to mean something.
    const int n = av_channel_layout_describe(&raw, expected, sizeof expected);
    ASSERT_GT(n, 64);
    EXPECT_EQ(av::ChannelLayout::from_raw(raw).describe().value(), expected);
    // The layout under test was only built from raw, so the test still has to release the map.
    av_channel_layout_uninit(&raw);
}

TEST(AvbridgeChannelLayout, CopiesOfCustomLayoutsOutliveTheirSource) {
    AVChannelLayout raw = custom_layout(4);
    auto layout = av::ChannelLayout::from_raw(raw);
    // The source map is freed before anything is read from the layout, so the checks below hold
    // only if from_raw() copied the map and not just the pointer to it.
    av_channel_layout_uninit(&raw);
    const auto copy = layout;
    // Overwriting the first layout gives up its map as well; the copy has to have one of its own.
    layout = av::ChannelLayout::default_for_channels(1);
    EXPECT_EQ(copy.order(), av::ChannelOrder::Custom);
    // The first entry of the reversed map of 4 is 4 - 1 - 0 = 3.
    EXPECT_EQ(copy.raw().u.map[0].id, 3);
    EXPECT_EQ(copy.channels(), 4);
}

TEST(AvbridgeDictionary, SetReplacesAndListsEntries) {
    av::Dictionary d;
    EXPECT_TRUE(d.empty());
    d.set("movflags", "faststart");
    // Setting a key again replaces its value and adds no second entry, so three calls leave two
    // entries.
    d.set("movflags", "frag_keyframe+empty_moov");
    d.set("brand", "isom");
    EXPECT_EQ(d.size(), 2);
    EXPECT_EQ(d.get("movflags"), "frag_keyframe+empty_moov");
    // A missing key gives nullopt, which stays distinct from a key set to an empty value.
    EXPECT_EQ(d.get("missing"), std::nullopt);
    const auto entries = d.entries();
    ASSERT_EQ(entries.size(), 2u);
    // The entry added last is listed last.
    EXPECT_EQ(entries[1].first, "brand");
}

}  // namespace
