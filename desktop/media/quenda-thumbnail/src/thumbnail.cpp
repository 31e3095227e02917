/*
 * Turns an image or video file into a JPEG thumbnail that fits a given box. The extension alone
 * picks the route: picture files are decoded directly, and everything else goes to a decoder that
 * may first seek to the requested time. Both routes end in packed RGB pixels, which share the same
 * fitting, resampling and encoding. A failure at a step ends the work and is handed to the caller
 * as that step's error.
 */
#include <quenda/thumbnail/thumbnail.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <quenda/base/utf8.hpp>

#include "picture.hpp"

namespace quenda::thumbnail {
namespace {

// Rounds halves away from zero and saturates: NaN and negatives give 0.
std::uint32_t round_to_u32(float v) {
    const float r = std::round(v);
    // The range checks must come before the cast, since converting a float that does not fit the
    // integer type is undefined. 4294967295.0f is stored as 2^32, so the comparison below catches
    // exactly the values that are too large.
    if (std::isnan(r) || r <= 0) return 0;
    if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// Fit, resize, encode: the steps every picture goes through.
base::Result<Thumbnail> finish(const detail::RgbPicture& picture, std::uint32_t max_width, std::uint32_t max_height) {
    const auto [width, height] = fit_size(picture.width, picture.height, max_width, max_height);
    auto resized = detail::resize_lanczos(picture, width, height);
    if (!resized) return base::fail(std::move(resized.error()));
    auto jpeg = detail::encode_jpeg(*resized, kJpegQuality);
    if (!jpeg) return base::fail(std::move(jpeg.error()));
    return Thumbnail{ThumbnailFormat::Jpeg, std::move(*jpeg), width, height};
}

}  // namespace

std::string_view format_name(ThumbnailFormat) { return "Jpeg"; }

bool is_image_path(const std::filesystem::path& path) {
    std::string ext = path.extension().native();
    // By the standard library's rules a name such as ".png" has no extension either, so it is not
    // taken for a picture.
    if (ext.empty() || !base::is_valid_utf8(ext)) return false;
    ext.erase(0, 1);
    // The unsigned char parameter matters: bytes above 127 would otherwise reach tolower as
    // negative numbers, which it does not accept.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::array<std::string_view, 8> kImages{"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"};
    return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                                 std::uint32_t max_height) {
    const float source_aspect = static_cast<float>(width) / static_cast<float>(height);
    const float box_aspect = static_cast<float>(max_width) / static_cast<float>(max_height);
    // A source wider in shape than the box takes the full width, any other the full height. 1920 ×
    // 1080 in 400 × 400 has aspect 1.78 against 1, so the height is 400 / 1.78 = 225; 1080 × 1920
    // gives a width of 0.5625 × 400 = 225. Smaller sources are scaled up the same way.
    if (source_aspect > box_aspect) return {max_width, round_to_u32(static_cast<float>(max_width) / source_aspect)};
    return {round_to_u32(source_aspect * static_cast<float>(max_height)), max_height};
}

base::Result<sample::VideoSampleRef> read_first_video_sample(decode::Decoder& decoder) {
    // Samples of other kinds count towards the ten tries, so a long run of audio ahead of the
    // video gives the same error as a file that ends without any.
    for (int i = 0; i < 10; ++i) {
        auto next = decoder.read_sample();
        if (!next) return base::fail(std::move(next.error()));
        if (!*next) break;
        if (auto* video = std::get_if<decode::DecodedVideo>(&**next)) return std::move(video->sample);
    }
    return base::fail("no video sample found");
}

base::Result<Thumbnail> thumbnail_from_sample(const sample::VideoSampleRef& s, std::uint32_t max_width,
                                              std::uint32_t max_height) {
    const std::uint32_t width = s->width();
    const std::uint32_t height = s->height();
    const auto data = s->data();
    const auto planes = data->planes();
    // The decoder is asked for these two formats only.
    if (planes.format != sample::VideoSampleFormat::BGRA && planes.format != sample::VideoSampleFormat::RGBA)
        return base::fail("Unsupported format: " + std::string(sample::format_name(planes.format)));
    if (planes.planes.empty()) return base::fail("Video sample has no pixels");
    const auto& plane = planes.planes[0];
    const std::size_t stride = plane.bytes_per_row;
    // The last row needs only its pixels, not its padding: 400 × 225 with a stride of 1664 needs
    // 224 × 1664 + 1600 = 374336 bytes. Empty sizes skip the test because height - 1 would wrap.
    if (width > 0 && height > 0 &&
        (stride < std::size_t{width} * 4 || plane.data.size() < (height - 1) * stride + std::size_t{width} * 4))
        return base::fail("Video sample is smaller than its size");

    const bool bgra = planes.format == sample::VideoSampleFormat::BGRA;
    detail::RgbPicture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        // Source rows advance by the stride, which may include padding, while destination rows are
        // packed at three bytes a pixel. Alpha is dropped.
        const std::uint8_t* src = plane.data.data() + y * stride;
        std::uint8_t* dst = picture.pixels.data() + std::size_t{y} * width * 3;
        for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
            dst[0] = bgra ? src[2] : src[0];
            dst[1] = src[1];
            dst[2] = bgra ? src[0] : src[2];
        }
    }
    return finish(picture, max_width, max_height);
}

base::Result<Thumbnail> create_thumbnail(const ThumbnailRequest& request) {
    if (is_image_path(request.path)) {
        auto picture = detail::decode_image(request.path);
        if (!picture) return base::fail(std::move(picture.error()));
        return finish(*picture, request.max_width, request.max_height);
    }

    decode::DecoderOptions options;
    options.path = request.path;
    options.video.formats = {sample::VideoSampleFormat::BGRA, sample::VideoSampleFormat::RGBA};
    // Only the longer side of the box is passed on here; the exact fit is still made by finish().
    options.video.max_dimension = std::max(request.max_width, request.max_height);
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) return base::fail(std::move(decoder.error()));
    // A time of zero or less means no seek, so decoding begins where the decoder starts.
    if (request.time > 0)
        if (auto st = (*decoder)->seek(request.time); !st) return base::fail(std::move(st.error()));
    auto first = read_first_video_sample(**decoder);
    if (!first) return base::fail(std::move(first.error()));
    auto thumbnail = thumbnail_from_sample(*first, request.max_width, request.max_height);
    // Released only after the sample's pixels have been turned into the thumbnail's own JPEG
    // bytes.
    decoder->reset();
    return thumbnail;
}

}  // namespace quenda::thumbnail
