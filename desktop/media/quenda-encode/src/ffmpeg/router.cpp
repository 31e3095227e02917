/*
 * Holds samples back until each enabled stream has its first one, since the codecs are set up from
 * that sample's size, format or rate and the header needs the codecs. initialize() then creates
 * the streams, writes the header and replays the queues; after that, samples go straight to their
 * stream's encoder, which writes packets into the shared output. finish() must come last: it
 * drains the encoders and writes the trailer. The two stream members double as state: while both
 * are unset, setup is waiting or has failed.
 */
#include "router.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quenda/avbridge/dictionary.hpp>
#include <quenda/base/quoted.hpp>

namespace quenda::encode::ffmpeg {
namespace {

// The binding layer's error with the output file and what was being done to it.
base::Error file_error(const avbridge::Error& e, std::string_view operation, const std::filesystem::path& path) {
    return e.to_error().context(std::string(operation) + " " + base::quoted_path(path));
}

// Seconds in units of `time_base`, to the nearest; none beyond what the units can count.
std::optional<std::int64_t> ticks_of(double seconds, avbridge::Rational time_base) {
    // For example, 1.5 seconds in units of 1/600 gives 1.5 * 600 / 1 = 900.
    const double ticks = std::round(seconds * time_base.den / time_base.num);
    // The negated comparison also turns away NaN, and 9e18 lies just under the largest int64 value
    // (about 9.22e18), so the cast is defined.
    if (!(std::abs(ticks) < 9e18)) return std::nullopt;
    return static_cast<std::int64_t>(ticks);
}

constexpr const char* kNotInitialized =
    "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.";
constexpr const char* kOtherStreamMissing = "Failed to initialize encoder: no sample arrived for the other stream";

}  // namespace

base::Result<std::unique_ptr<FFmpegEncoder>> FFmpegEncoder::create(EncoderOptions options) {
    if (!options.audio && !options.video) return base::fail("At least one of audio or video must be enabled");
    auto output = options.fd >= 0 ? avbridge::open_output(options.fd, options.path) : avbridge::open_output(options.path);
    if (!output) return base::fail(file_error(output.error(), "Failed to create output file", options.path));
    return std::unique_ptr<FFmpegEncoder>(new FFmpegEncoder(std::move(*output), std::move(options)));
}

base::Status FFmpegEncoder::send_video_sample(sample::VideoSampleRef sample) {
    if (!options_.video) return base::fail("Sent video sample, but video is not enabled");
    if (video_) return video_->encode(output_, sample);
    if (init_error_) return base::fail(*init_error_);
    // The 601st waiting sample is refused, not queued. This error is not kept in init_error_, so
    // the other stream's first sample can still start the encoder.
    if (pending_video_.size() >= kMaxPendingSamples) return base::fail(kOtherStreamMissing);
    pending_video_.push_back(std::move(sample));
    return try_initialize();
}

base::Status FFmpegEncoder::send_audio_sample(sample::AudioSampleRef sample) {
    if (!options_.audio) return base::fail("Sent audio sample, but audio is not enabled");
    if (audio_) return audio_->encode(output_, sample);
    if (init_error_) return base::fail(*init_error_);
    if (pending_audio_.size() >= kMaxPendingSamples) return base::fail(kOtherStreamMissing);
    pending_audio_.push_back(std::move(sample));
    return try_initialize();
}

base::Status FFmpegEncoder::try_initialize() {
    // Waiting for the other stream counts as success; only the send that fills the last empty
    // queue goes on to initialize().
    if (options_.video && pending_video_.empty()) return {};
    if (options_.audio && pending_audio_.empty()) return {};
    auto st = initialize();
    // With both streams unset, the failure came no later than the header, so it is kept as final
    // and the queues are released. An error while replaying leaves at least one stream set and is
    // only returned.
    if (!st && !video_ && !audio_) {
        init_error_ = st.error();
        pending_video_.clear();
        pending_audio_.clear();
    }
    return st;
}

base::Status FFmpegEncoder::initialize() {
    // Both streams count from one start: the first video sample's time when there is video, even
    // if audio arrived earlier. try_initialize() has checked that the queue read here is not
    // empty.
    const time::Time start = options_.video ? pending_video_.front()->time() : pending_audio_.front()->time();
    const bool global_header = output_.wants_global_header();

    std::optional<VideoStreamEncoder> video;
    if (options_.video) {
        const auto& first = pending_video_.front();
        VideoStreamParams params;
        params.start_time_value = start.value;
        params.start_timescale = start.timescale;
        params.input_time_base = {1, first->time().timescale};
        params.stream_index = 0;
        params.width = first->width();
        params.height = first->height();
        params.source_format = first->data()->planes().format;
        params.quality_level = options_.quality_level;
        params.global_header = global_header;
        params.recoverable = options_.fragmented;
        params.frame_rate = options_.frame_rate;
        if (options_.video_end) params.source_end = ticks_of(*options_.video_end, params.input_time_base);
        if (options_.last_frame_length && *options_.last_frame_length > 0)
            params.last_frame_length = ticks_of(*options_.last_frame_length, params.input_time_base);
        auto v = VideoStreamEncoder::create(output_, params);
        if (!v) return base::fail(std::move(v.error()));
        video.emplace(std::move(*v));
    }

    std::optional<AudioStreamEncoder> audio;
    if (options_.audio) {
        const auto& first = pending_audio_.front();
        const std::int32_t timescale = first->time().timescale;
        first->prepare();
        const auto layout = first->channel_layout();
        // The video stream may already be in the output at this point, so this failure cannot be
        // retried either.
        if (layout.kind == sample::ChannelLayout::Kind::Other)
            return base::fail("Custom layout is not supported for encoder: " + std::to_string(layout.count));
        AudioStreamParams params;
        params.start_time_value = start.value;
        params.start_timescale = start.timescale;
        params.input_time_base = {1, timescale};
        // The index must match the order in which streams are added to the output: video, if
        // enabled, took 0 above.
        params.stream_index = video ? 1 : 0;
        params.input_sample_rate = first->sample_rate();
        params.output_sample_rate = first->sample_rate();
        params.input_channels = layout.channels();
        params.output_channels = layout.channels();
        params.quality_level = options_.quality_level;
        params.codec = *options_.audio;
        params.global_header = global_header;
        auto a = AudioStreamEncoder::create(output_, params);
        if (!a) return base::fail(std::move(a.error()));
        audio.emplace(std::move(*a));
    }

    avbridge::Dictionary header_options;
    if (options_.fragmented) {
        header_options.set("movflags", "frag_keyframe+empty_moov");
        // Each packet goes through to the file at once, so a finished fragment never waits
        // in a buffer for a crash to lose it.
        header_options.set("flush_packets", "1");
    }
    // The options the container did not use are dropped with the returned dictionary.
    if (auto unused = output_.write_header_with(std::move(header_options)); !unused)
        return base::fail(file_error(unused.error(), "Failed to write the header of output file", options_.path));

    // Only now, with the header written, do the streams become visible to the send methods and to
    // the failure check in try_initialize().
    video_ = std::move(video);
    audio_ = std::move(audio);

    if (video_) {
        const auto index = video_->params().stream_index;
        const auto stream = output_.stream(static_cast<int>(index));
        if (!stream) return base::fail("Could not get stream with index " + std::to_string(index));
        // The muxer may change a stream's time base while writing the header, so it is read back
        // before the first encode(), whose packets are rescaled to it.
        if (const auto tb = stream->time_base(); tb.num != 0) video_->set_packet_time_base(tb);
        auto samples = std::move(pending_video_);
        pending_video_.clear();
        while (!samples.empty()) {
            const auto s = std::move(samples.front());
            samples.pop_front();
            if (auto st = video_->encode(output_, s); !st) return st;
        }
    }
    if (audio_) {
        if (auto st = audio_->read_stream_time_base(output_); !st) return st;
        auto samples = std::move(pending_audio_);
        pending_audio_.clear();
        while (!samples.empty()) {
            const auto s = std::move(samples.front());
            samples.pop_front();
            if (auto st = audio_->encode(output_, s); !st) return st;
        }
    }
    return {};
}

base::Status FFmpegEncoder::finish() {
    // Also reached when one stream never got a sample: what the other queued is then not written.
    if (!video_ && !audio_) return base::fail(kNotInitialized);
    if (video_) {
        // The order matters: the end mark makes the codec release its delayed packets, draining
        // collects them, and only then is the held packet known to be the last, whose length may
        // be stretched to the source's end.
        if (auto st = video_->send_eof(); !st) return st;
        if (auto st = video_->drain_packets(output_); !st) return st;
        if (auto st = video_->write_held_packet(output_); !st) return st;
    }
    if (audio_) {
        if (auto st = audio_->flush(output_); !st) return st;
    }
    if (auto st = output_.write_trailer(); !st)
        return base::fail(file_error(st.error(), "Failed to finish output file", options_.path));
    return {};
}

}  // namespace quenda::encode::ffmpeg
