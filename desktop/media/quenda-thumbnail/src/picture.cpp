#include "picture.hpp"

#include <turbojpeg.h>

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


// The rows of a frame, copied without their padding.
RgbPicture copy_rows(const avbridge::VideoFrame& frame) {
    RgbPicture out{frame.width(), frame.height(), {}};
    const std::size_t row = std::size_t{out.width} * 3;
    out.pixels.resize(row * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + y * row, frame.data(0) + std::size_t{y} * frame.linesize(0), row);
    return out;
}

// A frame over the picture's pixels (read only).
avbridge::VideoFrame frame_over(const RgbPicture& picture) {
    avbridge::VideoFrame frame(avbridge::PixelFormat::RGB24, picture.width, picture.height);
    frame.set_plane(0, const_cast<std::uint8_t*>(picture.pixels.data()), static_cast<int>(picture.width * 3));
    return frame;
}

// The next picture the decoder gives after `packet` (null: the end of the input).
avbridge::Result<std::optional<avbridge::VideoFrame>> decode_step(avbridge::CodecContext& codec,
                                                                   const avbridge::Packet* packet) {
    if (auto st = packet ? codec.send_packet(*packet) : codec.send_eof_packet();
        !st && st.error() != avbridge::ErrorKind::Eof && st.error() != avbridge::ErrorKind::Again)
        return avbridge::fail(st.error());
    avbridge::VideoFrame frame;
    if (auto st = codec.receive_frame(frame); !st) {
        if (st.error() == avbridge::ErrorKind::Again || st.error() == avbridge::ErrorKind::Eof)
            return std::optional<avbridge::VideoFrame>{};
        return avbridge::fail(st.error());
    }
    return std::optional<avbridge::VideoFrame>(std::move(frame));
}

struct TjHandle {
    explicit TjHandle(tjhandle h) : handle(h) {}
    ~TjHandle() {
        if (handle) tjDestroy(handle);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    tjhandle handle;
};

}  // namespace

base::Result<RgbPicture> decode_image(const std::filesystem::path& path) {
    auto input = avbridge::open_input(path);
    if (!input) return base::fail(input.error().to_error());
    const auto stream = input->best_stream(avbridge::MediaType::Video);
    if (!stream) return base::fail(avbridge::Error(avbridge::ErrorKind::StreamNotFound).to_error());
    auto unopened = avbridge::CodecContext::decoder_from_stream(*stream);
    if (!unopened) return base::fail(unopened.error().to_error());
    unopened->set_max_pixels(avbridge::kMaxDecodePixels);
    unopened->set_thread_count(1);
    auto codec = std::move(*unopened).open_video_decoder();
    if (!codec) return base::fail(codec.error().to_error());

    std::optional<avbridge::VideoFrame> picture;
    while (!picture) {
        auto next = input->read_packet();
        if (!next) return base::fail(next.error().to_error());
        if (*next && (*next)->packet.stream_index() != stream->index()) continue;
        auto step = decode_step(*codec, *next ? &(*next)->packet : nullptr);
        if (!step) return base::fail(step.error().to_error());
        picture = std::move(*step);
        if (!*next && !picture) return base::fail(avbridge::Error(avbridge::ErrorKind::InvalidData).to_error());
    }

    auto scaler = avbridge::Scaler::create(picture->format(), picture->width(), picture->height(),
                                           avbridge::PixelFormat::RGB24, picture->width(), picture->height(),
                                           avbridge::ScaleFlags::Bicubic);
    if (!scaler) return base::fail(scaler.error().to_error());
    avbridge::VideoFrame rgb;
    if (auto st = scaler->run(*picture, rgb); !st) return base::fail(st.error().to_error());
    return copy_rows(rgb);
}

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
    if (!tj.handle) return base::fail(tjGetErrorStr2(nullptr));
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj.handle, picture.pixels.data(), static_cast<int>(picture.width),
                               static_cast<int>(picture.width * 3), static_cast<int>(picture.height), TJPF_RGB,
                               &buffer, &size, TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* b) { tjFree(b); });
    if (rc != 0) return base::fail(tjGetErrorStr2(tj.handle));
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

}  // namespace quenda::thumbnail::detail
