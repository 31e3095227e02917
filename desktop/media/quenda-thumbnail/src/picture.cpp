/*
 * Decodes the first picture of an image file or of image bytes in memory and converts it to packed
 * RGB24 or RGBA; it also resizes RGB pictures and encodes them as JPEG. Both ways of decoding open
 * a codec with a pixel limit and one thread, then feed first_picture through a callback that gives
 * null at the end of the input. Pictures leave through packed_rows, which drops row padding, so
 * resizing and encoding can count on rows of exactly width * 3 bytes.
 */
#include "picture.hpp"

#include <quenda/thumbnail/image.hpp>

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/limits.hpp>
#include <quenda/avbridge/scaler.hpp>

namespace quenda::thumbnail::detail {
namespace {


// The rows of a packed frame of `bytes_per_pixel`, copied without their padding.
std::vector<std::uint8_t> packed_rows(const avbridge::VideoFrame& frame, std::size_t bytes_per_pixel) {
    // The frame's line size can exceed this, as FFmpeg may pad rows for alignment, so rows are
    // copied one by one. The products are taken in size_t to keep large pictures from wrapping 32
    // bits.
    const std::size_t row = std::size_t{frame.width()} * bytes_per_pixel;
    std::vector<std::uint8_t> pixels(row * frame.height());
    for (std::uint32_t y = 0; y < frame.height(); ++y)
        std::memcpy(pixels.data() + y * row, frame.data(0) + std::size_t{y} * frame.linesize(0), row);
    return pixels;
}

// The frame must already be RGB24, since three bytes a pixel are assumed and the format is not
// checked.
RgbPicture copy_rows(const avbridge::VideoFrame& frame) {
    return RgbPicture{frame.width(), frame.height(), packed_rows(frame, 3)};
}

// A frame over the picture's pixels (read only).
avbridge::VideoFrame frame_over(const RgbPicture& picture) {
    // The frame borrows the pixels, so the picture must outlive it. The const_cast is there
    // because set_plane takes a mutable pointer; the frame may serve as a scaler's source but
    // never as its target.
    avbridge::VideoFrame frame(avbridge::PixelFormat::RGB24, picture.width, picture.height);
    frame.set_plane(0, const_cast<std::uint8_t*>(picture.pixels.data()), static_cast<int>(picture.width * 3));
    return frame;
}

// The next picture the decoder gives after `packet` (null: the end of the input).
avbridge::Result<std::optional<avbridge::VideoFrame>> decode_step(avbridge::CodecContext& codec,
                                                                   const avbridge::Packet* packet) {
    // Again and Eof from sending are not failures: the decoder may have a picture waiting to be
    // taken out, or may have been told of the end before. Receiving is tried in both cases.
    if (auto st = packet ? codec.send_packet(*packet) : codec.send_eof_packet();
        !st && st.error() != avbridge::ErrorKind::Eof && st.error() != avbridge::ErrorKind::Again)
        return avbridge::fail(st.error());
    avbridge::VideoFrame frame;
    if (auto st = codec.receive_frame(frame); !st) {
        // No picture yet is an empty optional, not an error; the caller knows whether more input
        // can follow.
        if (st.error() == avbridge::ErrorKind::Again || st.error() == avbridge::ErrorKind::Eof)
            return std::optional<avbridge::VideoFrame>{};
        return avbridge::fail(st.error());
    }
    return std::optional<avbridge::VideoFrame>(std::move(frame));
}

// Owns a TurboJPEG handle and destroys it on every way out of the scope. Copying is deleted
// because two owners would destroy it twice; a null handle is allowed and skipped.
struct TjHandle {
    explicit TjHandle(tjhandle h) : handle(h) {}
    ~TjHandle() {
        if (handle) tjDestroy(handle);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    tjhandle handle;
};


// The first picture that `codec` gives for the packets of `next_packet` (null: the end).
template <class NextPacket>
base::Result<avbridge::VideoFrame> first_picture(avbridge::CodecContext& codec, NextPacket next_packet) {
    for (;;) {
        auto next = next_packet();
        if (!next) return base::fail(next.error().to_error());
        // The null packet is passed on as well, because a decoder may hold its picture back until
        // it is told that the input has ended.
        auto step = decode_step(codec, *next);
        if (!step) return base::fail(step.error().to_error());
        if (*step) return std::move(**step);
        // Checked after the step, so giving up happens only once the flushed decoder has yielded
        // nothing. Without this check the loop would go on sending the end for ever.
        if (!*next) return base::fail(avbridge::Error(avbridge::ErrorKind::InvalidData).to_error());
    }
}

base::Result<avbridge::VideoFrame> decode_picture(const std::filesystem::path& path) {
    auto input = avbridge::open_input(path);
    if (!input) return base::fail(input.error().to_error());
    const auto stream = input->best_stream(avbridge::MediaType::Video);
    if (!stream) return base::fail(avbridge::Error(avbridge::ErrorKind::StreamNotFound).to_error());
    auto unopened = avbridge::CodecContext::decoder_from_stream(*stream);
    if (!unopened) return base::fail(unopened.error().to_error());
    // The limit and the thread count are set before opening, which consumes the unopened context.
    // The limit bounds the memory that a file with huge stated dimensions can claim.
    unopened->set_max_pixels(avbridge::kMaxDecodePixels);
    unopened->set_thread_count(1);
    auto codec = std::move(*unopened).open_video_decoder();
    if (!codec) return base::fail(codec.error().to_error());
    // Lives outside the callback because the callback returns a pointer to it, which must stay
    // valid until the packet has been sent. The next call replaces it.
    std::optional<avbridge::Packet> held;
    return first_picture(*codec, [&]() -> avbridge::Result<const avbridge::Packet*> {
        for (;;) {
            auto next = input->read_packet();
            if (!next) return avbridge::fail(next.error());
            // Three outcomes are told apart: a read error, a success without a packet at the end
            // of the file, and a packet. Packets of other streams are skipped.
            if (!*next) return nullptr;
            if ((*next)->packet.stream_index() != stream->index()) continue;
            held = std::move((*next)->packet);
            return &*held;
        }
    });
}

// An image held in memory is one packet for the decoder its signature names.
base::Result<avbridge::VideoFrame> decode_picture(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static constexpr std::uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
    const auto starts_with = [&](std::span<const std::uint8_t> magic) {
        // The length is compared first, so input shorter than the signature, or empty, is not read
        // past its end.
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    std::optional<avbridge::CodecId> id;
    if (starts_with(kPng)) id = avbridge::CodecId::png();
    else if (starts_with(kJpeg)) id = avbridge::CodecId::mjpeg();
    // Other formats stop here, before a decoder is looked up.
    if (!id) return base::fail("The image format could not be determined");
    const auto decoder = avbridge::find_decoder(*id);
    if (!decoder) return base::fail(avbridge::Error(avbridge::ErrorKind::DecoderNotFound).to_error());
    auto unopened = avbridge::CodecContext::new_with_codec(*decoder);
    unopened.set_max_pixels(avbridge::kMaxDecodePixels);
    unopened.set_thread_count(1);
    auto codec = std::move(unopened).open_video_decoder();
    if (!codec) return base::fail(codec.error().to_error());
    avbridge::Packet packet;
    packet.set_data(bytes);
    // The first call gives the whole image and the second gives null, which makes first_picture
    // flush the decoder. Capturing by reference works because first_picture finishes before these
    // locals go away.
    bool sent = false;
    return first_picture(*codec, [&]() -> avbridge::Result<const avbridge::Packet*> {
        if (sent) return nullptr;
        sent = true;
        return &packet;
    });
}

// Keeps the size and changes the pixel format, so the callers can read one packed plane whatever
// the decoder produced, such as planar YUV from a JPEG.
base::Result<avbridge::VideoFrame> converted(const avbridge::VideoFrame& picture, avbridge::PixelFormat format) {
    auto scaler = avbridge::Scaler::create(picture.format(), picture.width(), picture.height(), format,
                                           picture.width(), picture.height(), avbridge::ScaleFlags::Bicubic);
    if (!scaler) return base::fail(scaler.error().to_error());
    avbridge::VideoFrame out;
    if (auto st = scaler->run(picture, out); !st) return base::fail(st.error().to_error());
    return out;
}

// Takes the whole result so that both public overloads can pass a decoding error straight through.
base::Result<thumbnail::RgbaImage> rgba_of(const base::Result<avbridge::VideoFrame>& picture) {
    if (!picture) return std::unexpected(picture.error());
    auto rgba = converted(*picture, avbridge::PixelFormat::RGBA);
    if (!rgba) return std::unexpected(std::move(rgba.error()));
    return thumbnail::RgbaImage{rgba->width(), rgba->height(), packed_rows(*rgba, 4)};
}

}  // namespace

base::Result<RgbPicture> decode_image(const std::filesystem::path& path) {
    auto picture = decode_picture(path);
    if (!picture) return std::unexpected(std::move(picture.error()));
    auto rgb = converted(*picture, avbridge::PixelFormat::RGB24);
    if (!rgb) return std::unexpected(std::move(rgb.error()));
    return copy_rows(*rgb);
}

// Scales to exactly the given size without regard to proportions, so the caller must have fitted
// it beforehand. Input and output are both RGB24.
base::Result<RgbPicture> resize_lanczos(const RgbPicture& picture, std::uint32_t width, std::uint32_t height) {
    auto scaler = avbridge::Scaler::create(avbridge::PixelFormat::RGB24, picture.width, picture.height,
                                           avbridge::PixelFormat::RGB24, width, height,
                                           avbridge::ScaleFlags::Lanczos);
    if (!scaler) return base::fail(scaler.error().to_error());
    avbridge::VideoFrame out;
    if (auto st = scaler->run(frame_over(picture), out); !st) return base::fail(st.error().to_error());
    return copy_rows(out);
}

base::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbPicture& picture, int quality) {
    TjHandle tj(tjInitCompress());
    // With no handle to ask, the message comes from TurboJPEG's global error.
    if (!tj.handle) return base::fail(tjGetErrorStr2(nullptr));
    // A null buffer with flags 0 lets TurboJPEG allocate the output itself, and such memory must
    // be released with tjFree.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj.handle, picture.pixels.data(), static_cast<int>(picture.width),
                               static_cast<int>(picture.width * 3), static_cast<int>(picture.height), TJPF_RGB,
                               &buffer, &size, TJSAMP_420, quality, 0);
    // Takes ownership before the result code is looked at, so a buffer allocated by a failed call
    // is freed too. The deleter does not run when the pointer is null.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* b) { tjFree(b); });
    if (rc != 0) return base::fail(tjGetErrorStr2(tj.handle));
    // Copies just the `size` bytes written, since the buffer is freed on return.
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

}  // namespace quenda::thumbnail::detail

namespace quenda::thumbnail {

// The two overloads differ in where the packets come from; the pixel limit and the conversion to
// RGBA are the same.
base::Result<RgbaImage> decode_rgba_image(const std::filesystem::path& path) {
    return detail::rgba_of(detail::decode_picture(path));
}

base::Result<RgbaImage> decode_rgba_image(std::span<const std::uint8_t> bytes) {
    return detail::rgba_of(detail::decode_picture(bytes));
}

}  // namespace quenda::thumbnail
