#pragma once

// Scale factors and pixel units. Physical pixels are X pixels; logical pixels are physical
// ones divided by the window's scale factor (what GTK calls application pixels).

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace quenda::window_system {

inline constexpr std::uint32_t kBaseDpi = 96;

// Positive and normal: not zero, subnormal, infinite or NaN.
bool is_valid_scale_factor(double factor);
double dpi_to_scale_factor(std::uint32_t dpi);

// Rounding half away from zero, then saturation to the target type (NaN gives 0).
std::uint32_t round_to_u32(double value);
std::int32_t round_to_i32(double value);

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
using Size = std::variant<PhysicalSize, LogicalSize>;

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
using Position = std::variant<PhysicalPosition, LogicalPosition>;

struct PhysicalPixels {
    std::int32_t value = 0;
    friend bool operator==(const PhysicalPixels&, const PhysicalPixels&) = default;
};
struct LogicalPixels {
    double value = 0;
    friend bool operator==(const LogicalPixels&, const LogicalPixels&) = default;
};
using PixelUnit = std::variant<PhysicalPixels, LogicalPixels>;

// Converting a logical value with an invalid scale factor is a programming error: the
// program stops.
PhysicalSize to_physical(const Size& size, double scale_factor);
PhysicalPosition to_physical(const Position& position, double scale_factor);
std::uint32_t to_physical_u32(const PixelUnit& unit, double scale_factor);
LogicalSize to_logical(PhysicalSize size, double scale_factor);

// Each dimension clamped between the minimum's and the maximum's (all in physical pixels);
// when a minimum lies above its maximum the minimum wins.
PhysicalSize clamp_size(const Size& desired, const Size& minimum, const Size& maximum, double scale_factor);

struct WindowSizeConstraints {
    std::optional<PixelUnit> min_width;
    std::optional<PixelUnit> min_height;
    std::optional<PixelUnit> max_width;
    std::optional<PixelUnit> max_height;

    // An absent minimum is no lower bound, an absent maximum no upper bound.
    [[nodiscard]] PhysicalSize clamp(const Size& desired, double scale_factor) const;
    friend bool operator==(const WindowSizeConstraints&, const WindowSizeConstraints&) = default;
};

// A minimum or maximum size given as one value, as two constraints.
std::pair<PixelUnit, PixelUnit> size_units(const Size& size);

// The process's scaling is GDK's own on X11: nothing to declare. Runs its body once.
void become_dpi_aware();

}  // namespace quenda::window_system
