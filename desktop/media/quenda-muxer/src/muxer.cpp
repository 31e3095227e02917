#include <quenda/muxer/muxer.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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
    time::Duration offset;
    // Whether the offset lies at or past the end of the input, as its duration tells it (a
    // container that states none tells nothing).
    bool past_end = false;
    std::optional<Ref> ahead;
    // Video: whether the frame showing at the offset was looked for, and the first frame after
    // the offset, read to know that the one before it was the last at or before the offset.
    bool opened = false;
    std::optional<Ref> after_offset;
    // Video: where the clip ends after its offset (seconds), when the input's duration is
    // given; a frame from then on is no part of it, and none is read after that one.
    std::optional<double> ends_at;
    bool ended = false;
};

time::Duration offset_duration(double offset) {
    const auto nanos = static_cast<std::uint64_t>(std::llround(offset * 1e9));
    return time::Duration::from_nanos(nanos);
}

// The next sample of the kind the reader wants, as the input holds it; nothing at its end.
template <class Wanted, class Ref>
base::Result<std::optional<Ref>> read_raw(Reader<Ref>& reader) {
    while (true) {
        auto next = reader.decoder->read_sample();
        if (!next) return base::fail(std::move(next.error()).context("Failed to read " + reader.name));
        if (!*next) return std::optional<Ref>{};
        if (auto* wanted = std::get_if<Wanted>(&**next)) return std::optional<Ref>(std::move(wanted->sample));
    }
}

// The time of a sample with the offset taken as time 0 (negative before it).
template <class Ref>
base::Result<time::Time> after_offset(const Reader<Ref>& reader, const Ref& sample) {
    auto moved = sample->time().checked_sub_duration(reader.offset);
    if (!moved) return base::fail(std::move(moved.error()).context("Failed to read " + reader.name));
    return *moved;
}

// The next frame re-timed so that the offset is time 0; nothing at the end of the input. The
// clip opens on the frame showing at its offset, the last one at or before it, at time 0: two
// sources that started microseconds apart still keep the first frame.
base::Result<std::optional<sample::VideoSampleRef>> read_next_video_sample(Reader<sample::VideoSampleRef>& reader) {
    using Ref = sample::VideoSampleRef;
    if (reader.ended) return std::optional<Ref>{};
    if (!reader.opened) {
        reader.opened = true;
        std::optional<Ref> showing;
        while (true) {
            auto next = read_raw<decode::DecodedVideo>(reader);
            if (!next) return base::fail(std::move(next.error()));
            if (!*next) break;
            auto t = after_offset(reader, **next);
            if (!t) return base::fail(std::move(t.error()));
            if (t->value > 0) {
                reader.after_offset = std::move(*next);
                break;
            }
            showing = std::move(*next);
        }
        // Past the input's end nothing shows any more.
        if (showing && !reader.past_end) {
            const std::int32_t timescale = (*showing)->time().timescale;
            return std::optional<Ref>(sample::retime_video_sample(std::move(*showing), time::Time{0, timescale}));
        }
    }
    std::optional<Ref> next;
    if (reader.after_offset) {
        next = std::move(reader.after_offset);
        reader.after_offset.reset();
    } else {
        auto read = read_raw<decode::DecodedVideo>(reader);
        if (!read) return base::fail(std::move(read.error()));
        if (!*read) return std::optional<Ref>{};
        next = std::move(*read);
    }
    auto t = after_offset(reader, *next);
    if (!t) return base::fail(std::move(t.error()));
    if (reader.ends_at && t->as_seconds() >= *reader.ends_at) {
        reader.ended = true;
        return std::optional<Ref>{};
    }
    return std::optional<Ref>(sample::retime_video_sample(std::move(*next), *t));
}

// The next block re-timed so that the offset is time 0; nothing at the end of the input. A
// block that begins before the offset keeps the part from the offset on.
base::Result<std::optional<sample::AudioSampleRef>> read_next_audio_sample(Reader<sample::AudioSampleRef>& reader) {
    while (true) {
        auto next = read_raw<decode::DecodedAudio>(reader);
        if (!next) return base::fail(std::move(next.error()));
        if (!*next) return std::optional<sample::AudioSampleRef>{};
        auto t = after_offset(reader, **next);
        if (!t) return base::fail(std::move(t.error()));
        std::optional<sample::AudioSampleRef> kept = std::move(*next);
        if (t->value < 0) {
            // The offset in the block's own ticks, as the re-timing takes it.
            const std::int64_t offset = (*kept)->time().value - t->value;
            kept = sample::audio_sample_from(std::move(*kept), offset);
            if (!kept) continue;
            t = after_offset(reader, *kept);
            if (!t) return base::fail(std::move(t.error()));
        }
        return std::optional<sample::AudioSampleRef>(sample::retime_audio_sample(std::move(*kept), *t));
    }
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
    double length = *duration - input.start_offset;
    const bool past_end = *duration > 0 && length <= 0;
    Reader<Ref> reader{std::move(name), std::move(*decoder), offset_duration(input.start_offset), past_end,
                       std::nullopt, false, std::nullopt, std::nullopt, false};
    // The source's own duration outweighs the file's: a recording's last frame may be stated
    // longer than it was shown.
    if (std::is_same_v<Ref, sample::VideoSampleRef> && input.duration && *input.duration - input.start_offset > 0) {
        length = *input.duration - input.start_offset;
        reader.ends_at = length;
    }
    return std::pair<Reader<Ref>, double>(std::move(reader), length);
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
    // The picture ends where the video input does (its source's duration, else the file's
    // length): a still screen's last frame may be held far longer than the frames before it.
    if (video && std::isfinite(video_length) && video_length > 0) eo.video_end = video_length;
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
