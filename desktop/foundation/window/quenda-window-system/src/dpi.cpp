/*
 * Converts sizes, positions and single lengths between logical and physical pixels, where physical
 * is logical times the scale factor. Each input is a variant that already says which unit it
 * holds, so a physical value passes through without using the factor, while a logical one first
 * has the factor checked. Results are rounded only at the end and saturate at the integer type's
 * limits instead of overflowing.
 */
#include <quenda/window_system/dpi.hpp>

#include <cmath>
#include <limits>
#include <mutex>

#include <quenda/base/fatal.hpp>

namespace quenda::window_system {

namespace {

// Casting an out-of-range double to an integer is undefined in C++, so the limits are tested
// before the cast. For uint32_t, -3.0 gives 0 and 5e9 gives 4294967295; NaN gives 0.
template <class I>
I round_saturate(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);  // half away from zero
    if (r <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (r >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(r);
}

void check_scale(double factor) {
    if (!is_valid_scale_factor(factor)) base::fatal("assertion failed: invalid scale factor");
}

// Returns one dimension unrounded, so that clamp_size can compare exact values and round once.
double physical_f64(const Size& size, double factor, bool width) {
    if (auto* p = std::get_if<PhysicalSize>(&size)) return width ? p->width : p->height;
    check_scale(factor);
    const auto& l = std::get<LogicalSize>(size);
    return (width ? l.width : l.height) * factor;
}

}  // namespace

// isnormal also turns away zero, subnormals, infinity and NaN.
bool is_valid_scale_factor(double factor) { return factor > 0 && std::isnormal(factor); }

double dpi_to_scale_factor(std::uint32_t dpi) { return double(dpi) / kBaseDpi; }

std::uint32_t round_to_u32(double value) { return round_saturate<std::uint32_t>(value); }
std::int32_t round_to_i32(double value) { return round_saturate<std::int32_t>(value); }

PhysicalSize to_physical(const Size& size, double scale_factor) {
    return {round_to_u32(physical_f64(size, scale_factor, true)), round_to_u32(physical_f64(size, scale_factor, false))};
}

PhysicalPosition to_physical(const Position& position, double scale_factor) {
    if (auto* p = std::get_if<PhysicalPosition>(&position)) return *p;
    check_scale(scale_factor);
    const auto& l = std::get<LogicalPosition>(position);
    return {round_to_i32(l.x * scale_factor), round_to_i32(l.y * scale_factor)};
}

std::uint32_t to_physical_u32(const PixelUnit& unit, double scale_factor) {
    if (auto* p = std::get_if<PhysicalPixels>(&unit)) return round_to_u32(p->value);
    check_scale(scale_factor);
    return round_to_u32(std::get<LogicalPixels>(unit).value * scale_factor);
}

// Nothing is rounded here: 125 physical pixels at factor 2 give 62.5.
LogicalSize to_logical(PhysicalSize size, double scale_factor) {
    check_scale(scale_factor);
    return {size.width / scale_factor, size.height / scale_factor};
}

PhysicalSize clamp_size(const Size& desired, const Size& minimum, const Size& maximum, double scale_factor) {
    auto dim = [&](bool width) {
        const double lo = physical_f64(minimum, scale_factor, width);
        const double hi = physical_f64(maximum, scale_factor, width);
        // The minimum wins over a maximum below it.
        return round_to_u32(std::max(lo, std::min(physical_f64(desired, scale_factor, width), hi)));
    };
    return {dim(true), dim(false)};
}

PhysicalSize WindowSizeConstraints::clamp(const Size& desired, double scale_factor) const {
    constexpr double kLowest = std::numeric_limits<double>::lowest();
    constexpr double kHighest = std::numeric_limits<double>::max();
    auto bound = [&](const std::optional<PixelUnit>& unit, double absent) {
        return unit ? to_physical_u32(*unit, scale_factor) : to_physical_u32(LogicalPixels{absent}, scale_factor);
    };
    const PhysicalSize min{bound(min_width, kLowest), bound(min_height, kLowest)};
    const PhysicalSize max{bound(max_width, kHighest), bound(max_height, kHighest)};
    return clamp_size(desired, min, max, scale_factor);
}

// Physical pixels are signed here, so a width above 2147483647 is cut to that value.
std::pair<PixelUnit, PixelUnit> size_units(const Size& size) {
    if (auto* p = std::get_if<PhysicalSize>(&size))
        return {PhysicalPixels{round_to_i32(p->width)}, PhysicalPixels{round_to_i32(p->height)}};
    const auto& l = std::get<LogicalSize>(size);
    return {LogicalPixels{l.width}, LogicalPixels{l.height}};
}

void become_dpi_aware() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

}  // namespace quenda::window_system
