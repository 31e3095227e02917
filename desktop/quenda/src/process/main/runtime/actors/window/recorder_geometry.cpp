/*
 * Turns a recorder layout into a small key, then looks up that key in the remembered positions and
 * sizes. Position and size are looked up separately, so a window that was only moved keeps its
 * default size.
 */
#include "process/main/runtime/actors/window/recorder_geometry.hpp"

namespace quenda::process::main::runtime::actors::window {

namespace {

// Default heights of the narrow layouts, by [first][second].
constexpr double kNarrowWidth = 250;
constexpr double kNarrowHeights[2][3] = {{250, 82, 48}, {350, 250, 250}};
constexpr quenda::window::LogicalSize kLargeSize{1000, 700};

}  // namespace

RecorderWindowKey recorder_window_key(const RecorderWindowLayout& layout) {
    const auto* compact = std::get_if<RecorderWindowLayout::Compact>(&layout.value);
    if (!compact) return {2, 2};
    // The media enumerators' order supplies the second value, so reordering them would change
    // which height is chosen.
    return {static_cast<std::uint8_t>(compact->has_script ? 1 : 0), static_cast<std::uint8_t>(compact->media)};
}

RecorderWindowGeometry recorder_window_geometry(const RecorderWindowMemory& memory, RecorderWindowKey key) {
    const DefaultRecorderPlacement default_placement{key.first == 2};
    RecorderWindowGeometry geometry;
    if (const auto it = memory.positions.find(key); it != memory.positions.end()) {
        geometry.placement = RememberedRecorderPlacement{it->second, default_placement};
    } else {
        geometry.placement = default_placement;
    }
    quenda::window::LogicalSize size = kLargeSize;
    if (key.first != 2) {
        // Values outside 0 to 2 read as the first row and column.
        const int row = key.first == 1 ? 1 : 0;
        const int column = key.second == 1 || key.second == 2 ? key.second : 0;
        // Example: a script with Microphone has key (1, 1) and gets 250 by 250; no script with
        // None has key (0, 2) and gets 250 by 48.
        size = {kNarrowWidth, kNarrowHeights[row][column]};
    }
    // Applied last so that a remembered size replaces either default.
    if (const auto it = memory.sizes.find(key); it != memory.sizes.end()) size = it->second;
    geometry.width = size.width;
    geometry.height = size.height;
    return geometry;
}

}  // namespace quenda::process::main::runtime::actors::window
