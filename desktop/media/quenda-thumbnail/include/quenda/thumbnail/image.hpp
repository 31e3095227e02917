#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::thumbnail {

// A picture in 8-bit RGBA, rows of width × 4 bytes without padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The first picture of an image file, through FFmpeg's image decoders under their size
// limit; the decoder's error when it cannot be decoded.
base::Result<RgbaImage> decode_rgba_image(const std::filesystem::path& path);
// The same for an image in memory, recognised by its signature (PNG or JPEG).
base::Result<RgbaImage> decode_rgba_image(std::span<const std::uint8_t> bytes);

}  // namespace quenda::thumbnail
