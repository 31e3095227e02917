/*
 * Turns a key and its modifier bits into two forms: the text shown beside a menu entry, such as
 * "Ctrl+C", and the flag byte and virtual-key number that an accelerator table entry holds.
 * Letters and digits are computed as offsets within runs of key codes, as are function keys for
 * the virtual-key number; other keys go through constant tables. Making text has no error path,
 * since a key without special text falls back to its code's name, while to_virtual_key returns an
 * UnsupportedKey error for a key it has no number for.
 */
#include <quenda/menu/accelerator.hpp>


namespace quenda::menu {

using C = CodeValue;

std::string AcceleratorParseError::message() const {
    switch (kind) {
        case Kind::UnsupportedKey:
            return "Couldn't recognize \"" + text +
                   "\" as a valid key for accelerator, if you feel like it should be, please report this to " +
                   std::string(kIssueTrackerUrl);
        case Kind::EmptyToken: return "Found empty token while parsing accelerator: " + text;
        case Kind::InvalidFormat:
            return "Invalid accelerator format: \"" + text +
                   "\", an accelerator should have the modifiers first and only one main key, for example: "
                   "\"Shift + Alt + K\"";
    }
    // Reached only when kind holds a value outside its enumerators; the raw text is then the
    // message.
    return text;
}

Accelerator::Accelerator(std::optional<AcceleratorModifiers> mods, CodeValue key) : mods_(mods.value_or(0)), key_(key) {
    // Meta is folded into Super once, here, so later code has a single bit to test: CONTROL | META
    // is kept as CONTROL | SUPER and prints as "Ctrl+Super+" before the key.
    if (mods_ & modifiers::META) mods_ = (mods_ & ~modifiers::META) | modifiers::SUPER;
}

std::string Accelerator::to_string() const {
    // The order of these tests fixes the order of the text, however the bits were combined: SHIFT
    // | CONTROL with KeyK gives "Ctrl+Shift+K".
    std::string text;
    if (mods_ & modifiers::CONTROL) text += "Ctrl+";
    if (mods_ & modifiers::SHIFT) text += "Shift+";
    if (mods_ & modifiers::ALT) text += "Alt+";
    if (mods_ & modifiers::SUPER) text += "Super+";
    return text + key_text(key_);
}

std::uint8_t Accelerator::table_flags() const {
    // FVIRTKEY is set from the start because the table entry's key is a virtual-key number from
    // to_virtual_key, not a character.
    std::uint8_t flags = FVIRTKEY;
    if (mods_ & modifiers::SHIFT) flags |= FSHIFT;
    if (mods_ & modifiers::CONTROL) flags |= FCONTROL;
    if (mods_ & modifiers::ALT) flags |= FALT;
    return flags;
}

namespace {

// Both ends are included. The offset arithmetic built on this needs each run to be consecutive in
// CodeValue, so its letters, digits and function keys must stay in order with nothing between
// them.
bool between(CodeValue key, C::Value first, C::Value last) { return key.value() >= first && key.value() <= last; }

struct KeyEntry {
    C::Value key;
    std::uint16_t vk;
};

// Every key with a virtual-key number beyond the letter, digit and function-key runs.
constexpr KeyEntry kVirtualKeys[] = {
    {C::Backquote, 0xC0}, {C::Backslash, 0xDC}, {C::BracketLeft, 0xDB}, {C::BracketRight, 0xDD},
    {C::Comma, 0xBC}, {C::Equal, 0xBB}, {C::Minus, 0xBD}, {C::Period, 0xBE}, {C::Quote, 0xDE},
    {C::Semicolon, 0xBA}, {C::Slash, 0xBF},
    {C::Backspace, 0x08}, {C::Tab, 0x09}, {C::Enter, 0x0D}, {C::Pause, 0x13}, {C::CapsLock, 0x14},
    {C::KanaMode, 0x15}, {C::Escape, 0x1B}, {C::Convert, 0x1C}, {C::NonConvert, 0x1D}, {C::Space, 0x20},
    {C::PageUp, 0x21}, {C::PageDown, 0x22}, {C::End, 0x23}, {C::Home, 0x24}, {C::ArrowLeft, 0x25},
    {C::ArrowUp, 0x26}, {C::ArrowRight, 0x27}, {C::ArrowDown, 0x28}, {C::PrintScreen, 0x2C},
    {C::Insert, 0x2D}, {C::Delete, 0x2E}, {C::Help, 0x2F}, {C::ContextMenu, 0x5D}, {C::NumLock, 0x90},
    {C::ScrollLock, 0x91},
    {C::BrowserBack, 0xA6}, {C::BrowserForward, 0xA7}, {C::BrowserRefresh, 0xA8}, {C::BrowserStop, 0xA9},
    {C::BrowserSearch, 0xAA}, {C::BrowserFavorites, 0xAB}, {C::BrowserHome, 0xAC},
    {C::AudioVolumeMute, 0xAD}, {C::AudioVolumeDown, 0xAE}, {C::AudioVolumeUp, 0xAF},
    {C::MediaTrackNext, 0xB0}, {C::MediaTrackPrevious, 0xB1}, {C::MediaStop, 0xB2},
    {C::MediaPlayPause, 0xB3}, {C::LaunchMail, 0xB4},
};

struct KeyName {
    C::Value key;
    std::string_view text;
};

// The keys whose text in an accelerator is not their code's name.
constexpr KeyName kKeyTexts[] = {
    {C::Backquote, "`"}, {C::Backslash, "\\"}, {C::BracketLeft, "["}, {C::BracketRight, "]"}, {C::Comma, ","},
    {C::Equal, "="}, {C::Minus, "-"}, {C::Period, "."}, {C::Quote, "'"}, {C::Semicolon, ";"}, {C::Slash, "/"},
    {C::Space, "Space"}, {C::Tab, "Tab"}, {C::Delete, "Del"}, {C::Insert, "Ins"}, {C::PageDown, "PgDn"},
    {C::PageUp, "PgUp"}, {C::ArrowDown, "Down"}, {C::ArrowLeft, "Left"}, {C::ArrowRight, "Right"},
    {C::ArrowUp, "Up"}, {C::Escape, "Esc"},
};

}  // namespace

std::string key_text(CodeValue key) {
    if (between(key, C::KeyA, C::KeyZ)) return std::string(1, char('A' + (key.value() - C::KeyA)));
    if (between(key, C::Digit0, C::Digit9)) return std::string(1, char('0' + (key.value() - C::Digit0)));
    for (const auto& entry : kKeyTexts)
        if (entry.key == key.value()) return std::string(entry.text);
    // Function keys and other keys without an entry above keep the name of their code.
    return std::string(key.name());
}

std::expected<std::uint16_t, AcceleratorParseError> to_virtual_key(CodeValue key) {
    // KeyC lies 2 past KeyA and gives 0x41 + 2 = 0x43; in the same way Digit5 gives 0x35 and F5
    // gives 0x74.
    if (between(key, C::KeyA, C::KeyZ)) return std::uint16_t(0x41 + (key.value() - C::KeyA));
    if (between(key, C::Digit0, C::Digit9)) return std::uint16_t(0x30 + (key.value() - C::Digit0));
    if (between(key, C::F1, C::F24)) return std::uint16_t(0x70 + (key.value() - C::F1));
    for (const auto& entry : kVirtualKeys)
        if (entry.key == key.value()) return entry.vk;
    // The error carries the key's name, which message() then quotes to the user.
    return std::unexpected(AcceleratorParseError{AcceleratorParseError::Kind::UnsupportedKey, std::string(key.name())});
}

}  // namespace quenda::menu
