/*
 * Builds an icon from raw RGBA bytes after checking that the byte count fits the dimensions, and
 * words the errors for a rejected buffer or an operating system failure.
 */
#include <quenda/window_system/icon.hpp>

namespace quenda::window_system {

std::string IconError::debug_text() const {
    if (auto* e = std::get_if<icon_errors::ByteCountNotDivisibleBy4>(&error))
        return "ByteCountNotDivisibleBy4 { byte_count: " + std::to_string(e->byte_count) + " }";
    if (auto* e = std::get_if<icon_errors::DimensionsVsPixelCount>(&error))
        return "DimensionsVsPixelCount { width: " + std::to_string(e->width) + ", height: " + std::to_string(e->height) +
               ", width_x_height: " + std::to_string(e->width_x_height) + ", pixel_count: " +
               std::to_string(e->pixel_count) + " }";
    return "OsError(" + std::get<OsError>(error).debug_text() + ")";
}

base::Error IconError::to_error() const {
    if (auto* e = std::get_if<icon_errors::ByteCountNotDivisibleBy4>(&error))
        return base::Error("an icon's RGBA bytes (" + std::to_string(e->byte_count) + ") are not a whole number of pixels");
    if (auto* e = std::get_if<icon_errors::DimensionsVsPixelCount>(&error))
        return base::Error("an icon of " + std::to_string(e->width) + " x " + std::to_string(e->height) + " needs " +
                           std::to_string(e->width_x_height) + " pixels, not " + std::to_string(e->pixel_count));
    return std::get<OsError>(error).to_error();
}

// The division by 4 is exact because a remainder was refused just before. A 16 x 16 icon needs
// 1024 bytes; an empty buffer passes if either dimension is 0.
std::expected<Icon, IconError> Icon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height) {
    if (rgba.size() % 4 != 0) return std::unexpected(IconError{icon_errors::ByteCountNotDivisibleBy4{rgba.size()}});
    const std::size_t pixels = rgba.size() / 4;
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and so match an
    // empty buffer.
    const std::uint64_t product = std::uint64_t(width) * height;
    if (product != pixels)
        return std::unexpected(IconError{icon_errors::DimensionsVsPixelCount{width, height, product, pixels}});
    // The pixels are moved into a shared constant block, so they cannot be changed through the
    // pointer kept here.
    return Icon(std::make_shared<const Pixels>(Pixels{std::move(rgba), width, height}));
}

}  // namespace quenda::window_system
