#include <quenda/muxer/muxer.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <quenda/base/quoted.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/log/log.hpp>
#include <quenda/time/time.hpp>

#include "mux_with.hpp"

namespace quenda::muxer {
namespace {

constexpr const char* kTarget = "quenda_muxer";


// One input: its decoder, its offset and at most one sample read ahead.
template <class Ref>
struct Reader {
    // The input as its errors name it ("audio input" and the quoted path).
    std::string name;
    std::unique_ptr<decode::Decoder> decoder;
    double start_offset = 0;
    time::Duration offset;
    std::optional<Ref> ahead;
};

time::Duration offset_duration(double offset) {
    const auto nanos = static_cast<std::uint64_t>(std::llround(offset * 1e9));
    return time::Duration::from_nanos(nanos);
}

// The next sample of the kind the reader wants, at or after its offset, re-timed so that
// the offset is time 0; nothing at the end of the input.
template <class Wanted, class Ref, class Retime>
base::Result<std::optional<Ref>> read_next(Reader<Ref>& reader, Retime retime) {
    while (true) {
        auto next = reader.decoder->read_sample();
        if (!next) return base::fail(std::move(next.error()).context("Failed to read " + reader.name));
        if (!*next) return std::optional<Ref>{};
        auto* wanted = std::get_if<Wanted>(&**next);
        if (!wanted) continue;
        const time::Time t = wanted->sample->time();
        if (t.as_seconds() < reader.start_offset) continue;
        auto moved = t.checked_sub_duration(reader.offset);
        if (!moved) return base::fail(std::move(moved.error()).context("Failed to read " + reader.name));
        return std::optional<Ref>(retime(std::move(wanted->sample), *moved));
    }
}

base::Result<std::optional<sample::VideoSampleRef>> read_next_video_sample(Reader<sample::VideoSampleRef>& reader) {
    return read_next<decode::DecodedVideo>(reader, sample::retime_video_sample);
}

base::Result<std::optional<sample::AudioSampleRef>> read_next_audio_sample(Reader<sample::AudioSampleRef>& reader) {
    return read_next<decode::DecodedAudio>(reader, sample::retime_audio_sample);
}

// Opens an input's decoder with the output options of its kind ("audio" or "video") and
// measures how much of the input lies after its offset.
template <class Ref>
base::Result<std::pair<Reader<Ref>, double>> open_reader(std::string_view kind, const MuxInput& input,
                                                         decode::DecoderOptions options) {
    QLOG_INFO(kTarget, "Loading {} decoder for path {}", kind, input.path.string());
    std::string name = std::string(kind) + " input " + base::quoted_path(input.path);
    options.path = input.path;
    options.backend = decode::DecoderBackend::Auto;
    options.streams = decode::DecodeStreams::Both;
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) return base::fail(std::move(decoder.error()).context("Failed to open " + name));
    auto duration = (*decoder)->duration();
    if (!duration) return base::fail(std::move(duration.error()).context("Failed to read the duration of " + name));
    // Also refuses an offset that is not a number.
    if (!(input.start_offset >= 0)) return base::fail("Start offset must be non-negative");
    Reader<Ref> reader{std::move(name), std::move(*decoder), input.start_offset, offset_duration(input.start_offset),
                       std::nullopt};
    return std::pair<Reader<Ref>, double>(std::move(reader), *duration - input.start_offset);
}

}  // namespace

namespace detail {

base::Status mux_with(MuxOptions options, const EncoderFactory& factory) {
    std::optional<Reader<sample::AudioSampleRef>> audio;
    double audio_length = 0;
    if (options.audio) {
        decode::DecoderOptions o;
        o.audio_channels = decode::AudioChannels::stereo();
        o.audio_sample_rate = 48000;
        auto r = open_reader<sample::AudioSampleRef>("audio", *options.audio, std::move(o));
        if (!r) return base::fail(std::move(r.error()));
        audio.emplace(std::move(r->first));
        audio_length = r->second;
    }

    std::optional<Reader<sample::VideoSampleRef>> video;
    double video_length = 0;
    if (options.video) {
        decode::DecoderOptions o;
        o.video.formats = {sample::VideoSampleFormat::NV12, sample::VideoSampleFormat::RGBA,
                           sample::VideoSampleFormat::BGRA};
        o.video.max_dimension = std::nullopt;
        auto r = open_reader<sample::VideoSampleRef>("video", *options.video, std::move(o));
        if (!r) return base::fail(std::move(r.error()));
        video.emplace(std::move(r->first));
        video_length = r->second;
    }

    QLOG_INFO(kTarget, "Creating encoder for path {}", options.output_path.string());
    encode::EncoderOptions eo;
    eo.path = options.output_path;
    eo.fd = options.output_fd;
    eo.prefers_hardware_encoder = options.prefers_hardware_encoder;
    eo.video = video.has_value();
    eo.fragmented = false;
    eo.quality_level = 2;
    if (audio) eo.audio = video ? encode::AudioCodec::Aac : encode::AudioCodec::Wav;
    auto encoder = factory(std::move(eo));
    if (!encoder) return base::fail(std::move(encoder.error()));

    double total = 0;
    for (const double length : {audio_length, video_length})
        if (!std::isnan(length)) total = std::max(total, length);

    QLOG_INFO(kTarget, "Starting muxing for output path {}", options.output_path.string());
    const Clock clock = options.clock ? options.clock : Clock([] { return std::chrono::steady_clock::now(); });
    auto progress_timer = clock();

    while (true) {
        if (audio && !audio->ahead) {
            auto s = read_next_audio_sample(*audio);
            if (!s) return base::fail(std::move(s.error()));
            audio->ahead = std::move(*s);
        }
        if (video && !video->ahead) {
            auto s = read_next_video_sample(*video);
            if (!s) return base::fail(std::move(s.error()));
            video->ahead = std::move(*s);
        }
        const bool has_audio = audio && audio->ahead;
        const bool has_video = video && video->ahead;
        if (!has_audio && !has_video) break;

        const double audio_time = has_audio ? (*audio->ahead)->time().as_seconds() : 0;
        const double video_time = has_video ? (*video->ahead)->time().as_seconds() : 0;
        double current = 0;
        // Equal times send the video first.
        const bool send_audio = has_audio && (!has_video || video_time > audio_time);
        if (send_audio) {
            current = has_video ? std::min(audio_time, video_time) : audio_time;
            auto s = std::move(*audio->ahead);
            audio->ahead.reset();
            if (auto st = (*encoder)->send_audio_sample(std::move(s)); !st) return st;
        } else {
            current = has_audio ? std::min(audio_time, video_time) : video_time;
            auto s = std::move(*video->ahead);
            video->ahead.reset();
            if (auto st = (*encoder)->send_video_sample(std::move(s)); !st) return st;
        }

        const auto now = clock();
        if (now - progress_timer >= std::chrono::milliseconds(500)) {
            progress_timer = now;
            const float fraction = static_cast<float>(current / total);
            if (options.progress)
                if (auto st = options.progress(fraction); !st) return st;
            QLOG_INFO(kTarget, "Progress with muxing: {:.2f}% ({:.2f}s / {:.2f}s)", fraction * 100.0f, current, total);
        }
    }

    return (*encoder)->finish();
}

}  // namespace detail

base::Status mux(MuxOptions options) { return detail::mux_with(std::move(options), encode::create_encoder); }

}  // namespace quenda::muxer
