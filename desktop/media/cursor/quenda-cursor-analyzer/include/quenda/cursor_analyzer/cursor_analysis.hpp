#pragma once

// A recorded cursor file turned into time-ordered lists that the render pipeline asks once
// per frame (where to focus, where the cursor is, its shape, whether it is pressed) and that
// the zoom heuristics read for the press intervals. Positions are ratios of the captured
// area; times are seconds of the recording.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::cursor_analyzer {

// The shape code the queries give when no shape is known.
inline constexpr std::uint8_t kNoCursor = 19;

struct Point {
    float x = 0;
    float y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct FocusPoint {
    double time = 0;
    Point position;
    float weight = 0;  // 1.0 for a click, 0.1 for a rest
    friend bool operator==(const FocusPoint&, const FocusPoint&) = default;
};

struct CursorPosition {
    double time = 0;
    Point position;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

struct CursorChange {
    double time = 0;
    std::uint8_t cursor = 0;
    friend bool operator==(const CursorChange&, const CursorChange&) = default;
};

struct PressedChange {
    double time = 0;
    bool pressed = false;
    friend bool operator==(const PressedChange&, const PressedChange&) = default;
};

struct PressedSegment {
    double start = 0;
    double duration = 0;
    friend bool operator==(const PressedSegment&, const PressedSegment&) = default;
};

struct CursorAnalysis {
    std::vector<FocusPoint> focus_points;
    std::vector<CursorPosition> positions;
    std::vector<CursorChange> cursor_changes;
    std::vector<PressedChange> pressed_changes;
    std::vector<PressedSegment> pressed_segments;

    // Where to focus at `t`: the previous focus point, or the next one when it is at most
    // 0.5 s ahead and not outweighed by the previous one.
    [[nodiscard]] std::optional<Point> focus_at(double t) const;
    [[nodiscard]] std::optional<Point> position_at(double t) const;
    [[nodiscard]] std::uint8_t cursor_at(double t) const;
    // A release still counts as pressed for 50 ms.
    [[nodiscard]] bool is_pressed_at(double t) const;

    friend bool operator==(const CursorAnalysis&, const CursorAnalysis&) = default;
};

// Reads the whole cursor file in one pass; the first read or parse error fails it.
base::Result<CursorAnalysis> analyze(const std::filesystem::path& path);
// The same of a cursor file's bytes read already (off a slow drive, in parts), read as the file
// would be: no call to any drive, only the parsing.
base::Result<CursorAnalysis> analyze(std::span<const std::uint8_t> bytes);

}  // namespace quenda::cursor_analyzer
