#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::thumbnail {

enum class ThumbnailFormat : std::uint8_t { Jpeg };

// `bytes` is a complete file of the format.
struct Thumbnail {
    ThumbnailFormat format = ThumbnailFormat::Jpeg;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
};

// "Jpeg".
std::string_view format_name(ThumbnailFormat format);

struct ThumbnailRequest {
    std::filesystem::path path;
    // Seconds into a video; ignored for images.
    double time = 0;
    std::uint32_t max_width = 400;
    std::uint32_t max_height = 400;
};

inline constexpr int kJpegQuality = 90;

// Whether the path names a picture ("jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff",
// "webp" in any case); everything else is treated as video.
bool is_image_path(const std::filesystem::path& path);

// The picture's size fitted into the box so that it touches the box on one side, whether
// that shrinks or enlarges it.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                                 std::uint32_t max_height);

// A JPEG of the picture, or of the video frame at the request's time, fitted into the box.
// Blocks the calling thread; writes no file.
base::Result<Thumbnail> create_thumbnail(const ThumbnailRequest& request);

// The first video sample among the decoder's next ten samples.
base::Result<sample::VideoSampleRef> read_first_video_sample(decode::Decoder& decoder);

// A thumbnail of a BGRA or RGBA sample.
base::Result<Thumbnail> thumbnail_from_sample(const sample::VideoSampleRef& sample, std::uint32_t max_width,
                                              std::uint32_t max_height);

}  // namespace quenda::thumbnail
