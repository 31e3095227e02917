#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenda::avbridge {

// The layer's pixel formats. Members map to FFmpeg through its AV_PIX_FMT_* symbols; the
// aliases (RGB32 ... AYUV64) share the value of their little-endian form and are never
// produced from an FFmpeg value.
enum class PixelFormat : std::uint16_t {
#define X(member, symbol, alias) member,
#include <quenda/avbridge/detail/pixel_formats.inc>
#undef X
};

namespace pixel_format {
// FFmpeg's AVPixelFormat value of the member.
int to_ffmpeg(PixelFormat format);
// The member whose value it is; a value without member (hardware formats, newer formats,
// AV_PIX_FMT_NB, anything out of range) gives None.
PixelFormat from_ffmpeg(int value);
// The member's name as declared ("YUV420P", "MonoWhite").
std::string_view name(PixelFormat format);
}  // namespace pixel_format

enum class SampleType : std::uint8_t { None, U8, I16, I32, I64, F32, F64 };
enum class SampleLayout : std::uint8_t { Packed, Planar };

// A sample type with its layout; None has no layout of its own.
struct SampleFormat {
    SampleType type = SampleType::None;
    SampleLayout layout = SampleLayout::Packed;

    static constexpr SampleFormat none() { return {}; }
    static constexpr SampleFormat packed(SampleType t) { return {t, SampleLayout::Packed}; }
    static constexpr SampleFormat planar(SampleType t) { return {t, SampleLayout::Planar}; }

    [[nodiscard]] bool is_none() const { return type == SampleType::None; }
    [[nodiscard]] bool is_planar() const { return type != SampleType::None && layout == SampleLayout::Planar; }

    // FFmpeg's AVSampleFormat value (-1 for None).
    [[nodiscard]] int to_ffmpeg() const;
    // Unknown values give None.
    static SampleFormat from_ffmpeg(int value);
    // FFmpeg's own name ("flt", "s16p"), as filter arguments take it; empty for None.
    [[nodiscard]] std::string ffmpeg_name() const;
    // "F32(Packed)", "I16(Planar)", "None".
    [[nodiscard]] std::string debug_name() const;
    // Bytes of one sample value (4 for F32); 0 for None.
    [[nodiscard]] int bytes_per_sample() const;

    friend constexpr bool operator==(const SampleFormat& a, const SampleFormat& b) {
        return a.type == b.type && (a.type == SampleType::None || a.layout == b.layout);
    }
};

enum class MediaType : std::int8_t { Unknown, Video, Audio, Data, Subtitle, Attachment };

namespace media_type {
// The member's position minus one (AVMediaType).
constexpr int to_ffmpeg(MediaType t) { return static_cast<int>(t) - 1; }
MediaType from_ffmpeg(int value);
}  // namespace media_type

// FFmpeg's AVCodecID, kept as it is: conversions are the identity, also for values the
// layer has no name for.
struct CodecId {
    int value = 0;

    static constexpr CodecId from_ffmpeg(int id) { return {id}; }
    [[nodiscard]] constexpr int to_ffmpeg() const { return value; }

    static CodecId none();
    static CodecId h264();
    static CodecId aac();
    static CodecId pcm_f32le();
    static CodecId png();
    static CodecId mjpeg();
    // FFmpeg's short name ("h264").
    [[nodiscard]] std::string name() const;

    friend constexpr bool operator==(const CodecId&, const CodecId&) = default;
};

}  // namespace quenda::avbridge
