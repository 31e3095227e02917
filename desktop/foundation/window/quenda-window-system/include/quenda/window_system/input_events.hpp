#pragma once

// What a window's input reports: keys, focus and modifiers, pointer, wheel and touch, file
// drags and input-method text; the raw device events of the loop; and the cursor's shape and
// flags.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <quenda/window_system/key_input.hpp>

namespace quenda::window_system {

// The device of window input events is one fixed placeholder; raw device events carry the X
// input device they came from.
using DeviceId = std::uint64_t;
inline constexpr DeviceId kPlaceholderDevice = 0;

struct MouseButton {
    struct Left {
        friend bool operator==(const Left&, const Left&) = default;
    };
    struct Right {
        friend bool operator==(const Right&, const Right&) = default;
    };
    struct Middle {
        friend bool operator==(const Middle&, const Middle&) = default;
    };
    struct Other {
        std::uint16_t button = 0;
        friend bool operator==(const Other&, const Other&) = default;
    };
    std::variant<Left, Right, Middle, Other> value;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

// Wheel movement in lines (notches).
struct LineDelta {
    float x = 0;
    float y = 0;
    friend bool operator==(const LineDelta&, const LineDelta&) = default;
};
using MouseScrollDelta = std::variant<LineDelta>;

// Window input reports Started, Moved and Ended; Cancelled is never produced.
enum class TouchPhase : std::uint8_t { Started, Moved, Ended, Cancelled };

// A touch's or a pen's pressure.
struct Force {
    struct Calibrated {
        double force = 0;
        double max_possible_force = 0;
        friend bool operator==(const Calibrated&, const Calibrated&) = default;
    };
    // In (0, 1].
    struct Normalized {
        double value = 0;
        friend bool operator==(const Normalized&, const Normalized&) = default;
    };
    std::variant<Calibrated, Normalized> value;
    friend bool operator==(const Force&, const Force&) = default;
};

// A pressure on GDK's 0 to 1 scale: above 0 a normalized force, else none.
[[nodiscard]] std::optional<Force> force_from_pressure(std::optional<double> pressure);

namespace window_events {
struct FileDropped {
    std::string path;
    friend bool operator==(const FileDropped&, const FileDropped&) = default;
};
struct FileHovered {
    std::string path;
    friend bool operator==(const FileHovered&, const FileHovered&) = default;
};
struct FileHoverEnded {
    friend bool operator==(const FileHoverEnded&, const FileHoverEnded&) = default;
};
struct ImeTextReceived {
    std::string text;
    friend bool operator==(const ImeTextReceived&, const ImeTextReceived&) = default;
};
struct Focused {
    bool focused = false;
    friend bool operator==(const Focused&, const Focused&) = default;
};
struct KeyInput {
    DeviceId device = kPlaceholderDevice;
    KeyInputEvent event;
    // Made up for a key held when the focus changed.
    bool synthetic = false;
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};
struct ModifierKeysChanged {
    std::uint32_t modifiers = 0;
    friend bool operator==(const ModifierKeysChanged&, const ModifierKeysChanged&) = default;
};
// Positions are physical client coordinates.
struct MouseMoved {
    DeviceId device = kPlaceholderDevice;
    double x = 0;
    double y = 0;
    std::uint32_t modifiers = 0;
    friend bool operator==(const MouseMoved&, const MouseMoved&) = default;
};
struct MouseEntered {
    DeviceId device = kPlaceholderDevice;
    friend bool operator==(const MouseEntered&, const MouseEntered&) = default;
};
struct MouseLeft {
    DeviceId device = kPlaceholderDevice;
    friend bool operator==(const MouseLeft&, const MouseLeft&) = default;
};
struct WheelScrolled {
    DeviceId device = kPlaceholderDevice;
    MouseScrollDelta delta;
    TouchPhase phase = TouchPhase::Moved;
    std::uint32_t modifiers = 0;
    friend bool operator==(const WheelScrolled&, const WheelScrolled&) = default;
};
struct MouseButtonChanged {
    DeviceId device = kPlaceholderDevice;
    PressState state = PressState::Pressed;
    MouseButton button;
    std::uint32_t modifiers = 0;
    friend bool operator==(const MouseButtonChanged&, const MouseButtonChanged&) = default;
};
struct Touch {
    DeviceId device = kPlaceholderDevice;
    TouchPhase phase = TouchPhase::Started;
    double x = 0;
    double y = 0;
    std::optional<Force> force;
    std::uint64_t id = 0;
    friend bool operator==(const Touch&, const Touch&) = default;
};
}  // namespace window_events

// Raw device input, whatever window has the pointer or the focus.
namespace device_events {
struct DeviceAdded {
    friend bool operator==(const DeviceAdded&, const DeviceAdded&) = default;
};
struct DeviceRemoved {
    friend bool operator==(const DeviceRemoved&, const DeviceRemoved&) = default;
};
struct PointerDelta {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const PointerDelta&, const PointerDelta&) = default;
};
struct WheelDelta {
    MouseScrollDelta delta;
    friend bool operator==(const WheelDelta&, const WheelDelta&) = default;
};
struct AxisValue {
    std::uint32_t axis = 0;
    double value = 0;
    friend bool operator==(const AxisValue&, const AxisValue&) = default;
};
struct ButtonState {
    std::uint32_t button = 0;
    PressState state = PressState::Pressed;
    friend bool operator==(const ButtonState&, const ButtonState&) = default;
};
struct RawKey {
    PhysicalCode code{CodeValue::Unidentified};
    PressState state = PressState::Pressed;
    friend bool operator==(const RawKey&, const RawKey&) = default;
};
}  // namespace device_events

using DeviceEvent = std::variant<device_events::DeviceAdded, device_events::DeviceRemoved, device_events::PointerDelta,
                                 device_events::WheelDelta, device_events::AxisValue, device_events::ButtonState,
                                 device_events::RawKey>;

// Which raw device events reach the handler: none (Always filtered out), only while a window
// of the process has the focus (Unfocused, the loop's start), or all (Never filtered).
enum class DeviceEventFilter : std::uint8_t { Always = 0, Unfocused = 1, Never = 2 };

// The cursor shown over a window's client area.
enum class CursorShape : std::uint8_t {
    Default, Crosshair, Hand, Arrow, Move, Text, Wait, Help, Progress, NotAllowed, ContextMenu, Cell,
    VerticalText, Alias, Copy, NoDrop, Grab, Grabbing, AllScroll, ZoomIn, ZoomOut, EResize, NResize, NeResize,
    NwResize, SResize, SeResize, SwResize, WResize, EwResize, NsResize, NeswResize, NwseResize, ColResize, RowResize,
};
// The desktop cursor name a shape shows.
[[nodiscard]] const char* cursor_name(CursorShape shape);

struct CursorFlags {
    // Confined to the client area while the window has the focus.
    static constexpr std::uint8_t GRAB = 0x1;
    // Hidden while over the window.
    static constexpr std::uint8_t HIDDEN = 0x2;
    // Over the client area.
    static constexpr std::uint8_t IN_WINDOW = 0x4;
};

}  // namespace quenda::window_system
