/*
 * Translates sample formats, media types and codec ids between the library's own types and
 * FFmpeg's numbers. One constant table serves both directions for sample formats: outgoing calls
 * find a row by sample type and then pick its packed or planar column, while incoming numbers are
 * searched for in both columns. The name and size queries go through the same outgoing conversion,
 * so they agree with it.
 */
#include <quenda/avbridge/format.hpp>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
#include <libavutil/samplefmt.h>
}

#include <array>
#include <utility>

namespace quenda::avbridge {
namespace {

struct Row {
    SampleType type;
    AVSampleFormat packed;
    AVSampleFormat planar;
    std::string_view name;
};

constexpr std::array kRows{
    Row{SampleType::U8, AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_U8P, "U8"},
    Row{SampleType::I16, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, "I16"},
    Row{SampleType::I32, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P, "I32"},
    Row{SampleType::I64, AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_S64P, "I64"},
    Row{SampleType::F32, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLTP, "F32"},
    Row{SampleType::F64, AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_DBLP, "F64"},
};

const Row* row(SampleType t) {
    for (const auto& r : kRows)
        if (r.type == t) return &r;
    return nullptr;
}

}  // namespace

int SampleFormat::to_ffmpeg() const {
    const auto* r = row(type);
    // A type without a row gives AV_SAMPLE_FMT_NONE whatever the layout says.
    if (!r) return AV_SAMPLE_FMT_NONE;
    return layout == SampleLayout::Planar ? r->planar : r->packed;
}

SampleFormat SampleFormat::from_ffmpeg(int value) {
    for (const auto& r : kRows) {
        if (r.packed == value) return packed(r.type);
        if (r.planar == value) return planar(r.type);
    }
    // AV_SAMPLE_FMT_NONE and numbers in neither column end here, so 12345 becomes none().
    return none();
}

std::string SampleFormat::ffmpeg_name() const {
    const char* n = av_get_sample_fmt_name(static_cast<AVSampleFormat>(to_ffmpeg()));
    // FFmpeg returns null for a format it has no name for, and a std::string must not be built
    // from null.
    return n ? n : "";
}

std::string SampleFormat::debug_name() const {
    const auto* r = row(type);
    if (!r) return "None";
    return std::string(r->name) + (layout == SampleLayout::Planar ? "(Planar)" : "(Packed)");
}

int SampleFormat::bytes_per_sample() const {
    if (is_none()) return 0;
    return av_get_bytes_per_sample(static_cast<AVSampleFormat>(to_ffmpeg()));
}

namespace media_type {
MediaType from_ffmpeg(int value) {
    if (value < AVMEDIA_TYPE_VIDEO || value > AVMEDIA_TYPE_ATTACHMENT) return MediaType::Unknown;
    // MediaType sits one above FFmpeg's numbering, so video 0 becomes 1 and attachment 4 becomes
    // 5. The range check has to come first, or the cast would make values that are no member.
    return static_cast<MediaType>(value + 1);
}
}  // namespace media_type

CodecId CodecId::none() { return {AV_CODEC_ID_NONE}; }
CodecId CodecId::h264() { return {AV_CODEC_ID_H264}; }
CodecId CodecId::aac() { return {AV_CODEC_ID_AAC}; }
CodecId CodecId::pcm_f32le() { return {AV_CODEC_ID_PCM_F32LE}; }
CodecId CodecId::png() { return {AV_CODEC_ID_PNG}; }
CodecId CodecId::mjpeg() { return {AV_CODEC_ID_MJPEG}; }

std::string CodecId::name() const { return avcodec_get_name(static_cast<AVCodecID>(value)); }

}  // namespace quenda::avbridge
