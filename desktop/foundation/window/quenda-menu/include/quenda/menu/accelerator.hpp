#pragma once

// The keyboard shortcut a menu item carries: a set of modifiers and a physical key. Its display
// text follows the item's caption in the menu; its key-table entry (modifier flags and a
// virtual-key number) is what a menu keeps for each accelerator of its items.

#include <quenda/window_system/keys.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::menu {

using window_system::CodeValue;

// Where a key that should be accepted but is not gets reported.
inline constexpr std::string_view kIssueTrackerUrl = "https://quenda.app/issues";

using AcceleratorModifiers = std::uint32_t;
namespace modifiers {
inline constexpr AcceleratorModifiers ALT = 0x1;
inline constexpr AcceleratorModifiers CONTROL = 0x8;
// Never stored: an accelerator takes it as SUPER.
inline constexpr AcceleratorModifiers META = 0x40;
inline constexpr AcceleratorModifiers SHIFT = 0x200;
inline constexpr AcceleratorModifiers SUPER = 0x2000;
}  // namespace modifiers

// Key-table flags.
inline constexpr std::uint8_t FVIRTKEY = 0x01;
inline constexpr std::uint8_t FSHIFT = 0x04;
inline constexpr std::uint8_t FCONTROL = 0x08;
inline constexpr std::uint8_t FALT = 0x10;

struct AcceleratorParseError {
    enum class Kind : std::uint8_t { UnsupportedKey, EmptyToken, InvalidFormat };
    Kind kind = Kind::UnsupportedKey;
    // The key's name, or the offending text.
    std::string text;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const AcceleratorParseError&, const AcceleratorParseError&) = default;
};

class Accelerator {
public:
    // Absent modifiers are none; META becomes SUPER.
    Accelerator(std::optional<AcceleratorModifiers> mods, CodeValue key);

    [[nodiscard]] AcceleratorModifiers mods() const { return mods_; }
    [[nodiscard]] CodeValue key() const { return key_; }
    // "Ctrl+Shift+Alt+Super+K": the modifiers in that order, then the key's text.
    [[nodiscard]] std::string to_string() const;
    // FVIRTKEY, with FSHIFT, FCONTROL and FALT for their modifiers; SUPER adds nothing.
    [[nodiscard]] std::uint8_t table_flags() const;

    friend bool operator==(const Accelerator&, const Accelerator&) = default;

private:
    AcceleratorModifiers mods_ = 0;
    CodeValue key_;
};

// The key's text in an accelerator: "A", "1", "Esc", "PgDn", ",", or the key code's name.
std::string key_text(CodeValue key);

// The key's virtual-key number; UnsupportedKey with the key's name for the keys that have
// none (the numeric keypad, the modifier keys themselves, F25 and above, ...).
std::expected<std::uint16_t, AcceleratorParseError> to_virtual_key(CodeValue key);

}  // namespace quenda::menu
