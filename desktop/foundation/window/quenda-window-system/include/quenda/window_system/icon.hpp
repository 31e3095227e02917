/*
 * Keeps an image as constant pixels behind a shared pointer, so copying an Icon copies the pointer
 * and not the bytes, and a refused image comes back as an error value instead of an exception.
 */
#pragma once

// Window icons from RGBA pixels, shared by the windows that show them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <quenda/window_system/error.hpp>

namespace quenda::window_system {

namespace icon_errors {
struct ByteCountNotDivisibleBy4 {
    std::size_t byte_count = 0;
    friend bool operator==(const ByteCountNotDivisibleBy4&, const ByteCountNotDivisibleBy4&) = default;
};
struct DimensionsVsPixelCount {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 64 bits hold the product of any two sides: 65536 by 65536 is 4294967296, which would wrap to
    // 0 in 32 bits.
    std::uint64_t width_x_height = 0;
    std::size_t pixel_count = 0;
    friend bool operator==(const DimensionsVsPixelCount&, const DimensionsVsPixelCount&) = default;
};
}  // namespace icon_errors

struct IconError {
    std::variant<icon_errors::ByteCountNotDivisibleBy4, icon_errors::DimensionsVsPixelCount, OsError> error;
    [[nodiscard]] std::string debug_text() const;
    [[nodiscard]] base::Error to_error() const;
    friend bool operator==(const IconError&, const IconError&) = default;
};

class Icon {
public:
    // Taken by value, so a caller done with the bytes can move them in.
    static std::expected<Icon, IconError> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height);

    // The getters dereference without a check: a moved-from Icon holds null and must not be asked.
    [[nodiscard]] std::uint32_t width() const { return pixels_->width; }
    [[nodiscard]] std::uint32_t height() const { return pixels_->height; }
    // The reference lasts only while some Icon still shares these pixels.
    [[nodiscard]] const std::vector<std::uint8_t>& rgba() const { return pixels_->rgba; }

private:
    struct Pixels {
        std::vector<std::uint8_t> rgba;
        std::uint32_t width;
        std::uint32_t height;
    };
    explicit Icon(std::shared_ptr<const Pixels> pixels) : pixels_(std::move(pixels)) {}
    std::shared_ptr<const Pixels> pixels_;
};

}  // namespace quenda::window_system
