#pragma once

// A rectangle of a window where the native side draws a channel's frames under the page, as
// the page's "update-framebuffer-views" control request gives it (the ratios are fractions of
// the window's size).

#include <cstdint>
#include <optional>
#include <string>

namespace quenda::window {

enum class SizingMode : std::uint8_t { Fill, Contain };

struct FramebufferView {
    std::string channel;
    double x_ratio = 0;
    double y_ratio = 0;
    double width_ratio = 0;
    double height_ratio = 0;
    bool mirrored = false;
    std::optional<SizingMode> sizing_mode;

    friend bool operator==(const FramebufferView&, const FramebufferView&) = default;
};

}  // namespace quenda::window
