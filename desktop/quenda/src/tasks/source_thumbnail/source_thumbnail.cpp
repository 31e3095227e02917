/*
 * Finds the wanted source in a fresh list, takes a reduced screenshot of it, repacks the picture
 * as tight RGB rows and encodes those as a single PNG. The run goes straight down: rgb_pixels
 * checks and converts the sample, encode_png takes its buffer with the sample's own width and
 * height, and the first step to fail ends the run with its message. Nothing is kept between runs.
 */
#include "tasks/source_thumbnail/source_thumbnail.hpp"

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/dictionary.hpp>
#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/capture/screenshot.hpp>
#include <quenda/capture/source_manager.hpp>
#include <quenda/shared_pool/packet.hpp>

#include <cstring>
#include <string>
#include <utility>

namespace quenda::tasks::source_thumbnail {
namespace {

// A divisor: at 2.0 a source 1920 pixels wide gives a picture 960 wide.
constexpr float kHalfSize = 2.0F;

task::TaskError other(const base::Error& error) { return task::TaskError::other(error.message()); }

}  // namespace

base::Result<std::vector<std::uint8_t>> rgb_pixels(const sample::NativeVideoSample& sample) {
    const std::uint32_t width = sample.width();
    const std::uint32_t height = sample.height();
    const auto view = sample.data();
    const sample::VideoSamplePlanes planes = view->planes();
    const bool bgra = planes.format == sample::VideoSampleFormat::BGRA;
    // The loop below steps four bytes per pixel, so only the two four-byte orders may pass.
    if (!bgra && planes.format != sample::VideoSampleFormat::RGBA)
        return base::fail("Unsupported format: " + std::string(shared_pool::format_name(planes.format)));
    if (planes.planes.empty()) return base::fail("Video sample has no planes");
    const sample::VideoSamplePlane& plane = planes.planes.front();
    const std::size_t stride = plane.bytes_per_row;
    // The last row needs its pixels but not its padding: 100 by 50 at a stride of 448 needs 448 *
    // 49 + 400 = 22352 bytes. Testing the height first keeps `height - 1` from wrapping round at
    // zero.
    if (height > 0 && (stride < std::size_t{width} * 4 || plane.data.size() < stride * (height - 1) + std::size_t{width} * 4))
        return base::fail("Video sample plane is smaller than its picture");
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    std::uint8_t* out = rgb.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = plane.data.data() + y * stride;
        for (std::uint32_t x = 0; x < width; ++x, out += 3) {
            const std::uint8_t* pixel = row + std::size_t{x} * 4;
            // BGRA bytes 10, 20, 30, 255 come out as 30, 20, 10: the outer two swap and the alpha
            // is dropped.
            out[0] = bgra ? pixel[2] : pixel[0];
            out[1] = pixel[1];
            out[2] = bgra ? pixel[0] : pixel[2];
        }
    }
    return rgb;
}

// `rgb` must hold width * height * 3 bytes with no padding between rows; the size is not checked
// here.
base::Result<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                   std::uint32_t height) {
    namespace av = avbridge;
    const auto codec = av::find_encoder(av::CodecId::png());
    if (!codec) return base::fail("PNG encoder not available");
    auto context = av::CodecContext::new_with_codec(*codec);
    context.set_width(width);
    context.set_height(height);
    context.set_pixel_format(av::PixelFormat::RGB24);
    // A still has no frame rate, but the encoder is given a time base all the same; the frame's
    // pts of 0 counts in it.
    context.set_time_base({1, 1});
    av::Dictionary options;
    options.set("compression_level", "1");
    options.set("pred", "mixed");
    auto opened = std::move(context).open_with(std::move(options));
    if (!opened) return base::fail(opened.error().to_error());
    av::CodecContext encoder = std::move(opened->first);
    av::VideoFrame frame(av::PixelFormat::RGB24, width, height);
    if (auto allocated = frame.allocate(); !allocated) return base::fail(allocated.error().to_error());
    // Copied row by row because the frame may pad its rows: 100 pixels take 300 bytes in `rgb`,
    // while linesize may be larger, and one single copy would then skew the picture.
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(frame.data(0) + static_cast<std::ptrdiff_t>(y) * frame.linesize(0), rgb.data() + std::size_t{y} * width * 3,
                    std::size_t{width} * 3);
    frame.set_pts(0);
    if (auto sent = encoder.send_frame(frame); !sent) return base::fail(sent.error().to_error());
    // Ending the stream before asking for the packet makes the encoder give out a frame it might
    // still hold back.
    if (auto ended = encoder.send_eof_frame(); !ended) return base::fail(ended.error().to_error());
    av::Packet packet;
    if (auto received = encoder.receive_packet(packet); !received) return base::fail(received.error().to_error());
    const auto bytes = packet.data();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

rt::Task<std::expected<store::SourceThumbnailTaskResult, task::TaskError>> run(store::SourceThumbnailTaskArgs args,
                                                                                task::SharedTaskContext) {
    // Everything below holds this runtime thread until the PNG is made.
    auto manager = capture::SourceManager::create();
    if (!manager) co_return std::unexpected(other(manager.error()));
    auto sources = manager->sources();
    if (!sources) co_return std::unexpected(other(sources.error()));
    // Points into `sources`, which must stay alive and unchanged until the screenshot is taken.
    const capture::SourceEntry* found = nullptr;
    for (const auto& entry : *sources) {
        if (entry.source->id() == args.source_id) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr) co_return std::unexpected(task::TaskError::other("Source not found"));
    capture::enable_screenshot_dpi_awareness();
    auto shots = capture::take_screenshots({{found->source}, kHalfSize});
    if (!shots) co_return std::unexpected(other(shots.error()));
    // A call that succeeds may still bring no picture of this source, so its absence is a failure
    // of its own.
    const auto shot = shots->find(args.source_id);
    if (shot == shots->end())
        co_return std::unexpected(task::TaskError::other("Unable to generate thumbnail for source " + args.source_id));
    auto rgb = rgb_pixels(*shot->second);
    if (!rgb) co_return std::unexpected(other(rgb.error()));
    // The size comes from the shot, not the source: it is the reduced one that `rgb` was laid out
    // for.
    auto png = encode_png(*rgb, shot->second->width(), shot->second->height());
    if (!png) co_return std::unexpected(other(png.error()));
    co_return store::SourceThumbnailTaskResult{std::move(*png)};
}

}  // namespace quenda::tasks::source_thumbnail
