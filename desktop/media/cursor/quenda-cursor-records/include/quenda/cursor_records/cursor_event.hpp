#pragma once

#include <cstdint>

#include <quenda/time/time.hpp>

namespace quenda::cursor_records {

// One cursor event as a cursor file keeps it: position and area size in the units of the
// captured area, a shape code and what happened.
struct CursorEvent {
    time::Time time;
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    std::uint8_t cursor = 0;  // shape code, 0 to 18
    std::uint8_t kind = 0;    // kCursorPress, kCursorRelease or kCursorMove

    friend bool operator==(const CursorEvent&, const CursorEvent&) = default;
};

inline constexpr std::uint8_t kCursorPress = 0;
inline constexpr std::uint8_t kCursorRelease = 1;
inline constexpr std::uint8_t kCursorMove = 2;

// The named shape codes; 1, 5, 6, 9, 13 and 14 have no name and are kept as numbers.
namespace shape {
inline constexpr std::uint8_t kArrow = 0;
inline constexpr std::uint8_t kIBeam = 2;
inline constexpr std::uint8_t kCross = 3;
inline constexpr std::uint8_t kHand = 4;
inline constexpr std::uint8_t kSizeAll = 7;
inline constexpr std::uint8_t kNo = 8;
inline constexpr std::uint8_t kWait = 10;
inline constexpr std::uint8_t kAppStarting = 11;
inline constexpr std::uint8_t kHelp = 12;
inline constexpr std::uint8_t kSizeWE = 15;
inline constexpr std::uint8_t kSizeNS = 16;
inline constexpr std::uint8_t kSizeNWSE = 17;
inline constexpr std::uint8_t kSizeNESW = 18;
}  // namespace shape

}  // namespace quenda::cursor_records
