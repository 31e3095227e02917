#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <quenda/base/error.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::encode {

enum class AudioCodec : std::uint8_t { Aac = 0, Wav = 1 };
// "Aac", "Wav".
std::string_view debug_name(AudioCodec codec);

// The user's preferred video encoder (a setting); callers turn it into
// `prefers_hardware_encoder`.
enum class VideoEncoderKind : std::uint8_t { Hardware = 0, HardwareLegacy = 1 };

struct EncoderOptions {
    // Created or overwritten; its extension chooses the container (".mp4", ".mov", ".wav").
    std::filesystem::path path;
    // When 0 or more: the file, created and opened for writing by the caller (who keeps this
    // descriptor), is written through it and `path` only names it; a name swapped after the
    // open never redirects the writes.
    int fd = -1;
    // Filled by the callers; the FFmpeg encoder does not read it.
    bool prefers_hardware_encoder = false;
    bool video = false;
    // Fragmented MP4/MOV: every finished fragment stays readable if the file is never
    // finished. The video is then also encoded for recovery: a key frame at least every
    // 2 seconds of media time, no encoder delay, and each packet written through at once.
    bool fragmented = false;
    // 0, 1 or 2: the bit rates of `video_bit_rate` and `audio_bit_rate`.
    std::uint8_t quality_level = 2;
    // Constant-rate video (exports): the video samples' times are frame indices over this
    // rate, and the stream is written with time base 1/rate and this frame rate. Absent, the
    // samples' own times are kept to 1/120 s (recordings).
    std::optional<std::uint32_t> frame_rate;
    // No audio stream when absent.
    std::optional<AudioCodec> audio;
    // Where the source of the video ends (seconds, in the video samples' clock): the last
    // frame lasts until then, as long as the source held it. Absent (or not after the last
    // frame), the last frame lasts as `last_frame_length` says.
    std::optional<double> video_end;
    // How long the newest frame lasts while no later one has come (seconds): a recording's
    // last frame ends that long after its own time, where the recording's end time puts the
    // source's end, whatever the gap before it. Earlier frames still last until the next.
    // Absent, the newest frame lasts as long as the gap before it.
    std::optional<double> last_frame_length = std::nullopt;
};

// Bits per second by quality level (levels above 2 count as 2).
std::int64_t video_bit_rate(std::uint8_t quality_level);
std::int64_t audio_bit_rate(std::uint8_t quality_level);

// Writes one media file from samples. Each stream's samples arrive in presentation order;
// streams are created from their first samples. Used by one thread at a time; dropping it
// without `finish` leaves the file as far as it was written (no trailer).
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual base::Status send_video_sample(sample::VideoSampleRef sample) = 0;
    virtual base::Status send_audio_sample(sample::AudioSampleRef sample) = 0;
    // Drains the codecs and writes the trailer.
    virtual base::Status finish() = 0;
};

base::Result<std::unique_ptr<Encoder>> create_encoder(EncoderOptions options);

}  // namespace quenda::encode
