#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <quenda/avbridge/channel_layout.hpp>
#include <quenda/avbridge/color.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/rational.hpp>

struct AVFrame;

namespace quenda::avbridge {

// Owner of one FFmpeg AVFrame (av_frame_alloc / av_frame_free). A frame is empty while its
// first data pointer is null.
class Frame {
public:
    Frame();
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    Frame(Frame&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
    Frame& operator=(Frame&& other) noexcept;

    [[nodiscard]] bool is_empty() const;
    // Drops the data and settings (av_frame_unref); the frame is empty afterwards.
    void unref();

    [[nodiscard]] std::int64_t pts() const;
    void set_pts(std::int64_t pts);
    [[nodiscard]] std::int64_t best_effort_timestamp() const;
    // The base of the frame's timestamps (AVFrame.time_base; 0/1 when unset).
    [[nodiscard]] Rational time_base() const;
    void set_time_base(Rational tb);

    // Plane i's start and its line size; null and 0 past the frame's planes. Only a frame
    // the caller may change hands out writable pixels.
    [[nodiscard]] std::uint8_t* data(int plane);
    [[nodiscard]] const std::uint8_t* data(int plane) const;
    [[nodiscard]] int linesize(int plane) const;
    // Points plane i at memory the frame does not own (line size in bytes).
    void set_plane(int plane, std::uint8_t* data, int linesize);

    // Makes the frame reference-counted over memory it does not own: FFmpeg then takes
    // references instead of copies, and `owner` lives for as long as any reference to the
    // data does. The data is marked read-only, so FFmpeg copies before writing into it.
    void keep_alive(std::shared_ptr<const void> owner, std::size_t size);

    [[nodiscard]] AVFrame* raw() { return frame_; }
    [[nodiscard]] const AVFrame* raw() const { return frame_; }

private:
    AVFrame* frame_;
};

class VideoFrame : public Frame {
public:
    VideoFrame() = default;
    // An empty frame with format and size set (buffers come with `allocate`).
    VideoFrame(PixelFormat format, std::uint32_t width, std::uint32_t height);

    [[nodiscard]] std::uint32_t width() const;
    [[nodiscard]] std::uint32_t height() const;
    void set_width(std::uint32_t w);
    void set_height(std::uint32_t h);
    // FFmpeg's pixel format value (-1 when unset).
    [[nodiscard]] int raw_format() const;
    [[nodiscard]] PixelFormat format() const { return pixel_format::from_ffmpeg(raw_format()); }
    void set_format(PixelFormat format);
    [[nodiscard]] ColorDescription color() const;
    [[nodiscard]] bool is_key() const;
    // Asks an encoder to make this frame a key frame (picture type I), or leaves the choice
    // to the encoder again.
    void request_key_frame(bool key);
    [[nodiscard]] bool key_frame_requested() const;

    // av_frame_get_buffer with the given alignment (0: FFmpeg's default).
    Status allocate(int align = 0);
};

class AudioFrame : public Frame {
public:
    AudioFrame() = default;
    // An empty frame with format, sample count, layout and rate set.
    AudioFrame(SampleFormat format, int samples, const ChannelLayout& layout, std::uint32_t rate);

    [[nodiscard]] int samples() const;
    void set_samples(int samples);
    [[nodiscard]] std::uint32_t rate() const;
    void set_rate(std::uint32_t rate);
    [[nodiscard]] int raw_format() const;
    [[nodiscard]] SampleFormat format() const { return SampleFormat::from_ffmpeg(raw_format()); }
    void set_format(SampleFormat format);
    [[nodiscard]] ChannelLayout channel_layout() const;
    void set_channel_layout(const ChannelLayout& layout);
    [[nodiscard]] int channels() const;

    // The interleaved values of a packed F32 frame (samples × channels), bounded by the
    // first plane's size; empty for any other format.
    [[nodiscard]] std::span<const float> packed_f32() const;

    Status allocate(int align = 0);
};

}  // namespace quenda::avbridge
