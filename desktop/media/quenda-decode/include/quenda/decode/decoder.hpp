#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/shared_pool/producer.hpp>

namespace quenda::decode {

enum class DecoderBackend : std::uint8_t { Auto = 0, FFmpeg = 1, MediaFoundation = 2 };
enum class DecodeStreams : std::uint8_t { VideoOnly = 0, AudioOnly = 1, Both = 2 };

struct AudioChannels {
    enum class Kind : std::uint8_t { Mono = 0, Stereo = 1, Custom = 2 };
    Kind kind = Kind::Mono;
    std::uint32_t count = 1;

    static constexpr AudioChannels mono() { return {Kind::Mono, 1}; }
    static constexpr AudioChannels stereo() { return {Kind::Stereo, 2}; }
    static constexpr AudioChannels custom(std::uint32_t n) { return {Kind::Custom, n}; }
    [[nodiscard]] constexpr std::uint32_t channels() const {
        return kind == Kind::Mono ? 1 : kind == Kind::Stereo ? 2 : count;
    }
};

// Called on the decoding thread before each read of the file and between the steps of the work
// on it: how often tells whether the decoding moves on (a drive that holds a read stops the
// calls). True stops the decoding: its next read fails as interrupted. Only the FFmpeg decoder
// calls it.
using ReadWatch = std::function<bool()>;

// What the caller accepts as video output.
struct VideoDecodeOptions {
    // A set: the order does not matter.
    std::vector<sample::VideoSampleFormat> formats{sample::VideoSampleFormat::NV12, sample::VideoSampleFormat::BGRA,
                                                   sample::VideoSampleFormat::RGBA};
    // Upper bound for the longer side of decoded frames; frames are only made smaller.
    std::optional<std::uint32_t> max_dimension;
};

struct DecoderOptions {
    std::filesystem::path path;
    VideoDecodeOptions video;
    // When present, every decoded video frame is handed out in a buffer of this pool.
    std::shared_ptr<shared_pool::ProducerPool> shared_pool;
    AudioChannels audio_channels = AudioChannels::mono();
    std::uint32_t audio_sample_rate = 44100;
    DecoderBackend backend = DecoderBackend::Auto;
    DecodeStreams streams = DecodeStreams::Both;
    ReadWatch read_watch{};
};

struct DecodedVideo {
    sample::VideoSampleRef sample;
};
struct DecodedAudio {
    sample::AudioSampleRef sample;
};
using DecodedSample = std::variant<DecodedVideo, DecodedAudio>;

// A decoder owned by one caller and used by one thread at a time. Samples it hands out
// stay valid after it is gone.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Position in seconds.
    virtual base::Status seek(double position) = 0;
    // The next sample, or nothing when the media has no further samples.
    virtual base::Result<std::optional<DecodedSample>> read_sample() = 0;
    // Seconds, as measured when the decoder was opened.
    [[nodiscard]] virtual base::Result<double> duration() const = 0;
    // A few lines about the decoder at info level.
    virtual void log_diagnostics() const = 0;
};

// Picks the implementation: FFmpeg for audio-only decoding and for every file whose
// extension is not exactly "mp4" or "mov"; the platform decoder otherwise (or as the
// backend says). No fallback: the chosen decoder's opening error is returned.
base::Result<std::unique_ptr<Decoder>> open_decoder(DecoderOptions options);

struct MediaProbe {
    // Seconds; 0 when the container does not know it.
    double duration = 0;
    bool has_video = false;
    bool has_audio = false;
};

base::Result<MediaProbe> probe_media(const std::filesystem::path& path, ReadWatch watch = {});
base::Result<double> probe_duration(const std::filesystem::path& path);

// The size of decoded frames under `max_dimension`: the longer side brought down to it,
// the other in proportion, truncated; never enlarged.
std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::optional<std::uint32_t> max_dimension);

}  // namespace quenda::decode
