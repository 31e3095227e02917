#pragma once

// The pattern the X test client paints with `pattern <window> <seed>`: BGRA of pixel (x, y).

#include <cstdint>

namespace quenda::testing {

inline std::uint32_t pattern_pixel(std::uint32_t seed, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t b = (x * 7 + seed) & 0xFF;
    const std::uint32_t g = (y * 5 + seed * 3) & 0xFF;
    const std::uint32_t r = ((x ^ y) + seed * 11) & 0xFF;
    return b | (g << 8) | (r << 16);
}

}  // namespace quenda::testing
