#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/avbridge/rational.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/base/error.hpp>
#include <quenda/encode/encoder.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::encode::ffmpeg {

// The encoder's clock for video of no fixed rate (recordings): presentation times in 1/120 s.
inline constexpr avbridge::Rational kVideoTimeBase{1, 120};
// With recovery in mind (fragmented output), the longest media time between key frames, in
// seconds.
inline constexpr std::int64_t kRecoveryKeyFrameSeconds = 2;

struct VideoStreamParams {
    std::int64_t start_time_value = 0;
    std::int32_t start_timescale = 0;
    avbridge::Rational input_time_base;
    std::uint64_t stream_index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    sample::VideoSampleFormat source_format = sample::VideoSampleFormat::BGRA;
    std::uint8_t quality_level = 2;
    bool global_header = false;
    // Fragmented output: key frames at least every 2 s of media time and an encoder
    // without delay, so that a cut-off file loses as little as possible.
    bool recoverable = false;
    // Constant-rate video: presentation times count frames of 1/frame_rate s, and the stream
    // states the rate.
    std::optional<std::uint32_t> frame_rate;
    // Where the video's source ends (input time base): the last frame lasts until then.
    std::optional<std::int64_t> source_end;
    // How long the newest frame lasts while no later one has come (input time base).
    std::optional<std::int64_t> last_frame_length;
};

// The H.264 stream of an output file.
class VideoStreamEncoder {
public:
    static base::Result<VideoStreamEncoder> create(avbridge::OutputContext& output, VideoStreamParams params);

    base::Status encode(avbridge::OutputContext& output, const sample::VideoSampleRef& s);
    // Writes every packet the codec has ready.
    base::Status drain_packets(avbridge::OutputContext& output);
    // End of input to the codec.
    base::Status send_eof();
    // With a source end, the packet last in decode order waits for the end of the stream: the
    // container takes the stream's length from its duration. Writes it, lengthened so that
    // the last frame lasts until the source's end.
    base::Status write_held_packet(avbridge::OutputContext& output);

    // The stream's time base as the container settled it when the header was written.
    void set_packet_time_base(avbridge::Rational tb) { packet_time_base_ = tb; }

    [[nodiscard]] const avbridge::CodecContext& codec() const { return codec_; }
    [[nodiscard]] const VideoStreamParams& params() const { return params_; }
    [[nodiscard]] std::uint64_t total_frames() const { return total_frames_; }
    [[nodiscard]] std::uint64_t skipped_frames() const { return skipped_frames_; }
    [[nodiscard]] std::uint64_t compensated_frames() const { return compensated_frames_; }

private:
    // A sent frame's length (codec time base); `to_source_end` tells whether it is the newest
    // frame's up to the end the caller gave.
    std::int64_t duration_of(std::int64_t pts, bool& to_source_end);

    VideoStreamEncoder(VideoStreamParams params, std::optional<avbridge::Scaler> scaler, avbridge::CodecContext codec)
        : stats_timer_(std::chrono::steady_clock::now()),
          params_(params),
          time_base_(params.frame_rate ? avbridge::Rational{1, static_cast<int>(*params.frame_rate)} : kVideoTimeBase),
          scaler_(std::move(scaler)),
          codec_(std::move(codec)) {
        if (params.source_end)
            end_pts_ = avbridge::rescale(*params.source_end - params.start_time_value, params.input_time_base,
                                         time_base_, avbridge::Rounding::NearInf);
        if (params.last_frame_length)
            newest_length_ = std::max<std::int64_t>(
                1, avbridge::rescale(*params.last_frame_length, params.input_time_base, time_base_,
                                     avbridge::Rounding::NearInf));
    }

    std::chrono::steady_clock::time_point stats_timer_;
    VideoStreamParams params_;
    // The codec's time base: presentation times count its units.
    avbridge::Rational time_base_;
    std::optional<avbridge::Scaler> scaler_;
    avbridge::CodecContext codec_;
    std::int64_t last_pts_ = -1;
    std::uint64_t total_frames_ = 0;
    std::uint64_t skipped_frames_ = 0;
    std::uint64_t compensated_frames_ = 0;
    std::optional<avbridge::Rational> packet_time_base_;
    bool compensating_ = false;
    // Presentation time (codec time base) of the last key frame asked for or produced.
    std::optional<std::int64_t> last_key_pts_;
    // Frames given to the codec whose packets have not come out yet, and the newest frame:
    // presentation time and length (the gap to the next frame; 0 while unknown). The codec sets no packet
    // durations, and without one the muxer gives the last frame one tick, which an MP4 edit
    // list can cut away entirely.
    struct SentFrame {
        std::int64_t duration = 0;
        bool written = false;
    };
    std::map<std::int64_t, SentFrame> sent_;
    std::int64_t last_interval_ = 0;
    // The newest frame's length while no later frame has come, when the caller gave one (codec
    // time base); else the gap before it.
    std::optional<std::int64_t> newest_length_;
    // Where the last frame ends (codec time base), when the caller knows it; then the packet
    // last written so far is held, and the first packet's times are kept (codec time base).
    std::optional<std::int64_t> end_pts_;
    std::optional<avbridge::Packet> held_;
    std::optional<std::pair<std::int64_t, std::int64_t>> first_pts_dts_;
};

}  // namespace quenda::encode::ffmpeg
