#pragma once

// Where the recorder window goes and how large it is, for one recorder layout: remembered
// from the user's last move and resize in that layout, else the built-in defaults.

#include <quenda/window/requests.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <variant>

namespace quenda::process::main::runtime::actors::window {

// A recorder layout; each value is 0, 1 or 2.
struct RecorderWindowKey {
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    friend auto operator<=>(const RecorderWindowKey&, const RecorderWindowKey&) = default;
};

// What the recorder shows besides the screen.
enum class RecorderWindowMedia : std::uint8_t { Camera, Microphone, None };

// The shape of recorder window that a recording target asks for: a compact bar when a screen
// or a window is recorded, a large window otherwise.
struct RecorderWindowLayout {
    struct Compact {
        bool has_script = false;
        RecorderWindowMedia media = RecorderWindowMedia::Camera;
        friend bool operator==(const Compact&, const Compact&) = default;
    };
    struct Large {
        friend bool operator==(const Large&, const Large&) = default;
    };
    std::variant<Compact, Large> value{Large{}};
    friend bool operator==(const RecorderWindowLayout&, const RecorderWindowLayout&) = default;
};

// Compact {has_script, media} is (1 with a script else 0; Camera 0, Microphone 1, None 2);
// Large is (2, 2).
[[nodiscard]] RecorderWindowKey recorder_window_key(const RecorderWindowLayout& layout);

// A window position as the window manager reports it.
struct RecorderWindowPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const RecorderWindowPosition&, const RecorderWindowPosition&) = default;
};

// The window manager's default place; `large` is set for the layouts whose first value is 2.
struct DefaultRecorderPlacement {
    bool large = false;
    friend bool operator==(const DefaultRecorderPlacement&, const DefaultRecorderPlacement&) = default;
};
struct RememberedRecorderPlacement {
    RecorderWindowPosition position;
    DefaultRecorderPlacement fallback;
    friend bool operator==(const RememberedRecorderPlacement&, const RememberedRecorderPlacement&) = default;
};
using RecorderPlacement = std::variant<DefaultRecorderPlacement, RememberedRecorderPlacement>;

struct RecorderWindowGeometry {
    RecorderPlacement placement;
    double width = 0;
    double height = 0;
    friend bool operator==(const RecorderWindowGeometry&, const RecorderWindowGeometry&) = default;
};

// The window actor's memory of the recorder window, per layout; empty when it starts.
struct RecorderWindowMemory {
    std::map<RecorderWindowKey, RecorderWindowPosition> positions;
    std::map<RecorderWindowKey, quenda::window::LogicalSize> sizes;  // logical units
};

[[nodiscard]] RecorderWindowGeometry recorder_window_geometry(const RecorderWindowMemory& memory,
                                                              RecorderWindowKey key);

}  // namespace quenda::process::main::runtime::actors::window
