#pragma once

// The built-in cursor pictures drawn over screen recordings.

#include <quenda/base/error.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quenda::render {

enum class CursorImageKind : std::uint8_t { MacArrow = 0, MacIBeam = 1, MacPointingHand = 2 };

struct CursorImage {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // 8-bit RGBA, rows of width × 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The embedded PNG of picture `index` (0 to 2).
std::span<const std::uint8_t> cursor_png(std::uint8_t index);
// Picture `index` decoded to RGBA; the decoder's error if it cannot be decoded.
base::Result<CursorImage> cursor_image(std::uint8_t index);

}  // namespace quenda::render
