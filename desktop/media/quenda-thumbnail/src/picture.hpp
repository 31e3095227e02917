#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::thumbnail::detail {

// 8-bit RGB pixels, rows packed without padding.
struct RgbPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes the first picture of an image file with FFmpeg's image decoders, refusing
// pictures larger than the decoders' size limit, and converts it to RGB.
base::Result<RgbPicture> decode_image(const std::filesystem::path& path);
// Lanczos resampling (3 lobes).
base::Result<RgbPicture> resize_lanczos(const RgbPicture& picture, std::uint32_t width, std::uint32_t height);
// A baseline JPEG file of the picture.
base::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbPicture& picture, int quality);

}  // namespace quenda::thumbnail::detail
