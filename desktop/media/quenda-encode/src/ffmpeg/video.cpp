#include "video.hpp"

#include <iterator>

#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/log/log.hpp>
#include <quenda/sample_avbridge/convert.hpp>

#include "stream_packet.hpp"

namespace quenda::encode::ffmpeg {
namespace {

constexpr const char* kTarget = "quenda_encode::ffmpeg::video";
// libswscale's thread count for one per processor the process may use.
constexpr int kAllProcessors = 0;


avbridge::PixelFormat encoder_format(sample::VideoSampleFormat f) {
    return f == sample::VideoSampleFormat::NV12 ? avbridge::PixelFormat::NV12 : avbridge::PixelFormat::YUV420P;
}

// Beyond any display's rate; also keeps 1/rate a valid time base.
constexpr std::uint32_t kMaxFrameRate = 1000;

std::uint32_t even(std::uint32_t v) { return v % 2 == 1 ? v + 1 : v; }

avbridge::Result<avbridge::CodecContext> open_codec(avbridge::CodecContext context, bool recoverable) {
    if (!recoverable) return std::move(context).open();
    // No lookahead, no B-frames and no frame-thread delay: each packet leaves the codec with
    // its frame, so a fragment is complete as soon as the next key frame arrives.
    avbridge::Dictionary options;
    // The default preset cannot keep up with a live 1080p60 capture; recordings take the
    // usual live-capture preset, exports keep the encoder's defaults.
    options.set("preset", "veryfast");
    options.set("tune", "zerolatency");
    // The zero-latency tuning also makes the rate control go by a fixed frame rate, which
    // without one set is the time base's 120 per second: frames arriving at 30 per second
    // would get a quarter of the bit rate. The frames' own times pace it instead.
    options.set("x264-params", "force-cfr=0");
    auto r = std::move(context).open_with(std::move(options));
    if (!r) return avbridge::fail(r.error());
    return std::move(r->first);
}

}  // namespace

base::Result<VideoStreamEncoder> VideoStreamEncoder::create(avbridge::OutputContext& output, VideoStreamParams params) {
    const auto codec = avbridge::find_encoder(avbridge::CodecId::h264());
    if (!codec) return base::fail("Could not find codec for format H264");
    if (!avbridge::codec_is_encoder(*codec)) return base::fail(avbridge::Error(avbridge::ErrorKind::EncoderNotFound).to_error());

    auto context = avbridge::CodecContext::new_with_codec(*codec).into_video_encoder();
    if (!context) return base::fail(context.error().to_error());

    if (params.width % 2 == 1 || params.height % 2 == 1)
        QLOG_WARN(kTarget, "using adjusted width and height for window, this might result in artifacts");

    const avbridge::PixelFormat target_format = encoder_format(params.source_format);
    context->set_width(even(params.width));
    context->set_height(even(params.height));
    context->set_pixel_format(target_format);
    context->set_bit_rate(video_bit_rate(params.quality_level));
    if (params.frame_rate && (*params.frame_rate == 0 || *params.frame_rate > kMaxFrameRate))
        return base::fail("Unsupported frame rate: " + std::to_string(*params.frame_rate));
    const avbridge::Rational time_base =
        params.frame_rate ? avbridge::Rational{1, static_cast<int>(*params.frame_rate)} : kVideoTimeBase;
    context->set_time_base(time_base);
    if (params.frame_rate) context->set_frame_rate({static_cast<int>(*params.frame_rate), 1});
    // The pictures are BT.601 in limited range, as the conversion below makes them and as
    // capture delivers NV12; players must not guess.
    context->set_color(avbridge::ColorDescription::bt601_limited());
    if (params.global_header) context->set_global_header(true);

    auto opened_result = open_codec(std::move(*context), params.recoverable);
    if (!opened_result) return base::fail(opened_result.error().to_error());
    avbridge::CodecContext opened = std::move(*opened_result);

    const avbridge::PixelFormat source = sample_avbridge::to_pixel_format(params.source_format);
    std::optional<avbridge::Scaler> scaler;
    const bool same_size = params.width == opened.width() && params.height == opened.height();
    if (source != target_format || !same_size) {
        QLOG_WARN(kTarget, "Encoding requires explicit conversion, this will require more resources:");
        if (!same_size)
            QLOG_WARN(kTarget, " - width and height are different from the encoder's ({}x{}) vs target ({}x{})",
                      params.width, params.height, opened.width(), opened.height());
        if (source != target_format)
            QLOG_WARN(kTarget, " - pixel format is different from the encoder's (source={}, target={})",
                      avbridge::pixel_format::name(source), avbridge::pixel_format::name(target_format));
        // The conversion runs on the caller's thread between the codec's calls: in bands on all
        // the processors, so it holds the caller up a fraction as long.
        auto s = avbridge::Scaler::create(source, params.width, params.height, target_format, opened.width(),
                                          opened.height(), avbridge::ScaleFlags::Point, kAllProcessors);
        if (!s) return base::fail(avbridge::Error(avbridge::ErrorKind::InvalidData).to_error());
        scaler = std::move(*s);
    }

    auto stream = output.add_stream();
    if (!stream) return base::fail(stream.error().to_error());
    stream->set_parameters(avbridge::CodecParameters::from_context(opened));
    stream->set_time_base(time_base);
    if (params.frame_rate) stream->set_frame_rate({static_cast<int>(*params.frame_rate), 1});

    return VideoStreamEncoder(params, std::move(scaler), std::move(opened));
}

base::Status VideoStreamEncoder::encode(avbridge::OutputContext& output, const sample::VideoSampleRef& s) {
    ++total_frames_;
    const auto now = std::chrono::steady_clock::now();
    if (now - stats_timer_ >= std::chrono::seconds(2)) {
        QLOG_INFO(kTarget, "Video Encoder Stats: total_frames={}, skipped_frames={}, compensated_frames={}",
                  total_frames_, skipped_frames_, compensated_frames_);
        stats_timer_ = now;
    }

    avbridge::VideoFrame wrapped = sample_avbridge::video_sample_to_av_frame(s);
    avbridge::VideoFrame converted;
    avbridge::VideoFrame* frame = &wrapped;
    if (scaler_) {
        if (auto st = scaler_->run(wrapped, converted); !st)
            return base::fail("Could not convert pixel format for encoding", st.error().to_error());
        frame = &converted;
    } else if (wrapped.format() != codec_.pixel_format() || wrapped.width() != codec_.width() ||
               wrapped.height() != codec_.height()) {
        // The codec reads the frame at its own size and format: a sample that changed either
        // would be read past its end.
        return base::fail("Could not convert pixel format for encoding", avbridge::Error(avbridge::ErrorKind::InputChanged).to_error());
    }

    const std::int64_t d = s->time().value - params_.start_time_value;
    std::int64_t p = avbridge::rescale(d, params_.input_time_base, time_base_, avbridge::Rounding::NearInf);
    if (p > last_pts_) {
        compensating_ = false;
    } else if (compensating_) {
        ++skipped_frames_;
        return {};
    } else {
        QLOG_WARN(kTarget, "PTS is not monotonic, compensating (received {}, setting {}) (original {} timebase {})", p,
                  last_pts_ + 1, d, params_.input_time_base.debug_text());
        compensating_ = true;
        ++compensated_frames_;
        p = last_pts_ + 1;
    }
    last_pts_ = p;
    frame->set_pts(p);
    frame->set_time_base(time_base_);
    const std::int64_t key_interval = kRecoveryKeyFrameSeconds * time_base_.den / time_base_.num;
    if (params_.recoverable && (!last_key_pts_ || p - *last_key_pts_ >= key_interval)) {
        frame->request_key_frame(true);
        last_key_pts_ = p;
    }

    if (auto st = codec_.send_frame(*frame); !st) return base::fail(st.error().to_error());
    if (!sent_.empty()) {
        const auto newest = std::prev(sent_.end());
        last_interval_ = p - newest->first;
        if (newest->second.written) sent_.erase(newest);
        else newest->second.duration = last_interval_;
    }
    sent_.emplace(p, SentFrame{});
    return drain_packets(output);
}

std::int64_t VideoStreamEncoder::duration_of(std::int64_t pts, bool& to_source_end) {
    to_source_end = false;
    const auto it = sent_.find(pts);
    if (it == sent_.end()) return last_interval_;
    // The newest frame's own length is not known yet: it lasts until the source's end when
    // that is known, else as long as the caller said a newest frame lasts, else as long as the
    // gap before it. (The container times every frame but the file's last by the next one's
    // decode time, so only the last packet's length shows in the file.)
    std::int64_t d = it->second.duration;
    if (d <= 0 && end_pts_ && *end_pts_ > pts) {
        d = *end_pts_ - pts;
        to_source_end = true;
    } else if (d <= 0) {
        d = newest_length_ ? *newest_length_ : last_interval_;
    }
    // The newest frame stays until the next one is sent.
    if (std::next(it) == sent_.end()) it->second.written = true;
    else sent_.erase(it);
    return d;
}

base::Status VideoStreamEncoder::drain_packets(avbridge::OutputContext& output) {
    avbridge::Packet packet;
    if (!packet_time_base_) {
        if (codec_.receive_packet(packet)) return base::fail("Could not get time base from stream, did you recalibrate it?");
        return {};
    }
    while (codec_.receive_packet(packet)) {
        if (packet.is_key() && packet.pts() != avbridge::kNoPts && (!last_key_pts_ || packet.pts() > *last_key_pts_))
            last_key_pts_ = packet.pts();
        packet.set_stream_index(static_cast<int>(params_.stream_index));
        bool to_source_end = false;
        const std::int64_t length = duration_of(packet.pts(), to_source_end);
        // The codec states a tick for each packet; the last frame's length up to the source's
        // end replaces that.
        if (packet.duration() <= 0 || to_source_end) packet.set_duration(length);
        if (!end_pts_) {
            if (auto st = write_stream_packet(output, packet, time_base_, *packet_time_base_); !st) return st;
            continue;
        }
        if (!first_pts_dts_) first_pts_dts_.emplace(packet.pts(), packet.dts());
        if (held_)
            if (auto st = write_stream_packet(output, *held_, time_base_, *packet_time_base_); !st) return st;
        held_.emplace(std::move(packet));
        packet = avbridge::Packet();
    }
    return {};
}

base::Status VideoStreamEncoder::write_held_packet(avbridge::OutputContext& output) {
    if (!held_) return {};
    // The stream's length counts from the first packet's decode time to the last one's end;
    // the picture's from the first presentation time: the last packet covers the difference
    // up to the source's end.
    const auto [first_pts, first_dts] = *first_pts_dts_;
    if (*end_pts_ > last_pts_) {
        // The container's length runs to the furthest presentation time plus duration of any
        // packet. A last packet shown longer after its decode time than the first (frames far
        // apart, as a still screen sends them, make the codec's reordering delay that long)
        // would reach past the source's end by the difference: it is decoded that much later
        // instead, still before it shows, and so ends exactly there.
        const std::int64_t first_delay = first_pts - first_dts;
        if (held_->pts() - held_->dts() > first_delay) held_->set_dts(held_->pts() - first_delay);
        held_->set_duration(*end_pts_ - first_pts + first_dts - held_->dts());
    } else {
        const std::int64_t duration = *end_pts_ - first_pts + first_dts - held_->dts();
        if (duration > held_->duration()) held_->set_duration(duration);
    }
    auto st = write_stream_packet(output, *held_, time_base_, *packet_time_base_);
    held_.reset();
    return st;
}

base::Status VideoStreamEncoder::send_eof() {
    if (auto st = codec_.send_eof_frame(); !st) return base::fail(st.error().to_error());
    return {};
}

}  // namespace quenda::encode::ffmpeg
