/*
 * Picks one of three PNG pictures by index and decodes it into pixels with their size; a picture
 * that fails to decode comes back as an error, while an index above 2 is fatal.
 */
#include <quenda/render/cursor_images.hpp>

#include <quenda/base/fatal.hpp>
#include <quenda/thumbnail/image.hpp>

#include "cursor_pngs.hpp"

namespace quenda::render {

std::span<const std::uint8_t> cursor_png(std::uint8_t index) {
    switch (index) {
        case 0: return kCursorArrowPng;
        case 1: return kCursorIBeamPng;
        case 2: return kCursorPointingHandPng;
        default: base::fatal("cursor picture index out of range: " + std::to_string(index));
    }
}

base::Result<CursorImage> cursor_image(std::uint8_t index) {
    auto decoded = thumbnail::decode_rgba_image(cursor_png(index));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The pixels move into a shared read-only buffer, so copies of the result share one
    // allocation.
    return CursorImage{std::make_shared<const std::vector<std::uint8_t>>(std::move(decoded->pixels)), decoded->width,
                       decoded->height};
}

}  // namespace quenda::render
