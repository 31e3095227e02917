#pragma once

// Key events of a window: one per press and one per release, with the physical key, the
// logical key under the active layout, the text the press produces and where the key sits;
// made-up presses and releases for the keys held when the window gains or loses the focus;
// and the modifier keys held.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quenda/window_system/keyboard_layout.hpp>
#include <quenda/window_system/keys.hpp>

namespace quenda::window_system {

enum class PressState : std::uint8_t { Pressed, Released };

// The modifier set reported with ModifierKeysChanged and with pointer events.
struct ModifierKeys {
    static constexpr std::uint32_t SHIFT = 0x004;
    static constexpr std::uint32_t CONTROL = 0x020;
    static constexpr std::uint32_t ALT = 0x100;
    static constexpr std::uint32_t SUPER = 0x800;
};

struct KeyInputEvent {
    PhysicalCode code{CodeValue::Unidentified};
    KeyValue key;
    // The text of a press; absent for releases and for keys that give none.
    std::optional<std::string> text;
    KeyLocation location = KeyLocation::Standard;
    PressState state = PressState::Pressed;
    // A press of a key already held.
    bool repeat = false;
    // The characters with every modifier applied (Ctrl combinations give control characters).
    std::optional<std::string> system_text;
    // The key with no modifiers; a dead key as the character it stands for.
    KeyValue base_key;
    friend bool operator==(const KeyInputEvent&, const KeyInputEvent&) = default;
};

// One key event as GDK reports it.
struct NativeKeyEvent {
    std::uint32_t keycode = 0;
    // The keysym GDK translated under the event's modifiers and group.
    std::uint32_t keysym = 0;
    // GDK's modifier mask of the event.
    std::uint32_t gdk_state = 0;
    PressState state = PressState::Pressed;
    // The text the window's input method committed for this press, if any.
    std::optional<std::string> committed;
};

// The translation state of one window: which keys it has seen held.
class KeyTranslator {
public:
    [[nodiscard]] KeyInputEvent translate(const LayoutInfo& layout, const NativeKeyEvent& event);

    // The events for the held keys at a focus change: Caps Lock first, then for a gain the
    // other keys in keycode order followed by the modifier keys (left Ctrl, left Shift, left
    // Alt, right Ctrl, right Shift, right Alt), for a loss the modifier keys first. Every key
    // is looked up under the current Caps Lock and Num Lock states.
    std::vector<KeyInputEvent> focus_keys(const LayoutInfo& layout, PressState state, const std::bitset<256>& held,
                                          bool caps_lock_on, bool num_lock_on);

private:
    std::bitset<256> held_;
};

// The modifier keys among the held keycodes under a layout; with AltGr held, neither CONTROL
// nor ALT.
[[nodiscard]] std::uint32_t current_modifier_keys(const LayoutInfo& layout, const std::bitset<256>& held);

}  // namespace quenda::window_system
