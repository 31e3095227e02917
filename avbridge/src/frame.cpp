/*
 * Wraps AVFrame for decoded pictures and sound. Frame owns the AVFrame, and VideoFrame and
 * AudioFrame add the fields of their kind. Pixel or sample memory comes in one of two ways:
 * describe the frame and call allocate, or point the planes at outside memory with set_plane and
 * then tie its owner to the frame with keep_alive. A frame that was moved from holds null and can
 * just be destroyed or assigned to.
 */
#include <quenda/avbridge/frame.hpp>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <quenda/base/fatal.hpp>

namespace quenda::avbridge {
namespace {

struct Owner {
    // A shared_ptr to void can hold an object of whatever type and still destroys it properly.
    std::shared_ptr<const void> object;
};

// FFmpeg calls this when the last reference to the buffer goes, which may be long after the Frame
// itself is gone.
void release_owner(void* opaque, std::uint8_t*) { delete static_cast<Owner*>(opaque); }

}  // namespace

Frame::Frame() : frame_(av_frame_alloc()) {
    if (!frame_) base::fatal("out of memory");
}

Frame::~Frame() {
    if (frame_) av_frame_free(&frame_);
}

Frame& Frame::operator=(Frame&& other) noexcept {
    if (this != &other) {
        if (frame_) av_frame_free(&frame_);
        frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
}

// Looks at plane 0 alone, so a frame with its format and size set but no memory yet still counts
// as empty.
bool Frame::is_empty() const { return frame_->data[0] == nullptr; }
void Frame::unref() { av_frame_unref(frame_); }
std::int64_t Frame::pts() const { return frame_->pts; }
void Frame::set_pts(std::int64_t pts) { frame_->pts = pts; }
std::int64_t Frame::best_effort_timestamp() const { return frame_->best_effort_timestamp; }
Rational Frame::time_base() const { return {frame_->time_base.num, frame_->time_base.den}; }
void Frame::set_time_base(Rational tb) { frame_->time_base = AVRational{tb.num, tb.den}; }

// The array has 8 entries. Planar audio with more channels keeps the rest in extended_data, which
// is not reached here.
std::uint8_t* Frame::data(int plane) {
    if (plane < 0 || plane >= AV_NUM_DATA_POINTERS) return nullptr;
    return frame_->data[plane];
}

const std::uint8_t* Frame::data(int plane) const {
    if (plane < 0 || plane >= AV_NUM_DATA_POINTERS) return nullptr;
    return frame_->data[plane];
}

int Frame::linesize(int plane) const {
    if (plane < 0 || plane >= AV_NUM_DATA_POINTERS) return 0;
    return frame_->linesize[plane];
}

// Stores the pointer without taking ownership; the memory must outlive its use, which keep_alive
// can arrange.
void Frame::set_plane(int plane, std::uint8_t* data, int linesize) {
    if (plane < 0 || plane >= AV_NUM_DATA_POINTERS) return;
    frame_->data[plane] = data;
    frame_->linesize[plane] = linesize;
}

// Call after set_plane, since the buffer is built on plane 0. The one holder keeps the whole
// object alive, so other planes may point into it too. The read-only flag makes FFmpeg copy the
// data before code that asks for a writable frame changes it.
void Frame::keep_alive(std::shared_ptr<const void> owner, std::size_t size) {
    auto* holder = new Owner{std::move(owner)};
    AVBufferRef* buf = av_buffer_create(frame_->data[0], size, release_owner, holder, AV_BUFFER_FLAG_READONLY);
    if (!buf) {
        // FFmpeg does not run the release callback when creating the buffer fails.
        delete holder;
        base::fatal("out of memory");
    }
    av_buffer_unref(&frame_->buf[0]);
    frame_->buf[0] = buf;
}

// VideoFrame

VideoFrame::VideoFrame(PixelFormat format, std::uint32_t width, std::uint32_t height) {
    set_format(format);
    set_width(width);
    set_height(height);
}

// A negative width would turn into a huge unsigned number, so it is read as 0.
std::uint32_t VideoFrame::width() const { return static_cast<std::uint32_t>(std::max(raw()->width, 0)); }
std::uint32_t VideoFrame::height() const { return static_cast<std::uint32_t>(std::max(raw()->height, 0)); }
void VideoFrame::set_width(std::uint32_t w) { raw()->width = static_cast<int>(w); }
void VideoFrame::set_height(std::uint32_t h) { raw()->height = static_cast<int>(h); }
int VideoFrame::raw_format() const { return raw()->format; }
void VideoFrame::set_format(PixelFormat format) { raw()->format = pixel_format::to_ffmpeg(format); }
ColorDescription VideoFrame::color() const {
    return {static_cast<int>(raw()->colorspace), static_cast<int>(raw()->color_range),
            static_cast<int>(raw()->color_primaries), static_cast<int>(raw()->color_trc)};
}
bool VideoFrame::is_key() const { return raw()->key_frame != 0; }
// The encoder reads the picture type as a request. This is apart from is_key, which reports the
// frame's key flag.
void VideoFrame::request_key_frame(bool key) { raw()->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE; }
bool VideoFrame::key_frame_requested() const { return raw()->pict_type == AV_PICTURE_TYPE_I; }

// Needs format, width and height set, and a frame that has no buffers yet. An align of 0 lets
// FFmpeg choose for the CPU.
Status VideoFrame::allocate(int align) {
    const int rc = av_frame_get_buffer(raw(), align);
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

// AudioFrame

AudioFrame::AudioFrame(SampleFormat format, int samples, const ChannelLayout& layout, std::uint32_t rate) {
    set_format(format);
    set_samples(samples);
    set_channel_layout(layout);
    set_rate(rate);
}

int AudioFrame::samples() const { return raw()->nb_samples; }
void AudioFrame::set_samples(int samples) { raw()->nb_samples = samples; }
std::uint32_t AudioFrame::rate() const { return static_cast<std::uint32_t>(std::max(raw()->sample_rate, 0)); }
void AudioFrame::set_rate(std::uint32_t rate) { raw()->sample_rate = static_cast<int>(rate); }
int AudioFrame::raw_format() const { return raw()->format; }
void AudioFrame::set_format(SampleFormat format) { raw()->format = format.to_ffmpeg(); }
ChannelLayout AudioFrame::channel_layout() const { return ChannelLayout::from_raw(raw()->ch_layout); }
void AudioFrame::set_channel_layout(const ChannelLayout& layout) {
    av_channel_layout_uninit(&raw()->ch_layout);
    if (av_channel_layout_copy(&raw()->ch_layout, &layout.raw()) < 0) base::fatal("out of memory");
}
int AudioFrame::channels() const { return raw()->ch_layout.nb_channels; }

// Gives interleaved floats; other formats, planar float included, give an empty span. The length
// is capped by the line size: 1024 stereo samples want 2048 floats, and a line of 8192 bytes holds
// just that many, while one of 4096 would cut the span to 1024.
std::span<const float> AudioFrame::packed_f32() const {
    if (raw()->format != AV_SAMPLE_FMT_FLT || !raw()->data[0]) return {};
    const std::size_t wanted = static_cast<std::size_t>(std::max(raw()->nb_samples, 0)) *
                               static_cast<std::size_t>(std::max(channels(), 0));
    const std::size_t available = static_cast<std::size_t>(std::max(raw()->linesize[0], 0)) / sizeof(float);
    return {reinterpret_cast<const float*>(raw()->data[0]), std::min(wanted, available)};
}

// Format, sample count and channel layout must be set first, as the buffer size follows from them.
Status AudioFrame::allocate(int align) {
    const int rc = av_frame_get_buffer(raw(), align);
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

}  // namespace quenda::avbridge
